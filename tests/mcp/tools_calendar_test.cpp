// Calendar events from agents' descriptions, the two calendar tools and the listing.
#include <gtest/gtest.h>

#include "mcp/calendar.h"
#include "support/mcp_tools_fixture.h"
#include "util/ids.h"

namespace drelva::mcp {
namespace {

using test::McpToolsFixture;

ojson event_of(const ojson& args) {
  auto e = calendar_event_from_args(args);
  EXPECT_TRUE(e.has_value()) << args.dump() << (e ? "" : e.error().message());
  return e ? *e : ojson();
}

TEST(CalendarEvents, StoredForms) {
  ojson a = event_of({{"title", " Trip "}, {"start", "2026-10-08"}, {"end", "2026-10-10"}, {"all_day", true}});
  EXPECT_TRUE(is_uuid(a["id"].get<std::string>()));
  a.erase("id");
  EXPECT_EQ(a.dump(), R"({"title":"Trip","description":"","allDay":true,"start":"2026-10-08","end":"2026-10-11"})");
  EXPECT_EQ(event_of({{"title", "T"}, {"start", "2026-12-31"}, {"all_day", true}, {"description", "  "}})["end"],
            "2027-01-01");

  ojson t = event_of({{"title", "Call"}, {"start", "2026-10-08T14:00:00+02:00"}, {"description", " d "}});
  t.erase("id");
  EXPECT_EQ(
      t.dump(),
      R"({"title":"Call","description":"d","allDay":false,"start":"2026-10-08T12:00:00.000Z","durationMinutes":60})");
  EXPECT_EQ(event_of({{"title", "x"}, {"start", "2026-10-08T14:00:00.123456Z"}})["start"], "2026-10-08T14:00:00.123Z");
  EXPECT_EQ(
      event_of({{"title", "x"}, {"start", "2026-10-08T14:00:00Z"}, {"end", "2026-10-08T15:30:59Z"}})["durationMinutes"],
      90);
  EXPECT_EQ(event_of({{"title", "x"},
                      {"start", "2026-10-08T14:00:00Z"},
                      {"end", "nonsense"},
                      {"duration_minutes", 45}})["durationMinutes"],
            45);
  // "true" as a string is not all-day
  EXPECT_EQ(event_of({{"title", "x"}, {"start", "2026-10-08T14:00:00Z"}, {"all_day", "true"}})["allDay"], false);
}

TEST(CalendarEvents, Refusals) {
  const std::string dt = "isn't a date and time with a UTC offset, like 2026-10-08T14:00:00+02:00";
  struct Case {
    ojson args;
    std::string text;
  };
  const Case cases[] = {
      {{{"start", "2026-10-08"}}, "`title` is required"},
      {{{"title", "  "}, {"start", "2026-10-08"}}, "`title` is required"},
      {{{"title", "x"}}, "`start` is required"},
      {{{"title", "x"}, {"start", 5}}, "`start` is required"},
      {{{"title", "x"}, {"start", "tomorrow"}}, "`tomorrow` " + dt},
      {{{"title", "x"}, {"start", "2026-10-08T14:00:00"}}, "`2026-10-08T14:00:00` " + dt},
      {{{"title", "x"}, {"start", "2026-10-08T14:00:00+02:00"}, {"all_day", true}},
       "`2026-10-08T14:00:00+02:00` isn't a YYYY-MM-DD date"},
      {{{"title", "x"}, {"start", "2026-02-30"}, {"all_day", true}}, "`2026-02-30` isn't a YYYY-MM-DD date"},
      {{{"title", "x"}, {"start", "2026-10-08"}, {"end", "2026-10-07"}, {"all_day", true}}, "`end` is before `start`"},
      {{{"title", "x"}, {"start", "2026-10-08T14:00:00Z"}, {"end", "2026-10-08T14:00:30Z"}},
       "the event must end after it starts"},
      {{{"title", "x"}, {"start", "2026-10-08T14:00:00Z"}, {"duration_minutes", 0}},
       "the event must end after it starts"},
      {{{"title", "x"}, {"start", "2026-10-08T14:00:00Z"}, {"end", "2026-10-08T13:00:00Z"}},
       "the event must end after it starts"},
  };
  for (const auto& c : cases) {
    auto r = calendar_event_from_args(c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), AppError::bad_request(c.text)) << c.args.dump();
  }
  auto list = events_from_args(ojson{{"events", ojson::array({ojson{{"title", "a"}, {"start", "2026-10-08T14:00:00Z"}},
                                                              ojson{{"title", "b"}, {"start", "tomorrow"}}})}});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "event 2: `tomorrow` " + dt);
  EXPECT_EQ(events_from_args(ojson{{"events", ojson::array({"x"})}}).error().message(), "event 1: `title` is required");
  EXPECT_EQ(events_from_args(ojson{{"events", nullptr}}).error().message(), "`events` must be an array");
  EXPECT_EQ(events_from_args(ojson::object()).value(), ojson::array());
}

