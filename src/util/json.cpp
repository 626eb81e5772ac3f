#include "util/json.h"

#include <fmt/format.h>
#include <set>
#include <vector>

#include "util/utf8.h"

namespace drelva {
namespace {

struct Abort {
  JsonParseError err;
};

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

JsonParseError abort_error(JsonParseError::Kind kind, std::string message) {
  std::string plain = message;
  return {kind, std::move(message), std::move(plain)};
}

template <typename J>
std::expected<J, JsonParseError> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  auto cb = [&](int depth, typename J::parse_event_t ev, J& parsed) -> bool {
    using E = typename J::parse_event_t;
    switch (ev) {
      case E::object_start:
        if (depth >= kMaxJsonDepth)
          throw Abort{abort_error(JsonParseError::Kind::TooDeep, fmt::format("nesting deeper than {} levels", kMaxJsonDepth))};
        keys.emplace_back();
        break;
      case E::array_start:
        if (depth >= kMaxJsonDepth)
          throw Abort{abort_error(JsonParseError::Kind::TooDeep, fmt::format("nesting deeper than {} levels", kMaxJsonDepth))};
        break;
      case E::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case E::key: {
        const auto& k = parsed.template get_ref<const std::string&>();
        if (!keys.empty() && !keys.back().insert(k).second)
          throw Abort{abort_error(JsonParseError::Kind::DuplicateKey, fmt::format("duplicate field `{}`", k))};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Abort& a) {
    return std::unexpected(a.err);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(JsonParseError{JsonParseError::Kind::Syntax, e.what(), plain_syntax_text(e.what())});
  }
}

}  // namespace

std::expected<json, JsonParseError> parse_json_strict(std::string_view text) { return parse_strict<json>(text); }
std::expected<ojson, JsonParseError> parse_ojson_strict(std::string_view text) { return parse_strict<ojson>(text); }

std::string dump_json(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string dump_json(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

bool append_valid_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t mark = out.size();
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = plain_json_run_end(text, 0); i < text.size(); i = plain_json_run_end(text, i)) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Checked here, in the same pass that escapes.
      const Utf8Sequence sequence = utf8_sequence_at(text, i);
      if (sequence.fault != Utf8Fault::None) {
        out.resize(mark);
        return false;
      }
      i += sequence.length;
      continue;
    }
    out.append(text.substr(start, i - start));
    start = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
  }
  out.append(text.substr(start));
  out += '"';
  return true;
}

void append_json_string(std::string& out, std::string_view text) {
  // Bad UTF-8 is rare: let the writer replace it as it does everywhere else.
  if (!append_valid_json_string(out, text)) out += dump_json(json(std::string(text)));
}

}  // namespace drelva
