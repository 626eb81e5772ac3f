#include "util/json_words.h"

#include <fmt/format.h>

namespace drelva {

namespace {

// "line 1, column 4" of the parser's plain words ("invalid literal at line 1, column 4", "the
// number 1e400 at line 1, column 5 is out of range"), or empty.
std::string fault_place(std::string_view plain) {
  constexpr std::string_view kOutOfRange = " is out of range";
  if (plain.ends_with(kOutOfRange)) plain.remove_suffix(kOutOfRange.size());
  auto at = plain.rfind(" at line ");
  return at == std::string_view::npos ? std::string() : std::string(plain.substr(at + 4));
}

}  // namespace

std::string json_fault_words(std::string_view text, const JsonParseError& error) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return "is empty";
  const std::string place = fault_place(error.plain);
  switch (error.kind) {
    case JsonParseError::Kind::Syntax:
      // The library's only words for a text that ends inside a string.
      if (error.plain.starts_with("unexpected end of input") ||
          error.plain.starts_with("invalid string: missing closing quote"))
        return place.empty() ? "is JSON cut short" : "is JSON cut short at " + place;
      return place.empty() ? "is not JSON" : "is not JSON from " + place;
    case JsonParseError::Kind::DuplicateKey: {
      // "duplicate field `KEY`"
      auto open = error.message.find('`');
      auto close = error.message.rfind('`');
      if (open == std::string::npos || close <= open) return "gives a member twice in one object";
      return fmt::format("gives \"{}\" twice in one object", error.message.substr(open + 1, close - open - 1));
    }
    case JsonParseError::Kind::TooDeep:  // "nesting deeper than 128 levels" or "nested deeper than ..."
      if (error.message.starts_with("nesting ")) return "is nested " + error.message.substr(8);
      return "is " + error.message;
    case JsonParseError::Kind::TooManyValues:
      return "holds too many values";
    case JsonParseError::Kind::NumberOutOfRange:
      return place.empty() ? "holds a number too large to read" : "holds a number too large to read at " + place;
  }
  return "is not JSON";
}

}  // namespace drelva
