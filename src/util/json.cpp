#include "util/json.h"

#include <algorithm>
#include <new>
#include <limits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "util/memory.h"
#include "util/text.h"
#include "util/utf8.h"

namespace drelva {
namespace {

// The library says "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error
// while parsing value - unexpected end of input; expected '[', '{', or a literal": keep what
// went wrong and where.
std::string plain_syntax_text(std::string_view what) {
  std::string_view where;
  if (auto at = what.find(" at line "); at != std::string_view::npos) {
    auto end = what.find(':', at);
    where = what.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
  }
  std::string_view cause = what;
  if (auto dash = what.rfind(" - "); dash != std::string_view::npos) cause = what.substr(dash + 3);
  else if (auto colon = what.find(": "); colon != std::string_view::npos) cause = what.substr(colon + 2);
  if (auto semi = cause.find(';'); semi != std::string_view::npos) cause = cause.substr(0, semi);
  if (cause.starts_with("syntax error while parsing value")) cause = "unexpected character";
  std::string out(cause);
  if (!where.empty()) {
    out += ' ';
    out += where;
  }
  return out;
}

// The library says "[json.exception.out_of_range.406] number overflow parsing '1e400'" with no
// place: `position` counts the bytes read up to the number's end.
std::string number_range_text(std::string_view text, std::size_t position, std::string_view number) {
  std::size_t start = std::min(position, text.size());
  start -= std::min(start, number.size());
  std::string_view before = text.substr(0, start);
  std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
  std::size_t newline = before.rfind('\n');
  std::size_t column = newline == std::string_view::npos ? start + 1 : start - newline;
  return fmt::format("the number {} at line {}, column {} is out of range", number, line, column);
}

JsonParseError abort_error(JsonParseError::Kind kind, std::string message) {
  std::string plain = message;
  return {kind, std::move(message), std::move(plain)};
}

// Past this many members an object's keys are looked up in a hash set, not compared in turn.
constexpr std::size_t kLinearKeyCheck = 32;

// What a heap block asked for `bytes` takes (glibc on 64 bits: the size and one word, in steps of
// 16 bytes, 32 at least): a value's cost is counted as the allocator will hold it.
constexpr std::size_t block(std::size_t bytes) { return std::max<std::size_t>(32, (bytes + 8 + 15) / 16 * 16); }

// The block of a string's own characters (room for `capacity` of them), when they do not fit in
// the string itself.
constexpr std::size_t characters_cost(std::size_t capacity) {
  constexpr std::size_t kInline = 15;
  return capacity > kInline ? block(capacity + 1) : 0;
}

// A node of std::map: three links and a colour beside the member.
constexpr std::size_t kMapNodeLinks = 32;

// What a member given twice in one object does: refused, or (stored data, which older builds and
// cloud servers wrote) the last value kept at the first one's place, as the library's own reader
// keeps it.
enum class Repeats { Refuse, KeepLast };

// Builds the value from the parser's events, refusing (or resolving) a repeated member and
// nesting deeper than kMaxJsonDepth when the container opens. Every value goes straight to its place (the open
// array's end, or the slot its key made), so the work is linear in the text: no pass over the
// members already read, which the library's own callback reader makes at every object's end.
template <typename J>
class StrictBuilder {
 public:
  using Int = typename J::number_integer_t;
  using Unsigned = typename J::number_unsigned_t;
  using Float = typename J::number_float_t;
  using String = typename J::string_t;
  using Binary = typename J::binary_t;

  // `budget`: the bytes of memory the values may take, counted as they are built; the value at
  // the member path `unbounded` (none when empty) and what it holds are not counted.
  StrictBuilder(J& root, std::string_view text, std::size_t budget, std::size_t per_text_byte, Repeats repeats,
                std::span<const std::string_view> unbounded = {})
      : root_(root), text_(text), budget_(budget), per_text_byte_(per_text_byte), repeats_(repeats),
        unbounded_(unbounded) {}

