// What a pull stores of widget data and text documents around the depth limit, against the
// local fake cloud server: within it, taken; deeper, the local row stays as it was and a new
// widget is left out, with one warning each and a sync error that names them; what is then
// stored reads through the real MCP endpoint, and the workspace's export imports again.
#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "desktop/commands.h"
#include "mcp/tokens.h"
#include "support/command_desk.h"
#include "sync/sync_fixture.h"

namespace drelva::test {
namespace {

std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

class SyncDepthTest : public SyncFixture {
 protected:
  platform::Shell shell;
  SyncDepthTest() { shell.manage<Backend>(std::shared_ptr<Backend>(&srv.backend(), [](Backend*) {})); }

  std::string command(const std::string& name, json args = json::object()) {
    auto r = invoke_command(shell, name, args);
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error());
    return r && r->is_string() ? r->get<std::string>() : "";
  }
  std::string read_widget(const std::string& widget_id) {
    auto mcp_token = mcp::create_token(*srv.state(), uid, "tests");
    ojson body = {{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"method", "tools/call"},
                  {"params", {{"name", "read_widget"}, {"arguments", {{"widget_id", widget_id}}}}}};
    auto r = srv.request("POST", "/mcp", body.dump(),
                         {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + mcp_token->token}});
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    return r.json()["result"]["content"][0]["text"].get<std::string>();
  }
};

TEST_F(SyncDepthTest, APullStoresNothingNestedDeeperThanAnExportCarries) {
  struct Case {
    std::string name;
    std::string kind;
    std::string value;  // the widget's data, or its text's document for rich text
    bool taken;
  };
  auto data = [](int levels) { return Case{"data " + std::to_string(levels), "code", nested_arrays(levels), levels <= 127}; };
  auto document = [](int levels) {
    return Case{"document " + std::to_string(levels), "richtext", "{\"root\":" + nested_arrays(levels - 1) + "}",
                levels <= 127};
  };
  const std::vector<Case> cases = {
      data(127), data(128), data(200), data(5000),
      // A repeated member first, so that a lenient reading would be taken, then 100,000 levels.
      {"calendar 100000", "calendar", "{\"events\":[],\"events\":" + nested_arrays(99999) + "}", false},
      document(127), document(128), document(301),
  };
  const std::string before_data = R"({"events":[]})";
  auto page = shared_page();
  std::vector<std::string> here;  // each case's widget made here, synced before the server changes it
  for (const auto& c : cases) {
    here.push_back(add_widget(page, c.kind, "here " + c.name));
    if (c.kind == "richtext")
      set_text(here.back(), "before");
    else
      set_data(here.back(), before_data);
  }
  tick();
  const std::string rid = *remote_page(page);
  std::vector<std::string> fresh;  // each case's widget new on the server
  std::vector<std::string> refused;  // the names the sync error gives, in the server's order
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const bool rich = c.kind == "richtext";
    if (rich)
      cloud.edit_text(*remote_widget(here[i]), "words", c.value);
    else
      cloud.edit_widget(*remote_widget(here[i]), "here " + c.name, c.value);
    if (!c.taken) refused.push_back("here " + c.name);
  }
  for (const auto& c : cases) {
    const bool rich = c.kind == "richtext";
    fresh.push_back(cloud.add_widget(rid, "new " + c.name, c.kind, rich ? std::nullopt : std::optional(c.value)));
    if (rich) cloud.edit_text(fresh.back(), "words", c.value);
    if (!c.taken) refused.push_back("new " + c.name);
  }

  log::init("warn", true);
  testing::internal::CaptureStdout();
  tick();
  tick();  // nothing new: no second warning
  auto out = testing::internal::GetCapturedStdout();
  log::init("", true);
  if (HasFailure()) std::fputs(out.c_str(), stdout);

  const std::string data_of = "SELECT data AS v FROM widgets WHERE id = ?1";
  const std::string document_of = "SELECT content_json AS v FROM texts WHERE widget_id = ?1";
  const std::string by_remote_id = "SELECT COUNT(*) AS n FROM widgets WHERE remote_widget_id = ?1";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const bool rich = c.kind == "richtext";
    if (c.taken) {
      EXPECT_EQ(text(rich ? document_of : data_of, here[i]), c.value);
      EXPECT_EQ(count(by_remote_id, fresh[i]), 1);
    } else {
      if (rich) {
        EXPECT_EQ(local_text(here[i]), "before");
        EXPECT_FALSE(text(document_of, here[i]));
      } else {
        EXPECT_EQ(text(data_of, here[i]), before_data);
      }
      EXPECT_EQ(count(by_remote_id, fresh[i]), 0);
      for (const auto& [name, remote] : {std::pair{"here " + c.name, *remote_widget(here[i])}, std::pair{"new " + c.name, fresh[i]}}) {
        const std::string warning = "of widget '" + name + "' (" + remote + ") on page " + page +
                                    " is nested deeper than 127 levels on the cloud server; not stored";
        std::size_t warnings = 0;
        for (auto at = out.find(warning); at != std::string::npos; at = out.find(warning, at + 1)) ++warnings;
        EXPECT_EQ(warnings, 1u) << warning << "\n" << out.substr(0, 3000);
      }
    }
  }
  EXPECT_EQ(sync_error(page), sync::too_deep_notice(refused));
  EXPECT_TRUE(read_widget(here[4]).ends_with("\n\n(no events)"));

  // A change made here is pushed; the push leaves the notice. A text changed on both sides keeps
  // this device's words and goes out over the server's, whose words (their document too deep to
  // store) are kept as a version.
  const std::size_t text_128 = 6;
  ASSERT_EQ(cases[text_128].name, "document 128");
  set_data(here[0], "[1]");
  set_text(here[text_128], "edited here");
  tick();
  EXPECT_EQ(cloud.widget(*remote_widget(here[0]))->data, "[1]");
  EXPECT_EQ(cloud.widget(*remote_widget(here[text_128]))->content, "edited here");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM text_versions WHERE widget_id = ?1 AND content = 'words' "
                  "AND content_json IS NULL",
                  here[text_128]),
            1);
  EXPECT_EQ(sync_error(page), sync::too_deep_notice(refused));
  tick();
  std::erase(refused, "here document 128");
  EXPECT_EQ(sync_error(page), sync::too_deep_notice(refused));

  // The server's copies brought within the limit: taken, and the error goes.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].taken) continue;
    if (cases[i].kind == "richtext") {
      if (i != text_128) cloud.edit_text(*remote_widget(here[i]), "words", R"({"root":[]})");
      cloud.edit_text(fresh[i], "words", R"({"root":[]})");
    } else {
      cloud.edit_widget(*remote_widget(here[i]), "here " + cases[i].name, "[]");
      cloud.edit_widget(fresh[i], "new " + cases[i].name, "[]");
    }
  }
  tick();
  EXPECT_FALSE(sync_error(page));
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(count(by_remote_id, fresh[i]), 1) << cases[i].name;
  EXPECT_EQ(text(data_of, here[4]), "[]");

  // Exported as the pages' owner; imported, the pages are the guest's, who exports them again.
  const std::string file = command("export_workspace", {{"token", token}});
  for (const auto& c : cases) EXPECT_NE(file.find("\"new " + c.name + "\""), std::string::npos) << c.name;
  command("import_workspace", {{"text", file}});
  EXPECT_EQ(without_name_and_time(command("export_workspace")), without_name_and_time(file));
}

