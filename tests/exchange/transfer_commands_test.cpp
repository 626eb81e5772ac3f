// Export and import through the desktop command dispatcher, against real workspace folders and
// the running server; rows are checked in the workspaces' own data.db files.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "desktop/commands.h"
#include "db/pool.h"
#include "db/query.h"
#include "exchange/folder_tree.h"
#include "exchange/workspace_file.h"
#include "domain/state.h"
#include "support/command_desk.h"
#include "support/test_server.h"
#include "util/ids.h"
#include "desktop/workspace_commands.h"

using namespace drelva;
using namespace drelva::exchange;
using drelva::test::TestServer;
namespace fs = std::filesystem;

namespace {

// Adds to the base desk the helpers these tests share: export and parse go through the command
// dispatcher, while folders and pages are made over the HTTP API as the user a token names. A
// failure inside a helper is mostly recorded without stopping the test.
struct Desk : drelva::test::CommandDesk {
  // A reply that isn't a string becomes empty text, which the parser then refuses, so the failure
  // shows up in parsed().
  std::string exported(json args = json::object()) {
    auto r = ok("export_workspace", std::move(args));
    return r.is_string() ? r.get<std::string>() : "";
  }
  // EXPECT can't end the calling test, so a refused text yields an empty record. Callers therefore
  // assert sizes before they index into it.
  WorkspaceFile parsed(const std::string& text) {
    auto r = parse_workspace_export(text);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : WorkspaceFile{};
  }
  // The parent_id member is left out for an empty parent, which makes a top-level folder.
  std::string folder(const std::string& token, const std::string& name, const std::string& parent = "") {
    json body = {{"name", name}};
    if (!parent.empty()) body["parent_id"] = parent;
    auto r = srv.post_json("/api/folders", body, token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"];
  }
  std::string page(const std::string& token, const std::string& folder_id, const std::string& name) {
    auto r = srv.post_json("/api/folders/" + folder_id + "/pages", {{"name", name}}, token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"];
  }
};

// A file made elsewhere: folders out of name order, names to trim, spans to clamp, texts to pick.
const char* kHandMadeFile = R"({
  "format": "drelva-workspace", "version": 1, "name": "  Hand made  ", "exported_at": "whenever",
  "folders": [
    {"name": "Zeta", "color": "#00f", "pages": [
      {"name": "  b page  ", "color": "red", "icon": "star", "widgets": [
        {"name": " keep spaces ", "widget_type": "richtext", "column_span": 0, "row_span": -4,
         "text": {"content": "ignored", "content_json": {"root": 1}}, "markdown": "**bold** text"},
        {"widget_type": "code", "column_span": 9, "row_span": 40, "column_offset": 1, "background_color": "#111",
         "read_only": true, "data": {"z": 1, "a": [1, 2]}, "text": {"content": "not stored"}},
        {"name": "plain", "widget_type": "text"},
        {"name": "kept", "widget_type": "text", "text": {"content": "hello", "content_json": {"root": {"b": 1, "a": 2}}}},
        {"name": "chat", "widget_type": "aichat", "data": {"mode": "byok"}}
      ]},
      {"name": "A page", "widgets": []}
    ], "folders": [{"name": "", "pages": [{"name": "   "}]}]},
    {"name": "Alpha"}
  ]})";

}  // namespace

