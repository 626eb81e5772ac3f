/*
 * Turns the calendar tools' arguments into stored events, and stored calendar data back into text.
 * Both tools run the demo workspace check, then pass their arguments to events_from_args, which
 * puts each event through calendar_event_from_args and gives up at the first bad one, so nothing
 * is written unless the whole list is valid. A stored all-day event has an exclusive end, the day
 * after its last; a timed one has a UTC start and a length in minutes. calendar_listing reads the
 * same form and shifts the end back.
 */
#include "mcp/calendar.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "mcp/tools.h"
#include "mcp/tools_write.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"
#include "domain/widgets.h"

namespace drelva::mcp {

namespace {

// Fixed widths make the text of years 0 to 9999 sort in date order, which calendar_listing relies
// on.
std::string day_text(date::year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// RFC 3339 in UTC with exactly three (truncated) fraction digits and "Z".
std::string utc_millis(const UtcTime& time) {
  using namespace std::chrono;
  // Rounds down rather than toward zero: one second before 1970 becomes 1969-12-31 with 23:59:59
  // left over, not a negative time of day.
  const auto day = floor<date::days>(time.seconds);
  const date::hh_mm_ss<seconds> tod{time.seconds - day};
  return fmt::format("{}T{:02}:{:02}:{:02}.{:03}Z", day_text(date::year_month_day{day}), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), time.nanoseconds / 1'000'000);
}

// The calendar keeps days up to 9999-12-31: a timed event ends by the midnight that closes it,
// and an all-day event's stored end (the day after its last) is that day at the latest.
constexpr date::sys_days kLastDay{date::year{9999} / 12 / 31};
constexpr std::chrono::sys_seconds kEndOfYears{kLastDay + date::days{1}};

// An unsigned value over INT64_MAX is clamped rather than wrapped to a negative one, so a huge
// duration is refused as too long. The unsigned test comes first because is_number_integer is true
// for unsigned values too. 90.0 or "90" gives nullopt, and the callers fall back.
std::optional<std::int64_t> json_integer(const ojson& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

Result<date::year_month_day> parse_event_date(std::string_view text) {
  auto bad = [&] { return fail(AppError::bad_request(fmt::format("`{}` isn't a YYYY-MM-DD date", text))); };
  // The length test comes first so that the fixed positions below are in range; "2026-1-05" is
  // refused for its length.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return bad();
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return bad();
  auto num = [&](std::size_t pos, std::size_t n) {
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  date::year_month_day d{date::year{num(0, 4)}, date::month{static_cast<unsigned>(num(5, 2))},
                         date::day{static_cast<unsigned>(num(8, 2))}};
  // Digits in the right places may still name no real day: 2026-02-30 and 2026-13-01 fail here,
  // 2028-02-29 passes.
  if (!d.ok()) return bad();
  return d;
}

// Keeps two failures apart: 9999-12-31T23:30:00-01:00 is well formed but falls at 00:30 on
// 10000-01-01 in UTC, so it gets a message about the years, not about the format.
Result<UtcTime> parse_event_datetime(std::string_view text) {
  auto time = parse_rfc3339(text);
  if (time) return *time;
  if (time.error() == TimeTextFault::outside_years)
    return fail(AppError::bad_request(
        fmt::format("`{}` is outside the years 0000-9999 in UTC, the dates a calendar keeps", text)));
  return fail(AppError::bad_request(
      fmt::format("`{}` isn't a date and time with a UTC offset, like 2026-10-08T14:00:00+02:00", text)));
}

// Gives the event a new id and one of two shapes: dates in "start" and "end" for an all-day event,
// "start" and "durationMinutes" for a timed one. TRY passes a parse error straight to the caller.
Result<ojson> calendar_event_from_args(const ojson& event) {
  auto title = optional_arg(event, "title");
  if (!title) return fail(AppError::bad_request("`title` is required"));
  std::string description = optional_arg(event, "description").value_or("");
  auto start = optional_arg(event, "start");
  if (!start) return fail(AppError::bad_request("`start` is required"));
  auto end = optional_arg(event, "end");
  std::string id = new_uuid();

  const ojson* all_day = json_member(event, "all_day");
  // Takes a JSON true and nothing else; "true" in quotes or 1 leads to the timed branch, where a
  // bare date is refused as a start.
  if (all_day && all_day->is_boolean() && all_day->get<bool>()) {
    auto first = TRY(parse_event_date(*start));
    date::year_month_day last = end ? TRY(parse_event_date(*end)) : first;
    if (date::sys_days(last) < date::sys_days(first)) return fail(AppError::bad_request("`end` is before `start`"));
    // The last day can be 9999-12-30 at the latest, because the stored end is one day later.
    if (date::sys_days(last) >= kLastDay)
      return fail(AppError::bad_request(fmt::format(
          "`{}` can't end on {}: a calendar stores the day after an all-day event's last day, and keeps days up "
          "to 9999-12-31",
          *title, day_text(last))));
    // Going through sys_days carries over months and years: a last day of 2026-02-28 is stored as
    // 2026-03-01.
    date::year_month_day after{date::sys_days(last) + date::days{1}};
    return ojson{{"id", id},       {"title", *title},          {"description", description},
                 {"allDay", true}, {"start", day_text(first)}, {"end", day_text(after)}};
  }

  const UtcTime begin = TRY(parse_event_datetime(*start));
  std::int64_t minutes = 60;
  const ojson* duration = json_member(event, "duration_minutes");
  // A whole-number `duration_minutes` wins, and `end` is then not even parsed. Any other value
  // counts as not given; with no `end` either, the event lasts 60 minutes.
  if (auto given = duration ? json_integer(*duration) : std::nullopt) {
    minutes = *given;
  } else if (end) {
    auto finish = TRY(parse_event_datetime(*end));
    // Whole minutes toward zero; both lie within the years, so the seconds cannot overflow.
    std::int64_t whole_seconds = (finish.seconds - begin.seconds).count();
    // The seconds were subtracted without their fractions, so one is taken off when the fraction
    // falls short: 10:00:00.5 to 10:01:00.2 differs by 60 but lasts 59.7 s, which becomes 59 and
    // so 0 minutes.
    if (finish.nanoseconds < begin.nanoseconds && whole_seconds > 0) --whole_seconds;
    // The mirror case, with the end before the start: from 10:01:00.2 back to 10:00:00.5 is -59.7
    // s, so -60 becomes -59.
    if (finish.nanoseconds > begin.nanoseconds && whole_seconds < 0) ++whole_seconds;
    minutes = whole_seconds / 60;
  }
  // Also catches a span under one minute, which the division above turned into 0.
  if (minutes < 1) return fail(AppError::bad_request("the event must end after it starts"));
  // The latest end is the midnight closing 9999-12-31, counted from the start as stored (to the
  // millisecond, so a part second of it counts).
  const std::int64_t room = (kEndOfYears - begin.seconds).count() - (begin.nanoseconds >= 1'000'000 ? 1 : 0);
  // Divides the room instead of multiplying `minutes`, which could overflow at the clamped
  // INT64_MAX. From 9999-12-31T23:00:00Z the room is 3600 s, so 60 minutes fit; a start half a
  // second later leaves 3599 s, so 59.
  if (minutes > room / 60)
    return fail(AppError::bad_request(fmt::format(
        "`{}` would end after 9999-12-31, the last day a calendar keeps: it may last {} minutes at most",
        *title, room / 60)));
  return ojson{{"id", id},
               {"title", *title},
               {"description", description},
               {"allDay", false},
               {"start", utc_millis(begin)},
               {"durationMinutes", minutes}};
}

Result<ojson> events_from_args(const ojson& args) {
  ojson out = ojson::array();
  const ojson* events = json_member(args, "events");
  // No `events` is an empty list, not an error, so a calendar can be created empty.
  if (!events) return out;
  if (!events->is_array()) return fail(AppError::bad_request("`events` must be an array"));
  std::size_t position = 0;
  for (const auto& event : *events) {
    ++position;
    // `position` counts from 1, so a second entry that is a bare string gives "event 2: `title` is
    // required", as an object without a title would.
    auto parsed = event.is_object() ? calendar_event_from_args(event)
                                    : Result<ojson>(fail(AppError::bad_request("`title` is required")));
    // A failing event's error names its place in the list.
    if (!parsed)
      return fail(AppError::bad_request(fmt::format("event {}: {}", position, parsed.error().message())));
    out.push_back(std::move(*parsed));
  }
  return out;
}

// Tolerates odd stored fields: an event with a missing or mistyped one is still listed, with "?"
// for its start, 60 for its minutes or an empty title.
std::string calendar_listing(const std::optional<std::string>& data) {
  constexpr const char* kNone = "(no events)";
  if (!data) return kNone;
  auto parsed = parse_stored_json(*data);
  // Tested before `!parsed`, so that a note is shown in place of "(no events)" when there is one.
  if (auto note = unread_note(parsed)) return *note;
  if (!parsed) return kNone;
  const ojson* events = json_member(*parsed, "events");
  if (!events || !events->is_array() || events->empty()) return kNone;

  auto start_of = [](const ojson& e) -> std::string {
    const ojson* s = json_member(e, "start");
    return s && s->is_string() ? s->get<std::string>() : std::string();
  };
  // Pointers spare copying the events; they stay valid because `parsed` is not changed while they
  // are used.
  std::vector<const ojson*> order;
  for (const auto& e : *events) order.push_back(&e);
  // Comparing text gives time order for the forms stored here, and "2026-10-08" sorts before
  // "2026-10-08T09:00:00.000Z", so all-day events lead their day. Events without a start text come
  // first, and equal starts keep their stored order.
  std::stable_sort(order.begin(), order.end(),
                   [&](const ojson* a, const ojson* b) { return start_of(*a) < start_of(*b); });

  std::vector<std::string> lines;
  for (const ojson* e : order) {
    const ojson* s = json_member(*e, "start");
    std::string start = s && s->is_string() ? s->get<std::string>() : "?";
    const ojson* all_day = json_member(*e, "allDay");
    std::string when;
    if (all_day && all_day->is_boolean() && all_day->get<bool>()) {
      std::optional<std::string> last;
      const ojson* end = json_member(*e, "end");
      // Turns the exclusive end back into the last day: start 2026-10-08 with end 2026-10-11 shows
      // as 2026-10-08 → 2026-10-10. An end that is missing or not a date leaves `last` empty, and
      // the event is listed as one day.
      if (end && end->is_string())
        if (auto d = parse_event_date(end->get_ref<const std::string&>()))
          last = day_text(date::year_month_day{date::sys_days(*d) - date::days{1}});
      if (last && *last != start)
        when = fmt::format("{} \u2192 {}, all day", start, *last);
      else
        when = fmt::format("{}, all day", start);
    } else {
      const ojson* d = json_member(*e, "durationMinutes");
      std::int64_t minutes = 60;
      if (d)
        if (auto m = json_integer(*d)) minutes = *m;
      when = fmt::format("{} (UTC), {} min", start, minutes);
    }
    const ojson* t = json_member(*e, "title");
    std::string line = fmt::format("- {}: {}", when, t && t->is_string() ? t->get<std::string>() : std::string());
    if (const ojson* desc = json_member(*e, "description"); desc && desc->is_string()) {
      std::string_view trimmed = trim_ws(desc->get_ref<const std::string&>());
      if (!trimmed.empty()) line += fmt::format(" - {}", trimmed);
    }
    lines.push_back(std::move(line));
  }
  return fmt::format("{} event(s):\n\n{}", lines.size(), fmt::join(lines, "\n"));
}

Result<std::string> tool_add_calendar(const AppState& state, const std::string& user_id, const ojson& args) {
  TRY(ensure_not_demo_workspace(state));
  std::string view = optional_arg(args, "view").value_or("month");
  // The view is stored under a different name than the tool accepts; an unknown one is refused
  // before the events are looked at.
  std::string stored;
  if (view == "month")
    stored = "dayGridMonth";
  else if (view == "week")
    stored = "timeGridWeek";
  else if (view == "day")
    stored = "timeGridDay";
  else if (view == "year")
    stored = "multiMonthYear";
  else
    return fail(AppError::bad_request(fmt::format("view must be one of month, week, day, year - not {}", view)));
  auto events = TRY(events_from_args(args));
  // Counted now, because `events` is moved into the widget's data by the next statement.
  std::size_t count = events.size();
  auto added = TRY(
      add_data_widget(state, user_id, args, "calendar", 5, 4, ojson{{"events", std::move(events)}, {"view", stored}}));
  return fmt::format("{} It has {} event(s).", added, count);
}

Result<std::string> tool_add_calendar_events(const AppState& state, const std::string& user_id, const ojson& args) {
  TRY(ensure_not_demo_workspace(state));
  auto events = TRY(events_from_args(args));
  auto widget_id = TRY(required_arg(args, "widget_id"));
  auto widget = TRY(load_widget_of_kind(state, user_id, widget_id, "calendar", "add_calendar_events"));
  // Must come before the parse below, which falls back to an empty object: without this, data that
  // cannot be parsed would be overwritten with just the new events.
  TRY(check_data_readable(widget.data));
  ojson data = ojson::object();
  if (widget.data)
    if (auto parsed = parse_stored_json(*widget.data); parsed && parsed->is_object()) data = std::move(*parsed);
  // push_back on a value such as a string or a number would throw, so anything but an array is
  // replaced by an empty one. The other members, such as "view", stay as they were.
  if (!data.contains("events") || !data["events"].is_array()) data["events"] = ojson::array();
  for (const auto& event : events) data["events"].push_back(event);
  TRY(write_widget_data(state, user_id, widget.id, data));
  return fmt::format("Added {} event(s) to the calendar.", events.size());
}

}  // namespace drelva::mcp
