#pragma once
// A position-aware JSON pull reader for the export file. It reads tokens straight from the text
// and keeps the line and the start of the line of every token, so a problem found after a value
// was read (a missing member, a wrong type) can still be placed. Containers are counted on the
// way in and refused past the depth limit before anything recurses further.
//
// Errors are of three kinds: Syntax (the text is not JSON as read here: a bad token, trailing
// text), TooDeep (a container past the depth limit, where it opens) and Shape (JSON, but not
// what the caller wanted). The reader itself makes the first two; callers make shape errors with
// `shape`. Values quoted in a description are cut to a short prefix, so a message stays short
// whatever the file holds.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "util/json.h"

namespace drelva::exchange {

struct TextPos {
  std::size_t offset = 0;
  std::size_t line = 1;
  std::size_t line_start = 0;
};

enum class ReadFault { Syntax, TooDeep, Shape };

struct ReadError {
  ReadFault fault = ReadFault::Syntax;
  std::string what;
  TextPos at;
};

template <typename T>
using Read = std::expected<T, ReadError>;
using ReadStatus = std::expected<void, ReadError>;

class JsonReader {
 public:
  static constexpr int kEnd = -1;

  // A string or number quoted in a description keeps this many characters.
  static constexpr std::size_t kQuotedCharacters = 40;

  JsonReader(std::string_view text, int max_depth) : text_(text), max_depth_(max_depth) {}

  // Skips white space; the next byte, or kEnd.
  int peek();
  // The position of the next token (after white space).
  TextPos next_pos() {
    peek();
    return here();
  }
  TextPos here() const { return {pos_, line_, line_start_}; }
  // "line L column C", columns counted in characters from 1.
  std::string where(const TextPos& at) const;

  std::unexpected<ReadError> syntax_error(std::string what) const;
  static std::unexpected<ReadError> too_deep(const TextPos& at);
  static std::unexpected<ReadError> shape(std::string what, const TextPos& at);

  // Containers read from here on may nest `levels` more (negative: fewer again), for a caller
  // whose records give some levels a budget of their own.
  void widen(int levels) { max_depth_ += levels; }

  // A string token (the next token must be one).
  Read<std::string> string();
  // A number token's text, checked against the JSON grammar.
  Read<std::string_view> number();
  // null, true or false.
  ReadStatus literal(std::string_view word);

  // After white space, reads an object: `member(key, key_pos)` must read the member's value.
  // Returns the position of the closing brace.
  template <typename F>
  Read<TextPos> object(F&& member);
  // Reads an array: `element(index)` must read each element. Returns the closing bracket's
  // position.
  template <typename F>
  Read<TextPos> array(F&& element);

  // Reads and drops one value of any shape.
  ReadStatus skip_value();
  // The text from the next token on, and a step over `length` bytes of it (lines counted), for
  // a caller that reads a value with a reader of its own.
  std::string_view rest() {
    peek();
    return text_.substr(pos_);
  }
  void skip_over(std::size_t length);
  // Only white space may follow.
  ReadStatus finish();

  // How a value of the wrong type is named in a shape error ("string \"a\"", "integer `5`",
  // "map", ...), a long string or number cut to its first characters and "…". Reads the token
  // when it is a scalar.
  Read<std::string> describe_next();

  static bool is_integer_literal(std::string_view number);

 private:
  ReadStatus enter(const TextPos& open_at);
  void leave() { --depth_; }
  ReadStatus expect(char c);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  int depth_ = 0;
  int max_depth_;
};

template <typename F>
Read<TextPos> JsonReader::object(F&& member) {
  const TextPos open_at = next_pos();
  TRY(expect('{'));
  TRY(enter(open_at));
  if (peek() == '}') {
    TextPos close = here();
    ++pos_;
    leave();
    return close;
  }
  while (true) {
    if (peek() != '"') return syntax_error("key must be a string");
    TextPos key_at = here();
    std::string key = TRY(string());
    TRY(expect(':'));
    TRY(member(key, key_at));
    int c = peek();
    if (c == ',') {
      ++pos_;
      continue;
    }
    if (c == '}') {
      TextPos close = here();
      ++pos_;
      leave();
      return close;
    }
    return syntax_error("expected `,` or `}`");
  }
}

template <typename F>
Read<TextPos> JsonReader::array(F&& element) {
  const TextPos open_at = next_pos();
  TRY(expect('['));
  TRY(enter(open_at));
  if (peek() == ']') {
    TextPos close = here();
    ++pos_;
    leave();
    return close;
  }
  for (std::size_t index = 0;; ++index) {
    TRY(element(index));
    int c = peek();
    if (c == ',') {
      ++pos_;
      continue;
    }
    if (c == ']') {
      TextPos close = here();
      ++pos_;
      leave();
      return close;
    }
    return syntax_error("expected `,` or `]`");
  }
}

}  // namespace drelva::exchange