// The hand-made file goes in through the import command and is checked twice: as the export shows
// it, then as rows. A second import of that export then has to reproduce it.
TEST(ExchangeCommands, ImportThenExportAppliesTheImportRules) {
  Desk d;
  auto reply = d.ok("import_workspace", {{"text", kHandMadeFile}});
  // The import makes a new workspace and opens it, so the later exports without arguments and the
  // row counts read this one.
  std::string id = reply["active"];
  ASSERT_TRUE(is_uuid(id));
  EXPECT_EQ(reply["workspaces"].back()["name"], "Hand made");
  EXPECT_EQ(d.srv.backend().registry.active, id);

  auto file = d.parsed(d.exported());
  EXPECT_EQ(file.name, "Hand made");
  ASSERT_EQ(file.folders.size(), 2u);
  // Alpha stands second in the file but comes first here because folders are exported in name
  // order. The reference to Zeta at index 1 rests on that.
  EXPECT_EQ(file.folders[0].name, "Alpha");
  const FolderFile& zeta = file.folders[1];
  EXPECT_EQ(zeta.color, "#00f");
  ASSERT_EQ(zeta.pages.size(), 2u);
  EXPECT_EQ(zeta.pages[0].name, "A page");  // name order
  EXPECT_EQ(zeta.pages[1].name, "b page");
  ASSERT_EQ(zeta.folders.size(), 1u);
  // Names that are empty after trimming get a default: the folder named "" becomes "Folder" and
  // the page named "   " becomes "Page".
  EXPECT_EQ(zeta.folders[0].name, "Folder");
  EXPECT_EQ(zeta.folders[0].pages.at(0).name, "Page");

  const auto& widgets = zeta.pages[1].widgets;
  ASSERT_EQ(widgets.size(), 5u);
  // Widget names keep their outer spaces, unlike workspace, folder and page names.
  EXPECT_EQ(widgets[0].name, " keep spaces ");
  // Spans below one are raised to it: column_span 0 and row_span -4 both become 1.
  EXPECT_EQ(widgets[0].column_span, 1);
  EXPECT_EQ(widgets[0].row_span, 1);
  ASSERT_TRUE(widgets[0].text);
  // Markdown wins over a text record in the same widget: "ignored" is dropped and "**bold** text"
  // is stored as "bold text", with a document built from the Markdown in place of the given
  // {"root": 1}.
  EXPECT_EQ(widgets[0].text->content, "bold text");
  EXPECT_EQ(ojson::parse(widgets[0].text->content_json.value_or("null"))["root"]["type"], "root");
  // A column span of 9 is lowered to 6, the widest, while a row span of 40 passes unchanged.
  EXPECT_EQ(widgets[1].column_span, 6);
  EXPECT_EQ(widgets[1].row_span, 40);
  EXPECT_EQ(widgets[1].column_offset, 1);
  EXPECT_EQ(widgets[1].background_color, "#111");
  EXPECT_TRUE(widgets[1].read_only);
  // The member order of the file survives, z before a, and only the white space goes.
  EXPECT_EQ(widgets[1].data, R"({"z":1,"a":[1,2]})");
  // A code widget takes no text, so the record given for it is dropped rather than stored.
  EXPECT_FALSE(widgets[1].text);
  // A text widget that came without a text still gets an empty one, with no JSON document.
  ASSERT_TRUE(widgets[2].text);
  EXPECT_EQ(widgets[2].text->content, "");
  EXPECT_FALSE(widgets[2].text->content_json);
  EXPECT_EQ(widgets[3].text->content, "hello");
  EXPECT_EQ(widgets[3].text->content_json, R"({"root":{"b":1,"a":2}})");

  // The rows: fresh ids, one time, private, unshared, no collaborative state, a chat session.
  EXPECT_EQ(d.count("SELECT COUNT(*) AS n FROM pages WHERE visibility = 'private' AND shared = 0 AND read_only = 0"), 3);
  // Three widgets own a text: the rich text and the two plain ones. The code and chat widgets have
  // none.
  EXPECT_EQ(d.count("SELECT COUNT(*) AS n FROM texts WHERE yjs_state IS NULL"), 3);
  // UNION drops equal values, so a count of 1 means that all six columns hold one and the same
  // timestamp across every row.
  EXPECT_EQ(d.count("SELECT COUNT(*) AS n FROM (SELECT created_at FROM folders UNION SELECT updated_at FROM folders "
                    "UNION SELECT created_at FROM pages UNION SELECT created_at FROM widgets "
                    "UNION SELECT updated_at FROM widgets UNION SELECT created_at FROM texts)"),
            1);
  EXPECT_EQ(d.count("SELECT COUNT(*) AS n FROM ai_chat_sessions s JOIN widgets w ON w.id = s.widget_id "
                    "WHERE w.name = 'chat'"),
            1);
  // No token was given, so the guest is the creator of all three pages.
  EXPECT_EQ(d.count("SELECT COUNT(*) AS n FROM pages p JOIN users u ON u.id = p.creator_id WHERE u.username = 'guest'"), 3);
  {
    auto conn = d.srv.pool().get();
    auto ids = db::query_all(conn->db(), "SELECT id FROM folders UNION ALL SELECT id FROM pages UNION ALL SELECT id FROM widgets",
                             [](const db::Row& r) { return r.text("id"); });
    ASSERT_TRUE(ids);
    for (const auto& i : *ids) EXPECT_TRUE(is_uuid(i)) << i;
  }

  // Export, import, export: the same file apart from its name and time.
  auto first = d.exported();
  // This import opens yet another workspace, so the export after it reads the copy and not the
  // original.
  d.ok("import_workspace", {{"text", first}});
  auto second = d.parsed(d.exported());
  auto before = d.parsed(first);
  EXPECT_EQ(second.name, "Hand made (2)");
  // The copy had to take a free name and was exported later. With those two fields levelled, the
  // comparison covers every other field of the tree.
  second.name = before.name;
  second.exported_at = before.exported_at;
  EXPECT_EQ(second, before);
}

