#pragma once
// JSON for the whole application: the strict parser for outside input (no repeated member, capped
// nesting), the writer that never throws, and the member look-ups every reader of loose JSON
// (tool arguments, stored widget data) shares.
#include <cstdint>
#include <cstring>
#include <exception>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace drelva {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

inline constexpr int kMaxJsonDepth = 128;
// The nesting a stored JSON value (widget data, a rich-text document) may have: what the export
// file carries for it wherever it sits in the file (exchange/workspace_file.h).
inline constexpr int kMaxStoredJsonDepth = 127;

// What the strict reader may build for a text, in bytes of memory per byte of text, past an
// allowance every text has: the values a text holds cost 3 to 11 times its size in memory in
// the shapes real documents have (texts, widget data, layouts, card lists), 17 to 30 times for
// nothing but tiny values (`[{"a":0},...]`, `[[],...]`). Refusing those keeps a hostile text of
// N bytes from taking more than about 17 N while it is read. Rows of empty or one-letter cells
// cost 16 to 22 times (each string is a block of its own), which is why a tool call's arguments,
// what the tool stores, are read outside the bound (parse_ojson_strict's `unbounded_member`).
inline constexpr std::size_t kJsonMemoryPerTextByte = 16;
inline constexpr std::size_t kJsonMemoryAllowance = std::size_t{1} << 20;
// The refusal, naming the bound the text was read under.
std::string too_many_json_values(std::size_t memory_per_text_byte = kJsonMemoryPerTextByte);

struct JsonParseError {
  // NumberOutOfRange: valid JSON holding a number past a double's range (1e400), which a DOM
  // cannot hold; what reads it must not write back a value made without it.
  enum class Kind { Syntax, NumberOutOfRange, DuplicateKey, TooDeep, TooManyValues };
  Kind kind;
  std::string message;  // the library's own text for syntax errors; kept for replies that show it
  // A plain sentence part for messages shown to users: "unexpected end of input at line 1,
  // column 3" (no library prefix), or the same as `message` for the other kinds.
  std::string plain;
};

// Parses JSON refusing a member given twice in one object, nesting deeper than kMaxJsonDepth and
// values that would take more memory than kJsonMemoryPerTextByte times the text allows
// ("duplicate field `KEY`", "nesting deeper than 128 levels", too_many_json_values(), or the
// library's syntax message), in one pass linear in the text: a body of many small objects costs
// about what one string of its size does (bench/json_strict_bench.cpp; its memory:
// bench/json_memory_bench.cpp).
// A reader whose texts carry little but long strings may pass a tighter bound.
std::expected<json, JsonParseError> parse_json_strict(std::string_view text,
                                                      std::size_t memory_per_text_byte = kJsonMemoryPerTextByte);
// The ordered form. `unbounded_member`, a path of member names from the outermost object (a
// JSON-RPC body's {"params", "arguments"}), names a value read as stored data is, under no
// memory bound: what a tool call carries is what the tool stores, and a stored value is read
// back under none (parse_stored_json). The rest of the text stays under the bound.
std::expected<ojson, JsonParseError> parse_ojson_strict(std::string_view text,
                                                        std::span<const std::string_view> unbounded_member = {});

// Stored JSON read back (widget data, a rich-text document): nested at most `max_depth` levels
// (at most kMaxJsonDepth), else TooDeep "nested deeper than 127 levels", judged in one pass
// before anything is built, so no reader copies or walks a deeper value; a member given twice
// keeps its last value at its first member's position, as the web editor and the export read it.
// Not held to the memory bound: a stored value stays readable, whatever its values take.
std::expected<ojson, JsonParseError> parse_stored_json(std::string_view text, int max_depth = kMaxStoredJsonDepth);

// The value, or JSON null when absent: how every record writer spells an optional member.
template <typename T>
ojson json_or_null(const std::optional<T>& value) {
  return value ? ojson(*value) : ojson(nullptr);
}

