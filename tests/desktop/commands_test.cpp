// Desktop commands through the dispatcher, against real workspace folders and the running server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <latch>
#include <set>
#include <thread>

#include <sys/resource.h>

#include "auth/tokens.h"
#include "desktop/commands.h"
#include "db/query.h"
#include "platform/webview.h"
#include "domain/state.h"
#include "support/process.h"
#include "support/running_app.h"
#include "support/test_server.h"
#include "util/ids.h"
#include "util/time.h"

using namespace drelva;
using drelva::test::TestServer;
namespace fs = std::filesystem;

namespace {

// A running server and a shell that share one backend. Commands go through `call` to the
// dispatcher, while `folder` and `page` go over HTTP and so land in whichever workspace is active
// at that moment; the token passed to them has to belong to that workspace. The helpers record a
// failed expectation and carry on, returning an empty string where they have no result.
struct Desk {
  TestServer srv;
  platform::Shell shell;
  std::shared_ptr<platform::WebView> view = std::make_shared<platform::WebView>();

  Desk() {
    // The deleter does nothing because `srv` owns the backend. The shell is declared after `srv`
    // and so is destroyed first, which keeps this pointer from outliving its target.
    shell.manage<Backend>(std::shared_ptr<Backend>(&srv.backend(), [](Backend*) {}));
    shell.manage<platform::WebView>(view);
  }
  platform::CommandReply call(const std::string& name, json args = json::object()) {
    return invoke_command(shell, name, args);
  }
  // On failure the empty string makes a following json::parse throw, so a test that parses the
  // reply stops there.
  std::string ok(const std::string& name, json args = json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error());
    return r ? r->dump() : "";
  }
  // An unexpected success returns an empty string, so a comparison with the expected message fails
  // as well.
  std::string error(const std::string& name, json args = json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.has_value()) << name << " succeeded: " << (r ? r->dump() : "");
    return r ? "" : r.error();
  }
  // Creating a workspace also switches to it, which is why the new id can be read from `active`.
  // After this call `srv` requests, tokens and pool connections refer to the new workspace.
  std::string create(const std::string& name) {
    auto r = call("create_workspace", {{"name", name}});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? (*r)["active"].get<std::string>() : "";
  }
  std::string folder(const std::string& token, const std::string& name) {
    auto r = srv.post_json("/api/folders", {{"name", name}}, token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"];
  }
  std::string page(const std::string& token, const std::string& folder_id, const std::string& name) {
    auto r = srv.post_json("/api/folders/" + folder_id + "/pages", {{"name", name}}, token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"];
  }
};

}  // namespace