// Bob builds Top > Nested > Leaf with a page in Nested. Exports with different tokens then show
// that folders are common to both users while the page appears for Bob alone.
TEST(ExchangeCommands, ExportsWhatTheTokensUserSees) {
  Desk d;
  auto bob = d.srv.make_user("bob");
  auto top = d.folder(bob, "Top");
  auto nested = d.folder(bob, "Nested", top);
  auto leaf = d.folder(bob, "Leaf", nested);
  d.page(bob, nested, "Bob's page");
  // "Other" sorts before "Top", so Top is at index 1 in the exports below.
  d.folder(bob, "Other");

  auto alice = d.srv.make_user("alice");
  auto seen_by_alice = d.parsed(d.exported({{"token", alice}}));
  ASSERT_EQ(seen_by_alice.folders.size(), 2u);
  EXPECT_TRUE(seen_by_alice.folders[1].folders.at(0).pages.empty());
  auto seen_by_bob = d.parsed(d.exported({{"token", bob}}));
  EXPECT_EQ(seen_by_bob.folders[1].folders.at(0).pages.at(0).name, "Bob's page");

  // A folder export takes the folder's name as the file's name and holds that folder as its single
  // root, without its ancestor Top.
  auto one = d.ok("export_folder", {{"token", bob}, {"folderId", nested}});
  auto folder_file = d.parsed(one.get<std::string>());
  EXPECT_EQ(folder_file.name, "Nested");
  ASSERT_EQ(folder_file.folders.size(), 1u);
  EXPECT_EQ(folder_file.folders[0].name, "Nested");
  EXPECT_EQ(folder_file.folders[0].folders.at(0).name, "Leaf");
  EXPECT_EQ(folder_file.folders[0].pages.at(0).name, "Bob's page");
  EXPECT_EQ(d.error("export_folder", {{"folderId", new_uuid()}}), "That folder no longer exists.");

  // A parent cycle below the exported folder ends the walk instead of looping.
  {
    auto conn = d.srv.pool().get();
    // SQLite keeps this setting per connection, so the update and both switches must run on the
    // same one. It is turned back on before the connection is given up.
    ASSERT_TRUE(db::exec(conn->db(), "PRAGMA foreign_keys = OFF"));
    // Leaf is already inside Nested, so making it Nested's parent closes the loop Nested > Leaf >
    // Nested.
    ASSERT_TRUE(db::exec(conn->db(), "UPDATE folders SET parent_id = $1 WHERE id = $2", leaf, nested));
    ASSERT_TRUE(db::exec(conn->db(), "PRAGMA foreign_keys = ON"));
  }
  // The walk starts at Nested and reaches Leaf, whose child would be Nested again. That folder was
  // already visited, so Leaf ends up with no folders.
  auto cycle = d.parsed(d.ok("export_folder", {{"token", bob}, {"folderId", nested}}).get<std::string>());
  EXPECT_EQ(cycle.folders.at(0).folders.at(0).name, "Leaf");
  EXPECT_TRUE(cycle.folders.at(0).folders.at(0).folders.empty());
}