  bool null() { return place(nullptr); }
  bool boolean(bool value) { return place(value); }
  bool number_integer(Int value) { return place(value); }
  bool number_unsigned(Unsigned value) { return place(value); }
  bool number_float(Float value, const String&) { return place(value); }
  // The lexer clears its buffer before the next token, so the text can be taken.
  bool string(String& value) {
    return charge(value_free(), block(sizeof(String)) + characters_cost(value.capacity())) && place(std::move(value));
  }
  bool binary(Binary& value) { return place(J(std::move(value))); }

  bool start_object(std::size_t) {
    const bool free = value_free();
    return charge(free, block(sizeof(typename J::object_t))) && open(J::value_t::object, free);
  }
  bool start_array(std::size_t) {
    const bool free = value_free();
    return charge(free, block(sizeof(typename J::array_t))) && open(J::value_t::array, free);
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(String& key) {
    Open& top = open_.back();
    const bool on_path = top.matched >= 0 && static_cast<std::size_t>(top.matched) < unbounded_.size() &&
                         key == unbounded_[static_cast<std::size_t>(top.matched)];
    slot_matched_ = on_path ? top.matched + 1 : -1;
    auto& members = top.value->template get_ref<typename J::object_t&>();
    if (J* earlier = repeated(top, members, key)) {
      if (repeats_ == Repeats::Refuse) {
        error_ = abort_error(JsonParseError::Kind::DuplicateKey, fmt::format("duplicate field `{}`", key));
        return false;
      }
      *earlier = J();
      slot_ = earlier;
      return true;
    }
    slot_ = &add_member(members, key, top.free);
    return charge(top.free, characters_cost(key.size()));  // the member's key is a copy
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    constexpr int kNumberOutOfRange = 406;
    const bool out_of_range = ex.id == kNumberOutOfRange;
    error_ = JsonParseError{out_of_range ? JsonParseError::Kind::NumberOutOfRange : JsonParseError::Kind::Syntax,
                            ex.what(),
                            out_of_range ? number_range_text(text_, position, token) : plain_syntax_text(ex.what())};
    return false;
  }

  std::optional<JsonParseError>& error() { return error_; }
  // The most the counted values took at once.
  std::size_t peak() const { return peak_; }

 private:
  struct Open {
    J* value;
    // The keys of a large ordered object with each one's place, filled once it passes
    // kLinearKeyCheck members, and what they take until the object closes.
    std::unique_ptr<std::unordered_map<String, std::size_t>> keys;
    std::size_t keys_cost = 0;
    bool free = false;  // inside the unbounded member: nothing in it is counted
    int matched = -1;   // how much of the unbounded member's path leads here (-1: off it)
  };

  // Whether the value about to be placed is not counted: it is the unbounded member or inside it.
  bool value_free() const {
    if (open_.empty()) return false;
    const Open& top = open_.back();
    return top.free ||
           (top.value->is_object() && slot_matched_ >= 0 && static_cast<std::size_t>(slot_matched_) == unbounded_.size());
  }

  bool charge(bool free, std::size_t bytes) { return free || spend(bytes); }

  bool spend(std::size_t bytes) {
    spent_ += bytes;
    peak_ = std::max(peak_, spent_);
    if (spent_ <= budget_) return true;
    error_ = abort_error(JsonParseError::Kind::TooManyValues, too_many_json_values(per_text_byte_));
    return false;
  }

  // A vector of `item` bytes each moved to a block of `after` items from one of `before`.
  void grown(std::size_t before, std::size_t after, std::size_t item) {
    spent_ += block(after * item) - (before ? block(before * item) : 0);
  }

  // Puts the next value in its slot: the whole result, the open array's next element (made in
  // place), or the member the last key made. Gives the value's place.
  template <typename V>
  J* put(V&& value) {
    if (open_.empty()) return &(root_ = J(std::forward<V>(value)));
    J* top = open_.back().value;
    if (top->is_array()) {
      auto& items = top->template get_ref<typename J::array_t&>();
      const std::size_t before = items.capacity();
      J* placed = &items.emplace_back(std::forward<V>(value));
      if (items.capacity() != before && !open_.back().free) grown(before, items.capacity(), sizeof(J));
      return placed;
    }
    return &(*slot_ = J(std::forward<V>(value)));
  }

  // The value's own blocks are spent by the caller; its slot's growth is checked here.
  template <typename V>
  bool place(V&& value) {
    put(std::forward<V>(value));
    return spend(0);
  }

  bool open(typename J::value_t kind, bool free) {
    if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
      error_ = abort_error(JsonParseError::Kind::TooDeep, fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
      return false;
    }
    // The members of the unbounded path are looked for from the outermost object down.
    int matched = -1;
    if (open_.empty() && !unbounded_.empty()) matched = 0;
    else if (!open_.empty() && open_.back().value->is_object()) matched = slot_matched_;
    // Nothing is added to a container while a value inside it is open, so the pointer holds.
    open_.push_back({put(kind), nullptr, 0, free, matched});
    return true;
  }

  bool close() {
    Open& top = open_.back();
    spent_ -= top.keys_cost;
    release_room(*top.value, !top.free);
    open_.pop_back();
    return spend(0);
  }

  // A finished container keeps only the room its values take: a row of 20 cells grown to room
  // for 32 gives the rest back, so what is counted is what the value goes on holding.
  void release_room(J& value, bool counted) {
    if (value.is_array()) {
      shrink(value.template get_ref<typename J::array_t&>(), sizeof(J), counted);
    } else if constexpr (requires(typename J::object_t& members) { members.Container::size(); }) {
      using Container = typename J::object_t::Container;
      shrink(static_cast<Container&>(value.template get_ref<typename J::object_t&>()),
             sizeof(typename Container::value_type), counted);
    }
  }

  template <typename Items>
  void shrink(Items& items, std::size_t item, bool counted) {
    const std::size_t before = items.capacity();
    // A large block has its own mapping, whose untouched room costs nothing: moving it would
    // only hold it twice for a while.
    if (before == items.size() || before * item >= kOwnMappingBytes) return;
    refit(items, items.size());
    if (counted) spent_ -= block(before * item) - (items.empty() ? 0 : block(items.capacity() * item));
  }

  // Moves the items to room for `capacity` of them. A member's key is const, so the vector's own
  // reallocation would copy each member's whole value: here only the key is copied.
  template <typename Items>
  static void refit(Items& items, std::size_t capacity) {
    if constexpr (std::is_nothrow_move_constructible_v<typename Items::value_type>) {
      if (capacity == items.size()) items.shrink_to_fit();
      else items.reserve(capacity);
    } else {
      Items moved;
      moved.reserve(capacity);
      for (auto& [key, value] : items) moved.emplace_back(key, std::move(value));
      items.swap(moved);
    }
  }

  // The value of an earlier member of that name, or null.
  template <typename Members>
  J* repeated(Open& top, Members& members, const String& key) {
    if constexpr (requires { members.Container::size(); }) {
      // An ordered object is a vector: compared in turn while small, indexed once large.
      auto at = [&](std::size_t place) -> J& { return (members.begin() + static_cast<std::ptrdiff_t>(place))->second; };
      if (top.keys) {
        auto [found, added] = top.keys->try_emplace(key, members.size());
        if (!added) return &at(found->second);
        if (!top.free) count_key(top, key);
        return nullptr;
      }
      for (auto& member : members)
        if (member.first == key) return &member.second;
      if (members.size() >= kLinearKeyCheck) {
        top.keys = std::make_unique<std::unordered_map<String, std::size_t>>();
        for (std::size_t place = 0; place < members.size(); ++place) {
          const String& earlier = (members.begin() + static_cast<std::ptrdiff_t>(place))->first;
          top.keys->try_emplace(earlier, place);
          if (!top.free) count_key(top, earlier);
        }
        top.keys->try_emplace(key, members.size());
        if (!top.free) count_key(top, key);
      }
      return nullptr;
    } else {
      auto found = members.find(key);
      return found == members.end() ? nullptr : &found->second;
    }
  }

  // A key in the hash map: its node (a link, the key, its place and its hash) and its bucket.
  void count_key(Open& top, const String& key) {
    const std::size_t cost =
        block(2 * sizeof(void*) + sizeof(String) + sizeof(std::size_t)) + characters_cost(key.size()) + sizeof(void*);
    top.keys_cost += cost;
    spent_ += cost;
  }

  template <typename Members>
  J& add_member(Members& members, const String& key, bool free) {
    if constexpr (requires { members.Container::size(); }) {
      // The ordered map's own emplace looks for the key again: the check above has done that.
      auto& items = static_cast<typename Members::Container&>(members);
      const std::size_t before = items.capacity();
      if (items.size() == before) {
        refit(items, std::max<std::size_t>(1, 2 * before));
        if (!free) grown(before, items.capacity(), sizeof(typename Members::value_type));
      }
      return items.emplace_back(key, J()).second;
    } else {
      if (!free) spent_ += block(kMapNodeLinks + sizeof(typename Members::value_type));
      return members.emplace(key, J()).first->second;
    }
  }

  J& root_;
  std::string_view text_;  // what is parsed, for the place of a number out of range
  std::size_t budget_;
  std::size_t per_text_byte_;  // what the budget was made of, for the refusal
  std::size_t spent_ = 0;
  std::size_t peak_ = 0;
  Repeats repeats_;
  std::span<const std::string_view> unbounded_;
  std::vector<Open> open_;
  J* slot_ = nullptr;
  int slot_matched_ = -1;  // the unbounded path's members matched by the last key, with it
  std::optional<JsonParseError> error_;
};

// `per_text_byte` 0: no memory bound.
template <typename J>
std::expected<J, JsonParseError> parse_strict(std::string_view text, Repeats repeats = Repeats::Refuse,
                                             std::size_t per_text_byte = kJsonMemoryPerTextByte,
                                             std::span<const std::string_view> unbounded = {}) {
  J result;
  const std::size_t budget = per_text_byte ? kJsonMemoryAllowance + per_text_byte * text.size()
                                           : std::numeric_limits<std::size_t>::max();
  StrictBuilder<J> builder(result, text, budget, per_text_byte, repeats, unbounded);
  // What the values took is what the job that reads them built (util/memory.h), refused or not.
  struct Noted {
    const StrictBuilder<J>& builder;
    ~Noted() { note_values_built(builder.peak()); }
  } noted{builder};
  try {
    if (J::sax_parse(text.begin(), text.end(), &builder, J::input_format_t::json, /*strict=*/true,
                     /*ignore_comments=*/false))
      return result;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(JsonParseError{JsonParseError::Kind::Syntax, e.what(), plain_syntax_text(e.what())});
  } catch (const std::bad_alloc&) {
    dismantle_json(result);
    throw;
  }
  if (builder.error()) return std::unexpected(std::move(*builder.error()));
  return std::unexpected(abort_error(JsonParseError::Kind::Syntax, "invalid JSON"));
}

}  // namespace

std::string too_many_json_values(std::size_t memory_per_text_byte) {
  return fmt::format("too many values: reading it would take more than {} times its size in memory",
                     memory_per_text_byte);
}

std::expected<json, JsonParseError> parse_json_strict(std::string_view text, std::size_t memory_per_text_byte) {
  return parse_strict<json>(text, Repeats::Refuse, memory_per_text_byte);
}
std::expected<ojson, JsonParseError> parse_ojson_strict(std::string_view text,
                                                        std::span<const std::string_view> unbounded_member) {
  return parse_strict<ojson>(text, Repeats::Refuse, kJsonMemoryPerTextByte, unbounded_member);
}

std::expected<ojson, JsonParseError> parse_stored_json(std::string_view text, int max_depth) {
  if (auto nesting = json_nesting(text); nesting && *nesting > static_cast<std::size_t>(max_depth))
    return std::unexpected(
        abort_error(JsonParseError::Kind::TooDeep, fmt::format("nested deeper than {} levels", max_depth)));
  // A repeated member resolved as it is read: the library's own reader looks each member of an
  // ordered object up in turn, so a large object from a cloud server would take quadratic time.
  // No memory bound: what is stored came in through a reader that had one, and a stored value
  // read as unreadable would be overwritten by the tools that change it.
  return parse_strict<ojson>(text, Repeats::KeepLast, /*per_text_byte=*/0);
}

std::string dump_json(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string dump_json(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

bool append_valid_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Written through a pointer into room for the longest form (every byte as \u00XX): a text of
  // many megabytes with a quote or a line break every few bytes costs no append per escape.
  constexpr std::size_t kLongestEscape = 6;
  const std::size_t mark = out.size();
  bool valid = true;
  out.resize_and_overwrite(mark + kLongestEscape * text.size() + 2, [&](char* buffer, std::size_t) {
    char* to = buffer + mark;
    auto copy = [&](std::size_t from, std::size_t end) {
      std::memcpy(to, text.data() + from, end - from);
      to += end - from;
    };
    *to++ = '"';
    std::size_t start = 0;
    for (std::size_t i = plain_json_run_end(text, 0); i < text.size(); i = plain_json_run_end(text, i)) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80) {
        // Checked here, in the same pass that escapes.
        const Utf8Sequence sequence = utf8_sequence_at(text, i);
        if (sequence.fault != Utf8Fault::None) {
          valid = false;
          return mark;
        }
        i += sequence.length;
        continue;
      }
      copy(start, i);
      start = ++i;
      *to++ = '\\';
      switch (c) {
        case '"': *to++ = '"'; break;
        case '\\': *to++ = '\\'; break;
        case '\b': *to++ = 'b'; break;
        case '\f': *to++ = 'f'; break;
        case '\n': *to++ = 'n'; break;
        case '\r': *to++ = 'r'; break;
        case '\t': *to++ = 't'; break;
        default:
          std::memcpy(to, "u00", 3);
          to += 3;
          *to++ = kHex[c >> 4];
          *to++ = kHex[c & 0x0F];
      }
    }
    copy(start, text.size());
    *to++ = '"';
    return static_cast<std::size_t>(to - buffer);
  });
  return valid;
}

void append_json_string(std::string& out, std::string_view text) {
  // Bad UTF-8 is rare: let the writer replace it as it does everywhere else.
  if (!append_valid_json_string(out, text)) out += dump_json(json(std::string(text)));
}

std::optional<std::string> read_json_string(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  std::size_t at = pos + 1;
  auto hex4 = [&]() -> int {
    if (at + 4 > text.size()) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(text[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    at += 4;
    return v;
  };
  // The decoded text is never longer than its escaped form, found first: written through a
  // pointer into room of that size.
  std::size_t close = at;
  while ((close = plain_json_run_end(text, close)) < text.size() && text[close] != '"')
    close += text[close] == '\\' ? 2 : 1;
  if (close >= text.size()) return std::nullopt;
  std::string out;
  bool ok = false;
  out.resize_and_overwrite(close - at, [&](char* buffer, std::size_t) -> std::size_t {
    char* to = buffer;
    while (true) {
      std::size_t run = at;
      // Non-ASCII bytes are copied as they are: only quotes, backslashes and controls stop here.
      while ((run = plain_json_run_end(text, run)) < text.size() && static_cast<unsigned char>(text[run]) >= 0x80) ++run;
      std::memcpy(to, text.data() + at, run - at);
      to += run - at;
      at = run;
      if (at >= text.size()) return 0;
      const char c = text[at];
      if (c == '"') {
        ok = true;
        pos = at + 1;
        return static_cast<std::size_t>(to - buffer);
      }
      if (c != '\\' || at + 1 >= text.size()) return 0;
      const char escape = text[at + 1];
      at += 2;
      switch (escape) {
        case '"': *to++ = '"'; break;
        case '\\': *to++ = '\\'; break;
        case '/': *to++ = '/'; break;
        case 'b': *to++ = '\b'; break;
        case 'f': *to++ = '\f'; break;
        case 'n': *to++ = '\n'; break;
        case 'r': *to++ = '\r'; break;
        case 't': *to++ = '\t'; break;
        case 'u': {
          int unit = hex4();
          if (unit < 0) return 0;
          auto cp = static_cast<char32_t>(unit);
          if (cp >= 0xDC00 && cp <= 0xDFFF) return 0;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at + 2 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return 0;
            at += 2;
            int low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return 0;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
          }
          // At most four bytes, from an escape of six or twelve.
          std::string encoded;
          append_utf8(encoded, cp);
          std::memcpy(to, encoded.data(), encoded.size());
          to += encoded.size();
          break;
        }
        default: return 0;
      }
    }
  });
  if (!ok) return std::nullopt;
  return out;
}

std::size_t json_number_end(std::string_view text, std::size_t pos) {
  auto digit = [&](std::size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
  std::size_t k = pos;
  if (k < text.size() && text[k] == '-') ++k;
  if (!digit(k)) return std::string_view::npos;
  if (text[k] == '0') {
    ++k;
  } else {
    while (digit(k)) ++k;
  }
  if (k < text.size() && text[k] == '.') {
    ++k;
    if (!digit(k)) return std::string_view::npos;
    while (digit(k)) ++k;
  }
  if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
    ++k;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
    if (!digit(k)) return std::string_view::npos;
    while (digit(k)) ++k;
  }
  return k;
}

namespace {

// The index just past the JSON string token starting at text[pos] (its opening quote), or npos
// when it is not one: read_json_string's rules without building the text.
std::size_t json_string_end(std::string_view text, std::size_t pos) {
  auto hex4_at = [&](std::size_t at) -> int {
    if (at + 4 > text.size()) return -1;
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int h = hex_value(text[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  std::size_t at = pos + 1;
  while (true) {
    at = plain_json_run_end(text, at);
    while (at < text.size() && static_cast<unsigned char>(text[at]) >= 0x80) at = plain_json_run_end(text, at + 1);
    if (at >= text.size()) return std::string_view::npos;
    const char c = text[at];
    if (c == '"') return at + 1;
    if (c != '\\' || at + 1 >= text.size()) return std::string_view::npos;
    const char escape = text[at + 1];
    at += 2;
    if (std::strchr("\"\\/bfnrt", escape) != nullptr && escape != '\0') continue;
    if (escape != 'u') return std::string_view::npos;
    const int unit = hex4_at(at);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return std::string_view::npos;
    at += 4;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (at + 2 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::string_view::npos;
      const int low = hex4_at(at + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::string_view::npos;
      at += 6;
    }
  }
}

}  // namespace

std::optional<std::size_t> json_nesting(std::string_view text) {
  std::size_t pos = 0;
  auto skip_space = [&] {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n' || text[pos] == '\t' || text[pos] == '\r')) ++pos;
  };
  auto at = [&](char c) { return pos < text.size() && text[pos] == c; };
  // The closing bracket of every open container, innermost last.
  std::string open;
  std::size_t deepest = 0;
  skip_space();
  while (true) {
    // A value: a container opens (and, when it is not empty, the loop reads its first element
    // or key), or a scalar is read.
    bool scalar = true;
    if (at('{') || at('[')) {
      const char closing = text[pos] == '{' ? '}' : ']';
      ++pos;
      skip_space();
      if (at(closing)) {
        ++pos;
        deepest = std::max(deepest, open.size() + 1);
      } else {
        open += closing;
        deepest = std::max(deepest, open.size());
        scalar = false;
      }
    } else if (at('"')) {
      pos = json_string_end(text, pos);
    } else if (text.substr(pos, 4) == "true" || text.substr(pos, 4) == "null") {
      pos += 4;
    } else if (text.substr(pos, 5) == "false") {
      pos += 5;
    } else {
      pos = json_number_end(text, pos);
    }
    if (pos == std::string_view::npos) return std::nullopt;
    if (scalar) {
      // After a value: commas and closing brackets until the next value is due.
      while (true) {
        skip_space();
        if (open.empty()) {
          if (pos != text.size()) return std::nullopt;
          return deepest;
        }
        if (at(',')) {
          ++pos;
          skip_space();
          break;
        }
        if (!at(open.back())) return std::nullopt;
        ++pos;
        open.pop_back();
      }
    }
    // In an object, a key and its colon come before the value.
    if (open.back() == '}') {
      if (!at('"')) return std::nullopt;
      pos = json_string_end(text, pos);
      if (pos == std::string_view::npos) return std::nullopt;
      skip_space();
      if (!at(':')) return std::nullopt;
      ++pos;
      skip_space();
    }
  }
}

bool json_number_in_range(std::string_view number) {
  // Only a number with an exponent or of more digits than this can be past the range.
  constexpr std::size_t kLongestSafeNumber = 300;
  if (number.find_first_of("eE") == std::string_view::npos && number.size() <= kLongestSafeNumber) return true;
  return !std::isinf(std::strtod(std::string(number).c_str(), nullptr));
}

}  // namespace drelva
