#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace drelva {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

inline constexpr int kMaxJsonDepth = 128;

struct JsonParseError {
  enum class Kind { Syntax, DuplicateKey, TooDeep };
  Kind kind;
  std::string message;
};

// Parses JSON refusing a member given twice in one object and nesting deeper than kMaxJsonDepth.
std::expected<json, JsonParseError> parse_json_strict(std::string_view text);
std::expected<ojson, JsonParseError> parse_ojson_strict(std::string_view text);

// The value, or JSON null when absent: how every record writer spells an optional member.
template <typename T>
ojson json_or_null(const std::optional<T>& value) {
  return value ? ojson(*value) : ojson(nullptr);
}

// Compact serialisation that never throws on invalid UTF-8 (replaces it).
std::string dump_json(const json& j);
std::string dump_json(const ojson& j);

}  // namespace drelva
