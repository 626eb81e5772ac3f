// A long write of the real executable fails no other write: page creates beside a folder copy
// held open past the busy time-out wait their turn and answer 200 while reads go on, the copy is
// whole; a write lock another program holds answers 503 with Retry-After, never 500; a stop or a
// crash while the copy is held leaves no part of the copy.
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/pool.h"
#include "db/query.h"
#include "support/running_app.h"
#include "support/test_server.h"
#include "util/json.h"

namespace drelva::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The copied folder: two folders of kPages pages of kTexts texts each (~6 MB), some seconds of
// copying under the sanitizers.
constexpr int kPages = 150;
constexpr int kTexts = 10;
constexpr int kCreates = 4;  // fewer than the server's workers beside the copy

struct App {
  RunningApp app;
  int port = 0;
  std::string token;
  fs::path file;

  // `hold`: the folder copy waits with its first folder written until this file exists.
  void start(const fs::path* hold = nullptr) {
    // The server's debug lines show when each request has reached its handler.
    app.extra["RUST_LOG"] = "info,ts_drelva_lib::server=debug";
    app.extra["NO_COLOR"] = "1";
    if (hold) app.extra["DRELVA_TEST_HOLD_AT"] = "folder-copying:" + hold->string();
    port = app.launch();
    ASSERT_NE(port, 0) << app.process->stderr_text();
    auto guest = http_request(static_cast<unsigned short>(port), "POST", "/api/auth/guest");
    ASSERT_EQ(guest.status, 200) << guest.body;
    token = guest.json()["token"];
    file = app.data() / "data.db";
  }
  TestResponse call(const std::string& method, const std::string& target, const ojson& body = nullptr) const {
    Headers headers{{"Authorization", "Bearer " + token}};
    if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
    return http_request(static_cast<unsigned short>(port), method, target, body.is_null() ? "" : body.dump(), headers);
  }
  std::string made(const std::string& target, const ojson& body) const {
    auto reply = call("POST", target, body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json().value("id", "");
  }
  std::size_t started(const std::string& method) const {
    const std::string needle = "started processing request method=" + method;
    const std::string log = app.process->stdout_text() + app.process->stderr_text();
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
};

std::int64_t count(const fs::path& file, const std::string& sql) {
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement st(db, sql);
  st.executeStep();
  return st.getColumn(0).getInt64();
}

// Pages with texts in `folder`, written straight into the file (far quicker than one request each).
void seed(const fs::path& file, const std::string& folder, const std::string& prefix) {
  SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
  db.setBusyTimeout(60000);
  const std::string time = "2026-01-01T00:00:00+00:00";
  const std::string content(2000, 'x');
  SQLite::Transaction tx(db);
  SQLite::Statement page(db,
                         "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) "
                         "VALUES (?1, ?2, ?3, (SELECT id FROM users WHERE username = 'guest'), ?4, ?4)");
  SQLite::Statement widget(db,
                           "INSERT INTO widgets (id, page_id, name, widget_type, order_index, created_at, updated_at) "
                           "VALUES (?1, ?2, 'Notes', 'text', ?3, ?4, ?4)");
  SQLite::Statement text(db, "INSERT INTO texts (widget_id, content, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)");
  for (int p = 0; p < kPages; ++p) {
    const std::string page_id = fmt::format("{}-page-{}", prefix, p);
    page.bind(1, page_id);
    page.bind(2, folder);
    page.bind(3, fmt::format("Page {}", p));
    page.bind(4, time);
    page.exec();
    page.reset();
    for (int t = 0; t < kTexts; ++t) {
      const std::string widget_id = fmt::format("{}-w{}", page_id, t);
      widget.bind(1, widget_id);
      widget.bind(2, page_id);
      widget.bind(3, t);
      widget.bind(4, time);
      widget.exec();
      widget.reset();
      text.bind(1, widget_id);
      text.bind(2, content);
      text.bind(3, time);
      text.exec();
      text.reset();
    }
  }
  tx.commit();
}

// The file the folder copy writes once it holds (DRELVA_TEST_HOLD_AT).
fs::path held(const fs::path& release) { return release.string() + ".held"; }

// The big folder "Big" with its subfolder "Part", filled, and a folder "Other" to create pages in.
struct Folders {
  std::string big, part, other;
};
Folders make_folders(const App& app) {
  Folders folders;
  folders.big = app.made("/api/folders", {{"name", "Big"}});
  folders.part = app.made("/api/folders", {{"name", "Part"}, {"parent_id", folders.big}});
  folders.other = app.made("/api/folders", {{"name", "Other"}});
  seed(app.file, folders.big, "big");
  seed(app.file, folders.part, "part");
  return folders;
}

// The texts of the seeded pages and of their copies (a created page has a text of its own).
constexpr const char* kCopiedTexts =
    "SELECT count(*) FROM texts WHERE widget_id IN "
    "(SELECT widgets.id FROM widgets JOIN pages ON pages.id = widgets.page_id WHERE pages.name LIKE 'Page %')";

TEST(LongWrite, PageCreatesBesideAFolderCopyHeldPastTheBusyTimeoutAllAnswer200) {
  App app;
  TempDir release_dir;
  const fs::path release = release_dir.path() / "release";
  app.start(&release);
  const Folders folders = make_folders(app);
  const auto pages_before = count(app.file, "SELECT count(*) FROM pages");
  const auto texts_before = count(app.file, kCopiedTexts);

  const auto posts_before = app.started("POST");
  std::atomic<int> copied{-1};
  std::string copy_body;
  std::jthread copy([&] {
    auto reply = app.call("POST", "/api/folders/" + folders.big + "/duplicate", ojson::object());
    copy_body = reply.body;
    copied = reply.status;
  });
  // The copy holds the write lock, its first folder written, until the release file exists.
  ASSERT_TRUE(eventually([&] { return fs::exists(held(release)); }, 120s)) << app.app.process->stderr_text();

  std::vector<std::atomic<int>> created(kCreates);
  for (auto& status : created) status = -1;
  std::vector<std::jthread> creates;
  for (int i = 0; i < kCreates; ++i)
    creates.emplace_back([&, i] {
      created[i] = app.call("POST", "/api/folders/" + folders.other + "/pages", {{"name", fmt::format("Beside {}", i)}})
                       .status;
    });
  ASSERT_TRUE(eventually([&] { return app.started("POST") == posts_before + 1 + kCreates; }, 60s))
      << app.app.process->stdout_text();
  // Each create now waits in its handler. The time is the rule itself: a write of this process
  // waits past the busy time-out for another of its own.
  std::this_thread::sleep_for(db::Pool::kBusyTimeout + 2s);
  for (int i = 0; i < kCreates; ++i) EXPECT_EQ(created[i].load(), -1) << "create " << i << " answered";
  EXPECT_EQ(copied.load(), -1);
  // Reads take no turn: they answer while the writers wait.
  const auto tree = app.call("GET", "/api/folders/tree");
  EXPECT_EQ(tree.status, 200) << tree.body;

  write_text(release, "");
  copy.join();
  creates.clear();
  EXPECT_EQ(copied.load(), 200) << copy_body;
  for (int i = 0; i < kCreates; ++i) EXPECT_EQ(created[i].load(), 200) << "create " << i;

  // The copy is whole: both folders, every page and text once more; the creates are there.
  EXPECT_EQ(count(app.file, "SELECT count(*) FROM folders WHERE name = 'Big'"), 2);
  EXPECT_EQ(count(app.file, "SELECT count(*) FROM folders WHERE name = 'Part'"), 2);
  EXPECT_EQ(count(app.file, "SELECT count(*) FROM pages"), 2 * pages_before + kCreates);
  EXPECT_EQ(count(app.file, kCopiedTexts), 2 * texts_before);
  EXPECT_EQ(count(app.file, "SELECT count(*) FROM pages WHERE name LIKE 'Beside %'"), kCreates);
}

TEST(LongWrite, AWriteLockAnotherProgramHoldsAnswers503WithRetryAfter) {
  App app;
  app.start();
  const std::string folder = app.made("/api/folders", {{"name", "Coast"}});
  const std::string page = app.made("/api/folders/" + folder + "/pages", {{"name", "Gone"}});

  SQLite::Database other(app.file.string(), SQLite::OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE");
  struct Case {
    const char* name;
    std::string method, target;
    ojson body;
  };
  const std::vector<Case> cases = {
      {"a page create (a transaction)", "POST", "/api/folders/" + folder + "/pages", {{"name", "Held"}}},
      {"a page delete (one statement)", "DELETE", "/api/pages/" + page, nullptr},
  };
  std::vector<TestResponse> replies(cases.size());
  {
    std::vector<std::jthread> calls;
    for (std::size_t i = 0; i < cases.size(); ++i)
      calls.emplace_back([&, i] { replies[i] = app.call(cases[i].method, cases[i].target, cases[i].body); });
    // Reads go on meanwhile.
    EXPECT_EQ(app.call("GET", "/api/folders/tree").status, 200);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(replies[i].status, 503) << replies[i].body;
    EXPECT_EQ(replies[i].header("retry-after"), std::optional<std::string>("5"));
    EXPECT_EQ(replies[i].json(), ojson({{"error", db::kBusyMessage}}));
  }
  other.exec("ROLLBACK");
  for (const auto& c : cases) EXPECT_EQ(app.call(c.method, c.target, c.body).status, 200) << c.name;
}

// A POST whose connection may close with no answer: its status, 0 then.
int unanswered_post(const App& app, const std::string& target, const ojson& body) {
  return status_unless_dropped(static_cast<unsigned short>(app.port), "POST", target, body.dump(),
                               {{"Authorization", "Bearer " + app.token}, {"Content-Type", "application/json"}});
}

// SIGTERM (the stop does not wait for the copy) and SIGKILL (a crash) while the copy is held.
TEST(LongWrite, AStopOrACrashWhileAFolderCopyIsHeldLeavesNoPartOfIt) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
    App app;
    TempDir release_dir;
    const fs::path never = release_dir.path() / "never";
    app.start(&never);
    const Folders folders = make_folders(app);
    const auto folders_before = count(app.file, "SELECT count(*) FROM folders");
    const auto pages_before = count(app.file, "SELECT count(*) FROM pages");
    const auto posts_before = app.started("POST");

    // Their connections close with no answer when the application ends.
    std::jthread copy([&] { unanswered_post(app, "/api/folders/" + folders.big + "/duplicate", ojson::object()); });
    ASSERT_TRUE(eventually([&] { return fs::exists(held(never)); }, 120s)) << app.app.process->stderr_text();
    std::jthread create([&] { unanswered_post(app, "/api/folders/" + folders.other + "/pages", {{"name", "Beside"}}); });
    ASSERT_TRUE(eventually([&] { return app.started("POST") == posts_before + 2; }, 60s));

    app.app.process->signal(signal);
    auto status = app.app.process->wait(60s);
    ASSERT_TRUE(status) << "still running a minute after the signal";
    if (signal == SIGTERM) {
      EXPECT_TRUE(WIFEXITED(*status)) << app.app.process->stderr_text();
    }
    app.app.process.reset();
    copy.join();
    create.join();
    // Whole or absent: the copy's first folder and its pages, written before the end, are not.
    EXPECT_EQ(count(app.file, "SELECT count(*) FROM folders"), folders_before);
    EXPECT_EQ(count(app.file, "SELECT count(*) FROM pages WHERE name LIKE 'Page %'"), pages_before);
  }
}

}  // namespace
}  // namespace drelva::test
