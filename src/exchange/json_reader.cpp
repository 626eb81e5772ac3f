#include "exchange/json_reader.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/text.h"
#include "util/utf8.h"

namespace drelva::exchange {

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
      return static_cast<unsigned char>(c);
    }
  }
  return kEnd;
}

std::string JsonReader::where(const TextPos& at) const {
  std::size_t column = 1;
  for (std::size_t i = at.line_start; i < at.offset && i < text_.size(); ++i)
    if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
  return fmt::format("line {} column {}", at.line, column);
}

std::unexpected<ReadError> JsonReader::syntax_error(std::string what) const {
  return std::unexpected(ReadError{true, std::move(what), here()});
}

std::unexpected<ReadError> JsonReader::shape(std::string what, const TextPos& at) {
  return std::unexpected(ReadError{false, std::move(what), at});
}

ReadStatus JsonReader::enter() {
  if (depth_ >= max_depth_) return syntax_error("recursion limit exceeded");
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
  TRY(expect('"'));
  std::string out;
  auto hex4 = [&]() -> int {
    if (pos_ + 4 > text_.size()) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(text_[pos_ + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    pos_ += 4;
    return v;
  };
  while (true) {
    std::size_t run = pos_;
    while (run < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[run]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++run;
    }
    out.append(text_.substr(pos_, run - pos_));
    pos_ = run;
    if (pos_ >= text_.size()) return syntax_error("EOF while parsing a string");
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c != '\\') return syntax_error("control character found while parsing a string");
    ++pos_;
    if (pos_ >= text_.size()) return syntax_error("EOF while parsing a string");
    char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        int unit = hex4();
        if (unit < 0) return syntax_error("invalid escape");
        std::uint32_t cp = static_cast<std::uint32_t>(unit);
        if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax_error("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
            return syntax_error("lone leading surrogate in hex escape");
          pos_ += 2;
          int low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) return syntax_error("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return syntax_error("invalid escape");
    }
  }
}

Read<std::string_view> JsonReader::number() {
  peek();
  std::size_t start = pos_;
  auto digit = [&](std::size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
  std::size_t i = pos_;
  if (i < text_.size() && text_[i] == '-') ++i;
  if (!digit(i)) return syntax_error("invalid number");
  if (text_[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < text_.size() && text_[i] == '.') {
    ++i;
    if (!digit(i)) return syntax_error("invalid number");
    while (digit(i)) ++i;
  }
  if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
    ++i;
    if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (!digit(i)) return syntax_error("invalid number");
    while (digit(i)) ++i;
  }
  pos_ = i;
  return text_.substr(start, i - start);
}

bool JsonReader::is_integer_literal(std::string_view n) {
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
    case '"': return "string " + dump_json(ojson(TRY(string())));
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
      return fmt::format("{} `{}`", is_integer_literal(n) ? "integer" : "floating point", n);
    }
  }
}

}  // namespace drelva::exchange