TEST(ExchangeCommands, TokensNameTheUser) {
  Desk d;
  // The token is issued while the user exists and the row is deleted afterwards, which leaves a
  // token that names nobody.
  auto gone = d.srv.make_user("gone");
  {
    auto conn = d.srv.pool().get();
    ASSERT_TRUE(db::exec(conn->db(), "DELETE FROM users WHERE username = 'gone'"));
  }
  EXPECT_EQ(d.error("export_workspace", {{"token", gone}}),
            "Your sign-in to that workspace has expired - open it and sign in again.");
  // For a malformed token the wording is left open; the test asks just for some error.
  EXPECT_FALSE(d.error("export_workspace", {{"token", "not-a-token"}}).empty());
  EXPECT_FALSE(d.error("import_folder", {{"token", "not-a-token"}, {"text", kHandMadeFile}}).empty());
  EXPECT_EQ(d.count("SELECT COUNT(*) AS n FROM folders"), 0);
  // A null token counts as no token, so the import goes ahead. It writes three folders: Zeta, the
  // unnamed one inside it, and Alpha.
  d.ok("import_folder", {{"token", nullptr}, {"text", kHandMadeFile}});
  EXPECT_EQ(d.count("SELECT COUNT(*) AS n FROM folders"), 3);
}

// Every refusal must leave the database with the one folder made here and no pages or widgets,
// even when the bad part comes late in the file.
TEST(ExchangeCommands, ImportFolderRefusalsWriteNothing) {
  Desk d;
  auto guest = d.srv.guest_token();
  auto parent = d.folder(guest, "Parent");
  // The bad widget follows a valid one on the same page, so an import that wrote rows as it went
  // would leave the folder, page and first widget behind.
  const std::string refused_widget =
      R"({"format": "drelva-workspace", "version": 1, "folders": [{"name": "F", "pages": [
           {"name": " P ", "widgets": [{"widget_type": "code"}, {"name": "w", "widget_type": "spreadsheet"}]}]}]})";
  std::string lines;
  // Each "-" is a Markdown line of its own, so this makes 100,001 lines, one more than the limit
  // of 100,000.
  for (int i = 0; i < 100'001; ++i) lines += "-\n";
  // Plain text is bounded as rich text is: both kinds convert their Markdown.
  auto oversized_markdown = [&](const char* kind) {
    // Dumping the lines as JSON turns their line breaks into escapes, which a JSON string needs to
    // be valid.
    return std::string(R"({"format": "drelva-workspace", "version": 1, "folders": [{"name": "F", "pages": [
           {"name": " P ", "widgets": [{"name": "n", "widget_type": ")") +
           kind + R"(", "markdown": )" + json(lines).dump() + "}]}]}]}";
  };
  // The message is matched as a prefix, so a case may give just the beginning of what it expects.
  struct Case {
    const char* what;
    json args;
    std::string message;
  } cases[] = {
      {"a missing parent", {{"text", kHandMadeFile}, {"parentId", new_uuid()}}, "That folder no longer exists."},
      {"a file that is not JSON", {{"text", "{\"format\""}, {"parentId", parent}}, kNotJsonMessage},
      {"a newer file", {{"text", R"({"format": "drelva-workspace", "version": 2})"}}, kNewerVersionMessage},
      {"a refused widget", {{"text", refused_widget}, {"parentId", parent}}, "\"w\" on \" P \": "},
      {"rich text whose Markdown would make too large a document",
       {{"text", oversized_markdown("richtext")}, {"parentId", parent}},
       "\"n\" on \" P \": that text would make a document of 100,001 lines and formatting marks; at most 100,000"},
      {"plain text whose Markdown would make too large a document",
       {{"text", oversized_markdown("text")}, {"parentId", parent}},
       "\"n\" on \" P \": that text would make a document of 100,001 lines and formatting marks; at most 100,000"},
  };
  for (const auto& c : cases) {
    auto message = d.error("import_folder", c.args);
    // The refused widget's message goes on with a reason this test doesn't fix, hence the
    // comparison over the expected length.
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.what;
    EXPECT_EQ(d.count("SELECT COUNT(*) AS n FROM folders"), 1) << c.what;
    EXPECT_EQ(d.count("SELECT COUNT(*) AS n FROM pages"), 0) << c.what;
    EXPECT_EQ(d.count("SELECT COUNT(*) AS n FROM widgets"), 0) << c.what;
  }
  EXPECT_EQ(d.error("import_folder", json::object()), "import_folder needs `text`");

  // The same parent accepts a good file after all the refusals. Zeta and Alpha land directly below
  // it, while Zeta's subfolder has another parent and isn't counted.
  d.ok("import_folder", {{"text", kHandMadeFile}, {"parentId", parent}});
  EXPECT_EQ(d.count("SELECT COUNT(*) AS n FROM folders WHERE parent_id = '" + parent + "'"), 2);

  // A demo workspace refuses before the text is read.
  d.srv.backend().registry.find("default")->demo = "tour";
  // The text would fail as JSON, so getting the demo message instead shows which check runs first.
  EXPECT_EQ(d.error("import_folder", {{"text", "not even JSON"}}), kDemoReadOnlyMessage);
}

