#pragma once
// Times as text: the one formatter every stored time goes through, and the reader of RFC 3339.
//
// A time read from text is a UtcTime, not a system_clock::time_point: the clock counts 64-bit
// nanoseconds, which end at 1677-09-21 and 2262-04-11, while stored, pulled and given times are
// any of the years 0000-9999 and must come back as they were written.
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace drelva {

// An instant to the nanosecond: whole seconds since 1970 (64-bit, rounded down) and the
// nanoseconds after them.
struct UtcTime {
  std::chrono::sys_seconds seconds{};
  std::int32_t nanoseconds = 0;  // 0 to 999,999,999
  friend constexpr auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// The range the formatter writes and the reader gives: 0000-01-01T00:00:00Z to the last
// nanosecond of 9999-12-31 (in UTC; four digits of year).
inline constexpr UtcTime kFirstTime{std::chrono::sys_days{std::chrono::year{0} / 1 / 1}, 0};
inline constexpr UtcTime kLastTime{std::chrono::sys_days{std::chrono::year{9999} / 12 / 31} +
                                       std::chrono::seconds(86399),
                                   999'999'999};

// The clock's time, exactly (the clock's whole range lies inside kFirstTime..kLastTime).
UtcTime to_utc_time(std::chrono::system_clock::time_point tp);

// Every time the application writes goes through this one formatter, so stored times compare
// correctly as text: UTC, "+00:00", seconds always, a fraction only when non-zero, 3/6/9 digits.
// A UtcTime must lie in kFirstTime..kLastTime (what the reader gives does).
std::string format_time(const UtcTime& time);
std::string format_time(std::chrono::system_clock::time_point tp);
std::string now_rfc3339();
// Unix seconds of the current time.
std::int64_t unix_now();

enum class TimeTextFault {
  not_a_time,     // not RFC 3339 with an offset, or no such day or hour
  outside_years,  // well written, but its offset moves it out of years 0000-9999 in UTC
};
// Reads RFC 3339 text with any offset (Z or +hh:mm), keeping up to nine fraction digits (more
// are dropped). Leap second 60 counts as the next minute's first second.
std::expected<UtcTime, TimeTextFault> parse_rfc3339(std::string_view text);

}  // namespace drelva