TEST(WorkspaceCommands, CreateSwitchRenameDelete) {
  Desk d;
  auto first = json::parse(d.ok("list_workspaces"));
  EXPECT_EQ(first["active"], "default");

  // Names are compared without regard to case: the default workspace already has this name in
  // other letters.
  EXPECT_EQ(d.error("create_workspace", {{"name", "MY WORKSPACE"}}),
            "There's already a workspace called \"MY WORKSPACE\".");
  EXPECT_EQ(d.error("create_workspace", {{"name", "  "}}), "Give the workspace a name.");
  // Both refusals came before anything was built, so not even the parent folder exists.
  EXPECT_FALSE(fs::exists(d.srv.data_dir() / "workspaces"));
  EXPECT_NE(d.error("create_workspace", json::object()).find("name"), std::string::npos);

  // Spaces around a name are dropped: "  Second " is stored as "Second", as the check on entry 1
  // below shows. Entry 0 is the default workspace.
  auto second = d.create("  Second ");
  ASSERT_TRUE(is_uuid(second));
  EXPECT_TRUE(fs::exists(d.srv.data_dir() / "workspaces" / second / "data.db"));
  auto reg = json::parse(d.ok("list_workspaces"));
  EXPECT_EQ(reg["workspaces"][1]["name"], "Second");
  EXPECT_EQ(reg["active"], second);
  EXPECT_EQ(test::read_text(d.srv.data_dir() / "workspaces.json").find(second) != std::string::npos, true);

  // Renames: taken names are reported before the id is looked up.
  EXPECT_EQ(d.error("rename_workspace", {{"id", "nope"}, {"name", "second"}}),
            "There's already a workspace called \"second\".");
  EXPECT_EQ(d.error("rename_workspace", {{"id", "nope"}, {"name", "Third"}}), "That workspace no longer exists.");
  // A workspace's own name doesn't count as taken, so changing just its case is allowed.
  EXPECT_EQ(json::parse(d.ok("rename_workspace", {{"id", second}, {"name", "SECOND"}}))["workspaces"][1]["name"],
            "SECOND");
  EXPECT_NE(d.error("rename_workspace", {{"id", second}}).find("name"), std::string::npos);

  struct Case {
    std::string id;
    std::string message;
  };
  // The second row depends on `second` still being the active workspace here. The last id looks
  // like a path but is refused as an id the registry doesn't know, before any folder is touched.
  const Case refused[] = {
      {"default", "The original workspace can't be deleted."},
      {second, "Switch to another workspace before deleting this one."},
      {new_uuid(), "That workspace no longer exists."},
      {"../..", "That workspace no longer exists."},
  };
  for (const auto& c : refused) EXPECT_EQ(d.error("delete_workspace", {{"id", c.id}}), c.message) << c.id;

  // The active workspace can't be deleted, so the test has to leave `second` first.
  d.ok("switch_workspace", {{"id", "default"}});
  EXPECT_EQ(d.error("switch_workspace", {{"id", new_uuid()}}), "That workspace no longer exists.");
  auto after = json::parse(d.ok("delete_workspace", {{"id", second}}));
  EXPECT_EQ(after["workspaces"].size(), 1u);
  EXPECT_FALSE(fs::exists(d.srv.data_dir() / "workspaces" / second));
  // The default database lies directly in the data folder, not under `workspaces`, and must
  // survive the deletion of another workspace.
  EXPECT_TRUE(fs::exists(d.srv.data_dir() / "data.db"));

  // A workspace whose folder is already gone is still removed from the registry.
  auto third = d.create("Third");
  d.ok("switch_workspace", {{"id", "default"}});
  fs::remove_all(d.srv.data_dir() / "workspaces" / third);
  EXPECT_EQ(json::parse(d.ok("delete_workspace", {{"id", third}}))["workspaces"].size(), 1u);
}

// Each create checks the name again once its folder is built: of eight at once, one is made and
// the others are refused, leaving no folder beside it.
TEST(WorkspaceCommands, CreatesOfOneNameAtOnceMakeOneWorkspace) {
  Desk d;
  constexpr int kCreates = 8;
  std::latch start(kCreates);
  // Sized up front so each thread writes its own element; nothing is resized or shared, and no
  // lock is needed.
  std::vector<platform::CommandReply> replies(kCreates);
  {
    // The threads are joined when this block ends, so the replies are read after the last of them
    // is written.
    std::vector<std::jthread> creates;
    for (int i = 0; i < kCreates; ++i)
      creates.emplace_back([&, i] {
        // Each thread waits here until all eight have arrived, so the calls start together and can
        // all pass an early name check before any of them has saved.
        start.arrive_and_wait();
        replies[i] = d.call("create_workspace", {{"name", "Same"}});
      });
  }
  int made = 0;
  for (const auto& reply : replies) {
    if (reply) ++made;
    else EXPECT_EQ(reply.error(), "There's already a workspace called \"Same\".");
  }
  EXPECT_EQ(made, 1);
  auto listed = json::parse(d.ok("list_workspaces"));
  // Two entries: the default workspace and the one that was made.
  ASSERT_EQ(listed["workspaces"].size(), 2u) << listed.dump();
  const std::string id = listed["workspaces"][1]["id"];
  // Comparing the whole set catches a folder left behind by any of the seven refused creates,
  // which the registry wouldn't show.
  EXPECT_EQ(test::folders_in(d.srv.data_dir() / "workspaces"), std::set<std::string>{id});
}

