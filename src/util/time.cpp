/*
 * Converts between instants and RFC 3339 text. Clock times pass through to_utc_time into a
 * UtcTime, which format_time writes in UTC; parse_rfc3339 goes the other way and checks the
 * fields, the offset and the year range before it gives a UtcTime. Both directions hold the
 * fraction as 0 to 999,999,999 nanoseconds after the whole second, also for times before 1970.
 */
#include "util/time.h"

#include <cctype>
#include <fmt/format.h>

#include <optional>

namespace drelva {

UtcTime to_utc_time(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  // Toward zero first: floor's whole seconds of the clock's earliest times, back in nanoseconds,
  // would not fit the clock's 64 bits.
  const nanoseconds ns = time_point_cast<nanoseconds>(tp).time_since_epoch();
  auto whole = duration_cast<seconds>(ns);
  auto rest = ns.count() - whole.count() * 1'000'000'000;
  // Before 1970 the remainder is negative, so one second is borrowed: -1.5 s splits into -1 and
  // -500,000,000 ns, then becomes -2 and +500,000,000.
  if (rest < 0) {
    whole -= seconds(1);
    rest += 1'000'000'000;
  }
  return {sys_seconds(whole), static_cast<std::int32_t>(rest)};
}

std::string format_time(const UtcTime& time) {
  using namespace std::chrono;
  // floor, not a cast, so that a time before 1970 falls on its own day and the time of day is not
  // negative.
  const auto day = floor<days>(time.seconds);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{time.seconds - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  // The shortest of the three widths that loses nothing: 120,000,000 ns gives ".120", 1,500 ns
  // gives ".000001500" and 5 ns gives ".000000005".
  if (const std::int32_t frac = time.nanoseconds; frac != 0) {
    if (frac % 1000000 == 0)
      out += fmt::format(".{:03}", frac / 1000000);
    else if (frac % 1000 == 0)
      out += fmt::format(".{:06}", frac / 1000);
    else
      out += fmt::format(".{:09}", frac);
  }
  // "+" sorts before "." and before the digits in ASCII, so a time without a fraction, or with a
  // shorter one, comes before a later time in the same second.
  out += "+00:00";
  return out;
}

std::string format_time(std::chrono::system_clock::time_point tp) { return format_time(to_utc_time(tp)); }

std::string now_rfc3339() { return format_time(std::chrono::system_clock::now()); }

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::expected<UtcTime, TimeTextFault> parse_rfc3339(std::string_view t) {
  using namespace std::chrono;
  const auto not_a_time = std::unexpected(TimeTextFault::not_a_time);
  // Reads exactly n digits at pos, or nothing when the text is too short or holds another
  // character; signs and spaces are refused.
  auto digits = [&](size_t pos, size_t n) -> std::optional<int> {
    if (pos + n > t.size()) return std::nullopt;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto Y = digits(0, 4), M = digits(5, 2), D = digits(8, 2), hh = digits(11, 2), mm = digits(14, 2),
       ss = digits(17, 2);
  // The digit reads come first in the test: once ss is present the text has at least 19
  // characters, so the separators can be indexed.
  if (!Y || !M || !D || !hh || !mm || !ss || t.size() < 20 || t[4] != '-' || t[7] != '-' ||
      (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
    return not_a_time;
  const year_month_day ymd{year{*Y}, month{static_cast<unsigned>(*M)}, day{static_cast<unsigned>(*D)}};
  if (!ymd.ok() || *hh > 23 || *mm > 59 || *ss > 60) return not_a_time;
  size_t pos = 19;
  std::int32_t ns = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100,000,000 ns, so ".25" gives 250,000,000. After nine digits scale
    // is 0 and further digits add nothing.
    std::int32_t scale = 100000000;
    while (pos < t.size() && std::isdigit(static_cast<unsigned char>(t[pos]))) {
      ns += (t[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return not_a_time;
  }
  // The offset is required, and t[pos] below needs a character to read.
  if (pos >= t.size()) return not_a_time;
  int offset_min = 0;
  if (t[pos] == 'Z' || t[pos] == 'z') {
    ++pos;
  } else if (t[pos] == '+' || t[pos] == '-') {
    auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
    // om is read from pos + 4, so its presence proves that pos + 3 is inside the text.
    if (!oh || !om || t[pos + 3] != ':') return not_a_time;
    offset_min = (*oh * 60 + *om) * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return not_a_time;
  }
  if (pos != t.size()) return not_a_time;
  // The offset is subtracted to reach UTC: 00:30 at +01:00 is 23:30 of the day before. Second 60
  // rolls over in the same sum.
  const UtcTime time{sys_days(ymd) + hours(*hh) + minutes(*mm) + seconds(*ss) - minutes(offset_min), ns};
  // Checked after the offset is applied, as 0000-01-01T00:00:00+00:01 is a valid text whose UTC
  // instant lies before year 0.
  if (time < kFirstTime || time > kLastTime) return std::unexpected(TimeTextFault::outside_years);
  return time;
}

}  // namespace drelva