// Compact serialisation that never throws on invalid UTF-8 (replaces it).
std::string dump_json(const json& j);
std::string dump_json(const ojson& j);

// Appends `text` as a JSON string, byte for byte as dump_json writes it (for writers that build
// a large answer directly instead of through a DOM).
void append_json_string(std::string& out, std::string_view text);
// The index of the first byte at or after `from` that a JSON string writer must look at: a
// quote, a backslash, a control character or a non-ASCII byte (text.size() when none). Eight
// bytes at a time, as long texts are mostly plain.
inline std::size_t plain_json_run_end(std::string_view text, std::size_t from) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::size_t i = from;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, text.data() + i, 8);
    // A byte is flagged when it is below 0x20, equals '"' or '\\', or has its high bit set.
    std::uint64_t quote = v ^ (kOnes * '"');
    std::uint64_t backslash = v ^ (kOnes * '\\');
    std::uint64_t flagged = ((v - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes) | v) & kHighs;
    if (flagged) break;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
  }
  return i;
}

// The nesting of the single JSON value of `text`, white space around it allowed: 0 for a scalar,
// 1 for `[]` or `{"a": 1}`, and so on; nullopt when the text is not one JSON value. Any depth
// and numbers of any size are taken, in one pass without recursion, so it can judge a hostile
// text. Strings are checked as read_json_string checks them; UTF-8 is the caller's to check.
std::optional<std::size_t> json_nesting(std::string_view text);

// The end of the JSON number token starting at text[pos], or npos when none starts there.
std::size_t json_number_end(std::string_view text, std::size_t pos);
// False for a number token past a double's range (1e400), which the JSON library refuses.
bool json_number_in_range(std::string_view number);

// Reads the JSON string token starting at text[pos] (its opening quote) and moves `pos` past its
// closing quote; nullopt for a string that is not JSON (a bad escape, a lone surrogate, a raw
// control character, no end). The bytes between escapes are copied as they are (UTF-8 is the
// caller's to check).
std::optional<std::string> read_json_string(std::string_view text, std::size_t& pos);

// The same in one pass that also checks the UTF-8; false (and `out` as it was) when `text` is
// not valid UTF-8, so the caller picks its own replacement.
bool append_valid_json_string(std::string& out, std::string_view text);

// Empties a value from its leaves up, so that what is left is destroyed without allocating.
// The library destroys a container by moving its items onto a stack it allocates: where memory
// ran out that allocation throws inside a destructor, which ends the process. Call it on a large
// value still held when std::bad_alloc is caught. The recursion is as deep as the value's
// nesting (the readers cap it at kMaxJsonDepth).
template <typename J>
void dismantle_json(J& value) noexcept {
  if (value.is_array()) {
    auto& items = value.template get_ref<typename J::array_t&>();
    for (auto& item : items) dismantle_json(item);
    items.clear();  // each item now a scalar or an empty container
  } else if (value.is_object()) {
    auto& members = value.template get_ref<typename J::object_t&>();
    for (auto& member : members) dismantle_json(member.second);
    members.clear();
  }
}

// Dismantles `value` when an exception unwinds past this guard (declared after the value, so
// run before its destructor): for a large value a tool is building when memory runs out.
template <typename J>
class DismantledOnUnwind {
 public:
  explicit DismantledOnUnwind(J& value) noexcept : value_(value), unwinding_(std::uncaught_exceptions()) {}
  ~DismantledOnUnwind() {
    if (std::uncaught_exceptions() > unwinding_) dismantle_json(value_);
  }
  DismantledOnUnwind(const DismantledOnUnwind&) = delete;
  DismantledOnUnwind& operator=(const DismantledOnUnwind&) = delete;

 private:
  J& value_;
  int unwinding_;
};

// The member `key` of an object, or nullptr when `value` is no object or lacks it.
template <typename J>
const J* json_member(const J& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A member that was left out or sent as JSON null: both mean "not given".
template <typename J>
bool is_absent_or_null(const J* value) {
  return value == nullptr || value->is_null();
}

}  // namespace drelva