// A blank name falls back to "Imported workspace", and a taken name gets the next free number. The
// names are compared in the order of the registry.
TEST(ExchangeCommands, ImportedNamesAreMadeFree) {
  Desk d;
  const std::string blank = R"({"format": "drelva-workspace", "version": 1, "name": "   "})";
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : d.srv.backend().registry.workspaces) out.push_back(e.name);
    return out;
  };
  d.ok("import_workspace", {{"text", blank}});
  d.ok("import_workspace", {{"text", blank}});
  // This takes number 3 in other capitals. The next import moves on to "(4)", so names are
  // compared without regard to case.
  d.ok("create_workspace", {{"name", "IMPORTED workspace (3)"}});
  d.ok("import_workspace", {{"text", blank}});
  EXPECT_EQ(names(), (std::vector<std::string>{"My workspace", "Imported workspace", "Imported workspace (2)",
                                               "IMPORTED workspace (3)", "Imported workspace (4)"}));

  // A name of 61 characters is refused outright, not cut to fit.
  EXPECT_EQ(d.error("import_workspace", {{"text", R"({"format": "drelva-workspace", "version": 1, "name": ")" +
                                                      std::string(61, 'x') + "\"}"}}),
            "Keep the name under 60 characters.");
  // The first 43 characters end at the opening bracket, which leaves the reader's detail out of
  // the comparison.
  EXPECT_EQ(d.error("import_workspace", {{"text", "[]"}}).substr(0, 43), "This file isn't a Drelva workspace export (");
  // Refused files leave no workspace folder behind.
  std::size_t folders = 0;
  // Each entry adds 1 if it is a directory and 0 if not. Three imports and one create give four;
  // the workspace that was there from the start isn't among them.
  for (const auto& entry : fs::directory_iterator(d.srv.data_dir() / "workspaces")) folders += entry.is_directory();
  EXPECT_EQ(folders, 4u);
}