// A create that fails leaves neither a registry entry nor a folder: once at the registry's save
// (its file replaced by a folder), once while the database is built (files limited to 1 KiB).
TEST(WorkspaceCommands, ACreateThatFailsLeavesNothing) {
  Desk d;
  const fs::path registry = d.srv.data_dir() / "workspaces.json";
  fs::remove(registry);
  // With a folder at this path the registry can't be written there, so the create fails at its
  // save, after the database has been built.
  fs::create_directory(registry);
  EXPECT_NE(d.error("create_workspace", {{"name", "Unsaved"}}), "");
  // The list comes from the running backend, so this checks that the entry was taken out of memory
  // too.
  EXPECT_EQ(d.ok("list_workspaces").find("Unsaved"), std::string::npos);
  EXPECT_EQ(test::folders_in(d.srv.data_dir() / "workspaces"), std::set<std::string>{});
  // The folder has to go again, or the registry save of the last create in this test would fail as
  // well.
  fs::remove(registry);

  rlimit before{};
  // The limit covers the whole process, including the server's threads, so the old value is kept
  // and put back straight after the one call.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of ending the process
  rlimit small = before;
  // Lowering the soft limit and leaving the hard one alone lets an unprivileged process raise it
  // again afterwards.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Uses `call` and keeps the reply, so that no expectation runs until the limit and the signal
  // handler are restored.
  auto built = d.call("create_workspace", {{"name", "Too large"}});
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous);
  // The reply is dumped just when the expectation fails, which is when it holds a value.
  EXPECT_FALSE(built.has_value()) << built->dump();
  EXPECT_EQ(test::folders_in(d.srv.data_dir() / "workspaces"), std::set<std::string>{});
  EXPECT_EQ(d.ok("list_workspaces").find("Too large"), std::string::npos);
  d.create("After");  // and the next one goes through
}

TEST(WorkspaceCommands, SwitchServesTheNewDatabaseWithoutRebinding) {
  Desk d;
  auto port = d.srv.port();
  // Marks the default database: the folder tree has one entry there and none in the new workspace,
  // so its size tells which one answered.
  d.folder(d.srv.guest_token(), "only in default");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, done{0};
  // Sends requests to the first port through all the switches. A switch that closed the listener,
  // even briefly, would give a status other than 401 and be counted in `bad`.
  std::thread load([&] {
    while (!stop) {
      auto r = test::http_request(port, "GET", "/api/folders/tree", "", {});
      if (r.status != 401) ++bad;  // no token: every answer is the auth refusal, never a dropped request
      ++done;
    }
  });
  auto second = d.create("Second");
  d.ok("switch_workspace", {{"id", "default"}});
  d.ok("switch_workspace", {{"id", second}});
  // The thread refers to locals of this test, so it has to be stopped and joined before they go
  // and before the counts are judged.
  stop = true;
  load.join();
  EXPECT_EQ(bad, 0);
  // Without at least one finished request, a zero in `bad` would prove nothing.
  EXPECT_GT(done, 0);
  EXPECT_EQ(d.srv.port(), port);
  // The guest token is asked for again after each switch, because it has to be one for the
  // workspace now being served.
  auto tree = d.srv.get("/api/folders/tree", d.srv.guest_token());
  EXPECT_EQ(tree.status, 200) << tree.body;
  EXPECT_EQ(tree.json().size(), 0u);
  d.ok("switch_workspace", {{"id", "default"}});
  EXPECT_EQ(d.srv.get("/api/folders/tree", d.srv.guest_token()).json().size(), 1u);
}

