#include "util/json.h"

#include <fmt/format.h>
#include <set>
#include <vector>

namespace drelva {
namespace {

struct Abort {
  JsonParseError err;
};

template <typename J>
std::expected<J, JsonParseError> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  auto cb = [&](int depth, typename J::parse_event_t ev, J& parsed) -> bool {
    using E = typename J::parse_event_t;
    switch (ev) {
      case E::object_start:
        if (depth >= kMaxJsonDepth)
          throw Abort{{JsonParseError::Kind::TooDeep, fmt::format("nesting deeper than {} levels", kMaxJsonDepth)}};
        keys.emplace_back();
        break;
      case E::array_start:
        if (depth >= kMaxJsonDepth)
          throw Abort{{JsonParseError::Kind::TooDeep, fmt::format("nesting deeper than {} levels", kMaxJsonDepth)}};
        break;
      case E::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case E::key: {
        const auto& k = parsed.template get_ref<const std::string&>();
        if (!keys.empty() && !keys.back().insert(k).second)
          throw Abort{{JsonParseError::Kind::DuplicateKey, fmt::format("duplicate field `{}`", k)}};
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
    return std::unexpected(JsonParseError{JsonParseError::Kind::Syntax, e.what()});
  }
}

}  // namespace

std::expected<json, JsonParseError> parse_json_strict(std::string_view text) { return parse_strict<json>(text); }
std::expected<ojson, JsonParseError> parse_ojson_strict(std::string_view text) { return parse_strict<ojson>(text); }

std::string dump_json(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string dump_json(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

}  // namespace drelva
