// Demo workspaces through the desktop command dispatcher (and once through `drelva invoke`),
// against a local index server named by DRELVA_DEMOS_URL, real workspace folders and the
// running server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/commands.h"
#include "db/query.h"
#include "exchange/demos.h"
#include "exchange/workspace_file.h"
#include "platform/command_channel.h"
#include "domain/state.h"
#include "support/command_desk.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/stub_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "desktop/workspace_commands.h"

using namespace drelva;
using namespace drelva::exchange;
using drelva::test::closed_port;
using drelva::test::RawServer;
using drelva::test::StubRequest;
using drelva::test::write_all;
using drelva::test::StubResponse;
using drelva::test::StubServer;
using drelva::test::TestServer;
namespace fs = std::filesystem;

namespace {

constexpr const char* kIndexPath = "/drelva/demos/index.json";

using test::ScopedEnv;

// One folder, one page and two widgets, which is where the later counts of 1 page and 2 widgets
// come from. Both arguments are pasted into the JSON unescaped, so a quote or backslash in them
// would break it. Pass bytes that are already fit for a JSON string.
std::string export_file(const std::string& name, const std::string& page = "Welcome") {
  return R"({"format": "drelva-workspace", "version": 1, "name": ")" + name + R"(", "folders": [
    {"name": "Start", "pages": [{"name": ")" + page + R"(", "widgets": [
      {"name": "Intro", "widget_type": "text", "text": {"content": "Hello"}},
      {"name": "Note", "widget_type": "richtext", "markdown": "**Read** me"}]}]}]})";
}

// The demo web server: files by path, every request counted.
struct DemoServer {
  // Guards files, which tests change while the server may be answering. Both are declared before
  // the server, so they are destroyed after it and the handler cannot outlive what it reads
  // through this.
  std::mutex mutex;
  std::map<std::string, StubResponse> files;
  StubServer server{[this](const StubRequest& request) {
    std::lock_guard lock(mutex);
    auto it = files.find(request.target);
    if (it != files.end()) return it->second;
    StubResponse missing;
    missing.status = 404;
    missing.body = "no such file";
    return missing;
  }};

  // A second put on the same path replaces the first, which lets a test take the index down or
  // change it halfway through.
  void put(const std::string& path, std::string body, int status = 200) {
    StubResponse response;
    response.status = status;
    response.body = std::move(body);
    put(path, std::move(response));
  }
  void put(const std::string& path, StubResponse response) {
    std::lock_guard lock(mutex);
    files[path] = std::move(response);
  }
  // Takes the entries as raw JSON, separated by commas and without the surrounding brackets.
  void index(const std::string& demos) { put(kIndexPath, R"({"demos": [)" + demos + "]}"); }
  std::string url(const std::string& path = kIndexPath) const { return server.url(path); }
  // Counts from the server's start and matches the whole target, so a request with a query string
  // would not be counted under the bare path.
  std::size_t requests_of(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& request : server.requests()) n += request.target == path;
    return n;
  }
};

// The demo server and its address come before the server starts.
struct DemoSite {
  // Must stay ahead of address, whose initializer asks this server for its URL.
  DemoServer demos;
  ScopedEnv address{"DRELVA_DEMOS_URL", demos.url()};
};

