#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drelva {

// Every time the application writes goes through this one formatter, so stored times compare
// correctly as text: UTC, "+00:00", seconds always, a fraction only when non-zero, 3/6/9 digits.
std::string format_time(std::chrono::system_clock::time_point tp);
std::string now_rfc3339();
// Unix seconds of the current time.
std::int64_t unix_now();
// Reads RFC 3339 text with any offset (Z or +hh:mm); nullopt when it is not such a time.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace drelva