// Another device's text that is too deep to take: the widget still takes the server's other
// changes, the page's error names exactly the refused ones, and when this device's words go out
// over the server's, those are kept as a version the version list shows.
TEST_F(SyncDepthTest, ATextTooDeepToTakeHoldsBackNothingElseAndIsKeptWhenThisDeviceReplacesIt) {
  const std::string deep = "{\"root\":" + nested_arrays(200) + "}";
  auto page = shared_page();
  const std::vector<std::string> here = {add_widget(page, "richtext", "first"), add_widget(page, "richtext", "b"),
                                         add_widget(page, "richtext", "c")};
  for (const auto& id : here) set_text(id, "before");
  set_data(here[0], R"({"v":1})");
  tick();
  const std::string first = *remote_widget(here[0]);
  cloud.edit_widget(first, "a", R"({"v":2})");
  cloud.resize_widget(first, 6, 3);
  for (std::size_t i = 0; i < here.size(); ++i)
    cloud.edit_text(*remote_widget(here[i]), std::string("words of ") + "abc"[i], deep);
  tick();

  const std::string layout = "SELECT name || ' ' || column_span || 'x' || row_span || ' ' || data AS v FROM widgets WHERE id = ?1";
  EXPECT_EQ(text(layout, here[0]), R"(a 6x3 {"v":2})");
  EXPECT_EQ(local_text(here[0]), "before");
  const std::string three =
      "widgets 'a', 'b' and 'c' on the cloud server are nested deeper than 127 levels, the most sync stores: they "
      "are not taken until they change there";
  EXPECT_EQ(sync_error(page), three);

  set_text(here[0], "edited here");
  tick();
  EXPECT_EQ(cloud.widget(first)->content, "edited here");
  auto versions = srv.get("/api/widgets/" + here[0] + "/text/versions", token);
  ASSERT_EQ(versions.status, 200) << versions.body;
  std::vector<std::string> kept;
  for (const auto& v : versions.json())
    if (v["content"] == "words of a" && v["content_json"].is_null() && v["author_id"].is_null())
      kept.push_back(v["content"].get<std::string>());
  EXPECT_EQ(kept.size(), 1u) << versions.body;
  // Said until the server's copy changes; this device's upload changed it.
  EXPECT_EQ(sync_error(page), three);
  tick();
  EXPECT_EQ(sync_error(page),
            "widgets 'b' and 'c' on the cloud server are nested deeper than 127 levels, the most sync stores: they are "
            "not taken until they change there");
}

TEST(SyncDepthNotice, NamesTheWidgetsInWords) {
  EXPECT_EQ(sync::too_deep_notice({"Notes"}),
            "widget 'Notes' on the cloud server is nested deeper than 127 levels, the most sync stores: it is not "
            "taken until it changes there");
  EXPECT_EQ(sync::too_deep_notice({"A", "B"}),
            "widgets 'A' and 'B' on the cloud server are nested deeper than 127 levels, the most sync stores: they "
            "are not taken until they change there");
  EXPECT_TRUE(sync::too_deep_notice({"A", "B", "C", "D", "E"})
                  .starts_with("widgets 'A', 'B', 'C' and 2 more on the cloud server are nested deeper than 127"));
  EXPECT_EQ(sync::too_deep_notice({std::string(100, 'x')}).find(std::string(61, 'x')), std::string::npos);
}

}  // namespace
}  // namespace drelva::test