// Bases are constructed from left to right, so DemoSite must stay first for the variable to be set
// before CommandDesk starts. Teardown runs the other way, and the demo server outlasts the desk.
struct Desk : DemoSite, drelva::test::CommandDesk {
  Registry registry() {
    // Returns a copy taken under the lock, so a registry saved before a command stays as it was
    // and can be compared with a later one.
    std::lock_guard lock(srv.backend().registry_mutex);
    return srv.backend().registry;
  }
  std::vector<std::string> workspace_folders() {
    std::vector<std::string> out;
    // With the error code, a missing workspaces folder gives an empty range instead of an
    // exception. The default workspace has no folder here: after one demo is opened the registry
    // has two entries and this list has one.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(srv.data_dir() / "workspaces", ec))
      out.push_back(entry.path().filename().string());
    // Directory order is unspecified, and callers compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The query must name its column v. It runs on the server's current pool, so after open_demo it
  // reads the demo's database. A failed query or an empty result records a test failure and
  // returns an empty string, and the test carries on.
  std::string first(const std::string& sql) {
    auto conn = srv.pool().get();
    auto v = db::query_one(conn->db(), sql, [](const db::Row& r) { return r.text("v"); });
    EXPECT_TRUE(v) << sql;
    return v ? *v : "";
  }
};

// What must hold after a refused open: the same entries, the same active workspace, no folder.
void expect_nothing_left(Desk& d, const Registry& before, const std::vector<std::string>& folders_before,
                         const std::string& what) {
  Registry after = d.registry();
  EXPECT_EQ(after.workspaces.size(), before.workspaces.size()) << what;
  EXPECT_EQ(after.active, before.active) << what;
  EXPECT_EQ(d.workspace_folders(), folders_before) << what;
  // The registry's active id and the state the server runs on are separate, so a half-finished
  // switch could change one without the other.
  EXPECT_EQ(d.srv.state()->workspace_id, before.active) << what;
}

}  // namespace

TEST(DemoIndex, ListsTheDemosInOrderWithTheirFourMembers) {
  Desk d;
  // The first entry has its members shuffled and one unknown member, and the second has no
  // description. Comparing the dumped text checks that the reply has a fixed member order, drops
  // the extra and gives the missing description as an empty string.
  d.demos.index(R"({"file": "tour.json", "extra": [1], "name": "Tour", "id": "tour", "description": "A walk"},
                   {"id": "plain", "name": "Plain", "file": "https://example.com/plain.json"})");
  auto list = d.ok("list_demos");
  EXPECT_EQ(list.dump(),
            R"([{"id":"tour","name":"Tour","description":"A walk","file":"tour.json"},)"
            R"({"id":"plain","name":"Plain","description":"","file":"https://example.com/plain.json"}])");
  d.ok("list_demos");
  EXPECT_EQ(d.demos.requests_of(kIndexPath), 2u);  // never cached
}

TEST(DemoIndex, RefusedIndexesGiveTheirMessages) {
  Desk d;
  // In the rows with status 200 the body is at fault, and a bad entry refuses the index instead of
  // being skipped to give an empty list. In the other rows the message carries the status code and
  // its phrase, and nothing of the body, such as "busy".
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {"no file", 200, R"({"demos": [{"id": "a", "name": "A"}]})", kDemoListUnreadableMessage},
      {"no id", 200, R"({"demos": [{"name": "A", "file": "a.json"}]})", kDemoListUnreadableMessage},
      {"no name", 200, R"({"demos": [{"id": "a", "file": "a.json"}]})", kDemoListUnreadableMessage},
      {"a duplicate member", 200, R"({"demos": [{"id": "a", "name": "A", "file": "a.json", "id": "b"}]})",
       kDemoListUnreadableMessage},
      {"a duplicate top-level member", 200, R"({"demos": [], "demos": []})", kDemoListUnreadableMessage},
      {"not JSON", 200, "<html>maintenance</html>", kDemoListUnreadableMessage},
      {"no list", 200, R"({"items": []})", kDemoListUnreadableMessage},
      {"503", 503, "busy", "The demos aren't available right now (503 Service Unavailable)."},
      {"404", 404, "", "The demos aren't available right now (404 Not Found)."},
  };
  for (const auto& c : cases) {
    d.demos.put(kIndexPath, c.body, c.status);
    EXPECT_EQ(d.error("list_demos"), c.message) << c.what;
    // The id has not been opened before, so open_demo has to read the index too and fails with the
    // same message.
    EXPECT_EQ(d.error("open_demo", {{"id", "a"}}), c.message) << c.what;
  }
  EXPECT_EQ(d.registry().workspaces.size(), 1u);
}