TEST(CarrySession, AcrossTwoWorkspaces) {
  Desk d;
  EXPECT_EQ(d.ok("carry_session", {{"token", d.srv.guest_token()}}), "null");  // nothing to carry yet
  auto alice = d.srv.make_user("alice");
  auto bob = d.srv.make_user("bob");
  {
    auto conn = d.srv.pool().get();
    // Mixed case on purpose: the account in the other workspace has the same address in small
    // letters.
    db::exec(conn->db(), "UPDATE users SET email = 'Bob@Example.com' WHERE username = 'bob'");
  }
  // Taken before the create, which switches workspace; afterwards the server would hand out the
  // new workspace's guest token.
  auto guest_default = d.srv.guest_token();
  auto second = d.create("Second");
  // In the new workspace: an account with Bob's e-mail under another name.
  std::string robert_id = new_uuid();
  {
    // The pool is now the new workspace's, so `robert` exists there and not in the default one.
    auto conn = d.srv.pool().get();
    db::exec(conn->db(),
             "INSERT INTO users (id, username, password_hash, email, created_at) VALUES ($1, 'robert', 'x', "
             "'bob@example.com', $2)",
             robert_id, now_rfc3339());
  }
  // A guest's token and an unreadable one both give null, not an error: there is no account to
  // carry.
  EXPECT_EQ(d.ok("carry_session", {{"token", guest_default}}), "null");
  EXPECT_EQ(d.ok("carry_session", {{"token", "garbage"}}), "null");

  // The new workspace has no alice, so carrying her session makes the account, and the returned
  // token must work against this server.
  auto carried = json::parse(d.ok("carry_session", {{"token", alice}}));
  ASSERT_TRUE(carried.contains("token"));
  auto me = d.srv.get("/api/folders/tree", carried["token"]);
  EXPECT_EQ(me.status, 200) << me.body;
  auto alice_new = d.srv.user_id("alice");
  EXPECT_NE(alice_new, "");

  auto via_email = json::parse(d.ok("carry_session", {{"token", bob}}));
  auto st = d.srv.state();
  auto claims = verify_token(via_email["token"].get<std::string>(), st->jwt_secret);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->sub, robert_id);
  EXPECT_EQ(claims->username, "robert");  // the account it signs in to, not the old name
  // The old token still verifies with the new workspace's secret, so both workspaces sign with the
  // same one.
  auto orig = verify_token(bob, st->jwt_secret);
  // The carried token ends when the original does; moving between workspaces doesn't lengthen a
  // session.
  EXPECT_EQ(claims->exp, orig->exp);
  {
    auto conn = d.srv.pool().get();
    EXPECT_EQ(*db::query_one(conn->db(), "SELECT email FROM users WHERE id = $1",
                             [](const db::Row& r) { return r.text("email"); }, robert_id),
              "bob@example.com");
    EXPECT_FALSE(*db::exists(conn->db(), "SELECT 1 FROM users WHERE username = 'bob'"));
  }
  // Carrying again updates the same account.
  d.ok("carry_session", {{"token", alice}});
  // The id is unchanged, so the second carry found the account the first one made and didn't add
  // another.
  EXPECT_EQ(d.srv.user_id("alice"), alice_new);
  (void)second;
}

