#pragma once
// Calendar widgets: the stored event JSON, the event descriptions agents send, the two calendar
// tools and the listing the reading tool shows.
#include <date/date.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "util/json.h"
#include "util/time.h"

namespace drelva {
struct AppState;
}

namespace drelva::mcp {

// "YYYY-MM-DD"; BadRequest "`{text}` isn't a YYYY-MM-DD date".
Result<date::year_month_day> parse_event_date(std::string_view text);
// RFC 3339 with a UTC offset; BadRequest with the date-and-time message, or naming the years
// when the offset moves it out of 0000-9999.
Result<UtcTime> parse_event_datetime(std::string_view text);

// One stored event object from one event argument object.
Result<ojson> calendar_event_from_args(const ojson& event);
// The events of the arguments' `events` (empty when absent); the first failure as "event {n}: {}".
Result<ojson> events_from_args(const ojson& args);

// The events of stored calendar data as lines, earliest start first; never fails.
std::string calendar_listing(const std::optional<std::string>& data);

Result<std::string> tool_add_calendar(const AppState& state, const std::string& user_id, const ojson& args);
Result<std::string> tool_add_calendar_events(const AppState& state, const std::string& user_id, const ojson& args);

}  // namespace drelva::mcp