TEST(DemoIndex, AnUnreachableIndexNamesTheBuiltInDomain) {
  Desk d;
  std::string domain = builtin_demos_domain();
  ASSERT_FALSE(domain.empty());
  // The address used below is on 127.0.0.1. If the built-in domain were the same, the expected
  // message could not show which of the two it names.
  EXPECT_NE(domain, "127.0.0.1");
  d.address.set("http://127.0.0.1:" + std::to_string(closed_port()) + kIndexPath);
  auto expected = "Couldn't reach " + domain + " for the demos - check the internet connection.";
  EXPECT_EQ(d.error("list_demos"), expected);
  EXPECT_EQ(d.error("open_demo", {{"id", "tour"}}), expected);

  // Only some message is required here; its wording is left open.
  d.address.set("not an address");
  EXPECT_FALSE(d.error("list_demos").empty());
}

TEST(DemoIndex, TheAddressIsTheTrimmedVariableElseTheBuiltInOne) {
  EXPECT_TRUE(builtin_demos_url().starts_with("https://"));
  EXPECT_TRUE(builtin_demos_url().ends_with("/drelva/demos/index.json"));
  // An empty optional stands for an unset variable. A value of blanks alone trims to nothing and
  // counts as unset, while the last row loses its leading spaces and its newline but keeps the
  // address.
  struct Case {
    std::optional<std::string> variable;
    std::string address;
  } cases[] = {
      {std::nullopt, std::string(builtin_demos_url())},
      {"", std::string(builtin_demos_url())},
      {" \t\n ", std::string(builtin_demos_url())},
      {"  http://127.0.0.1:9/i.json\n", "http://127.0.0.1:9/i.json"},
  };
  for (const auto& c : cases) {
    // Set anew for each row, which works because demos_index_address reads the environment at
    // every call.
    ScopedEnv env("DRELVA_DEMOS_URL", c.variable);
    EXPECT_EQ(demos_index_address(), c.address) << c.variable.value_or("(unset)");
  }
}

TEST(DemoDownload, FilesResolveAgainstTheIndexAndRefusalsLeaveNothing) {
  Desk d;
  // The index entry says files/tour.json. Resolved against /drelva/demos/index.json, that gives
  // this path, and a full address such as the one for far.json is used as it stands.
  d.demos.put("/drelva/demos/files/tour.json", export_file("ignored"));
  d.demos.put("/elsewhere/far.json", export_file("ignored"));
  d.demos.put("/drelva/demos/not-export.json", R"({"format": "something-else", "version": 1})");
  d.demos.put("/drelva/demos/not-json.json", "<html></html>");
  // The entry's own address is plain http and passes the scheme check, so this case is refused
  // only if the target of a redirect is checked as well.
  StubResponse to_file;
  to_file.status = 302;
  to_file.headers["Location"] = "file:///etc/passwd";
  d.demos.put("/drelva/demos/moved.json", to_file);
  d.demos.index(R"({"id": "sub", "name": "Sub", "file": "files/tour.json"},
                   {"id": "absolute", "name": "Absolute", "file": ")" + d.demos.url("/elsewhere/far.json") + R"("},
                   {"id": "missing", "name": "Missing", "file": "missing.json"},
                   {"id": "local", "name": "Local", "file": "file:///etc/passwd"},
                   {"id": "gopher", "name": "Gopher", "file": "gopher://127.0.0.1/x"},
                   {"id": "moved", "name": "Moved", "file": "moved.json"},
                   {"id": "not-export", "name": "Not export", "file": "not-export.json"},
                   {"id": "not-json", "name": "Not JSON", "file": "not-json.json"})");

  struct Refusal {
    const char* id;
    std::string message;
  } refusals[] = {
      {"missing", "Couldn't download the demo (404 Not Found)."},
      {"local", "Couldn't download the demo: only http and https addresses can be used"},
      {"gopher", "Couldn't download the demo: only http and https addresses can be used"},
      {"moved", "Couldn't download the demo: the server redirected to an address that may not be used"},
      {"not-export", kNotExportMessage},
      {"not-json", kNotJsonMessage},
      {"unknown", kDemoGoneMessage},
  };
  // Taken once before the loop, so anything left behind by one refusal also shows in the checks
  // after it.
  auto before = d.registry();
  auto folders = d.workspace_folders();
  for (const auto& r : refusals) {
    auto message = d.error("open_demo", {{"id", r.id}});
    // Compares only the start of the message, as more detail may follow. A message shorter than
    // the expected text still fails, because substr then returns all of it.
    EXPECT_EQ(message.substr(0, r.message.size()), r.message) << r.id;
    expect_nothing_left(d, before, folders, r.id);
  }

  // Runs after the refusals because each success adds a workspace and a folder, which would upset
  // the comparison with the earlier snapshot.
  for (const char* id : {"sub", "absolute"}) {
    auto reply = d.ok("open_demo", {{"id", id}});
    EXPECT_EQ(d.srv.state()->workspace_id, reply["active"].get<std::string>()) << id;
    EXPECT_EQ(d.count("SELECT COUNT(*) AS n FROM widgets"), 2) << id;
  }
  EXPECT_EQ(d.demos.requests_of("/drelva/demos/files/tour.json"), 1u);
  EXPECT_EQ(d.demos.requests_of("/elsewhere/far.json"), 1u);
}

