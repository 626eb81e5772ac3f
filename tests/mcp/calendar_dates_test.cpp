// A calendar keeps the dates it is given: the real executable, its MCP endpoint, events at the
// edges of the years 0000-9999 and of the clock's 64-bit nanoseconds (1677-09-21 to 2262-04-11),
// each kept exactly or refused by name, never moved.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/running_app.h"
#include "support/test_server.h"
#include "util/json.h"

namespace drelva::test {
namespace {

// The minutes from 0000-01-01T00:00Z to the midnight closing 9999-12-31: 3,652,425 days.
constexpr std::int64_t kMinutesOfTheYears = 3'652'425LL * 1440;

// Holds the two tokens the test needs: `session` for the `/api` routes and `mcp` for the `/mcp`
// endpoint. They are filled in that order, since the session is what authorises making the other.
struct Api {
  unsigned short port;
  std::string session, mcp;

  TestResponse call(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& body = "") const {
    return http_request(port, method, path, body,
                        {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  }
  // (is_error, text) of one tool call.
  std::pair<bool, std::string> tool(const std::string& name, const ojson& args) const {
    ojson rpc = {
        {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}};
    // A tool that refuses still answers with a result, marked `isError`, and its message is the
    // first content item. The reply must therefore hold a result.
    ojson reply = call("POST", "/mcp", mcp, rpc.dump()).json();
    const ojson& result = reply["result"];
    return {result["isError"].get<bool>(), result["content"][0]["text"].get<std::string>()};
  }
  // The widget's `data` is JSON kept as text, returned unparsed so that two reads can be compared
  // character by character. Data that isn't a string gives an empty one.
  std::string widget_data(const std::string& id) const {
    ojson widget = call("GET", "/api/widgets/" + id, session).json();
    return widget["data"].is_string() ? widget["data"].get<std::string>() : std::string();
  }
};

// Adds all the good events in one calendar and compares what was stored, then tries each bad event
// against that calendar and against a new one. The stored text and the page's widget list are read
// before the refusals and must be the same after them.
TEST(CalendarDates, EveryDateOfTheYearsIsKeptAndWhatCantBeIsRefusedByName) {
  RunningApp app;
  const int port = app.launch();
  ASSERT_NE(port, 0) << app.process->stderr_text();
  Api api{static_cast<unsigned short>(port), "", ""};
  api.session = http_request(api.port, "POST", "/api/auth/guest").json()["token"];
  api.mcp = api.call("POST", "/api/mcp/tokens", api.session, R"({"name":"t"})").json()["token"];
  const std::string folder = api.call("POST", "/api/folders", api.session, R"({"name":"F"})").json()["id"];
  const std::string page =
      api.call("POST", "/api/folders/" + folder + "/pages", api.session, R"({"name":"P"})").json()["id"];

  struct Kept {
    ojson event;
    // As stored: UTC with milliseconds for a timed event, the bare date for an all-day one.
    std::string start;
    ojson length;  // the stored `end` of an all-day event, `durationMinutes` of a timed one
  };
  // With no end or duration an event lasts 60 minutes. Offsets are turned into UTC: 10:00+01:00 is
  // stored as 09:00Z. Fractions are cut, not rounded: 16.855999 s becomes 16.855, and 23:00 to
  // 23:59:59.999 is 59 minutes. The 1677 and 2262 rows lie just outside what 64-bit nanoseconds
  // can hold. Starting at 22:00 on the last day, 120 minutes ends exactly at the closing midnight,
  // which is allowed.
  const Kept kept[] = {
      {{{"start", "0000-01-01T00:00:00Z"}, {"duration_minutes", kMinutesOfTheYears}},
       "0000-01-01T00:00:00.000Z",
       kMinutesOfTheYears},
      {{{"start", "0001-01-01"}, {"all_day", true}}, "0001-01-01", "0001-01-02"},
      {{{"start", "1066-10-14T09:00:00+00:00"}}, "1066-10-14T09:00:00.000Z", 60},
      {{{"start", "1066-10-14T10:00:00+01:00"}, {"end", "2300-01-01T00:00:00Z"}},
       "1066-10-14T09:00:00.000Z",
       (450'423LL * 1440) - 9 * 60},  // 450,423 days from 1066-10-14 to 2300-01-01
      {{{"start", "1677-09-21T00:12:43.144Z"}}, "1677-09-21T00:12:43.144Z", 60},
      {{{"start", "2262-04-11T23:47:16.855999Z"}}, "2262-04-11T23:47:16.855Z", 60},
      {{{"start", "2300-01-01T10:00:00+01:00"}, {"duration_minutes", 30}}, "2300-01-01T09:00:00.000Z", 30},
      {{{"start", "9999-12-30"}, {"all_day", true}}, "9999-12-30", "9999-12-31"},
      {{{"start", "9999-12-31T22:00:00Z"}, {"duration_minutes", 120}}, "9999-12-31T22:00:00.000Z", 120},
      {{{"start", "9999-12-31T23:00:00Z"}, {"end", "9999-12-31T23:59:59.999Z"}}, "9999-12-31T23:00:00.000Z", 59},
  };
  ojson events = ojson::array();
  for (const auto& k : kept) {
    ojson event = k.event;
    event["title"] = "kept";
    events.push_back(event);
  }
  auto [failed, added] = api.tool("add_calendar", {{"page_id", page}, {"name", "Years"}, {"events", events}});
  ASSERT_FALSE(failed) << added;
  // The id is the 36 characters that follow the 11 of `widget_id: `.
  const std::string widget = added.substr(added.find("widget_id: ") + 11, 36);
  // The count is written out, so a row added to `kept` changes this text too.
  EXPECT_TRUE(added.ends_with(" It has 10 event(s).")) << added;
  const std::string stored_text = api.widget_data(widget);
  ojson stored = ojson::parse(stored_text)["events"];
  ASSERT_EQ(stored.size(), std::size(kept));
  // Events are matched by position, so the calendar must keep them in the order given.
  for (std::size_t i = 0; i < std::size(kept); ++i) {
    SCOPED_TRACE(kept[i].event.dump());
    EXPECT_EQ(stored[i]["start"], kept[i].start);
    EXPECT_EQ(stored[i][stored[i]["allDay"].get<bool>() ? "end" : "durationMinutes"], kept[i].length);
  }
  auto [read_failed, listing] = api.tool("read_widget", {{"widget_id", widget}});
  // 5259492000 is 3,652,425 days of 1440 minutes, a number too large for 32 bits.
  EXPECT_NE(listing.find("- 0000-01-01T00:00:00.000Z (UTC), 5259492000 min: kept\n- 0001-01-01, all day: kept\n"),
            std::string::npos)
      << listing;

  // Each refusal names the event, by its place and its title, and changes nothing.
  const std::string outside = "is outside the years 0000-9999 in UTC, the dates a calendar keeps";
  // The stored end is the day after, so 9999-12-31 as a last day would need 10000-01-01.
  const std::string all_day_end =
      "a calendar stores the day after an all-day event's last day, and keeps days up to 9999-12-31";
  // The limit that follows is the whole minutes from the event's start to the closing midnight.
  // From 2026-10-08T14:00Z that is 2,912,163 days less 14 hours: 4193513880.
  const std::string too_long = "would end after 9999-12-31, the last day a calendar keeps: it may last ";
  struct Refused {
    ojson event;
    std::string text;
  };
  // UINT64_MAX doesn't fit a signed 64-bit number, yet gets the same answer as 2^53. A start one
  // millisecond past 23:30 leaves 29 whole minutes, so 30 is refused. The range is judged in UTC:
  // 23:30-01:00 on the last day is already 00:30 in year 10000, and 00:30+01:00 on the first falls
  // before year 0. Those rows quote the date as it was written, in place of the title.
  const Refused refused[] = {
      {{{"start", "9999-12-31"}, {"all_day", true}}, "`Eve` can't end on 9999-12-31: " + all_day_end},
      {{{"start", "9999-12-30"}, {"end", "9999-12-31"}, {"all_day", true}},
       "`Eve` can't end on 9999-12-31: " + all_day_end},
      {{{"start", "2026-10-08T14:00:00Z"}, {"duration_minutes", std::int64_t{1} << 53}},
       "`Eve` " + too_long + "4193513880 minutes at most"},
      {{{"start", "2026-10-08T14:00:00Z"}, {"duration_minutes", UINT64_MAX}},
       "`Eve` " + too_long + "4193513880 minutes at most"},
      {{{"start", "0000-01-01T00:00:00Z"}, {"duration_minutes", kMinutesOfTheYears + 1}},
       "`Eve` " + too_long + "5259492000 minutes at most"},
      {{{"start", "9999-12-31T23:30:00.001Z"}, {"duration_minutes", 30}},
       "`Eve` " + too_long + "29 minutes at most"},
      {{{"start", "9999-12-31T23:30:00-01:00"}}, "`9999-12-31T23:30:00-01:00` " + outside},
      {{{"start", "0000-01-01T00:30:00+01:00"}}, "`0000-01-01T00:30:00+01:00` " + outside},
      {{{"start", "9999-12-31T00:00:00Z"}, {"end", "9999-12-31T23:30:00-01:00"}},
       "`9999-12-31T23:30:00-01:00` " + outside},
  };
  const std::string widgets_before = api.call("GET", "/api/pages/" + page + "/widgets", api.session).body;
  for (const auto& r : refused) {
    SCOPED_TRACE(r.event.dump());
    ojson event = r.event;
    event["title"] = "Eve";
    // The good event comes first, so the refusal has to say `event 2`, counting from 1, and
    // storing the first before checking the second would show in the comparisons below.
    const ojson two = ojson::array({ojson{{"title", "fine"}, {"start", "2026-10-08"}, {"all_day", true}}, event});
    EXPECT_EQ(api.tool("add_calendar_events", {{"widget_id", widget}, {"events", two}}),
              std::pair(true, "event 2: " + r.text));
    EXPECT_EQ(api.tool("add_calendar", {{"page_id", page}, {"name", "No"}, {"events", two}}),
              std::pair(true, "event 2: " + r.text));
  }
  // Equal text means not even the good event of a refused pair was added; the equal widget list
  // means no calendar named `No` was left behind.
  EXPECT_EQ(api.widget_data(widget), stored_text);
  EXPECT_EQ(api.call("GET", "/api/pages/" + page + "/widgets", api.session).body, widgets_before);
}

}  // namespace
}  // namespace drelva::test