TEST(CalendarListing, Lines) {
  EXPECT_EQ(calendar_listing(std::nullopt), "(no events)");
  EXPECT_EQ(calendar_listing("not json"), "(no events)");
  EXPECT_EQ(calendar_listing(R"({"events":[]})"), "(no events)");
  std::string data = R"({"events":[
    {"title":"Call","allDay":false,"start":"2026-10-08T12:00:00.000Z","durationMinutes":60},
    {"title":"Trip","description":"  bring boots ","allDay":true,"start":"2026-10-08","end":"2026-10-11"},
    {"title":"Day","allDay":true,"start":"2026-10-07","end":"2026-10-08"},
    {"allDay":true,"start":"2026-10-09","end":"garbage"},
    {"title":"Odd","durationMinutes":"x"}
  ]})";
  EXPECT_EQ(calendar_listing(data),
            "5 event(s):\n\n"
            "- ? (UTC), 60 min: Odd\n"
            "- 2026-10-07, all day: Day\n"
            "- 2026-10-08 \u2192 2026-10-10, all day: Trip - bring boots\n"
            "- 2026-10-08T12:00:00.000Z (UTC), 60 min: Call\n"
            "- 2026-10-09, all day: ");
}

class CalendarTools : public McpToolsFixture {
 protected:
  std::string page;
  void SetUp() override {
    McpToolsFixture::SetUp();
    page = add_page();
  }
};

TEST_F(CalendarTools, AddCalendarAndEvents) {
  std::string a =
      ok("add_calendar",
         {{"page_id", page},
          {"name", "Team"},
          {"view", "week"},
          {"events", ojson::array({ojson{
                         {"title", "Standup"}, {"start", "2026-10-08T09:00:00+02:00"}, {"duration_minutes", 15}}})}});
  std::string wid = id_in(a);
  EXPECT_EQ(a, "Added Calendar widget \"Team\" (widget_id: " + wid + "). It has 1 event(s).");
  ojson data = widget_data_json(wid);
  EXPECT_EQ(data["view"], "timeGridWeek");
  EXPECT_EQ(data["events"][0]["start"], "2026-10-08T07:00:00.000Z");
  EXPECT_EQ(count("SELECT column_span * 10 + row_span AS n FROM widgets WHERE id = $1", wid), 54);

  sql("UPDATE widgets SET data = '{\"view\":\"dayGridMonth\",\"events\":{\"bad\":1},\"extra\":true}' WHERE id = $1",
      wid);
  EXPECT_EQ(ok("add_calendar_events",
               {{"widget_id", wid},
                {"events", ojson::array({ojson{{"title", "Off"}, {"start", "2026-10-09"}, {"all_day", true}},
                                         ojson{{"title", "Late"}, {"start", "2026-10-09T20:00:00Z"}}})}}),
            "Added 2 event(s) to the calendar.");
  data = widget_data_json(wid);
  EXPECT_EQ(data["extra"], true);
  EXPECT_EQ(data["view"], "dayGridMonth");
  ASSERT_EQ(data["events"].size(), 2u);
  EXPECT_EQ(data["events"][1]["title"], "Late");
  EXPECT_EQ(ok("add_calendar_events", {{"widget_id", wid}}), "Added 0 event(s) to the calendar.");

  std::string empty = id_in(ok("add_calendar", {{"page_id", page}, {"name", "E"}}));
  EXPECT_EQ(widget_data(empty), R"({"events":[],"view":"dayGridMonth"})");
  EXPECT_TRUE(ok("read_widget", {{"widget_id", empty}}).ends_with("\n\n(no events)"));
}

TEST_F(CalendarTools, Errors) {
  std::string cal = id_in(ok("add_calendar", {{"page_id", page}, {"name", "C"}}));
  std::string board = id_in(ok("add_scrum_board", {{"page_id", page}, {"name", "B"}}));
  auto before = widget_count(page);
  struct Case {
    const char* tool;
    ojson args;
    std::string text;
    const std::string* token = nullptr;
  };
  const Case cases[] = {
      {"add_calendar",
       {{"page_id", page}, {"name", "C"}, {"view", "Month"}},
       "view must be one of month, week, day, year - not Month"},
      {"add_calendar", {{"page_id", page}, {"name", "C"}, {"events", nullptr}}, "`events` must be an array"},
      {"add_calendar",
       {{"page_id", page}, {"name", "C"}, {"events", ojson::array({ojson{{"title", "x"}}})}},
       "event 1: `start` is required"},
      {"add_calendar", {{"page_id", page}}, "`name` is required"},
      {"add_calendar_events", {{"events", ojson::array()}}, "`widget_id` is required"},
      // the events are checked before the widget is looked up
      {"add_calendar_events", {{"widget_id", "nope"}, {"events", "x"}}, "`events` must be an array"},
      {"add_calendar_events", {{"widget_id", "nope"}}, "widget not found"},
      {"add_calendar_events",
       {{"widget_id", board}},
       "this is a Scrum board widget - add_calendar_events works on Calendar widgets"},
      {"add_calendar", {{"page_id", page}, {"name", "C"}}, "insufficient access to this page", &reader_mcp},
      {"add_calendar_events", {{"widget_id", cal}}, "insufficient access to this page", &reader_mcp},
      {"add_calendar_events", {{"widget_id", cal}}, "no access to this page", &stranger_mcp},
  };
  for (const auto& c : cases) {
    auto r = call_as(c.token ? *c.token : owner_mcp, c.tool, c.args);
    EXPECT_TRUE(r.is_error) << c.tool;
    EXPECT_EQ(r.text, c.text) << c.tool << " " << c.args.dump();
  }
  EXPECT_EQ(widget_count(page), before);
  EXPECT_EQ(widget_data(cal), R"({"events":[],"view":"dayGridMonth"})");
}

}  // namespace
}  // namespace drelva::mcp