TEST(CrossWorkspaceCopies, PageFolderAndWidget) {
  Desk d;
  auto alice = d.srv.make_user("alice");
  auto root = d.folder(alice, "Root");
  auto child = d.srv.post_json("/api/folders", {{"name", "Child"}, {"parent_id", root}}, alice).json()["id"];
  auto page = d.page(alice, root, "Page");
  // Carol's page sits inside alice's folder, but it isn't alice's to read, so the folder copy has
  // to leave it out.
  auto hidden = d.page(d.srv.make_user("carol"), child, "Carol's");
  auto nested = d.page(alice, child, "Nested");
  std::string widget;
  {
    auto conn = d.srv.pool().get();
    // A new page already comes with a text widget, so the test picks that one up and doesn't need
    // to add its own.
    widget = *db::query_one(conn->db(), "SELECT id FROM widgets WHERE page_id = $1",
                            [](const db::Row& r) { return r.text("id"); }, page);
    // The stored yjs state is given a value so the count below can show that copies take the text
    // but drop the state.
    db::exec(conn->db(), "UPDATE texts SET content = 'hello', yjs_state = x'01' WHERE widget_id = $1", widget);
    db::exec(conn->db(), "INSERT INTO page_ratings (page_id, user_id, rating, created_at, updated_at) "
                         "VALUES ($1, $2, 5, 't', 't')", page, d.srv.user_id("alice"));
  }
  // From here the server, the guest token and the pool belong to the second workspace; the
  // commands reach the first one by naming "default" as the source.
  auto second = d.create("Second");
  auto target_folder = d.folder(d.srv.guest_token(), "Inbox");
  auto target_page = d.page(d.srv.guest_token(), target_folder, "Target");

  // `token` is alice's sign-in to the source. No `targetToken` is given, so the copy belongs to
  // the target's guest, as checked below.
  auto copied_page = d.call("copy_page_to_workspace", {{"token", alice}, {"pageId", page},
                                                       {"sourceWorkspaceId", "default"}, {"workspaceId", second},
                                                       {"folderId", target_folder}});
  ASSERT_TRUE(copied_page.has_value()) << copied_page.error();
  auto copied_folder = d.call("copy_folder_to_workspace", {{"token", alice}, {"folderId", root},
                                                           {"sourceWorkspaceId", "default"}, {"workspaceId", second}});
  ASSERT_TRUE(copied_folder.has_value()) << copied_folder.error();
  auto copied_widget = d.call("copy_widget_to_workspace", {{"token", alice}, {"widgetId", widget},
                                                           {"sourceWorkspaceId", "default"}, {"workspaceId", second},
                                                           {"pageId", target_page}});
  ASSERT_TRUE(copied_widget.has_value()) << copied_widget.error();

  auto conn = d.srv.pool().get();
  auto& db = conn->db();
  auto count = [&](const std::string& sql) {
    return *db::query_one(db, sql, [](const db::Row& r) { return r.i64("n"); });
  };
  // Three copies of the text: the page copied alone, the same page inside the copied Root folder,
  // and the widget copied into Target.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM texts WHERE content = 'hello' AND yjs_state IS NULL"), 3);
  // The rating stays with the source page; copies start without any.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM page_ratings"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM folders"), 3);  // Inbox, Root copy, Child copy
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM pages WHERE name = 'Carol''s'"), 0);
  // Nested lies in the same folder as Carol's page, so its copy shows that Child was walked and
  // just the unreadable page was skipped.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM pages WHERE name = 'Nested'"), 1);
  auto guest_id = d.srv.user_id("guest");
  EXPECT_EQ(*db::query_one(db, "SELECT creator_id FROM pages WHERE id = $1",
                           [](const db::Row& r) { return r.text("creator_id"); }, copied_page->get<std::string>()),
            guest_id);
  // Target already has its first widget at index 0, so the copy is added after it at 1.
  EXPECT_EQ(*db::query_one(db, "SELECT order_index AS n FROM widgets WHERE id = $1",
                           [](const db::Row& r) { return r.i64("n"); }, copied_widget->get<std::string>()),
            1);

  struct Case {
    json args;
    std::string command, message;
  };
  // The first row has no token and an unknown page, which is reported as no access and not as
  // missing. The fourth passes alice's token for the target, where she has no account, so it is
  // treated as an expired sign-in. The others each name a folder or widget that doesn't exist.
  const Case failures[] = {
      {{{"pageId", new_uuid()}, {"sourceWorkspaceId", "default"}, {"workspaceId", second}, {"folderId", target_folder}},
       "copy_page_to_workspace", "no access to this page"},
      {{{"token", alice}, {"pageId", page}, {"sourceWorkspaceId", "default"}, {"workspaceId", second},
        {"folderId", new_uuid()}},
       "copy_page_to_workspace", "That folder no longer exists."},
      {{{"token", alice}, {"widgetId", new_uuid()}, {"sourceWorkspaceId", "default"}, {"workspaceId", second},
        {"pageId", target_page}},
       "copy_widget_to_workspace", "That widget no longer exists."},
      {{{"token", alice}, {"pageId", page}, {"sourceWorkspaceId", "default"}, {"workspaceId", second},
        {"folderId", target_folder}, {"targetToken", alice}},
       "copy_page_to_workspace", "Your sign-in to that workspace has expired - open it and sign in again."},
      {{{"token", alice}, {"folderId", root}, {"sourceWorkspaceId", "default"}, {"workspaceId", second},
        {"parentId", new_uuid()}},
       "copy_folder_to_workspace", "That folder no longer exists."},
  };
  for (const auto& c : failures) EXPECT_EQ(d.error(c.command, c.args), c.message) << c.args.dump();
  (void)hidden;
}

