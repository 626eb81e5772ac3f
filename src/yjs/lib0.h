#pragma once
// Primitives of the lib0 binary encoding that Yjs updates are written in:
// variable-length integers, length-prefixed strings and buffers, and the
// self-describing "any" values. The reader never reads past its buffer; every
// failure is a message naming what was being read and where.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace drelva::yjs {

// Yjs runs on JavaScript numbers: integers above 2^53 - 1 cannot occur.
inline constexpr uint64_t kMaxSafeInteger = (uint64_t{1} << 53) - 1;

// Deepest nesting accepted in "any" values and JSON texts.
inline constexpr int kMaxNesting = 256;

// A value of the lib0 "any" encoding. Integers, 32-bit floats, 64-bit floats
// and big integers are kept apart so that re-encoding gives the same value
// back (also -0, which the integer form can carry).
struct Any {
  struct Undefined {
    bool operator==(const Undefined&) const = default;
  };
  struct Null {
    bool operator==(const Null&) const = default;
  };
  struct Int {
    int64_t value = 0;
    bool negative_zero = false;
    bool operator==(const Int&) const = default;
  };
  struct Float32 {
    float value = 0;
    bool operator==(const Float32& o) const;  // compares bits
  };
  struct Float64 {
    double value = 0;
    bool operator==(const Float64& o) const;  // compares bits
  };
  struct BigInt {
    int64_t value = 0;
    bool operator==(const BigInt&) const = default;
  };
  struct Member;
  using Array = std::vector<Any>;
  using Object = std::vector<Member>;  // in written order, duplicates kept
  using Bytes = std::vector<uint8_t>;

  std::variant<Undefined, Null, Int, Float32, Float64, BigInt, bool, std::string, Array, Object, Bytes>
      value;

  bool operator==(const Any&) const;
};

struct Any::Member {
  std::string key;
  Any value;
  bool operator==(const Member&) const = default;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  std::expected<uint8_t, std::string> read_u8(std::string_view what);
  // Unsigned variable-length integer, at most kMaxSafeInteger.
  std::expected<uint64_t, std::string> read_var_uint(std::string_view what);
  // Signed variable-length integer: the first byte carries a sign bit.
  std::expected<Any::Int, std::string> read_var_int(std::string_view what);
  // Length-prefixed UTF-8 text; refuses malformed UTF-8.
  std::expected<std::string, std::string> read_var_string(std::string_view what);
  // Same, returning a view into the buffer and, when asked, the length in
  // UTF-16 code units.
  std::expected<std::string_view, std::string> read_var_string_view(std::string_view what,
                                                                    uint64_t* utf16_units = nullptr);
  std::expected<std::vector<uint8_t>, std::string> read_var_buffer(std::string_view what);
  std::expected<Any, std::string> read_any(std::string_view what);

  // An error text for a failure at the current position.
  std::string error(std::string_view message) const;

 private:
  std::expected<std::span<const uint8_t>, std::string> read_bytes(size_t n, std::string_view what);
  std::expected<Any, std::string> read_any_at(std::string_view what, int depth);

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

class Writer {
 public:
  void write_u8(uint8_t v) { out_.push_back(v); }
  void write_var_uint(uint64_t v);
  void write_var_int(const Any::Int& v);
  void write_var_string(std::string_view s);
  void write_var_buffer(std::span<const uint8_t> b);
  void write_bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void write_any(const Any& v);

  const std::vector<uint8_t>& bytes() const { return out_; }
  std::vector<uint8_t> take() { return std::move(out_); }
  void reserve(size_t n) { out_.reserve(n); }

 private:
  std::vector<uint8_t> out_;
};

// Checks that `s` is well-formed UTF-8 (no overlong forms, no surrogates, at
// most U+10FFFF) and returns its length in UTF-16 code units, the unit in
// which Yjs counts text.
std::expected<uint64_t, std::string> utf16_length(std::string_view s);

// Checks that `text` is one JSON value as JavaScript's JSON.parse accepts it,
// nested at most kMaxNesting deep.
std::expected<void, std::string> validate_json(std::string_view text);

}  // namespace drelva::yjs