TEST(DemoDownload, TheSizeLimitHoldsWhileTheBodyArrives) {
  Desk d;
  std::string exact = export_file("Big");
  // Spaces after the closing brace are still valid JSON, so this file and the one a single byte
  // longer differ only in size. The last step of the test opens this one, which shows that the
  // limit itself is allowed.
  exact.append(kMaxDemoBytes - exact.size(), ' ');
  ASSERT_EQ(exact.size(), kMaxDemoBytes);
  d.demos.put("/drelva/demos/exact.json", exact);
  d.demos.put("/drelva/demos/over.json", exact + " ");
  exact = {};

  // Atomic because the raw server's callback adds to it while the test reads it. A chunk is added
  // only after it has been written in full.
  std::atomic<std::size_t> written{0};
  // Ends the sending loop even if the client never hangs up, and gives the upper bound for the
  // check below.
  constexpr std::size_t kServerGivesUpAt = 4 * kMaxDemoBytes;
  RawServer endless([&](int fd) {
    // There is no Content-Length, so the client cannot refuse by a declared size and has to count
    // the bytes as they come.
    write_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    std::string chunk(64 * 1024, ' ');
    while (written < kServerGivesUpAt && write_all(fd, chunk)) written += chunk.size();
  });
  d.demos.index(R"({"id": "exact", "name": "Exact", "file": "exact.json"},
                   {"id": "over", "name": "Over", "file": "over.json"},
                   {"id": "endless", "name": "Endless", "file": ")" + endless.url("/demo.json") + R"("})");

  auto before = d.registry();
  auto folders = d.workspace_folders();
  EXPECT_EQ(d.error("open_demo", {{"id", "over"}}), kDemoTooLargeMessage);
  EXPECT_EQ(d.error("open_demo", {{"id", "endless"}}), kDemoTooLargeMessage);
  expect_nothing_left(d, before, folders, "refused");
  // The transfer stopped near the limit: what the server got out is the limit plus what the
  // sockets buffer, far from what it would have sent.
  EXPECT_GE(written.load(), kMaxDemoBytes);
  EXPECT_LT(written.load(), kServerGivesUpAt);

  d.ok("open_demo", {{"id", "exact"}});
  EXPECT_EQ(d.count("SELECT COUNT(*) AS n FROM pages"), 1);
}

TEST(DemoDownload, InvalidUtf8IsReadAsReplacementCharacters) {
  Desk d;
  // \xE9 starts a multi-byte sequence, but a space follows, so it becomes one replacement
  // character. \xF0\x9F\x98 is a four-byte sequence without its last byte, and the three bytes
  // together also become one, not three.
  d.demos.put("/drelva/demos/bytes.json", export_file("x", "Caf\xE9 \xF0\x9F\x98 end"));
  d.demos.index(R"({"id": "bytes", "name": "Bytes", "file": "bytes.json"})");
  d.ok("open_demo", {{"id", "bytes"}});
  EXPECT_EQ(d.first("SELECT name AS v FROM pages"), "Caf\xEF\xBF\xBD \xEF\xBF\xBD end");
}