TEST(CrossWorkspaceCopies, DemoTargetAndLoopsAreRefused) {
  std::string demo_id = new_uuid();
  Desk d;
  auto f = d.folder(d.srv.guest_token(), "A");
  auto g = d.srv.post_json("/api/folders", {{"name", "B"}, {"parent_id", f}}, d.srv.guest_token()).json()["id"];
  {
    auto conn = d.srv.pool().get();
    db::exec(conn->db(), "PRAGMA foreign_keys = OFF");
    // A now lies in B while B already lies in A, so walking the children from either one comes
    // back to where it began.
    db::exec(conn->db(), "UPDATE folders SET parent_id = $1 WHERE id = $2", g.get<std::string>(), f);
    // The setting belongs to this connection, which goes back to the pool, so leaving it off would
    // affect whoever gets the connection next.
    db::exec(conn->db(), "PRAGMA foreign_keys = ON");
  }
  // The loop has to be noticed while the tree is read, or the walk would not end.
  EXPECT_EQ(d.error("copy_folder_to_workspace", {{"folderId", f}, {"workspaceId", "default"}}),
            "the folders loop back on themselves");
  {
    // The demo is put straight into the backend's registry, with no folder or database behind it.
    // The server is running, so the list is changed under its mutex.
    std::lock_guard lock(d.srv.backend().registry_mutex);
    d.srv.backend().registry.workspaces.push_back({demo_id, "Demo", now_rfc3339(), "demo-1"});
  }
  EXPECT_EQ(d.error("copy_folder_to_workspace", {{"folderId", f}, {"workspaceId", demo_id}}),
            "This demo is read only - copy what you need to one of your own workspaces (Copy, then Paste there).");
  // No folder has appeared, so the refusal came before the target was opened or created.
  EXPECT_FALSE(fs::exists(d.srv.data_dir() / "workspaces" / demo_id));
  auto folders = json::parse(d.ok("list_workspace_folders", {{"id", "default"}}));
  // Listing still returns both folders although neither is at the top, so it doesn't depend on
  // walking down from a root.
  EXPECT_EQ(folders.size(), 2u);
  // Each folder is listed with its id, name and parent_id and nothing more.
  EXPECT_EQ(folders[0].size(), 3u);
}