// Four imports of one file race for the same name. Each must succeed, take its own number and
// write to its own database.
TEST(ExchangeCommands, ConcurrentImportsOfOneFileGetDistinctNames) {
  Desk d;
  const std::string file = R"({"format": "drelva-workspace", "version": 1, "name": "Same", "folders": [{"name": "F"}]})";
  std::vector<std::jthread> threads;
  std::vector<platform::CommandReply> replies(4);
  // Each thread writes just its own slot of a vector that is already at full size, so the replies
  // need no lock.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { replies[i] = d.call("import_workspace", {{"text", file}}); });
  // Destroying a jthread joins it, so all the replies are complete before the loop below reads
  // them.
  threads.clear();
  for (const auto& r : replies) EXPECT_TRUE(r) << (r ? "" : r.error());
  std::set<std::string> names;
  for (const auto& e : d.srv.backend().registry.workspaces) names.insert(e.name);
  // Which thread gets which number depends on scheduling, so the names are compared as a set.
  EXPECT_EQ(names, (std::set<std::string>{"My workspace", "Same", "Same (2)", "Same (3)", "Same (4)"}));
  for (const auto& e : d.srv.backend().registry.workspaces) {
    if (e.id == "default") continue;
    // The data file is opened by path because the server's pool serves the workspace that is open,
    // not all four.
    auto pool = db::Pool::open(d.srv.data_dir() / "workspaces" / e.id / "data.db");
    ASSERT_TRUE(pool);
    auto conn = (*pool)->get();
    auto n = db::query_one(conn->db(), "SELECT COUNT(*) AS n FROM folders", [](const db::Row& r) { return r.i64("n"); });
    // A failed query counts as -1 and fails the check. One folder per database shows that no two
    // imports shared a workspace.
    EXPECT_EQ(n.value_or(-1), 1) << e.name;
  }
}

