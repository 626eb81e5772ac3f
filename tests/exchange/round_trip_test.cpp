// What the API stores, an export writes and an import reads back: widget data and rich-text
// documents of every number size and of depths around the limit, folder chains at the limit and
// one past it, saved through the real server, copied, exported and imported through the desktop
// commands; and an export printed without --out, through the real executable.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "domain/pages.h"
#include "exchange/workspace_file.h"
#include "support/command_desk.h"
#include "support/process.h"
#include "support/running_app.h"

using namespace drelva;
using namespace drelva::exchange;

namespace {

std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct Desk : test::CommandDesk {
  std::string token = srv.guest_token();

  std::string exported() {
    auto r = ok("export_workspace");
    return r.is_string() ? r.get<std::string>() : "";
  }
  std::string folder(const std::string& name, const std::string& parent = "") {
    ojson body = {{"name", name}};
    if (!parent.empty()) body["parent_id"] = parent;
    auto r = srv.post_json("/api/folders", body, token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json()["id"].get<std::string>() : "";
  }
  std::string page(const std::string& folder_id, const std::string& name) {
    auto r = srv.post_json("/api/folders/" + folder_id + "/pages", {{"name", name}}, token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"];
  }
  std::string widget(const std::string& page_id, const std::string& name, const std::string& kind) {
    auto r = srv.post_json("/api/pages/" + page_id + "/widgets", {{"name", name}, {"widget_type", kind}}, token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"];
  }
  // Each widget of the open workspace's only page by name: its data and its text's document.
  std::map<std::string, std::pair<ojson, ojson>> stored() {
    std::map<std::string, std::pair<ojson, ojson>> out;
    auto tree = srv.get("/api/folders/tree", token).json();
    std::string page_id = tree.at(0)["pages"].at(0)["id"];
    for (const auto& w : srv.get("/api/pages/" + page_id + "/widgets", token).json()) {
      ojson document;
      if (w["widget_type"] == "richtext")
        document = srv.get("/api/widgets/" + w["id"].get<std::string>() + "/text", token).json()["content_json"];
      out[w["name"]] = {w["data"], document};
    }
    return out;
  }
};

}  // namespace

namespace {

struct Case {
  const char* what;
  std::string data;
  std::string document;  // a rich-text document
  bool saved;
};

}  // namespace

TEST(RoundTrip, WidgetDataOfEveryNumberSizeAndDepthUpToTheLimitComesBackAsSaved) {
  Desk d;
  const std::string page = d.page(d.folder("F"), "P");
  const std::string digits310 = "1" + std::string(309, '0');
  auto number = [](const char* what, const std::string& value) {
    return Case{what, "[" + value + "]", R"({"root":{"children":[],"type":"root","n":)" + value + "}}", true};
  };
  auto levels = [](const char* what, int count) {
    return Case{what, nested_arrays(count), "{\"root\":" + nested_arrays(count - 1) + "}", count <= 127};
  };
  const Case cases[] = {
      number("past a double's range", "1e400"),
      number("past it, negative", "-1e309"),
      number("just past the largest double", "1.8e308"),
      number("the largest double", "1.7976931348623157e308"),
      number("below the smallest double", "1e-400"),
      number("a 310-digit integer", digits310),
      number("a 310-digit negative integer", "-" + digits310),
      number("past 64 bits", "18446744073709551616"),
      number("minus zero and an exponent in capitals", "[-0,1E5,0.10]"),
      levels("126 levels", 126),
      levels("127 levels", 127),
      levels("128 levels", 128),
      levels("129 levels", 129),
  };
  // Each case a code widget with its data and a rich-text widget with its document.
  std::map<std::string, std::string> data_of, document_of;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto code = d.widget(page, std::string("data: ") + c.what, "code");
    auto saved = d.srv.put_json("/api/widgets/" + code + "/data", {{"data", c.data}}, d.token);
    auto rich = d.widget(page, std::string("text: ") + c.what, "richtext");
    auto text =
        d.srv.put_json("/api/widgets/" + rich + "/text", {{"content", "x"}, {"content_json", c.document}}, d.token);
    if (c.saved) {
      ASSERT_EQ(saved.status, 200) << saved.body;
      EXPECT_EQ(saved.json()["data"], c.data);
      ASSERT_EQ(text.status, 200) << text.body;
      EXPECT_EQ(text.json()["content_json"], c.document);
      data_of[std::string("data: ") + c.what] = c.data;
      document_of[std::string("text: ") + c.what] = c.document;
    } else {
      EXPECT_EQ(saved.status, 400);
      EXPECT_EQ(saved.body, R"({"error":"data is nested deeper than 127 levels"})");
      EXPECT_EQ(text.status, 400);
      EXPECT_EQ(text.body, R"({"error":"content_json is nested deeper than 127 levels"})");
    }
  }
  const auto before = d.stored();
  for (const auto& [name, data] : data_of) EXPECT_EQ(before.at(name).first, data) << name;

  const std::string file = d.exported();
  ASSERT_FALSE(file.empty());
  for (const char* kept : {"1e400", "-1e309", "1.8e308", "1.7976931348623157e308", "1e-400", "18446744073709551616",
                           "-0,", "1E5,", "0.10"})
    EXPECT_NE(file.find(kept), std::string::npos) << kept;
  EXPECT_NE(file.find("-" + digits310 + "\n"), std::string::npos);

  // Imported as a new workspace (now the open one): every value as saved (the import keeps
  // values compact, as they were sent here), and the same file.
  d.ok("import_workspace", {{"text", file}});
  d.token = d.srv.guest_token();
  const auto after = d.stored();
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [name, data] : data_of) EXPECT_EQ(after.at(name).first, data) << name;
  for (const auto& [name, document] : document_of) EXPECT_EQ(after.at(name).second, document) << name;
  EXPECT_EQ(test::without_name_and_time(d.exported()), test::without_name_and_time(file));
}

TEST(RoundTrip, FolderChainsAtTheLimitRoundTripAndOneMoreIsRefusedEverywhere) {
  Desk d;
  std::vector<std::string> chain;  // chain[k]: the folder at level k + 1
  for (std::size_t level = 1; level <= kMaxFolderDepth; ++level)
    chain.push_back(d.folder(fmt::format("L{}", level), chain.empty() ? "" : chain.back()));
  ASSERT_EQ(chain.size(), kMaxFolderDepth);
  const std::string refused = std::string(R"({"error":")") + kFolderDepthMessage + "\"}";
  auto one_more = d.srv.post_json("/api/folders", {{"name", "too deep"}, {"parent_id", chain.back()}}, d.token);
  EXPECT_EQ(one_more.status, 400);
  EXPECT_EQ(one_more.body, refused);
  const std::string page = d.page(chain.back(), "Deepest");
  auto rich = d.widget(page, "notes", "richtext");
  ASSERT_EQ(d.srv.put_json("/api/widgets/" + rich + "/text",
                           {{"content", "x"}, {"content_json", "{\"root\": " + nested_arrays(126) + "}"}}, d.token)
                .status,
            200);

  // A folder with a sub-folder: two levels that fit below level 248 and not below 249.
  const std::string pair = d.folder("Pair");
  d.folder("Pair child", pair);
  auto move_under = [&](std::size_t level) {
    return d.srv.put_json("/api/folders/" + pair, {{"parent_id", chain[level - 1]}}, d.token);
  };
  auto moved_too_deep = move_under(kMaxFolderDepth - 1);
  EXPECT_EQ(moved_too_deep.status, 400);
  EXPECT_EQ(moved_too_deep.body, refused);
  auto duplicated = d.srv.post_json("/api/folders/" + pair + "/duplicate", {{"parent_id", chain[kMaxFolderDepth - 2]}},
                                    d.token);
  EXPECT_EQ(duplicated.status, 400);
  EXPECT_EQ(duplicated.body, refused);
  const auto folders_before = d.count("SELECT COUNT(*) AS n FROM folders");
  auto copy_under = [&](std::size_t level) {
    return json{{"folderId", pair}, {"workspaceId", "default"}, {"parentId", chain[level - 1]}};
  };
  EXPECT_EQ(d.error("copy_folder_to_workspace", copy_under(kMaxFolderDepth - 1)), kFolderDepthMessage);
  EXPECT_EQ(d.count("SELECT COUNT(*) AS n FROM folders"), folders_before);
  auto copied = d.ok("copy_folder_to_workspace", copy_under(kMaxFolderDepth - 2));
  ASSERT_TRUE(copied.is_string());
  EXPECT_EQ(d.count("SELECT COUNT(*) AS n FROM folders"), folders_before + 2);
  // Out of the way again, so the file below stays as it was.
  EXPECT_EQ(d.srv.del("/api/folders/" + copied.get<std::string>() + "?force=true", d.token).status, 200);
  const std::string two_levels = R"({"format": "drelva-workspace", "version": 1, "folders": [)"
                                 R"({"name": "A", "folders": [{"name": "B"}]}]})";
  EXPECT_EQ(d.error("import_folder", {{"text", two_levels}, {"parentId", chain[kMaxFolderDepth - 2]}}),
            "The folders can't be imported there: folders can be nested at most 250 levels deep.");
  EXPECT_EQ(d.count("SELECT COUNT(*) AS n FROM folders"), folders_before);
  d.ok("import_folder", {{"text", two_levels}, {"parentId", chain[kMaxFolderDepth - 3]}});
  EXPECT_EQ(move_under(kMaxFolderDepth - 2).status, 200);

  // The chain of 250 exports and imports again, the same file.
  const std::string file = d.exported();
  ASSERT_FALSE(file.empty());
  d.ok("import_workspace", {{"text", file}});
  EXPECT_EQ(test::without_name_and_time(d.exported()), test::without_name_and_time(file));

  // One folder more, put in by hand: the export refuses it, naming the folder; an import of a
  // file that holds it says what it is.
  {
    auto conn = d.srv.pool().get();
    ASSERT_TRUE(db::exec(conn->db(),
                         "INSERT INTO folders (id, name, parent_id, created_at, updated_at) SELECT 'x', 'Too deep', "
                         "id, created_at, updated_at FROM folders WHERE name = 'Pair child'"));
  }
  EXPECT_EQ(d.error("export_workspace"), "Couldn't export the folder 'Too deep': folders are nested deeper than 250 levels.");
  std::string deeper = file;
  const std::string innermost = "\"name\": \"Pair child\",";
  ASSERT_NE(deeper.find(innermost), std::string::npos);
  deeper.replace(deeper.find("\"folders\": []", deeper.find(innermost)), 13,
                 R"("folders": [{"name": "Too deep", "folders": [], "pages": []}])");
  const std::string message = d.error("import_workspace", {{"text", deeper}});
  EXPECT_EQ(message.substr(0, 87),
            "This file's folders are nested too deeply to import: more than 250 levels at line 1320 ");
}

TEST(RoundTrip, AnExportPrintedWithoutOutIsNamedWhenImported) {
  test::RunningApp app;
  app.start();
  const auto file = app.home.path() / "hand-made.json";
  test::write_text(file, R"({"format": "drelva-workspace", "version": 1, "name": "Numbers", "folders": [
    {"name": "F", "pages": [{"name": "P", "widgets": [{"widget_type": "table", "data": {"rows": [[1e400, "keep me"]]}}]}]}]})");
  auto imported = app.invoke({"import_workspace", "--arg-file", "text=" + file.string()});
  ASSERT_EQ(imported.status, 0) << imported.err;

  // Written with --out, the file itself: it keeps the number and imports again.
  const auto out = app.home.path() / "export.json";
  auto written = app.invoke({"export_workspace", "--out", out.string()});
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_NE(test::read_text(out).find("1e400,\n"), std::string::npos) << test::read_text(out);
  EXPECT_EQ(app.invoke({"import_workspace", "--arg-file", "text=" + out.string()}).status, 0);

  // Printed on standard output: one JSON string, refused with a short message that says so.
  auto printed = app.invoke({"export_workspace"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  const auto as_string = app.home.path() / "printed.json";
  test::write_text(as_string, printed.out);
  auto refused = app.invoke({"import_workspace", "--arg-file", "text=" + as_string.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("It looks like an export written without --out"), std::string::npos) << refused.err;
  EXPECT_LT(refused.err.size(), 500u) << refused.err;
}