TEST(DemoOpen, OpensReadOnlyUnderAFreeNameAndReopensWithoutARequest) {
  Desk d;
  d.demos.put("/drelva/demos/tour.json", export_file("Whatever the file says"));
  d.demos.index(R"({"id": "tour", "name": "Tour", "file": "tour.json"},
                   {"id": "tour-again", "name": "Tour", "file": "tour.json"})");

  auto reply = d.ok("open_demo", {{"id", "tour"}});
  std::string tour = reply["active"];
  ASSERT_NE(tour, "default");
  // The name is built from the index entry; the one inside the downloaded file is not used.
  EXPECT_EQ(reply["workspaces"].back()["name"], "Demo: Tour");
  EXPECT_EQ(reply["workspaces"].back()["demo"], "tour");
  EXPECT_EQ(d.count("SELECT COUNT(*) AS n FROM pages WHERE read_only = 1"), 1);
  EXPECT_EQ(d.count("SELECT COUNT(*) AS n FROM pages WHERE read_only = 0"), 0);
  // The markdown "**Read** me" is stored here as text without its marks.
  EXPECT_EQ(d.first("SELECT content AS v FROM texts t JOIN widgets w ON w.id = t.widget_id WHERE w.name = 'Note'"),
            "Read me");

  // Demos are told apart by id, so the same name and file under another id make a second
  // workspace, and the clash of names is settled with "(2)".
  auto second = d.ok("open_demo", {{"id", "tour-again"}});
  EXPECT_EQ(second["workspaces"].back()["name"], "Demo: Tour (2)");
  EXPECT_EQ(second["workspaces"].back()["demo"], "tour-again");

  // Reopened from the registry: no index, no file, even with the server answering nothing.
  d.ok("switch_workspace", {{"id", "default"}});
  auto requests = d.demos.server.requests().size();
  d.demos.put(kIndexPath, "down", 503);
  auto again = d.ok("open_demo", {{"id", "tour"}});
  EXPECT_EQ(again["active"], tour);
  EXPECT_EQ(d.srv.state()->workspace_id, tour);
  EXPECT_EQ(d.demos.server.requests().size(), requests);
  // The default workspace and the two demos: reopening added no entry.
  EXPECT_EQ(d.registry().workspaces.size(), 3u);

  // An id with no workspace yet still needs the index, so the 503 shows. Once the index answers
  // again without that id, the message changes to the one for a demo that is gone.
  EXPECT_EQ(d.error("open_demo", {{"id", "never-listed"}}), "The demos aren't available right now (503 Service Unavailable).");
  d.demos.index(R"({"id": "other", "name": "Other", "file": "tour.json"})");
  EXPECT_EQ(d.error("open_demo", {{"id", "never-listed"}}), kDemoGoneMessage);
  EXPECT_EQ(d.error("open_demo", json::object()), "open_demo needs `id`");
}

TEST(DemoOpen, TwoOpensAtOnceMakeOneWorkspace) {
  Desk d;
  StubResponse slow;
  slow.body = export_file("Tour");
  slow.delay_ms = 300;  // both calls are in flight while the first downloads
  d.demos.put("/drelva/demos/tour.json", slow);
  d.demos.index(R"({"id": "tour", "name": "Tour", "file": "tour.json"})");

  // Sized before the threads start, so each writes to its own element and no lock is needed. The
  // inner block joins both threads before the replies are read.
  std::vector<platform::CommandReply> replies(2);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&, i] { replies[i] = d.call("open_demo", {{"id", "tour"}}); });
  }
  ASSERT_TRUE(replies[0]) << replies[0].error();
  ASSERT_TRUE(replies[1]) << replies[1].error();
  EXPECT_EQ((*replies[0])["active"], (*replies[1])["active"]);
  // One download for two successful calls: the later call took the workspace made by the earlier
  // one.
  EXPECT_EQ(d.demos.requests_of("/drelva/demos/tour.json"), 1u);
  auto registry = d.registry();
  ASSERT_EQ(registry.workspaces.size(), 2u);
  EXPECT_EQ(registry.workspaces[1].demo, "tour");
  EXPECT_EQ(d.workspace_folders().size(), 1u);
}

