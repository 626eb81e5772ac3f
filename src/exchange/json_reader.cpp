/*
 * Moves one cursor through JSON text and gives back each token, or an error with the position
 * where it arose. Token reads first go through `peek`, which drops white space and keeps the line
 * number and line start in step with the offset. Containers are read by callbacks that call the
 * reader again, with `enter` counting the depth on the way in. An error leaves the depth and the
 * cursor as they stood.
 */
#include "exchange/json_reader.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/utf8.h"

namespace drelva::exchange {

// Only a line feed starts a new line; a carriage return is plain white space, so CRLF counts once.
// Calling it again without consuming anything gives the same byte.
int JsonReader::peek() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c == '\n') {
      ++pos_;
      ++line_;
      line_start_ = pos_;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
    } else {
      // The cast keeps bytes from 0x80 up positive, so 0xFF can't be taken for kEnd (-1).
      return static_cast<unsigned char>(c);
    }
  }
  return kEnd;
}

std::string JsonReader::where(const TextPos& at) const {
  std::size_t column = 1;
  // UTF-8 continuation bytes (10xxxxxx) aren't counted: after "éa", three bytes, the column is 3.
  for (std::size_t i = at.line_start; i < at.offset && i < text_.size(); ++i)
    if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
  return fmt::format("line {} column {}", at.line, column);
}

std::unexpected<ReadError> JsonReader::syntax_error(std::string what) const {
  return std::unexpected(ReadError{ReadFault::Syntax, std::move(what), here()});
}

std::unexpected<ReadError> JsonReader::too_deep(const TextPos& at) {
  return std::unexpected(ReadError{ReadFault::TooDeep, "recursion limit exceeded", at});
}

std::unexpected<ReadError> JsonReader::shape(std::string what, const TextPos& at) {
  return std::unexpected(ReadError{ReadFault::Shape, std::move(what), at});
}

ReadStatus JsonReader::enter(const TextPos& open_at) {
  // `depth_` counts the containers already open: with a limit of 2, the third opening finds 2 and
  // is refused, without being counted.
  if (depth_ >= max_depth_) return too_deep(open_at);
  ++depth_;
  return {};
}

ReadStatus JsonReader::expect(char c) {
  int next = peek();
  if (next == kEnd) return syntax_error("EOF while parsing a value");
  if (next != static_cast<unsigned char>(c)) return syntax_error(fmt::format("expected `{}`", c));
  ++pos_;
  return {};
}

Read<std::string> JsonReader::string() {
  if (peek() == kEnd) return syntax_error("EOF while parsing a value");
  if (text_[pos_] != '"') return syntax_error("expected `\"`");
  // Decoding moves a copy of the cursor, so a bad string is reported at its opening quote.
  std::size_t at = pos_;
  auto decoded = read_json_string(text_, at);
  if (!decoded) return syntax_error("invalid string");
  pos_ = at;
  return std::move(*decoded);
}

Read<std::string_view> JsonReader::number() {
  peek();
  const std::size_t end = json_number_end(text_, pos_);
  if (end == std::string_view::npos) return syntax_error("invalid number");
  // A view into the reader's text, not a copy: it is valid only as long as that text is.
  std::string_view text = text_.substr(pos_, end - pos_);
  pos_ = end;
  return text;
}

bool JsonReader::is_integer_literal(std::string_view n) {
  // Judged by spelling, not value: `1e5` is no integer here, `-0` is.
  return n.find_first_of(".eE") == std::string_view::npos;
}

ReadStatus JsonReader::literal(std::string_view word) {
  peek();
  if (text_.substr(pos_, word.size()) != word) return syntax_error("expected value");
  pos_ += word.size();
  return {};
}

ReadStatus JsonReader::skip_value() {
  switch (peek()) {
    case '{':
      // The recursion is bounded by the depth check that `object` and `array` make before their
      // first callback.
      TRY(object([&](const std::string&, const TextPos&) { return skip_value(); }));
      return {};
    case '[':
      TRY(array([&](std::size_t) { return skip_value(); }));
      return {};
    case '"':
      TRY(string());
      return {};
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    case kEnd: return syntax_error("EOF while parsing a value");
    default:
      TRY(number());
      return {};
  }
}

void JsonReader::skip_over(std::size_t length) {
  const std::size_t end = std::min(pos_ + length, text_.size());
  // Line feeds inside the skipped bytes must be counted here, as `peek` never sees them. From
  // offset 10 over 5 bytes with one at 12, the line start becomes 13 and the cursor 15.
  for (std::size_t i = pos_; i < end; ++i)
    if (text_[i] == '\n') {
      ++line_;
      line_start_ = i + 1;
    }
  pos_ = end;
}

ReadStatus JsonReader::finish() {
  if (peek() != kEnd) return syntax_error("trailing characters");
  return {};
}

Read<std::string> JsonReader::describe_next() {
  int c = peek();
  switch (c) {
    case '{': return std::string("map");
    case '[': return std::string("sequence");
    // Cut before it is escaped again, so the cut can't split an escape.
    case '"': return "string " + dump_json(ojson(utf8_shortened(TRY(string()), kQuotedCharacters)));
    case 't':
    case 'f': {
      bool value = c == 't';
      TRY(literal(value ? "true" : "false"));
      return fmt::format("boolean `{}`", value);
    }
    case 'n': TRY(literal("null")); return std::string("null");
    case kEnd: return syntax_error("EOF while parsing a value");
    default: {
      std::string_view n = TRY(number());
      return fmt::format("{} `{}`", is_integer_literal(n) ? "integer" : "floating point",
                         utf8_shortened(n, kQuotedCharacters));
    }
  }
}

}  // namespace drelva::exchange
