#include "util/time.h"

#include <cctype>
#include <fmt/format.h>

#include <date/date.h>

namespace drelva {

std::string format_time(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto ns_tp = time_point_cast<nanoseconds>(tp);
  auto day = floor<days>(ns_tp);
  date::year_month_day ymd{day};
  auto tod = ns_tp - day;
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto s = duration_cast<seconds>(tod - h - m);
  auto frac = (tod - h - m - s).count();  // nanoseconds
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h.count(),
                                m.count(), s.count());
  if (frac != 0) {
    if (frac % 1000000 == 0)
      out += fmt::format(".{:03}", frac / 1000000);
    else if (frac % 1000 == 0)
      out += fmt::format(".{:06}", frac / 1000);
    else
      out += fmt::format(".{:09}", frac);
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return format_time(std::chrono::system_clock::now()); }

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view t) {
  using namespace std::chrono;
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
  if (!Y || !M || !D || !hh || !mm || !ss || t.size() < 20 || t[4] != '-' || t[7] != '-' ||
      (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  date::year_month_day ymd{date::year{*Y}, date::month{static_cast<unsigned>(*M)}, date::day{static_cast<unsigned>(*D)}};
  if (!ymd.ok() || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  size_t pos = 19;
  std::int64_t ns = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    size_t start = pos;
    std::int64_t scale = 100000000;
    while (pos < t.size() && std::isdigit(static_cast<unsigned char>(t[pos]))) {
      if (scale > 0) {
        ns += (t[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= t.size()) return std::nullopt;
  int offset_min = 0;
  if (t[pos] == 'Z' || t[pos] == 'z') {
    ++pos;
  } else if (t[pos] == '+' || t[pos] == '-') {
    auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
    if (!oh || !om || t[pos + 3] != ':') return std::nullopt;
    offset_min = (*oh * 60 + *om) * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  // Whole seconds first: the clock's nanosecond range ends in 2262, and years up to 9999 are valid
  // text. Times past the range clamp to its ends (they still compare correctly with now).
  auto secs = date::sys_days(ymd) + hours(*hh) + minutes(*mm) + seconds(*ss) - minutes(offset_min);
  constexpr auto kMax = floor<seconds>(system_clock::time_point::max());
  constexpr auto kMin = ceil<seconds>(system_clock::time_point::min());
  if (secs >= kMax) return system_clock::time_point::max();
  if (secs <= kMin) return system_clock::time_point::min();
  return time_point_cast<system_clock::duration>(secs) + duration_cast<system_clock::duration>(nanoseconds(ns));
}

}  // namespace drelva
