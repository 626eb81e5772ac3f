/*
 * Runs the real executable in a throw-away home and judges it from outside: its lines on standard
 * error, its exit status, the files it leaves, and its answers over HTTP and to invoke. The usual
 * path is to seed the home, start a child, poll until a line or file shows how far the start got,
 * check, then stop it with SIGTERM and expect status 0. Seeding has to come before the start, and
 * text is compared only after a wait because the child writes it in its own time. Children and
 * invoke calls made from one App share its data folder, which is how a second start or a command
 * meets the first process. Where a test needs the port, it takes it from the serving line or sets
 * it beforehand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <optional>

#include <fmt/format.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/loopback.h"
#include "support/process.h"
#include "support/test_server.h"
#include "desktop/workspaces.h"
#include "util/json.h"

using namespace drelva;
namespace fs = std::filesystem;

namespace {

// One throw-away home and the paths the application uses in it. Declare it before the child it
// starts, as the tests do: locals are destroyed in reverse order, so the process handle goes
// before the folder it runs in.
struct App {
  test::TempDir home;
  fs::path data() const { return home.path() / "xdg-data" / "com.drelva.app"; }
  fs::path config() const { return home.path() / "xdg-config" / "com.drelva.app"; }
  // Invoke calls take this environment too, so they look for the application under the same home.
  // A test that sets DRELVA_PORT for the child and compares invoke's notice passes the setting to
  // both.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    return test::app_environment(home.path(), extra);
  }
  // Adds no wait of its own: the caller polls for a file or a line before it checks anything the
  // start produces.
  std::unique_ptr<test::ChildProcess> start(std::map<std::string, std::string> extra = {}) const {
    return std::make_unique<test::ChildProcess>(std::vector<std::string>{DRELVA_BIN}, env(extra), home.path());
  }
  // Setup has run once it has written both workspaces.json and sync.toml.
  bool wait_ready() const {
    // Both files being there says nothing about the port or the start-up line, so a test that
    // reads standard error from a live process waits for its text as well.
    return test::eventually(
        [&] { return fs::exists(data() / "workspaces.json") && fs::exists(config() / "sync.toml"); });
  }
};

// Asks for an orderly end and gives the exit status. WEXITSTATUS means something only for a
// process that exited by itself, so a time-out or a death by signal gives -1, which fails a
// caller's comparison with 0 as well as the check in here.
int stop(test::ChildProcess& p) {
  p.signal(SIGTERM);
  auto st = p.wait();
  EXPECT_TRUE(st.has_value());
  if (!st) return -1;
  EXPECT_TRUE(WIFEXITED(*st)) << "ended by a signal";
  return WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
}

}  // namespace

// An empty home must gain the config folder, sync.toml and a registry holding just the default
// workspace.
TEST(Startup, FirstStartCreatesFilesAndStopsCleanly) {
  App app;
  // RUST_LOG is raised here because the log check below needs a line from ts_drelva_lib, and
  // without a filter the INFO lines are left out, as the next test shows.
  auto p = app.start({{"RUST_LOG", "info"}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(app.wait_ready());
  EXPECT_TRUE(fs::is_directory(app.config()));
  auto toml = test::read_text(app.config() / "sync.toml");
  EXPECT_TRUE(toml.ends_with("cloud_base_url = \"\"\n"));
  auto reg = registry_from_json_text(test::read_text(app.data() / "workspaces.json"));
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->active, "default");
  ASSERT_EQ(reg->workspaces.size(), 1u);
  EXPECT_EQ(reg->workspaces[0].name, "My workspace");
  EXPECT_TRUE(p->wait_for_output("ts_drelva_lib"));
  // The stop comes before the text checks: once the process has ended its output is complete, so a
  // missing colour code or a count of one line can't be undone by a late write.
  EXPECT_EQ(stop(*p), 0);
  EXPECT_EQ(p->stdout_text().find("\x1b["), std::string::npos);
  // Standard error holds the start-up line alone.
  auto err = p->stderr_text();
  EXPECT_TRUE(err.starts_with("Drelva is serving http://127.0.0.1:")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(Startup, LoggingFilterInAPlainLogFile) {
  // Pairs a filter setting with whether INFO lines may appear. A filter that makes no sense, such
  // as one with the level "loud", has to behave like no filter at all and not open up the log.
  struct Case {
    std::map<std::string, std::string> env;
    bool info_shown;
  };
  // The log goes to a file here: no colour codes, with or without NO_COLOR.
  const Case cases[] = {
      {{}, false},
      {{{"RUST_LOG", "nonsense=loud"}}, false},
      {{{"RUST_LOG", "ts_drelva_lib=debug"}, {"NO_COLOR", ""}}, true},
      {{{"RUST_LOG", "info"}, {"NO_COLOR", "yes"}}, true},
  };
  for (const auto& c : cases) {
    App app;
    auto p = app.start(c.env);
    ASSERT_TRUE(app.wait_ready());
    // An expected line can be waited for, an absent one can't. The rows without INFO are therefore
    // settled by the search after the stop, when nothing more can be written.
    if (c.info_shown) { EXPECT_TRUE(p->wait_for_output("INFO")); }
    EXPECT_EQ(stop(*p), 0);
    auto out = p->stdout_text();
    EXPECT_EQ(out.find("INFO") != std::string::npos, c.info_shown) << out;
    EXPECT_EQ(out.find("\x1b["), std::string::npos) << out;
  }
}

namespace {

// Reads `fd` until `needle` has come or the time-out passes; what was read.
std::string read_until(int fd, const std::string& needle, std::chrono::milliseconds timeout) {
  std::string seen;
  // A steady clock keeps the time-out right even if the system time is changed during the test.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
    // Waiting in slices of 100 ms lets the loop look at the deadline while the child is silent. A
    // time-out or an interrupted poll simply goes round again.
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 100) <= 0) continue;
    char chunk[4096];
    auto n = ::read(fd, chunk, sizeof chunk);
    // Zero is the end of a pipe; on Linux a terminal's master end gives an error once its other
    // side is closed. Both mean nothing more will come, and what was read so far is still
    // returned.
    if (n <= 0) break;
    // The search runs over the whole text gathered so far, so a needle split between two reads,
    // say "list" and then "ening", is still found.
    seen.append(chunk, static_cast<size_t>(n));
  }
  return seen;
}

// A listening socket on a free loopback port, holding it until closed; -1 when none could be made.
int hold_a_port(unsigned short& port) { return test::listen_loopback(port, 1); }

}  // namespace

// Gives the child a pipe or a pseudo-terminal to log to and looks for escape codes at the other
// end. The three rows show that both conditions count: a terminal is needed, and NO_COLOR turns
// colour off even there.
TEST(Startup, ColourOnlyOnATerminal) {
  struct Case {
    const char* stream;
    std::map<std::string, std::string> env;
    bool colour;
  };
  const Case cases[] = {
      {"pipe", {{"RUST_LOG", "info"}}, false},
      {"terminal", {{"RUST_LOG", "info"}}, true},
      {"terminal", {{"RUST_LOG", "info"}, {"NO_COLOR", "1"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stream) + (c.env.count("NO_COLOR") ? " with NO_COLOR" : ""));
    int reader = -1, writer = -1;
    if (std::string_view(c.stream) == "pipe") {
      int ends[2];
      // Close-on-exec keeps these raw descriptors from staying open in the executed program. A
      // leftover copy of the writing end would hide the end of the pipe from the reader.
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      reader = ends[0];
      writer = ends[1];
    } else {
      // The first descriptor is the master, which the test reads; the second is the terminal side,
      // the one for which isatty holds in the child.
      ASSERT_EQ(::openpty(&reader, &writer, nullptr, nullptr, nullptr), 0);
    }
    App app;
    auto p = std::make_unique<test::ChildProcess>(std::vector<std::string>{DRELVA_BIN}, app.env(c.env),
                                                  app.home.path(), writer);
    ::close(writer);
    // The test's own copy of the writing end is closed by now, so a child that dies early ends
    // this read at once instead of using up the 20 seconds.
    auto log = read_until(reader, "listening", std::chrono::seconds(20));
    EXPECT_NE(log.find("INFO"), std::string::npos) << log;
    // The escape character and "[" open a colour sequence. Comparing the search with the row's
    // flag makes one check serve both ways: present where colour is due, absent elsewhere.
    EXPECT_EQ(log.find("\x1b[") != std::string::npos, c.colour) << log;
    EXPECT_EQ(stop(*p), 0);
    ::close(reader);
  }
}

// A failed bind must not end the process: the desktop commands go on, and the reason is told once
// in the terminal and again by each invoke made here.
TEST(Startup, TakenPortLeavesTheCommandsRunningAndSaysWhy) {
  // A listening socket holds the port until the test lets it go.
  unsigned short port = 0;
  // Passed in as 0, the port comes back as the number the socket was given, which is then forced
  // on the application so that its bind is bound to fail.
  int held = hold_a_port(port);
  ASSERT_GE(held, 0);

  App app;
  auto p = app.start({{"DRELVA_PORT", std::to_string(port)}});
  ASSERT_TRUE(test::eventually([&] { return p->stderr_text().ends_with("\n"); })) << p->stderr_text();
  const std::string reason = fmt::format(
      "couldn't listen on 127.0.0.1:{}: failed to bind backend port: Address already in use"
      " - another program uses the port; set DRELVA_PORT to use another",
      port);
  // The terminal's line says the process is still there and how to end it; invoke, elsewhere,
  // gets the reason alone.
  const std::string line = "Drelva " + reason +
                           ". It stays in the foreground with the desktop commands (drelva invoke) running; "
                           "Ctrl-C ends it\n";
  // Equality instead of a prefix: the line has come, and nothing else, such as a serving line, may
  // stand beside it.
  EXPECT_EQ(p->stderr_text(), line);
  const std::string notice = "Drelva is running, but its local API isn't serving: " + reason + "\n";
  auto env = app.env({{"DRELVA_PORT", std::to_string(port)}});
  auto listed = test::run_invoke({"list_workspaces"}, env, app.home.path());
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(listed.out.starts_with(R"({"active":"default")")) << listed.out;
  // The notice goes to standard error and the status stays 0, so a script reading the JSON on
  // standard output isn't disturbed by an API that isn't serving.
  EXPECT_EQ(listed.err, notice);

  // Nothing tries the port again, not even a workspace opened once it is free.
  ::close(held);
  // With the port free again a new bind would succeed. The same notice, and no further line from
  // the process below, show that none was tried.
  auto switched = test::run_invoke({"switch_workspace", R"({"id":"default"})"}, env, app.home.path());
  EXPECT_EQ(switched.status, 0) << switched.err;
  EXPECT_EQ(switched.err, notice);
  EXPECT_EQ(p->stderr_text(), line);
  EXPECT_EQ(stop(*p), 0);
  // This is the note that holds the reason invoke repeats. It has to go with the process, or a
  // later command could report a reason that no longer applies.
  EXPECT_FALSE(fs::exists(app.data() / "api.status"));
}

// The registry's "Old name" is the evidence: a registry made afresh would say "My workspace", so
// finding the old name under the new folder shows that the content was carried over.
TEST(Startup, LegacyFoldersMoveOnce) {
  App app;
  auto old_data = app.home.path() / "xdg-data" / "app.drelva.desktop";
  test::write_text(old_data / "workspaces.json",
                   R"({"active":"default","workspaces":[{"id":"default","name":"Old name","created_at":"t"}]})");
  auto p = app.start();
  ASSERT_TRUE(app.wait_ready());
  EXPECT_EQ(stop(*p), 0);
  // With the old folder gone, a later start has nothing left to move over the newer data.
  EXPECT_FALSE(fs::exists(old_data));
  auto reg = registry_from_json_text(test::read_text(app.data() / "workspaces.json"));
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->workspaces[0].name, "Old name");
}

TEST(Startup, UnusableDataFolderEndsTheProcess) {
  App app;
  // A file where the data folder's parent should be makes the folder impossible to create.
  test::write_text(app.home.path() / "xdg-data", "not a folder");
  auto p = app.start();
  // No signal is sent here: the process has to end by itself, and with a status other than 0 so
  // that whatever launched it sees the failure.
  auto st = p->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st));
  EXPECT_NE(WEXITSTATUS(*st), 0);
  EXPECT_NE(p->stderr_text().find("failed to create app data dir"), std::string::npos);
}

TEST(Startup, NoticeLinesOnStandardErrorWhateverTheLogFilter) {
  // Serving: the real port, the workspace's name and its data folder.
  {
    App app;
    auto p = app.start({{"RUST_LOG", "off"}});
    // The closing bracket and newline end the serving line. Waiting for them, not just for the
    // first words, keeps the port from being parsed out of half a line.
    ASSERT_TRUE(test::eventually([&] { return p->stderr_text().find(")\n") != std::string::npos; }))
        << p->stderr_text();
    auto err = p->stderr_text();
    const std::string prefix = "Drelva is serving http://127.0.0.1:";
    ASSERT_TRUE(err.starts_with(prefix)) << err;
    // std::stoi stops at the first character that is no digit, so "49739 (workspace ..." gives
    // 49739.
    int port = std::stoi(err.substr(prefix.size()));
    EXPECT_GT(port, 0);
    EXPECT_EQ(err, fmt::format("Drelva is serving http://127.0.0.1:{} (workspace \"My workspace\", data in {})\n", port,
                               app.data().string()));
    EXPECT_EQ(stop(*p), 0);
  }
  // A database that is not one: the failure names the file and the way back, the process stays
  // up with its commands, and "default" is tried once.
  for (const std::string& content : {std::string("this is not a database at all, just text"), std::string()}) {
    App app;
    // The second round writes 100 zero bytes and then a word, 106 bytes in all. The count
    // constructor is needed because a literal would be cut at its first zero byte, and a file of
    // no length wouldn't do, as SQLite opens that as an empty database.
    test::write_text(app.data() / "data.db", content.empty() ? std::string(100, '\0') + "SQLite" : content);
    auto p = app.start();
    ASSERT_TRUE(test::eventually([&] { return p->stderr_text().ends_with("\n"); })) << p->stderr_text();
    auto err = p->stderr_text();
    const std::string opening =
        fmt::format("couldn't open the workspace \"My workspace\": {}: failed to connect to database: ",
                    (app.data() / "data.db").string());
    // Between this opening and the hint at the end stand the database's own words, which may
    // differ between the two contents, so the line is checked from both ends and not as a whole.
    EXPECT_TRUE(err.starts_with("Drelva " + opening)) << err;
    EXPECT_TRUE(err.ends_with(" - if the file is damaged, restore it from a backup (README.md, \"Backing up and "
                              "restoring\")\n"))
        << err;
    auto listed = test::run_invoke({"list_workspaces"}, app.env(), app.home.path());
    EXPECT_EQ(listed.status, 0) << listed.err;
    // The first 7 characters are "Drelva " with its space; the rest is the reason, which invoke
    // puts after its own opening, newline included.
    EXPECT_EQ(listed.err, "Drelva is running, but its local API isn't serving: " + err.substr(7));
    // The workspace that failed is the default one itself, so falling back to it would only open
    // the same file a second time.
    EXPECT_EQ(p->stdout_text().find("opening the default one"), std::string::npos) << p->stdout_text();
    EXPECT_EQ(stop(*p), 0);
  }
}

// A registry of the default, made unreadable, and a good workspace "Other"; answers Other's id.
static std::string damage_default_beside_another(const App& app) {
  const std::string other = "5a0c7e9b-2d4f-4b6a-8c1e-3f5d7a9b0c12";
  // In a fmt pattern a doubled brace stands for a single one, hence the odd look of the JSON.
  // Other gets an entry but no folder and no database, so a switch to it has to make them.
  test::write_text(app.data() / "workspaces.json",
                   fmt::format(R"({{"active":"default","workspaces":[{{"id":"default","name":"My workspace",)"
                               R"("created_at":"t"}},{{"id":"{}","name":"Other","created_at":"t"}}]}})",
                               other));
  test::write_text(app.data() / "data.db", "this is not a database at all, just text");
  return other;
}

// A process that gave up on its workspace at the start hasn't given up on serving: a switch to one
// that opens binds the port then, in the same process.
TEST(Startup, ADamagedDefaultServesOnceAnotherWorkspaceIsOpened) {
  App app;
  const std::string other = damage_default_beside_another(app);
  auto p = app.start();
  ASSERT_TRUE(test::eventually([&] { return p->stderr_text().ends_with("\n"); })) << p->stderr_text();
  ASSERT_TRUE(p->stderr_text().starts_with("Drelva couldn't open the workspace")) << p->stderr_text();

  auto switched = test::run_invoke({"switch_workspace", fmt::format(R"({{"id":"{}"}})", other)}, app.env(),
                                   app.home.path());
  EXPECT_EQ(switched.status, 0) << switched.err;
  // Bound before the command answered: no notice, the serving line is out and the API answers.
  EXPECT_EQ(switched.err, "");
  // Read without another wait, since the serving line is out before the command answers. It
  // follows the earlier failure line, so it is searched for and compared from there to the end,
  // which also rules out a line after it.
  auto err = p->stderr_text();
  const std::string serving = "Drelva is serving http://127.0.0.1:";
  auto at = err.find(serving);
  ASSERT_NE(at, std::string::npos) << err;
  int port = std::stoi(err.substr(at + serving.size()));
  EXPECT_EQ(err.substr(at), fmt::format("{}{} (workspace \"Other\", data in {})\n", serving, port,
                                        (app.data() / "workspaces" / other).string()));
  // Any HTTP status will do, a refusal for want of a token included: what counts is that something
  // answers on the port just named.
  EXPECT_NE(test::http_request(static_cast<unsigned short>(port), "GET", "/api/auth/me").status, 0);
  EXPECT_EQ(test::run_invoke({"list_workspaces"}, app.env(), app.home.path()).err, "");
  // Once the API serves, the note with the reason must be gone, or invoke would go on repeating
  // it.
  EXPECT_FALSE(fs::exists(app.data() / "api.status"));
  EXPECT_EQ(stop(*p), 0);
}

// The default damaged at the start and the port then taken by another program: the switch to a
// good workspace tries the bind, and its failure replaces the workspace's reason in the note
// `invoke` reads and on standard error.
TEST(Startup, ALateBindThatFailsIsToldInPlaceOfTheWorkspacesReason) {
  unsigned short taken = 0;
  int held = hold_a_port(taken);
  // The socket stays open until the process has stopped, so the bind that the switch tries can't
  // succeed at any point of the test.
  ASSERT_GE(held, 0);
  const std::string port = std::to_string(taken);

  App app;
  const std::string other = damage_default_beside_another(app);
  auto env = app.env({{"DRELVA_PORT", port}});
  auto p = app.start({{"DRELVA_PORT", port}});
  ASSERT_TRUE(test::eventually([&] { return p->stderr_text().ends_with("\n"); })) << p->stderr_text();
  // Kept to compare against later: the full text must then be this one plus exactly one new line.
  // It speaks of the workspace and not of the port, although the port is already taken, because no
  // bind is tried without an open workspace.
  const std::string first = p->stderr_text();
  ASSERT_TRUE(first.starts_with("Drelva couldn't open the workspace")) << first;

  auto switched = test::run_invoke({"switch_workspace", fmt::format(R"({{"id":"{}"}})", other)}, env, app.home.path());
  // The switch itself worked, so its status is 0; the failed bind is told beside it, as a notice.
  EXPECT_EQ(switched.status, 0) << switched.err;
  const std::string reason = "couldn't listen on 127.0.0.1:" + port +
                             ": failed to bind backend port: Address already in use - another program uses the "
                             "port; set DRELVA_PORT to use another";
  EXPECT_EQ(switched.err, "Drelva is running, but its local API isn't serving: " + reason + "\n");
  EXPECT_EQ(p->stderr_text(), first + "Drelva " + reason +
                                  ". It stays in the foreground with the desktop commands (drelva invoke) running; "
                                  "Ctrl-C ends it\n");
  auto note = test::read_text(app.data() / "api.status");
  // The reason has to be the note's last line and stand alone there. What comes before it is left
  // open.
  EXPECT_TRUE(note.ends_with("\n" + reason + "\n")) << note;
  // Asked again by a command that has nothing to do with the bind: the new reason must be what
  // later calls get too, not just the answer to the switch.
  EXPECT_EQ(test::run_invoke({"list_workspaces"}, env, app.home.path()).err,
            "Drelva is running, but its local API isn't serving: " + reason + "\n");
  EXPECT_EQ(stop(*p), 0);
  ::close(held);
}

// A DRELVA_PORT that is not a whole number from 0 to 65535, exactly as written, ends the start
// (status 2) before any folder is made; the bridge refuses it the same way when it needs it, and
// 0, which only the application could resolve, when no address is given.
TEST(Startup, APortSettingThatIsNotAPortIsRefused) {
  // The tail shared by both programs' refusals. Keeping it in one place holds the application and
  // the bridge to the same wording.
  const std::string rule = "which is not a port: give a whole number from 0 to 65535 with no leading zero (0 picks a "
                           "free one), or unset it for 4000\n";
  struct Case {
    std::vector<std::string> words;  // after the program
    std::string setting;
    int status;
    std::string err;
  };
  // Thirteen values, each tried on the application and the bridge, and two more for the bridge
  // alone make 28 cases. Some probe the range, as 65536 is one past the largest port. Others, such
  // as "+4002", " 4002", "0x10" and "4e3", are forms a lenient number parser might accept in full
  // or in part.
  std::vector<Case> cases;
  // A leading zero is not the number as written: "049739" is not 49739, "00000" not 0, as "-0" is not.
  for (const std::string value :
       {"abc", "70000", "65536", "-1", "+4002", " 4002", "4002 ", "0x10", "4e3", "-0", "049739", "00000", "00"}) {
    cases.push_back({{}, value, 2, "Drelva can't start: DRELVA_PORT is \"" + value + "\", " + rule});
    cases.push_back({{"mcp-bridge"}, value, 2, "drelva mcp-bridge: DRELVA_PORT is \"" + value + "\", " + rule});
  }
  cases.push_back({{"mcp-bridge"}, "0", 2,
                   "drelva mcp-bridge: DRELVA_PORT is 0: with a port of 0 the address must be given, as in drelva "
                   "mcp-bridge http://127.0.0.1:PORT/mcp with the port of Drelva's start-up line\n"});
  // Given an address, the bridge has no use for the setting.
  cases.push_back({{"mcp-bridge", "http://127.0.0.1:1/mcp"}, "abc", 0, ""});
  for (const auto& c : cases) {
    SCOPED_TRACE((c.words.empty() ? "drelva" : c.words.front()) + " with '" + c.setting + "'");
    // A fresh home for each case, so that a folder found at the end can only come from this very
    // run.
    test::TempDir home;
    std::vector<std::string> argv{DRELVA_BIN};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    test::ChildProcess child(argv, test::app_environment(home.path(), {{"DRELVA_PORT", c.setting}}), home.path());
    // The bridge reads requests until its input ends. Closing it at once lets the case with a
    // usable address finish with status 0 and nothing sent.
    child.close_stdin();
    auto status = child.wait();
    ASSERT_TRUE(status && WIFEXITED(*status)) << child.stderr_text();
    EXPECT_EQ(WEXITSTATUS(*status), c.status);
    EXPECT_EQ(child.stderr_text(), c.err);
    EXPECT_EQ(child.stdout_text(), "");
    // The home holds only the child's captured output.
    for (const auto& entry : fs::directory_iterator(home.path())) EXPECT_FALSE(entry.is_directory()) << entry.path();
  }
}

namespace {

// The status stays -1 when the bridge timed out or was ended by a signal, so a caller's comparison
// with 0 fails for these as well.
struct BridgeOutcome {
  int status = -1;
  std::string out, err;
};

// `drelva mcp-bridge WORDS...` with only `env` (no DRELVA_AUTH unless given), fed `input`.
BridgeOutcome run_bridge(const std::vector<std::string>& words, const std::map<std::string, std::string>& env,
                         const std::string& input) {
  test::TempDir dir;
  std::vector<std::string> argv{DRELVA_BIN, "mcp-bridge"};
  argv.insert(argv.end(), words.begin(), words.end());
  test::ChildProcess bridge(argv, env, dir.path());
  // The input is written in full and then closed; the end of input is what makes the bridge
  // finish. Both outputs are taken after the wait, when they are complete.
  bridge.write_stdin(input);
  bridge.close_stdin();
  auto status = bridge.wait(std::chrono::seconds(60));
  BridgeOutcome o;
  if (status && WIFEXITED(*status)) o.status = WEXITSTATUS(*status);
  o.out = bridge.stdout_text();
  o.err = bridge.stderr_text();
  return o;
}

}  // namespace

// An empty DRELVA_PORT is 4000, for the application and the bridge. The application's line names
// 4000 whether it got the port or another program holds it; the bridge's address is checked
// against that application, so only when this one got 4000.
TEST(Startup, AnEmptyPortSettingMeans4000) {
  App app;
  auto p = app.start({{"DRELVA_PORT", ""}});
  ASSERT_TRUE(test::eventually([&] { return p->stderr_text().find('\n') != std::string::npos; }))
      << p->stderr_text();
  auto err = p->stderr_text();
  // The space and bracket after the number matter: without them a port such as 40001 would pass
  // for 4000.
  const bool serving = err.starts_with("Drelva is serving http://127.0.0.1:4000 (");
  EXPECT_TRUE(serving || err.starts_with("Drelva couldn't listen on 127.0.0.1:4000: ")) << err;

  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                           "\n";
  // If another program holds the port, the bridge gets no input and so has no request to send to
  // it; the run then shows just that the setting is accepted.
  auto bridged = run_bridge({}, {{"DRELVA_PORT", ""}}, serving ? ping : "");
  EXPECT_EQ(bridged.status, 0) << bridged.err;
  EXPECT_EQ(bridged.err, "");
  if (serving) {
    // This application's own refusal: the bridge reached 127.0.0.1:4000.
    auto reply = json::parse(bridged.out, nullptr, false);
    // Parsing without exceptions yields a discarded value for bad JSON, which is no object, so the
    // test fails with the bridge's output instead of an exception.
    ASSERT_TRUE(reply.is_object()) << bridged.out;
    EXPECT_TRUE(reply["error"]["message"].get<std::string>().starts_with("a Drelva access token is required"))
        << bridged.out;
  }
  EXPECT_EQ(stop(*p), 0);
  // The skip comes last because it leaves the test: everything that could be checked has been, and
  // the process is stopped.
  if (!serving) GTEST_SKIP() << "another program holds 127.0.0.1:4000: the bridge's address was not checked";
}

// On a refusal the bridge adds what it sees wrong in DRELVA_AUTH to the application's words.
TEST(Startup, TheBridgeSaysWhatIsWrongWithItsToken) {
  App app;
  auto p = app.start();
  const std::string serving = "Drelva is serving http://127.0.0.1:";
  ASSERT_TRUE(test::eventually([&] { return p->stderr_text().starts_with(serving); })) << p->stderr_text();
  auto port = static_cast<unsigned short>(std::stoi(p->stderr_text().substr(serving.size())));
  // Two steps lead to the tokens: a guest sign-in gives the sign-in token, and that one authorises
  // making an MCP token. Both are kept because the cases below use each in the wrong way as well
  // as the right one.
  auto guest = test::http_request(port, "POST", "/api/auth/guest");
  ASSERT_EQ(guest.status, 200) << guest.body;
  const std::string sign_in = guest.json()["token"].get<std::string>();
  auto made = test::http_request(port, "POST", "/api/mcp/tokens", R"({"name": "bridge"})",
                                 {{"Authorization", "Bearer " + sign_in}, {"Content-Type", "application/json"}});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string mcp_token = made.json()["token"].get<std::string>();

  const std::string refused =
      "a Drelva access token is required - set up the Claude app again in Drelva (account menu \u2192 Connect Claude)";
  // Added only where the caller is shown to have no MCP token: nothing set, or a sign-in token in
  // its place. The row that holds an MCP token without "Bearer " leaves it out, as that token just
  // needs the prefix.
  const std::string make = "(make one with POST /api/mcp/tokens)";
  struct Case {
    const char* what;
    std::optional<std::string> auth;  // DRELVA_AUTH, nullopt: not set
    std::string message;              // the error's message; empty: the call goes through
  };
  const Case cases[] = {
      {"not set", std::nullopt, refused + ". DRELVA_AUTH is not set: set it to \"Bearer \" and an MCP token " + make},
      {"empty", "", refused + ". DRELVA_AUTH is not set: set it to \"Bearer \" and an MCP token " + make},
      {"no Bearer", mcp_token,
       refused + ". DRELVA_AUTH does not begin with \"Bearer \": set it to \"Bearer \" and the MCP token"},
      {"sign-in token", "Bearer " + sign_in,
       refused + ". DRELVA_AUTH holds a sign-in token, not an MCP token " + make},
      {"sign-in token, no Bearer", sign_in,
       refused + ". DRELVA_AUTH does not begin with \"Bearer \" and holds a sign-in token, not an MCP token " + make},
      // Well formed but unknown (revoked, another workspace's): the application's words alone.
      {"unknown MCP token", "Bearer drl_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", refused},
      {"MCP token", "Bearer " + mcp_token, ""},
  };
  const std::string url = fmt::format("http://127.0.0.1:{}/mcp", port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The variable is left out of the map when the row has none, so "not set" and "empty" really
    // are two different environments, although both get the same message.
    std::map<std::string, std::string> env;
    if (c.auth) env["DRELVA_AUTH"] = *c.auth;
    auto run = run_bridge({url}, env, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n");
    // A refused call still ends with status 0: the refusal travels as a JSON-RPC error on standard
    // output, where the client that sent the request looks for it.
    EXPECT_EQ(run.status, 0) << run.err;
    auto reply = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << run.out;
    if (c.message.empty()) {
      EXPECT_TRUE(reply.contains("result")) << run.out;
    } else {
      EXPECT_EQ(reply["error"]["message"], c.message) << run.out;
    }
  }
  EXPECT_EQ(stop(*p), 0);
}

// A data folder admits one process at a time. A second start must be turned away with words that
// name the holder, leave the registry alone and not disturb the holder's serving.
TEST(Startup, OneProcessPerDataFolder) {
  App app;
  auto first = app.start({{"RUST_LOG", "off"}});
  const std::string serving = "Drelva is serving http://127.0.0.1:";
  ASSERT_TRUE(test::eventually([&] { return first->stderr_text().starts_with(serving); })) << first->stderr_text();
  int port = std::stoi(first->stderr_text().substr(serving.size()));
  auto registry_before = test::read_text(app.data() / "workspaces.json");

  // Another port or the same one: refused before touching the folder.
  for (const std::string& setting : {std::string("0"), std::to_string(port)}) {
    // With "0" the second process could get a free port, so its refusal has to come from the
    // folder. With the holder's own port the bind would fail too, and the answer about the folder
    // must still be the one given.
    auto second = app.start({{"DRELVA_PORT", setting}});
    auto status = second->wait();
    ASSERT_TRUE(status && WIFEXITED(*status)) << second->stderr_text();
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    // The process id and the port are those of the first process, which the second one can know
    // only from what the holder left for it to read.
    EXPECT_EQ(second->stderr_text(), fmt::format("Drelva is already running for {} (pid {}, http://127.0.0.1:{})\n",
                                                 app.data().string(), first->pid(), port))
        << setting;
  }
  EXPECT_EQ(test::read_text(app.data() / "workspaces.json"), registry_before);
  EXPECT_NE(test::http_request(static_cast<unsigned short>(port), "GET", "/api/auth/me").status, 0);
  auto listed = test::run_invoke({"list_workspaces"}, app.env(), app.home.path());
  EXPECT_EQ(listed.status, 0) << listed.err;

  // A killed holder leaves no lock behind.
  first->signal(SIGKILL);
  // The killed process is waited for before the next start; until it is gone it could still count
  // as the holder.
  ASSERT_TRUE(first->wait());
  auto again = app.start({{"RUST_LOG", "off"}});
  ASSERT_TRUE(test::eventually([&] { return again->stderr_text().starts_with(serving); })) << again->stderr_text();
  EXPECT_EQ(stop(*again), 0);
}

// Staging folders left by an unfinished import go at the next start. Their time must not matter: a
// rule by age would spare the one that seems to come from the future, and one with a generous
// limit the one an hour old.
TEST(Startup, StagingFoldersOfAnotherRunGoWhateverTheirTime) {
  App app;
  const fs::path root = app.data() / "workspaces";
  const fs::path ahead = root / ".importing-6b1d8f0c-3e5a-4c7b-9d2f-4a6e8b0c1d23";
  const fs::path behind = root / ".importing-7c2e9a1d-4f6b-4d8c-8e3a-5b7f9c1d2e34";
  // A year ahead of the clock, and an hour behind it.
  for (const auto& [dir, shift] :
       {std::pair{ahead, std::chrono::hours(24 * 365)}, std::pair{behind, -std::chrono::hours(1)}}) {
    test::write_text(dir / "data.db", "x");
    // Set after the file is written, because creating an entry in a folder updates the folder's
    // own time and would undo the shift.
    fs::last_write_time(dir, fs::file_time_type::clock::now() + shift);
  }
  auto p = app.start();
  ASSERT_TRUE(app.wait_ready());
  // The registry and sync.toml existing doesn't show that the start has finished, so its line is
  // waited for too before the folders are looked for.
  ASSERT_TRUE(test::eventually([&] { return p->stderr_text().ends_with("\n"); }));
  EXPECT_FALSE(fs::exists(ahead));
  EXPECT_FALSE(fs::exists(behind));
  EXPECT_EQ(stop(*p), 0);
}

namespace {

// Keeps the nine permission bits and drops the rest, so the result compares directly with 0600 or
// 0700. A link would be followed to its target.
unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777; }

}  // namespace

// Runs the same checks on an empty home and on one with open modes. Making new files private isn't
// enough: what already lies there has to be tightened as well.
TEST(Startup, PrivateModesOnFirstStartAndOnAnEarlierInstall) {
  const char* ws = "0b7c8f3e-4a51-4c1e-9d0e-2f6a7b8c9d01";
  for (bool earlier : {false, true}) {
    App app;
    fs::path wsdir = app.data() / "workspaces" / ws;
    if (earlier) {
      // What an earlier build left: 0755 folders, 0644 files.
      fs::create_directories(wsdir);
      fs::create_directories(app.config());
      test::write_text(app.data() / "workspaces.json",
                       fmt::format(R"({{"active":"default","workspaces":[{{"id":"default","name":"My workspace",)"
                                   R"("created_at":"t"}},{{"id":"{}","name":"Other","created_at":"t"}}]}})",
                                   ws));
      test::write_text(app.config() / "sync.toml", "cloud_base_url = \"\"\n");
      test::write_text(wsdir / "notes.txt", "x");
      test::write_text(app.data() / "run" / "drelva.lock", "");
      // Modes are set explicitly once everything is written, since those given at creation depend
      // on the umask of whoever runs the tests.
      for (auto d : {app.data(), app.data() / "workspaces", wsdir, app.config(), app.data() / "run"})
        fs::permissions(d, static_cast<fs::perms>(0755), fs::perm_options::replace);
      for (auto f : {app.data() / "workspaces.json", app.config() / "sync.toml", wsdir / "notes.txt",
                     app.data() / "run" / "drelva.lock"})
        fs::permissions(f, static_cast<fs::perms>(0644), fs::perm_options::replace);
    }
    auto p = app.start();
    ASSERT_TRUE(test::eventually([&] { return p->stderr_text().find("is serving") != std::string::npos; }))
        << p->stderr_text();
    for (auto d : {app.data(), app.config(), app.data() / "run"})
      EXPECT_EQ(mode_of(d), 0700u) << d << " earlier=" << earlier;
    // No round seeds data.db, so this one is made by the start even in the earlier install; the
    // other three are tightened there and created in the empty home.
    for (auto f : {app.data() / "data.db", app.data() / "workspaces.json", app.config() / "sync.toml",
                   app.data() / "run" / "drelva.lock"})
      EXPECT_EQ(mode_of(f), 0600u) << f << " earlier=" << earlier;
    // SQLite keeps the -wal and -shm files beside a database while it is in use and may remove
    // them on closing, so they are checked before the stop, and only if present.
    for (auto f : {app.data() / "data.db-wal", app.data() / "data.db-shm", app.config() / "secrets.json"})
      if (fs::exists(f)) { EXPECT_EQ(mode_of(f), 0600u) << f; }
    // The seeded workspace isn't the active one, so this shows that tightening reaches folders and
    // files the start had no need to open.
    if (earlier) {
      EXPECT_EQ(mode_of(app.data() / "workspaces"), 0700u);
      EXPECT_EQ(mode_of(wsdir), 0700u);
      EXPECT_EQ(mode_of(wsdir / "notes.txt"), 0600u);
    }
    EXPECT_EQ(stop(*p), 0);
  }
}

namespace {

// Splits at newlines and leaves out whatever follows the last one, so a line still being written
// isn't counted: "a\nb\nc" gives "a" and "b", and text without a newline gives nothing.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (auto end = text.find('\n'); end != std::string::npos; at = end + 1, end = text.find('\n', at))
    lines.push_back(text.substr(at, end - at));
  return lines;
}

const std::string kServing = "Drelva is serving http://127.0.0.1:";
const std::string kRestoreHint =
    " - if the file is damaged, restore it from a backup (README.md, \"Backing up and restoring\")";

}  // namespace

// A registry whose active workspace is "Projects" (`id`), its data.db no database; that file.
static fs::path damage_active_workspace(const App& app, const std::string& id) {
  // The id goes in twice, as the active workspace and as the second entry; the default stays
  // listed so that there is something to fall back to.
  test::write_text(app.data() / "workspaces.json",
                   fmt::format(R"({{"active":"{}","workspaces":[{{"id":"default","name":"My workspace",)"
                               R"("created_at":"t"}},{{"id":"{}","name":"Projects","created_at":"t"}}]}})",
                               id, id));
  // A workspace with an id has its database under workspaces/ and its id, while the default one's
  // lies directly in the data folder.
  const fs::path damaged = app.data() / "workspaces" / id / "data.db";
  test::write_text(damaged, "this is not a database at all, just text");
  return damaged;
}

TEST(Startup, ADamagedActiveWorkspaceIsNamedAndTheDefaultServedInstead) {
  const std::string other = "6c1d8f0a-3e5b-4c7d-9e2f-4a6b8c0d1e23";
  App app;
  const fs::path damaged = damage_active_workspace(app, other);
  auto p = app.start({{"RUST_LOG", "off"}});
  ASSERT_TRUE(test::eventually([&] { return p->stderr_text().find(kServing) != std::string::npos; }))
      << p->stderr_text();
  auto lines = lines_of(p->stderr_text());
  // Exactly three lines, in the order a reader needs them: what failed, what was opened instead,
  // what is being served.
  ASSERT_EQ(lines.size(), 3u) << p->stderr_text();
  EXPECT_TRUE(lines[0].starts_with(fmt::format("Drelva couldn't open the workspace \"Projects\": {}: ", damaged.string())))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(kRestoreHint)) << lines[0];
  // After formatting, the doubled braces are single ones and the argument reads
  // '{"id":"6c1d..."}'. The single quotes let it be pasted into a shell with its double quotes
  // intact.
  EXPECT_EQ(lines[1], fmt::format("Drelva opened the workspace \"My workspace\" instead; once the file is restored, "
                                  "switch back with: drelva invoke switch_workspace '{{\"id\":\"{}\"}}'",
                                  other));
  EXPECT_TRUE(lines[2].starts_with(kServing)) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(fmt::format("(workspace \"My workspace\", data in {})", app.data().string())))
      << lines[2];
  // The damaged file is left for the restore, and the workspace stays listed.
  EXPECT_EQ(test::read_text(damaged), "this is not a database at all, just text");
  // The command suggested above can work only while the entry is still in the registry.
  auto listed = test::run_invoke({"list_workspaces"}, app.env(), app.home.path());
  EXPECT_NE(listed.out.find("\"Projects\""), std::string::npos) << listed.out;
  EXPECT_EQ(stop(*p), 0);
}

// Neither the active workspace nor the default one opens: each is named with its file, no line
// claims the default one was opened in its place, and nothing serves.
TEST(Startup, ADamagedDefaultBesideADamagedActiveWorkspaceOpensNothing) {
  App app;
  const fs::path active = damage_active_workspace(app, "7d2e9f1b-4f6c-4d8e-8f3a-5b7c9d1e2f34");
  const fs::path fallback = app.data() / "data.db";
  test::write_text(fallback, "this is not a database at all, just text");
  auto p = app.start({{"RUST_LOG", "off"}});
  // The default one's line is the start's last: it gave up on both.
  ASSERT_TRUE(test::eventually([&] {
    // Waits for the default's failure by name and path. Waiting for just any newline could stop
    // after the first line, before the fallback has been tried.
    return p->stderr_text().find("workspace \"My workspace\": " + fallback.string()) != std::string::npos;
  })) << p->stderr_text();
  auto lines = lines_of(p->stderr_text());
  ASSERT_EQ(lines.size(), 2u) << p->stderr_text();
  const std::string prefix = "Drelva couldn't open the workspace ";
  EXPECT_TRUE(lines[0].starts_with(fmt::format("{}\"Projects\": {}: ", prefix, active.string()))) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(fmt::format("{}\"My workspace\": {}: ", prefix, fallback.string()))) << lines[1];
  for (const auto& line : lines) EXPECT_TRUE(line.ends_with(kRestoreHint)) << line;
  auto listed = test::run_invoke({"list_workspaces"}, app.env(), app.home.path());
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The notice carries the last failure, the default's, and not the active one's. Splitting
  // removed the newline, so it is put back here.
  EXPECT_EQ(listed.err, "Drelva is running, but its local API isn't serving: " + lines[1].substr(7) + "\n");
  EXPECT_EQ(stop(*p), 0);
  // Looked for after the stop, so it covers the whole life of the process and not just the time up
  // to the second line.
  EXPECT_EQ(p->stderr_text().find("instead"), std::string::npos) << p->stderr_text();
}

TEST(Startup, ADamagedRegistryListsEveryWorkspaceFolderAgain) {
  // Three folders with valid ids, each testing one rule: alpha's name can be read from the damaged
  // file, the second one's name is cut off, and the third holds no database and so isn't a
  // workspace to list.
  const std::string alpha = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  const std::string unnamed = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";
  const std::string no_database = "3c4d5e6f-7a8b-4c9d-8e1f-2a3b4c5d6e7f";
  App app;
  const fs::path root = app.data() / "workspaces";
  // Cut short in the second workspace's entry: its name is lost, the first one's still reads.
  const std::string damaged =
      fmt::format(R"({{"active":"{}","workspaces":[{{"id":"default","name":"Home","created_at":"t"}},)"
                  R"({{"id":"{}","name":"Alpha","created_at":"t"}},{{"id":"{}","na)",
                  unnamed, alpha, unnamed);
  test::write_text(app.data() / "workspaces.json", damaged);
  // An empty file is an empty database to SQLite.
  for (const auto& id : {alpha, unnamed}) test::write_text(root / id / "data.db", "");
  // This and the next two folders must not be listed: the first lacks data.db, the second's name
  // is no id, and the third is an import's staging folder.
  test::write_text(root / no_database / "notes.txt", "x");
  test::write_text(root / "not-an-id" / "data.db", "");
  test::write_text(root / ".importing-4d5e6f7a-8b9c-4d0e-9f2a-3b4c5d6e7f8a" / "data.db", "");
  // A snapshot for the last check. A start without a damaged registry clears staging folders away,
  // as the earlier test shows; after damage the start can't tell what the lost part named, so all
  // of it must stay.
  std::vector<fs::path> before;
  for (const auto& entry : fs::recursive_directory_iterator(root)) before.push_back(entry.path());

  auto p = app.start({{"RUST_LOG", "off"}});
  ASSERT_TRUE(test::eventually([&] { return p->stderr_text().find(kServing) != std::string::npos; }))
      << p->stderr_text();
  auto lines = lines_of(p->stderr_text());
  ASSERT_EQ(lines.size(), 2u) << p->stderr_text();
  // The text is one line and the reader fails just past its end: 100 characters would give column
  // 101, hence the size plus one.
  EXPECT_EQ(lines[0], fmt::format("Drelva couldn't read {}: it is JSON cut short at line 1, column {}; it is kept as "
                                  "{}; the workspaces found in {} are listed again: \"Alpha\", \"Recovered workspace\"",
                                  (app.data() / "workspaces.json").string(), damaged.size() + 1,
                                  (app.data() / "workspaces.json.invalid").string(), root.string()));
  // The active one of the kept file is served again.
  EXPECT_TRUE(lines[1].ends_with(
      fmt::format("(workspace \"Recovered workspace\", data in {})", (root / unnamed).string())))
      << lines[1];
  // The kept copy is the damaged text byte for byte, so whatever the recovery couldn't read can
  // still be looked up by hand.
  EXPECT_EQ(test::read_text(app.data() / "workspaces.json.invalid"), damaged);

  auto listed = test::run_invoke({"list_workspaces"}, app.env(), app.home.path());
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto reg = registry_from_json_text(listed.out);
  ASSERT_TRUE(reg.has_value()) << listed.out;
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& e : reg->workspaces) entries.emplace_back(e.id, e.name);
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{
                         {"default", "Home"}, {alpha, "Alpha"}, {unnamed, "Recovered workspace"}}));
  EXPECT_EQ(reg->active, unnamed);
  EXPECT_EQ(stop(*p), 0);
  // Nothing under workspaces/ went, not even what is no workspace.
  for (const auto& path : before) EXPECT_TRUE(fs::exists(path)) << path;
}

// What a user clears as a stale lock: the note file, or the whole run folder with the socket.
TEST(Startup, ARemovedLockLetsNoSecondStartIn) {
  struct Case {
    const char* removed;
    bool channel_left;
  };
  // The lock file goes in both rows, the command socket just in the second, since it lies in the
  // run folder. That decides whether invoke can still reach the process.
  const Case cases[] = {{"run/drelva.lock", true}, {"run", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.removed);
    App app;
    auto first = app.start({{"RUST_LOG", "off"}});
    ASSERT_TRUE(test::eventually([&] { return first->stderr_text().starts_with(kServing); })) << first->stderr_text();
    int port = std::stoi(first->stderr_text().substr(kServing.size()));
    fs::remove_all(app.data() / c.removed);

    auto second = app.start({{"DRELVA_PORT", "0"}});
    auto status = second->wait();
    ASSERT_TRUE(status && WIFEXITED(*status)) << second->stderr_text();
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    // Shorter than the usual refusal: no process id and no address, because the file that was
    // removed is no longer there to tell them. That the start is refused at all shows that the
    // holder is recognised by more than this path.
    EXPECT_EQ(second->stderr_text(), fmt::format("Drelva is already running for {}\n", app.data().string()));
    // The refused start mustn't put back what was removed, or it would leave a lock file that
    // isn't the holder's.
    EXPECT_FALSE(fs::exists(app.data() / c.removed));

    auto listed = test::run_invoke({"list_workspaces"}, app.env(), app.home.path());
    if (c.channel_left) {
      EXPECT_EQ(listed.status, 0) << listed.err;
    } else {
      // A separate status and message: the process runs but can't be reached, so "start it first"
      // would send the user into the refusal checked above.
      EXPECT_EQ(listed.status, 2);
      EXPECT_EQ(listed.err, fmt::format("Drelva is running for {}, but its command channel {} is gone - restart "
                                        "Drelva to make it again.\n",
                                        app.data().string(), (app.data() / "run" / "commands.sock").string()));
    }
    EXPECT_NE(test::http_request(static_cast<unsigned short>(port), "GET", "/api/auth/me").status, 0);
    EXPECT_EQ(stop(*first), 0);
    // Once it stopped, invoke says so again.
    auto stopped = test::run_invoke({"list_workspaces"}, app.env(), app.home.path());
    EXPECT_EQ(stopped.err, fmt::format("Drelva isn't running for {} - start it first.\n", app.data().string()));
  }
}

// A holder that serves no API has noted no port; the refusal still names its process.
TEST(Startup, TheRefusalNamesAHolderThatServesNoAPI) {
  // The port stays held through both rows, though the second doesn't use it: there the damaged
  // database alone keeps the API from serving.
  unsigned short port = 0;
  int held = hold_a_port(port);
  ASSERT_GE(held, 0);
  const std::string taken = std::to_string(port);

  struct Case {
    const char* name;
    std::string port;
    bool damaged_default;
  };
  const Case cases[] = {{"port taken", taken, false}, {"damaged default", "0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    if (c.damaged_default) test::write_text(app.data() / "data.db", "this is not a database at all, just text");
    auto first = app.start({{"DRELVA_PORT", c.port}});
    // Both failures begin with these words, "couldn't listen" in one row and "couldn't open" in
    // the other, so one wait fits both. It also makes sure the first process is the holder before
    // the second starts.
    ASSERT_TRUE(test::eventually([&] { return first->stderr_text().starts_with("Drelva couldn't"); }))
        << first->stderr_text();
    // A free port for the second start, so that the taken one can't be the cause of its refusal.
    auto second = app.start({{"DRELVA_PORT", "0"}});
    auto status = second->wait();
    ASSERT_TRUE(status && WIFEXITED(*status)) << second->stderr_text();
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(second->stderr_text(),
              fmt::format("Drelva is already running for {} (pid {})\n", app.data().string(), first->pid()));
    EXPECT_EQ(stop(*first), 0);
  }
  ::close(held);
}