TEST(DemoOpen, WhenTheFirstOfTwoOpensFailsTheOtherMakesItsOwnAttempt) {
  Desk d;
  std::atomic<int> served{0};
  d.demos.server.set_handler([&](const StubRequest& request) {
    StubResponse out;
    // The index always answers and is left out of the count. served++ yields the old value, so the
    // first request for the file gets the delayed 500 and any later one gets the export.
    if (request.target == kIndexPath) {
      out.body = R"({"demos": [{"id": "tour", "name": "Tour", "file": "tour.json"}]})";
    } else if (served++ == 0) {
      out.status = 500;
      out.delay_ms = 300;
    } else {
      out.body = export_file("Tour");
    }
    return out;
  });
  std::vector<platform::CommandReply> replies(2);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&, i] { replies[i] = d.call("open_demo", {{"id", "tour"}}); });
  }
  int failed = 0;
  // Which thread's download comes first is not fixed, so the test counts failures instead of
  // expecting one at a given position.
  for (const auto& r : replies) {
    if (r) continue;
    ++failed;
    EXPECT_EQ(r.error(), "Couldn't download the demo (500 Internal Server Error).");
  }
  EXPECT_EQ(failed, 1);
  // Two file requests show that the other call did not take over the first one's error but
  // downloaded for itself.
  EXPECT_EQ(served.load(), 2);
  EXPECT_EQ(d.registry().workspaces.size(), 2u);
  EXPECT_EQ(d.workspace_folders().size(), 1u);
}

TEST(DemoOpen, AFailureAfterTheRegistryStepLeavesNothing) {
  Desk d;
  d.demos.put("/drelva/demos/tour.json", export_file("Tour"));
  d.demos.index(R"({"id": "tour", "name": "Tour", "file": "tour.json"},
                   {"id": "broken", "name": "Broken", "file": "broken.json"})");
  // Valid JSON in the right format, but with a widget type that is refused. The 12 characters
  // compared below are the widget and page names with the colon and space after them.
  d.demos.put("/drelva/demos/broken.json",
              R"({"format": "drelva-workspace", "version": 1, "folders": [{"name": "F", "pages": [
                   {"name": "P", "widgets": [{"name": "w", "widget_type": "spreadsheet"}]}]}]})");
  auto before = d.registry();
  auto folders = d.workspace_folders();

  // Refused by the database before the registry step.
  EXPECT_EQ(d.error("open_demo", {{"id", "broken"}}).substr(0, 12), "\"w\" on \"P\": ");
  expect_nothing_left(d, before, folders, "refused widget");

  // The registry can't be saved: the appended entry and the new folder go again.
  fs::path registry_file = d.srv.data_dir() / "workspaces.json";
  fs::path kept = d.srv.data_dir() / "workspaces.json.kept";
  fs::rename(registry_file, kept);
  // A directory under the registry's name makes saving the file fail, without relying on
  // permissions, which would not stop a test run as root.
  fs::create_directory(registry_file);
  EXPECT_FALSE(d.error("open_demo", {{"id", "tour"}}).empty());
  expect_nothing_left(d, before, folders, "registry not saved");
  // Looks for the demo by id in the registry held in memory; an entry left there would make the
  // next open_demo try to switch to a workspace whose folder is gone.
  EXPECT_EQ(d.registry().find_demo("tour"), nullptr);
  fs::remove(registry_file);
  fs::rename(kept, registry_file);

  // With the registry file back, the same demo opens, so the failed attempt does not block a
  // retry. The new folder is named after the workspace id.
  auto reply = d.ok("open_demo", {{"id", "tour"}});
  EXPECT_EQ(d.registry().workspaces.size(), 2u);
  EXPECT_EQ(d.workspace_folders(), std::vector<std::string>{reply["active"].get<std::string>()});
}

