// Every desktop command through the real `drelva invoke`, with only the arguments it needs and
// with each optional one left out: each call succeeds or fails on the command's own terms, never
// because `invoke` or the application asks for an argument the command can do without.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "desktop/commands.h"
#include "support/running_app.h"
#include "util/ids.h"
#include "util/json.h"

using namespace drelva;
namespace fs = std::filesystem;

namespace {

constexpr const char* kWorkspaceFile =
    R"({"format": "drelva-workspace", "version": 1, "name": "Source", "folders": [{"name": "Shelf", "pages": [
      {"name": "Page", "widgets": [{"name": "Note", "widget_type": "text", "text": {"content": "words"}}]}]}]})";

struct Invoked {
  std::string command;
  test::InvokeOutcome outcome;
};

TEST(CommandArguments, EveryCommandRunsWithOnlyWhatItNeeds) {
  test::RunningApp app;
  app.extra["DRELVA_OPENER"] = "/bin/true";
  app.extra["DRELVA_DEMOS_URL"] = "http://127.0.0.1:1/";  // nothing listens: no download leaves the machine
  app.start();
  const fs::path file = app.home.path() / "source.json";
  test::write_text(file, kWorkspaceFile);
  ASSERT_EQ(app.invoke({"import_workspace", "--arg-file", "text=" + file.string()}).status, 0);

  auto folders_of = [&](const std::string& workspace) {
    auto listed = app.invoke({"list_workspace_folders", ojson{{"id", workspace}}.dump()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    return listed.status == 0 ? ojson::parse(listed.out) : ojson::array();
  };
  auto workspaces = ojson::parse(app.invoke({"list_workspaces"}).out);
  const std::string source = workspaces["active"].get<std::string>();
  const std::string shelf = folders_of(source).at(0)["id"].get<std::string>();

  // Without `parentId` the copy lands at the top of the other workspace.
  auto copied = app.invoke({"copy_folder_to_workspace", ojson{{"folderId", shelf}, {"workspaceId", "default"}}.dump()});
  ASSERT_EQ(copied.status, 0) << copied.err;
  auto in_default = folders_of("default");
  ASSERT_EQ(in_default.size(), 1u) << in_default.dump();
  EXPECT_EQ(in_default[0]["name"], "Shelf");
  EXPECT_TRUE(in_default[0]["parent_id"].is_null());

  // Each command's arguments: those it needs, then those it can do without. The calls that
  // switch the workspace or make one come last.
  const std::string other = new_uuid();
  const struct {
    const char* command;
    ojson needed, optional;
  } cases[] = {
      {"feature_flag_overrides", ojson::object(), ojson::object()},
      {"set_text_checking", {{"spellcheck", true}, {"autocorrect", false}}, ojson::object()},
      {"open_html_document", {{"html", "<p>hi</p>"}, {"title", "Hi"}}, ojson::object()},
      {"list_workspaces", ojson::object(), ojson::object()},
      {"list_workspace_folders", {{"id", source}}, ojson::object()},
      {"rename_workspace", {{"id", source}, {"name", "Renamed"}}, ojson::object()},
      {"copy_page_to_workspace",
       {{"workspaceId", "default"}, {"pageId", other}, {"folderId", other}},
       {{"token", "not-a-token"}, {"sourceWorkspaceId", source}, {"targetToken", "not-a-token"}}},
      {"copy_folder_to_workspace",
       {{"workspaceId", "default"}, {"folderId", shelf}},
       {{"token", "not-a-token"}, {"sourceWorkspaceId", source}, {"targetToken", "not-a-token"}, {"parentId", other}}},
      {"copy_widget_to_workspace",
       {{"workspaceId", "default"}, {"widgetId", other}, {"pageId", other}},
       {{"token", "not-a-token"}, {"sourceWorkspaceId", source}, {"targetToken", "not-a-token"}}},
      {"export_workspace", ojson::object(), {{"token", "not-a-token"}}},
      {"export_folder", {{"folderId", shelf}}, {{"token", "not-a-token"}}},
      {"import_folder", {{"text", kWorkspaceFile}}, {{"token", "not-a-token"}, {"parentId", other}}},
      {"list_demos", ojson::object(), ojson::object()},
      {"open_demo", {{"id", "no-such-demo"}}, ojson::object()},
      {"carry_session", {{"token", "not-a-token"}}, ojson::object()},
      {"delete_workspace", {{"id", other}}, ojson::object()},
      {"import_workspace", {{"text", kWorkspaceFile}}, ojson::object()},
      {"create_workspace", {{"name", "Made"}}, ojson::object()},
      {"switch_workspace", {{"id", "default"}}, ojson::object()},
  };

  // The table holds every command and every argument each declares.
  std::set<std::string> tabled;
  for (const auto& c : cases) {
    tabled.insert(c.command);
    auto spec = std::ranges::find(command_specs(), std::string_view(c.command), &platform::CommandSpec::name);
    ASSERT_NE(spec, command_specs().end()) << c.command;
    for (const auto& argument : spec->arguments) {
      const std::string name(argument.name);
      EXPECT_TRUE(c.needed.contains(name) || c.optional.contains(name)) << c.command << " " << name;
    }
  }
  for (auto name : command_names()) EXPECT_TRUE(tabled.contains(std::string(name))) << name;

  std::vector<Invoked> calls;
  for (const auto& c : cases) {
    calls.push_back({c.command, app.invoke({c.command, c.needed.dump()})});
    for (const auto& [left_out, value] : c.optional.items()) {
      ojson args = c.needed;
      for (const auto& [name, given] : c.optional.items())
        if (name != left_out) args[name] = given;
      calls.push_back({std::string(c.command) + " without " + left_out, app.invoke({c.command, args.dump()})});
    }
  }
  for (const auto& [what, outcome] : calls) {
    // 0: it ran; 1: the command's own refusal. 2 would be `invoke` refusing the call itself.
    EXPECT_TRUE(outcome.status == 0 || outcome.status == 1) << what << ": " << outcome.status << " " << outcome.err;
    EXPECT_EQ(outcome.err.find(" needs `"), std::string::npos) << what << ": " << outcome.err;
  }
}

}  // namespace
