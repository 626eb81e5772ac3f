/*
 * Decodes and encodes the lib0 binary format used by Yjs, and checks UTF-8 and JSON text without
 * building anything from it. Reader moves one position, pos_, forward through borrowed bytes, and
 * Writer appends to out_. Both rest on variable-length integers, which carry the lengths of
 * strings, buffers and containers, and tagged values recurse through the same primitives. Failures
 * travel as std::unexpected strings, which TRY hands up to the caller. The reading and writing
 * halves must change together, since each tag and bit layout appears in both.
 */
#include "yjs/lib0.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "base/error.h"
#include "util/utf8.h"

namespace drelva::yjs {

// Compares the variant's alternative as well as its content, so an Int 1 and a Float64 1.0 are
// different values.
bool Any::operator==(const Any&) const = default;

// Compares bit patterns, not numbers: a NaN equals itself when its payload matches, while 0.0 and
// -0.0 differ. Equal values therefore encode to the same bytes.
bool Any::Float32::operator==(const Float32& o) const {
  return std::bit_cast<uint32_t>(value) == std::bit_cast<uint32_t>(o.value);
}
bool Any::Float64::operator==(const Float64& o) const {
  return std::bit_cast<uint64_t>(value) == std::bit_cast<uint64_t>(o.value);
}

namespace {

// Tags of the "any" encoding.
enum : uint8_t {
  // These numbers are part of the wire format, so changing one makes data already written
  // unreadable.
  kAnyUndefined = 127,
  kAnyNull = 126,
  kAnyInt = 125,
  kAnyFloat32 = 124,
  kAnyFloat64 = 123,
  kAnyBigInt = 122,
  kAnyFalse = 121,
  kAnyTrue = 120,
  kAnyString = 119,
  kAnyObject = 118,
  kAnyArray = 117,
  kAnyBytes = 116,
};

// A varint longer than this cannot hold a number below 2^53.
constexpr int kMaxVarintBytes = 10;

// The most significant byte comes first: 0x01 0x02 gives 0x0102. A span of more than eight bytes
// would push its leading bytes out of the result.
uint64_t load_be(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (uint8_t c : b) v = (v << 8) | c;
  return v;
}

// Writes the low n bytes of v, highest first; n must not exceed 8, or the shift would reach the
// width of the type.
void store_be(std::vector<uint8_t>& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// Reports pos_ as it is at the time of the call, so a caller that rewinds first names the start of
// the bad value.
std::string Reader::error(std::string_view message) const {
  return fmt::format("{} at byte {}", message, pos_);
}

std::expected<std::span<const uint8_t>, std::string> Reader::read_bytes(size_t n,
                                                                         std::string_view what) {
  // Comparing with what is left, instead of computing pos_ + n, keeps a huge length from wrapping
  // around and passing.
  if (n > remaining()) {
    return std::unexpected(
        error(fmt::format("{}: length {} runs past the end of the data ({} bytes left)", what, n,
                          remaining())));
  }
  // The span points into data_, so it is valid only as long as the underlying buffer; the readers
  // that return owned values copy from it.
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

std::expected<uint8_t, std::string> Reader::read_u8(std::string_view what) {
  if (at_end()) return std::unexpected(error(fmt::format("truncated data reading {}", what)));
  return data_[pos_++];
}

// Takes seven bits per byte, lowest group first, until a byte without the top bit. For example
// 0xAC 0x02 gives 44 + (2 << 7) = 300. Each failure puts pos_ back at the first byte.
std::expected<uint64_t, std::string> Reader::read_var_uint(std::string_view what) {
  const size_t start = pos_;
  uint64_t value = 0;
  for (int i = 0; i < kMaxVarintBytes; ++i) {
    if (at_end()) {
      pos_ = start;
      return std::unexpected(error(fmt::format("truncated data reading {}", what)));
    }
    const uint8_t b = data_[pos_++];
    const uint64_t bits = b & 0x7F;
    // Zero groups add nothing, so a number padded with them is still accepted within the byte
    // limit. From the ninth byte on, a set bit is worth at least 2^56, beyond the permitted range,
    // and refusing it here also keeps the shift from losing bits.
    if (bits != 0) {
      if (i >= 8) {
        pos_ = start;
        return std::unexpected(error(fmt::format("{} is out of range", what)));
      }
      value += bits << (7 * i);
      if (value > kMaxSafeInteger) {
        pos_ = start;
        return std::unexpected(error(fmt::format("{} is out of range", what)));
      }
    }
    if ((b & 0x80) == 0) return value;
  }
  pos_ = start;
  return std::unexpected(error(fmt::format("{}: variable-length integer too long", what)));
}

// The first byte differs from the later ones: 0x80 means more follows, 0x40 is the sign and only
// six bits are magnitude. For example 0xC1 0x01 is negative with 1 + (1 << 6) = 65, so -65.
std::expected<Any::Int, std::string> Reader::read_var_int(std::string_view what) {
  const size_t start = pos_;
  if (at_end()) return std::unexpected(error(fmt::format("truncated data reading {}", what)));
  uint8_t b = data_[pos_++];
  const bool negative = (b & 0x40) != 0;
  uint64_t magnitude = b & 0x3F;
  int shift = 6;
  for (int i = 1; (b & 0x80) != 0; ++i) {
    if (i >= kMaxVarintBytes) {
      pos_ = start;
      return std::unexpected(error(fmt::format("{}: variable-length integer too long", what)));
    }
    if (at_end()) {
      pos_ = start;
      return std::unexpected(error(fmt::format("truncated data reading {}", what)));
    }
    b = data_[pos_++];
    const uint64_t bits = b & 0x7F;
    if (bits != 0) {
      // The shift runs 6, 13, ... 55, 62, so this stops the group at 62 before its high bits could
      // be lost; the group at 55 still fits in 64 bits and is caught by the range check below.
      if (shift >= 56) {
        pos_ = start;
        return std::unexpected(error(fmt::format("{} is out of range", what)));
      }
      magnitude += bits << shift;
      if (magnitude > kMaxSafeInteger) {
        pos_ = start;
        return std::unexpected(error(fmt::format("{} is out of range", what)));
      }
    }
    shift += 7;
  }
  Any::Int r;
  r.value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  // An int64_t has no negative zero, so the single byte 0x40 is kept apart from 0x00 by this flag
  // and write_var_int can restore it.
  r.negative_zero = negative && magnitude == 0;
  return r;
}

// The length prefix counts bytes, not characters. The result is a view into the reader's data, and
// utf16_units, when given, is set only on success.
std::expected<std::string_view, std::string> Reader::read_var_string_view(std::string_view what,
                                                                          uint64_t* utf16_units) {
  auto len = TRY(read_var_uint(what));
  auto bytes = TRY(read_bytes(len, what));
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto units = utf16_length(s);
  if (!units) {
    // pos_ is already past the string here, so the message says where the string ends; the offset
    // inside units.error() counts from the string's first byte.
    return std::unexpected(fmt::format("{}: {} (string ending at byte {})", what, units.error(), pos_));
  }
  if (utf16_units) *utf16_units = *units;
  return s;
}

// Returns an owned copy, for callers that keep the text longer than the input buffer.
std::expected<std::string, std::string> Reader::read_var_string(std::string_view what) {
  return std::string(TRY(read_var_string_view(what)));
}

std::expected<std::vector<uint8_t>, std::string> Reader::read_var_buffer(std::string_view what) {
  auto length = TRY(read_var_uint(what));
  auto bytes = TRY(read_bytes(length, what));
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::expected<Any, std::string> Reader::read_any(std::string_view what) {
  return read_any_at(what, 0);
}

// Reads one tag and its payload, calling itself for the contents of arrays and objects. The depth
// limit bounds the recursion, so crafted nesting cannot exhaust the stack.
std::expected<Any, std::string> Reader::read_any_at(std::string_view what, int depth) {
  if (depth > kMaxNesting) {
    return std::unexpected(
        error(fmt::format("{}: values nested more than {} deep", what, kMaxNesting)));
  }
  const size_t start = pos_;
  auto tag = TRY(read_u8(what));
  Any out;
  switch (tag) {
    case kAnyUndefined:
      out.value = Any::Undefined{};
      break;
    case kAnyNull:
      out.value = Any::Null{};
      break;
    case kAnyInt:
      out.value = TRY(read_var_int(what));
      break;
    case kAnyFloat32:
      // load_be returns 64 bits, and std::bit_cast needs both types to be the same size, hence the
      // narrowing first.
      out.value = Any::Float32{std::bit_cast<float>(static_cast<uint32_t>(load_be(TRY(read_bytes(4, what)))))};
      break;
    case kAnyFloat64:
      out.value = Any::Float64{std::bit_cast<double>(load_be(TRY(read_bytes(8, what))))};
      break;
    case kAnyBigInt:
      out.value = Any::BigInt{static_cast<int64_t>(load_be(TRY(read_bytes(8, what))))};
      break;
    case kAnyFalse:
      out.value = false;
      break;
    case kAnyTrue:
      out.value = true;
      break;
    case kAnyString:
      out.value = TRY(read_var_string(what));
      break;
    case kAnyObject: {
      auto count = TRY(read_var_uint(what));
      // Each member takes at least two bytes: refuse impossible counts before allocating.
      if (count > remaining() / 2) {
        return std::unexpected(
            error(fmt::format("{}: object of {} members runs past the end of the data", what, count)));
      }
      // Members stay in the order they were read, and a repeated key is kept as a further entry,
      // so writing the object back preserves both.
      Any::Object obj;
      obj.reserve(count);
      for (uint64_t i = 0; i < count; ++i) {
        auto key = TRY(read_var_string(what));
        auto value = TRY(read_any_at(what, depth + 1));
        obj.emplace_back(std::move(key), std::move(value));
      }
      out.value = std::move(obj);
      break;
    }
    case kAnyArray: {
      auto count = TRY(read_var_uint(what));
      // An element can be as short as a lone tag byte, such as null, so the bytes left bound the
      // count before reserve allocates for it.
      if (count > remaining()) {
        return std::unexpected(error(fmt::format("{}: array of {} values runs past the end of the data", what, count)));
      }
      Any::Array arr;
      arr.reserve(count);
      for (uint64_t i = 0; i < count; ++i) arr.push_back(TRY(read_any_at(what, depth + 1)));
      out.value = std::move(arr);
      break;
    }
    case kAnyBytes:
      out.value = TRY(read_var_buffer(what));
      break;
    default:
      // Steps back over the tag so that the error gives the tag's own position.
      pos_ = start;
      return std::unexpected(error(fmt::format("{}: unknown value tag {}", what, tag)));
  }
  return out;
}

// The inverse of read_var_uint: 300 is written as 0xAC 0x02, and 0 still takes one byte. The upper
// limit on values is enforced on reading, not here.
void Writer::write_var_uint(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<uint8_t>(0x80 | (v & 0x7F)));
    v >>= 7;
  }
  out_.push_back(static_cast<uint8_t>(v));
}

void Writer::write_var_int(const Any::Int& v) {
  const bool negative = v.value < 0 || (v.value == 0 && v.negative_zero);
  // Subtracting in unsigned arithmetic gives the magnitude even for the smallest int64_t, whose
  // plain negation would overflow.
  uint64_t m = v.value < 0 ? uint64_t{0} - static_cast<uint64_t>(v.value) : static_cast<uint64_t>(v.value);
  // Six magnitude bits share this byte with the sign. For -65, the low bits are 1, giving 0x41;
  // the 1 left after the shift sets the continuation bit, so the output is 0xC1 0x01.
  uint8_t first = static_cast<uint8_t>((m & 0x3F) | (negative ? 0x40 : 0));
  m >>= 6;
  if (m == 0) {
    out_.push_back(first);
    return;
  }
  out_.push_back(first | 0x80);
  write_var_uint(m);
}

// Writes the size in bytes and then the text as it is. UTF-8 is not checked here, though
// read_var_string_view rejects malformed text.
void Writer::write_var_string(std::string_view s) {
  write_var_uint(s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::write_var_buffer(std::span<const uint8_t> b) {
  write_var_uint(b.size());
  write_bytes(b);
}

void Writer::write_any(const Any& v) {
  // std::visit needs a call operator for every alternative of the variant, and each one must write
  // exactly the payload that read_any_at expects after the same tag.
  struct Visitor {
    Writer& w;
    void operator()(const Any::Undefined&) { w.write_u8(kAnyUndefined); }
    void operator()(const Any::Null&) { w.write_u8(kAnyNull); }
    void operator()(const Any::Int& i) {
      w.write_u8(kAnyInt);
      w.write_var_int(i);
    }
    void operator()(const Any::Float32& f) {
      w.write_u8(kAnyFloat32);
      store_be(w.out_, std::bit_cast<uint32_t>(f.value), 4);
    }
    void operator()(const Any::Float64& f) {
      w.write_u8(kAnyFloat64);
      store_be(w.out_, std::bit_cast<uint64_t>(f.value), 8);
    }
    void operator()(const Any::BigInt& b) {
      w.write_u8(kAnyBigInt);
      store_be(w.out_, static_cast<uint64_t>(b.value), 8);
    }
    void operator()(bool b) { w.write_u8(b ? kAnyTrue : kAnyFalse); }
    void operator()(const std::string& s) {
      w.write_u8(kAnyString);
      w.write_var_string(s);
    }
    void operator()(const Any::Array& a) {
      w.write_u8(kAnyArray);
      w.write_var_uint(a.size());
      for (const auto& e : a) w.write_any(e);
    }
    void operator()(const Any::Object& o) {
      w.write_u8(kAnyObject);
      // The count goes first because the format has no end marker; the reader relies on it to know
      // when to stop.
      w.write_var_uint(o.size());
      for (const auto& [k, e] : o) {
        w.write_var_string(k);
        w.write_any(e);
      }
    }
    void operator()(const Any::Bytes& b) {
      w.write_u8(kAnyBytes);
      w.write_var_buffer(b);
    }
  };
  std::visit(Visitor{*this}, v.value);
}

// Validates UTF-8 and counts UTF-16 code units in one pass. A two-byte or three-byte sequence
// counts as 1 and a four-byte one as 2, so "a" followed by an emoji of four bytes gives 3.
std::expected<uint64_t, std::string> utf16_length(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  uint64_t units = 0;
  size_t i = 0;
  while (i < n) {
    // Text is mostly ASCII: take eight bytes at a time while it is.
    if (n - i >= 8) {
      uint64_t word;
      // memcpy allows the load at an unaligned address. The mask tests the top bit of all eight
      // bytes at once, so byte order does not matter; a block with a non-ASCII byte falls through
      // to decoding one sequence.
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        units += 8;
        i += 8;
        continue;
      }
    }
    const Utf8Sequence seq = utf8_sequence_at(s, i);
    switch (seq.fault) {
      case Utf8Fault::None:
        break;
      case Utf8Fault::BadLead:
        return std::unexpected(fmt::format("invalid UTF-8 byte 0x{:02x} at offset {}", p[i], i));
      case Utf8Fault::Truncated:
        return std::unexpected(fmt::format("truncated UTF-8 sequence at offset {}", i));
      case Utf8Fault::BadContinuation:
        return std::unexpected(fmt::format("invalid UTF-8 sequence at offset {}", i));
      case Utf8Fault::OutOfRange:
        return std::unexpected(fmt::format("overlong or out-of-range UTF-8 sequence at offset {}", i));
      case Utf8Fault::Surrogate:
        return std::unexpected(fmt::format("UTF-8 encoded surrogate at offset {}", i));
    }
    units += seq.length == 4 ? 2 : 1;  // four-byte sequences are surrogate pairs in UTF-16
    i += seq.length;
  }
  return units;
}

namespace {

// Iterative so that deep input cannot exhaust the stack; the nesting cap
// matches the one for "any" values.
class JsonChecker {
 public:
  explicit JsonChecker(std::string_view t) : t_(t) {}

  // Alternates between two states: the outer loop expects a value, the inner one handles what
  // follows it. In [1,2] the bracket is pushed, 1 is read, the comma leads back to the outer loop,
  // 2 is read, and the closing bracket empties the stack.
  std::expected<void, std::string> run() {
    std::vector<char> stack;  // '[' or '{'
    skip_ws();
    for (;;) {
      // Expect a value.
      if (i_ >= t_.size()) return fail("unexpected end of JSON text");
      const char c = t_[i_];
      if (c == '[' || c == '{') {
        if (static_cast<int>(stack.size()) >= kMaxNesting) {
          return fail(fmt::format("JSON nested more than {} deep", kMaxNesting));
        }
        stack.push_back(c);
        ++i_;
        skip_ws();
        // An empty container is closed only here, straight after its opening bracket. Later a
        // comma must be followed by a value or member name, so [1,] is refused.
        if (i_ < t_.size() && t_[i_] == (c == '[' ? ']' : '}')) {
          ++i_;
          stack.pop_back();
        } else {
          if (c == '{') {
            // key() also consumes the colon, leaving i_ at the member's value, which the outer
            // loop reads next.
            if (auto r = key(); !r) return r;
          }
          continue;
        }
      } else if (c == '"') {
        if (auto r = string(); !r) return r;
      } else if (c == 't') {
        if (auto r = literal("true"); !r) return r;
      } else if (c == 'f') {
        if (auto r = literal("false"); !r) return r;
      } else if (c == 'n') {
        if (auto r = literal("null"); !r) return r;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (auto r = number(); !r) return r;
      } else {
        return fail("unexpected character in JSON text");
      }
      // After a value: close containers or move to the next element.
      for (;;) {
        skip_ws();
        // An empty stack means the top-level value is complete, so only whitespace may have
        // followed it.
        if (stack.empty()) {
          if (i_ != t_.size()) return fail("trailing characters after JSON value");
          return {};
        }
        if (i_ >= t_.size()) return fail("unexpected end of JSON text");
        const char d = t_[i_];
        const char close = stack.back() == '[' ? ']' : '}';
        if (d == close) {
          ++i_;
          stack.pop_back();
          // The closed container is itself a finished value, so its parent is handled next: this
          // lets [[1]] close both levels.
          continue;
        }
        if (d != ',') return fail("expected ',' or closing bracket in JSON text");
        ++i_;
        skip_ws();
        if (stack.back() == '{') {
          if (auto r = key(); !r) return r;
        }
        // Leaves only the inner loop; the outer one then reads the next element or member value.
        break;
      }
    }
  }

 private:
  std::unexpected<std::string> fail(std::string_view m) const {
    return std::unexpected(fmt::format("{} at offset {}", m, i_));
  }
  void skip_ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  // On entry i_ should be at the name's opening quote, with whitespace already skipped. Names are
  // not remembered, so duplicates pass.
  std::expected<void, std::string> key() {
    if (i_ >= t_.size() || t_[i_] != '"') return fail("expected a member name in JSON text");
    if (auto r = string(); !r) return r;
    skip_ws();
    if (i_ >= t_.size() || t_[i_] != ':') return fail("expected ':' in JSON text");
    ++i_;
    skip_ws();
    return {};
  }
  static bool hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  std::expected<void, std::string> string() {
    ++i_;  // opening quote
    while (i_ < t_.size()) {
      // With a signed char, bytes from 0x80 up would be negative and be mistaken for control
      // characters below.
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c < 0x20) return fail("control character in JSON string");
      if (c == '\\') {
        if (i_ + 1 >= t_.size()) break;
        const char e = t_[i_ + 1];
        if (e == 'u') {
          // The length test comes first so that the four hex digits are looked at only when they
          // lie inside the text.
          if (i_ + 6 > t_.size() || !hex(t_[i_ + 2]) || !hex(t_[i_ + 3]) || !hex(t_[i_ + 4]) ||
              !hex(t_[i_ + 5])) {
            return fail("invalid \\u escape in JSON string");
          }
          i_ += 6;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return fail("invalid escape in JSON string");
        }
        i_ += 2;
        continue;
      }
      ++i_;
    }
    return fail("unterminated JSON string");
  }
  std::expected<void, std::string> literal(std::string_view word) {
    // substr shortens itself at the end of the text, so a cut-off word such as "tru" simply fails
    // to match.
    if (t_.substr(i_, word.size()) != word) return fail("invalid literal in JSON text");
    i_ += word.size();
    return {};
  }
  bool digit() const { return i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9'; }
  std::expected<void, std::string> number() {
    if (t_[i_] == '-') ++i_;
    if (!digit()) return fail("invalid number in JSON text");
    // A leading zero stands alone: in 01 only the 0 is consumed, and run() then rejects the 1
    // because no comma, closing bracket or end of text follows.
    if (t_[i_] == '0') {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (!digit()) return fail("invalid number in JSON text");
      while (digit()) ++i_;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digit()) return fail("invalid number in JSON text");
      while (digit()) ++i_;
    }
    return {};
  }

  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

// Checks grammar only and stops at the first error; empty text is an error too. Bytes above 0x7F
// inside strings pass unchecked, since UTF-8 validity is the concern of utf16_length.
std::expected<void, std::string> validate_json(std::string_view text) {
  return JsonChecker(text).run();
}

}  // namespace drelva::yjs