namespace {

// Gives valid JSON exactly `levels` arrays deep: 2 makes "[[]]".
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

// The export writes widgets straight from their rows; the records read and written are the
// same file, byte for byte: nested folders, texts with and without JSON, nulls, bad UTF-8.
TEST(ExchangeCommands, ExportFromTheRowsIsTheRecordsFile) {
  Desk d;
  d.ok("import_workspace", {{"text", kHandMadeFile}});
  auto conn = d.srv.pool().get();
  ASSERT_TRUE(conn);
  // Casting blobs to TEXT lets the name and data hold raw bytes such as 0xff, which is not valid
  // in UTF-8 and which the import would not have stored this way.
  ASSERT_TRUE(db::exec(conn->db(),
                       "UPDATE widgets SET name = CAST(X'6261640a22ff' AS TEXT), data = CAST(X'5b2261ff225d' AS TEXT), "
                       "background_color = 'tab\t' WHERE name = 'plain'"));
  auto user = db::query_one(conn->db(), "SELECT id FROM users WHERE username = 'guest'",
                            [](const db::Row& r) { return r.text("id"); });
  auto folder = db::query_one(conn->db(), "SELECT id FROM folders WHERE name = 'Zeta'",
                              [](const db::Row& r) { return r.text("id"); });
  ASSERT_TRUE(user && folder);
  // Runs once without a root, for the whole workspace, and once for Zeta alone.
  for (const std::optional<std::string>& root : {std::optional<std::string>(), std::optional<std::string>(*folder)}) {
    auto records = read_folder_tree(d.srv.pool(), *user, root, "Same");
    ASSERT_TRUE(records);
    auto streamed = export_folder_tree(d.srv.pool(), *user, root, "Same");
    ASSERT_TRUE(streamed) << streamed.error().message();
    // Makes sure the output has at least one text record, so the comparison below covers texts
    // too.
    EXPECT_NE(streamed->find("\"text\": {"), std::string::npos) << *streamed;
    // The two files are built at different moments, so their export times are taken out before the
    // bytes are compared.
    EXPECT_EQ(test::without_name_and_time(*streamed), test::without_name_and_time(serialize_workspace_file(*records).value()));
  }
}

TEST(ExchangeCommands, StoredJsonKeepsItsNumbersThroughExportAndImport) {
  Desk d;
  auto guest = d.srv.guest_token();
  auto page = d.page(guest, d.folder(guest, "F"), "Numbers");
  // These spellings change if a number passes through a double or is printed anew: 30 digits would
  // be rounded, 1E5 respelled and 1.50 shortened.
  const std::string data = R"({"big":123456789012345678901234567890,"zero":-0,"e":1E5,"f":[1.50,-2.5e-300]})";
  const std::string content_json = R"({"root":{"children":[],"type":"root","n":-0,"x":1E5}})";
  // Inserts the row with SQL so that no import or API code can touch the stored text first.
  // Without a stored value the data column is NULL.
  auto widget = [&](const std::string& name, const std::string& kind, const std::optional<std::string>& stored) {
    auto conn = d.srv.pool().get();
    std::string id = new_uuid();
    EXPECT_TRUE(db::exec(conn->db(),
                         "INSERT INTO widgets (id, page_id, name, widget_type, order_index, column_span, row_span, data, "
                         "created_at, updated_at) VALUES ($1, $2, $3, $4, 0, 3, 3, $5, '2026-01-01T00:00:00+00:00', "
                         "'2026-01-01T00:00:00+00:00')",
                         id, page, name, kind, stored));
    return id;
  };
  widget("code", "code", data);
  auto rich = widget("rich", "richtext", std::nullopt);
  {
    auto conn = d.srv.pool().get();
    ASSERT_TRUE(db::exec(conn->db(),
                         "INSERT INTO texts (widget_id, content, content_json, created_at, updated_at) "
                         "VALUES ($1, 'x', $2, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
                         rich, content_json));
  }

  auto first = d.exported();
  // The trailing comma or line break is part of each search, so a number with extra or missing
  // digits at its end doesn't match.
  for (const char* kept : {"\"big\": 123456789012345678901234567890,", "\"zero\": -0,", "\"e\": 1E5,", "1.50,",
                           "-2.5e-300\n", "\"n\": -0,", "\"x\": 1E5\n"})
    EXPECT_NE(first.find(kept), std::string::npos) << kept << "\n" << first;

  // Imported into a new workspace (now the open one): the rows hold the same text, and the next
  // export is the same file.
  d.ok("import_workspace", {{"text", first}});
  {
    auto conn = d.srv.pool().get();
    auto stored = db::query_one(conn->db(), "SELECT data FROM widgets WHERE name = 'code'",
                                [](const db::Row& r) { return r.text("data"); });
    // The original was already compact, so the export's indentation disappears on import and the
    // stored text is equal byte for byte.
    EXPECT_EQ(stored.value_or(""), data);
    auto text = db::query_one(conn->db(), "SELECT t.content_json FROM texts t JOIN widgets w ON w.id = t.widget_id WHERE w.name = 'rich'",
                              [](const db::Row& r) { return r.text("content_json"); });
    EXPECT_EQ(text.value_or(text.error().message()), content_json);
  }
  EXPECT_EQ(test::without_name_and_time(d.exported()), test::without_name_and_time(first));

  // Data as deep as the file takes goes through and back; one level more fails the export.
  auto set_data = [&](const std::string& text) {
    auto conn = d.srv.pool().get();
    EXPECT_TRUE(db::exec(conn->db(), "UPDATE widgets SET data = $1 WHERE name = 'code'", text));
  };
  set_data(nested_arrays(127));
  auto deepest = d.exported();
  d.ok("import_workspace", {{"text", deepest}});
  EXPECT_EQ(test::without_name_and_time(d.exported()), test::without_name_and_time(deepest));
  // The object around the 127 arrays adds a level, which makes 128. The error names the widget and
  // its page so that the user can find it.
  set_data("{\"a\": " + nested_arrays(127) + "}");
  EXPECT_EQ(d.error("export_workspace"),
            "Couldn't export the widget 'code' on the page 'Numbers': its data is nested deeper than 127 levels.");
  // Stored text that isn't JSON is exported as null, as before.
  set_data("{not json");
  EXPECT_NE(d.exported().find("\"data\": null"), std::string::npos);
}