TEST(DemoGuard, AnOpenedDemoRefusesContentWritesOnly) {
  Desk d;
  d.demos.put("/drelva/demos/tour.json", export_file("Tour"));
  d.demos.index(R"({"id": "tour", "name": "Tour", "file": "tour.json"})");
  d.ok("open_demo", {{"id", "tour"}});
  // Looked up in the database because the export file carries no ids.
  std::string widget = d.first("SELECT id AS v FROM widgets WHERE name = 'Intro'");
  std::string page = d.first("SELECT id AS v FROM pages");
  auto token = d.srv.guest_token();

  auto put = d.srv.put_json("/api/widgets/" + widget + "/text", {{"content", "changed"}}, token);
  EXPECT_EQ(put.status, 403);
  EXPECT_EQ(put.json()["error"], kDemoReadOnlyMessage);
  auto del = d.srv.del("/api/pages/" + page, token);
  EXPECT_EQ(del.status, 403);
  EXPECT_EQ(del.json()["error"], kDemoReadOnlyMessage);

  // Reading the same widget and page still works, and the content is the original, so the refused
  // write changed nothing.
  auto text = d.srv.get("/api/widgets/" + widget + "/text", token);
  EXPECT_EQ(text.status, 200) << text.body;
  EXPECT_EQ(text.json()["content"], "Hello");
  EXPECT_EQ(d.srv.get("/api/pages/" + page, token).status, 200);

  // Login is a POST as well, so the guard cannot simply refuse by HTTP method.
  d.srv.make_user("visitor", "visitor password");
  auto login = d.srv.post_json("/api/auth/login", {{"username", "visitor"}, {"password", "visitor password"}});
  EXPECT_EQ(login.status, 200) << login.body;

  // This goes through the command dispatcher instead of the HTTP API and must give the same
  // message. The counts below then check the database itself for an added page or changed text.
  EXPECT_EQ(d.error("import_folder", {{"text", export_file("More")}}), kDemoReadOnlyMessage);
  EXPECT_EQ(d.count("SELECT COUNT(*) AS n FROM pages"), 1);
  EXPECT_EQ(d.count("SELECT COUNT(*) AS n FROM texts WHERE content = 'changed'"), 0);
}

// The same commands through the real executable and its command channel.
TEST(DemoInvoke, ListAndOpenThroughDrelvaInvoke) {
  // A bare DemoServer, because the address belongs in the child process's environment and not in
  // this one's. The spaces put around it below check that the application trims it.
  DemoServer demos;
  demos.put("/drelva/demos/tour.json", export_file("Tour"));
  demos.index(R"({"id": "tour", "name": "Tour", "file": "tour.json"})");
  test::TempDir home;
  auto env = test::app_environment(home.path(), {{"DRELVA_DEMOS_URL", " " + demos.url() + " "}});
  auto invoke = [&](std::vector<std::string> words) { return test::run_invoke(std::move(words), env, home.path()); };
  test::ChildProcess app(std::vector<std::string>{DRELVA_BIN}, env, home.path());
  // The child needs time to start before it can answer commands, so a harmless one is repeated
  // until it succeeds. If it never does, the child's stderr is shown.
  ASSERT_TRUE(test::eventually([&] { return invoke({"list_workspaces"}).status == 0; }, std::chrono::seconds(60)))
      << app.stderr_text();

  auto listed = invoke({"list_demos"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, R"([{"id":"tour","name":"Tour","description":"","file":"tour.json"}])" "\n");

  auto opened = invoke({"open_demo", R"({"id": "tour"})"});
  ASSERT_EQ(opened.status, 0) << opened.err;
  auto reply = ojson::parse(opened.out);
  EXPECT_EQ(reply["workspaces"].back()["name"], "Demo: Tour");
  EXPECT_EQ(reply["active"], reply["workspaces"].back()["id"]);

  // A refused command exits with status 1 and writes the bare message and a newline to stderr,
  // where scripts can tell it from a reply on stdout.
  auto gone = invoke({"open_demo", R"({"id": "nope"})"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, std::string(kDemoGoneMessage) + "\n");

  // The application has to end by itself on SIGTERM within the time allowed.
  app.signal(SIGTERM);
  EXPECT_TRUE(app.wait(std::chrono::seconds(60)));
}