TEST(DesktopCommands, FeatureFlagsAndTextChecking) {
  Desk d;
  auto flags = d.srv.data_dir() / "feature-flags.json";
  EXPECT_EQ(d.ok("feature_flag_overrides"), "{}");
  // Valid JSON that isn't an object counts as no overrides, and so does the unreadable text after
  // it; neither is an error. The file is read again on each call, so no restart is needed between
  // the writes.
  test::write_text(flags, "[1]");
  EXPECT_EQ(d.ok("feature_flag_overrides"), "{}");
  test::write_text(flags, "{nope");
  EXPECT_EQ(d.ok("feature_flag_overrides"), "{}");
  test::write_text(flags, R"({"zeta":"on","alpha":true})");
  auto r = invoke_command(d.shell, "feature_flag_overrides", json::object());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["zeta"], "on");
  EXPECT_EQ((*r)["alpha"], true);

  struct Case {
    bool spell, correct;
    platform::SpellCheckerPreferences prefs;
    bool want_spell, want_correct, want_replace;
  };
  // Row three shows that autocorrect alone also turns spell checking on. Row four asks for both
  // but has different system preferences, and these keep text replacement off.
  const Case cases[] = {
      {false, false, {}, false, false, false},
      {true, false, {}, true, false, false},
      {false, true, {}, true, true, true},
      {true, true, {false, true, true}, true, true, false},
  };
  for (const auto& c : cases) {
    // Everything starts switched on, so a false afterwards shows the command turned it off and not
    // that it was left untouched.
    platform::WebView::Settings all_on{true, true, true, true, true, 0};
    d.view->set_settings(all_on);
    d.view->set_system_preferences(c.prefs);
    EXPECT_EQ(d.ok("set_text_checking", {{"spellcheck", c.spell}, {"autocorrect", c.correct}}), "null");
    auto s = d.view->settings();
    EXPECT_EQ(s.continuous_spell_checking, c.want_spell);
    EXPECT_EQ(s.automatic_spelling_correction, c.want_correct);
    EXPECT_EQ(s.automatic_text_replacement, c.want_replace);
    // Quote substitution follows the autocorrect argument directly, whatever the system
    // preferences say.
    EXPECT_EQ(s.automatic_quote_substitution, c.correct);
  }
  // The wrong type is refused with a message that names the argument, and text such as "yes" isn't
  // taken as true.
  EXPECT_NE(d.error("set_text_checking", {{"spellcheck", "yes"}, {"autocorrect", true}}).find("spellcheck"),
            std::string::npos);
  EXPECT_EQ(d.error("no_such_command"), "command no_such_command not found");

  // A value of the wrong JSON type is refused naming the type the argument takes.
  const struct {
    const char* command;
    json args;
    const char* message;
  } wrong_types[] = {
      {"set_text_checking", {{"spellcheck", "yes"}, {"autocorrect", true}},
       "set_text_checking takes `spellcheck` as true or false"},
      {"set_text_checking", {{"spellcheck", true}, {"autocorrect", 1}},
       "set_text_checking takes `autocorrect` as true or false"},
      {"create_workspace", {{"name", true}}, "create_workspace takes `name` as a text"},
      {"export_workspace", {{"token", 7}}, "export_workspace takes `token` as a text"},
  };
  for (const auto& c : wrong_types) EXPECT_EQ(d.error(c.command, c.args), c.message) << c.args.dump();
}

// The channel queues the commands that hold a whole workspace's file in memory: the copies
// between workspaces, the exports and the imports, and none of the others.
TEST(DesktopCommands, HeavyCommandsAreTheCopiesExportsAndImports) {
  const std::set<std::string_view> heavy = {"copy_page_to_workspace", "copy_folder_to_workspace",
                                            "copy_widget_to_workspace", "export_workspace", "import_workspace",
                                            "export_folder", "import_folder"};
  // Goes through every command, so it fails both for a heavy command missing from the set and for
  // a light one that is treated as heavy.
  for (auto name : command_names()) EXPECT_EQ(is_heavy_command(name), heavy.contains(name)) << name;
  // Catches a name in the set that no command has, such as one left over after a rename; the loop
  // above would not notice it.
  for (auto name : heavy) EXPECT_NE(std::ranges::find(command_names(), name), command_names().end()) << name;
  // A name that just begins like an export isn't heavy, so the match is on whole names and not on
  // a prefix.
  EXPECT_FALSE(is_heavy_command("export_everything"));
}
