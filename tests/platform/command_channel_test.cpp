// The command channel through the real executable: `drelva invoke` against a running
// application in a temporary home.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/command_channel.h"
#include "support/process.h"
#include "support/running_app.h"
#include "support/test_server.h"
#include "support/tool_skip.h"
#include "support/unix_client.h"
#include "util/fs.h"
#include "util/json.h"

using namespace drelva;
namespace fs = std::filesystem;

namespace {

using Outcome = test::InvokeOutcome;

using App = test::RunningApp;

// Connects as `uid` from a forked child, sends a call and reports: 0 closed without a reply,
// 1 a reply came, 2 the connection was refused.
int connect_as(uid_t uid, const fs::path& socket_path) {
  // The user change has to happen in a child because a process that gives up root can't take it
  // back, and the test still needs root afterwards. The child's exit status carries the outcome to
  // the parent.
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: once setuid has dropped root, setgid would no longer be permitted.
    // Status 3 keeps a failed change apart from the three real outcomes.
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure was zeroed above, so copying at most one byte less than the field holds leaves
    // the path terminated.
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
    const char line[] = "{\"command\":\"list_workspaces\",\"args\":{}}\n";
    // With MSG_NOSIGNAL a peer that has already closed gives an error here instead of a SIGPIPE
    // that would kill the child. That still counts as closed without a reply.
    if (::send(fd, line, sizeof line - 1, MSG_NOSIGNAL) < 0) _exit(0);
    char buffer[64];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // An orderly close (0) and a reset (-1) both count as no reply.
    _exit(n > 0 ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that ended by a signal has no exit status, so it gives -1, which matches no expected
  // outcome.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A connection to the channel that sends nothing; empty when none was taken in a minute (the
// backlog stayed full: the application accepts no more).
UniqueFd idle_connection(const fs::path& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  UniqueFd connected;
  test::eventually(
      [&] {
        // Non-blocking, so a full backlog makes connect fail at once and the wait can try again
        // until its deadline; a blocking connect could hang past it. Each try uses a new socket,
        // and a failed one is closed when `fd` goes out of scope.
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
        // Handed out only after a successful connect, so a wait that runs out returns an empty
        // descriptor for the caller to test.
        connected = std::move(fd);
        return true;
      },
      std::chrono::minutes(1));
  return connected;
}

// The soft limit on open files of a running process, from /proc.
std::string open_file_limit(pid_t pid) {
  std::istringstream limits(test::read_text(fmt::format("/proc/{}/limits", pid)));
  for (std::string line; std::getline(limits, line);)
    if (line.starts_with("Max open files")) {
      // The rest of the line is padded columns: soft limit, hard limit, unit. Extraction skips the
      // blanks and stops after the first column, so "   256   4096   files" gives "256". It stays
      // text because the value can also be "unlimited".
      std::istringstream values(line.substr(std::string_view("Max open files").size()));
      std::string soft;
      values >> soft;
      return soft;
    }
  return "";
}

}  // namespace

TEST(CommandChannel, InvokeAnswersWithTheThreeExitStatuses) {
  App app;
  // Constructing App starts nothing, so this call finds a home with no application behind it.
  auto not_running = app.invoke({"list_workspaces"});
  EXPECT_EQ(not_running.status, 2);
  EXPECT_EQ(not_running.err, "Drelva isn't running for " + app.data().string() + " - start it first.\n");

  app.start();
  struct stat st {};
  ASSERT_EQ(::lstat(app.socket().parent_path().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the folder holding the socket is
  // open to its owner alone. lstat looks at the entry itself, so a link wouldn't pass with its
  // target's mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto listed = app.invoke({"list_workspaces"});
  EXPECT_EQ(listed.status, 0);
  // Member order as the registry writes it, not sorted.
  EXPECT_TRUE(listed.out.starts_with(R"({"active":"default","workspaces":[{"id":"default","name":"My workspace","created_at":")"))
      << listed.out;
  EXPECT_TRUE(listed.out.ends_with("}\n"));
  EXPECT_EQ(listed.err, "");

  // Status 1 is for a well-formed call that the command itself turns down, here a workspace id
  // that doesn't exist. The other rows never get that far, through an unknown or missing command,
  // a missing argument, bad JSON or an unreadable file, and end with 2.
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string err;  // a prefix
  } cases[] = {
      {{"rename_workspace", R"({"id": "nope", "name": "x"})"}, 1, "That workspace no longer exists.\n"},
      {{"no_such_command"}, 2, "drelva invoke: there's no command 'no_such_command' - see drelva invoke --help\n"},
      {{"create_workspace"}, 2, "create_workspace needs `name`: give it in ARGS"},
      {{}, 2, "drelva invoke: no COMMAND given - see drelva invoke --help\n"},
      {{"list_workspaces", "[]"}, 2, "ARGS must be a JSON object.\n"},
      {{"list_workspaces", "{"}, 2, "ARGS isn't valid JSON"},
      {{"import_workspace", "--arg-file", "text=" + (app.home.path() / "missing.json").string()}, 2, "Couldn't read "},
      {{"import_workspace", "--arg-file", "text"}, 2, "--arg-file takes NAME=PATH"},
  };
  for (const auto& c : cases) {
    auto o = app.invoke(c.words);
    EXPECT_EQ(o.status, c.status) << (c.words.empty() ? "" : c.words[0]) << ": " << o.err;
    // Only the start is compared, so a row can leave out the tail that depends on the parser or
    // the system, such as the reason after "Couldn't read ".
    EXPECT_EQ(o.err.substr(0, c.err.size()), c.err);
    // Standard output stays empty on every failure, so a script that captures it never takes an
    // error for a result.
    EXPECT_EQ(o.out, "");
  }

  // A "-" in the place of ARGS makes invoke read the JSON object from standard input.
  auto from_stdin = app.invoke({"create_workspace", "-"}, R"({"name": "From stdin"})");
  EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
  EXPECT_NE(from_stdin.out.find("\"name\":\"From stdin\""), std::string::npos);

  // Lines not of the wire's shape get a plain sentence.
  EXPECT_EQ(test::raw_call(app.socket(), "[1]\n"),
            R"({"error":"The command line must be a JSON object with a \"command\" text and an \"args\" object."})"
            "\n");
  // The text before the newline is 12 characters long, counting the space after the colon, so the
  // input ends at column 13. The newline only ends the command and isn't counted.
  EXPECT_EQ(test::raw_call(app.socket(), "{\"command\": \n"),
            R"({"error":"The command line isn't valid JSON (unexpected end of input at line 1, column 13)."})"
            "\n");
}

TEST(CommandChannel, ArgFileAndOutStandInForTheDialogs) {
  App app;
  app.start();
  fs::path file = app.home.path() / "export.json";
  auto saved = app.invoke({"export_workspace", "--out", file.string()});
  EXPECT_EQ(saved.status, 0) << saved.err;
  // The result went to the file, so nothing is printed.
  EXPECT_EQ(saved.out, "");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = test::read_text(file);
  EXPECT_TRUE(text.starts_with("{\n  \"format\": \"drelva-workspace\",\n  \"version\": 1,\n  \"name\": \"My workspace\""))
      << text;
  auto printed = app.invoke({"export_workspace"});
  // Without --out the exported text is printed as one JSON string, so it is parsed once to get the
  // text back. The 80 characters compared take in the 74 of the opening checked above and a few
  // more.
  EXPECT_EQ(ojson::parse(printed.out).get<std::string>().substr(0, 80), text.substr(0, 80));

  // Invalid UTF-8 in the picked file reads as U+FFFD.
  fs::path picked = app.home.path() / "picked.json";
  // The byte 0xFF can't occur anywhere in valid UTF-8.
  test::write_text(picked, "{\"format\": \"drelva-workspace\", \"version\": 1, \"name\": \"Bad \xff name\"}");
  // The file's content becomes the `text` argument, added to the object given as ARGS.
  auto imported = app.invoke({"import_workspace", "{}", "--arg-file", "text=" + picked.string()});
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_NE(imported.out.find("\"name\":\"Bad \xEF\xBF\xBD name\""), std::string::npos) << imported.out;

  fs::path registry = app.home.path() / "registry.json";
  // A result that isn't a string is written to the file as JSON, while the exported string above
  // was written as its bare text, without quotes or escapes.
  auto as_json = app.invoke({"list_workspaces", "--out", registry.string()});
  EXPECT_EQ(as_json.status, 0);
  EXPECT_TRUE(test::read_text(registry).starts_with("{\"active\":"));

  // A pipe (`<(...)`) is read by invoke itself and still stands in for the file.
  test::ChildProcess piped({"/bin/bash", "-c", "exec \"$0\" invoke import_workspace --arg-file text=<(cat \"$1\")",
                            DRELVA_BIN, picked.string()},
                           app.env(), app.home.path());
  // The shell replaces itself with invoke through exec, so the status waited for here is invoke's
  // own.
  auto piped_status = piped.wait(std::chrono::seconds(60));
  ASSERT_TRUE(piped_status && WIFEXITED(*piped_status));
  EXPECT_EQ(WEXITSTATUS(*piped_status), 0) << piped.stderr_text();
  // The first import already took the name, so the same file imported again gets " (2)" added.
  EXPECT_NE(piped.stdout_text().find("\"name\":\"Bad \xEF\xBF\xBD name (2)\""), std::string::npos)
      << piped.stdout_text();
}

TEST(CommandChannel, InvokeOutWritesOnlyARegularFile) {
  App app;
  app.start();
  fs::path fifo = app.home.path() / "export.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nobody reads this pipe, and opening a pipe for writing normally blocks until a reader comes.
  // The call has to be refused rather than hang.
  auto refused = app.invoke({"export_workspace", "--out", fifo.string()});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err,
            "Couldn't write " + fifo.string() + ": it isn't a regular file, and --out writes only regular files\n");
  EXPECT_EQ(refused.out, "");
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  // The pipe is still there, so the refusal didn't replace it with a regular file.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // A relative path is in the caller's folder, not the application's.
  fs::path folder = app.home.path() / "elsewhere";
  fs::create_directory(folder);
  test::ChildProcess relative({"/bin/sh", "-c", "cd \"$1\" && exec \"$0\" invoke list_workspaces --out saved.json",
                               DRELVA_BIN, folder.string()},
                              app.env(), app.home.path());
  auto status = relative.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << relative.stderr_text();
  // The file is looked for in the folder the shell changed to, which is neither the test's home
  // nor where the client process was started.
  EXPECT_TRUE(test::read_text(folder / "saved.json").starts_with("{\"active\":"));
}

TEST(CommandChannel, AnApplicationThatIgnoresOutGetsItsResultWrittenByInvoke) {
  // An application started before an update answers the result instead of writing it.
  App app;
  fs::create_directories(app.socket().parent_path());
  // The mode create_directories gives depends on the umask, so it is set outright to the 0700 the
  // real application's folder has.
  ASSERT_EQ(::chmod(app.socket().parent_path().c_str(), 0700), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, app.socket().c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening begins before the thread and before invoke, so a connection made ahead of accept
  // waits in the backlog instead of being refused.
  ASSERT_EQ(::listen(listener, 1), 0);
  std::thread older([listener] {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char byte = 0;
    // Takes the request up to the newline that ends it. A close or an error also ends the loop,
    // since recv then returns something other than 1.
    while (::recv(fd, &byte, 1, 0) == 1 && byte != '\n') {
    }
    // The escaped newline belongs to the JSON string and ends up in the file; the last one ends
    // the reply line.
    const std::string line = "{\"ok\":\"written by invoke\\n\"}\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  fs::path file = app.home.path() / "export.json";
  auto saved = app.invoke({"export_workspace", "--out", file.string()});
  ::shutdown(listener, SHUT_RDWR);  // ends the accept if invoke never came
  // No ASSERT may stand between starting the thread and this join: it would return early and
  // destroy a joinable thread, which terminates the whole test program. The listener is closed
  // only afterwards, so its number can't be reused while the thread still holds it.
  older.join();
  ::close(listener);
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.out, "");
  // The file holds the decoded string: no quotes, and the escape turned into a real newline.
  EXPECT_EQ(test::read_text(file), "written by invoke\n");
}

TEST(CommandChannel, AFileLargerThanTheCommandLineImportsAgain) {
  App app;
  app.start();
  // Built directly: a small workspace padded with white space past the 256 MiB the line takes.
  fs::path big = app.home.path() / "big.json";
  {
    std::ofstream out(big, std::ios::binary);
    // The text stops after a comma, where JSON allows any amount of white space, so the padding
    // changes the size of the file but not its meaning.
    out << R"({"format": "drelva-workspace", "version": 1, "name": "Big",)";
    const std::string padding(std::size_t{1} << 20, ' ');
    // The comparison includes the limit itself: with 1 MiB blocks and a limit of 256 MiB the loop
    // runs for 0 to 256 MiB written, which is 257 blocks. The padding alone is then over the
    // limit.
    for (std::size_t written = 0; written <= platform::kMaxCommandLine; written += padding.size()) out << padding;
    out << R"("folders": [{"name": "Kept", "pages": [{"name": "Page", "widgets": [
      {"name": "Note", "widget_type": "text", "text": {"content": "still here"}}]}]}]})";
  }
  ASSERT_GT(fs::file_size(big), platform::kMaxCommandLine);
  // A file of this size can't travel inside the command line, so success shows that --arg-file
  // isn't bound by the line's limit.
  auto imported = app.invoke({"import_workspace", "--arg-file", "text=" + big.string()});
  ASSERT_EQ(imported.status, 0) << imported.err;
  auto registry = ojson::parse(imported.out);
  EXPECT_EQ(registry["workspaces"].back()["name"], "Big");
  // An import adds its workspace at the end of the list and makes it the active one, which is why
  // `active` serves as its id below.
  EXPECT_EQ(registry["active"], registry["workspaces"].back()["id"]);
  fs::remove(big);

  auto folders = app.invoke({"list_workspace_folders", dump_json(ojson{{"id", registry["active"]}})});
  ASSERT_EQ(folders.status, 0) << folders.err;
  EXPECT_EQ(ojson::parse(folders.out)[0]["name"], "Kept");
  // And out again, written by the application.
  fs::path again = app.home.path() / "again.json";
  ASSERT_EQ(app.invoke({"export_workspace", "--out", again.string()}).status, 0);
  EXPECT_NE(test::read_text(again).find("\"content\": \"still here\""), std::string::npos);
}

TEST(CommandChannel, ASocketLeftByAKilledApplicationIsBoundAgain) {
  App app;
  app.start();
  // SIGKILL can't be caught, so the application gets no chance to remove its socket.
  app.process->signal(SIGKILL);
  app.process->wait();
  app.process.reset();
  // Without the leftover file the rest of the test would prove nothing.
  ASSERT_TRUE(fs::exists(app.socket()));
  // The file exists but nobody listens on it, so invoke ends with 2, as it does when there is no
  // application.
  EXPECT_EQ(app.invoke({"list_workspaces"}).status, 2);
  app.start();
  EXPECT_EQ(app.invoke({"list_workspaces"}).status, 0);
  app.stop();
  // An orderly stop, unlike the kill above, removes the socket.
  EXPECT_FALSE(fs::exists(app.socket()));
}

TEST(CommandChannel, AnotherUserIsClosedWithoutAReply) {
  // The forked child can take on another user's id only when the test runs as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  App app;
  app.start();
  constexpr uid_t kNobody = 65534;
  // The folder's mode alone keeps the other user out.
  EXPECT_EQ(connect_as(kNobody, app.socket()), 2);
  // The data folder is private too; open the way to `run` so only the peer check is left.
  for (fs::path dir = app.socket().parent_path(); dir != app.home.path().parent_path(); dir = dir.parent_path())
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << dir;
  // Connecting to a Unix socket needs write permission on its file, besides search permission on
  // each folder leading to it.
  ASSERT_EQ(::chmod(app.socket().c_str(), 0666), 0);
  // The connection now succeeds and is closed without an answer, where the folder's mode gave 2
  // before.
  EXPECT_EQ(connect_as(kNobody, app.socket()), 0);
  // Root gets its reply over the same path with the same modes, so the close above depends on who
  // connects.
  EXPECT_EQ(connect_as(0, app.socket()), 1);
}

TEST(CommandChannel, SigtermEndsTheApplicationWhateverClientsHoldOpen) {
  App app;
  app.start();
  test::UnixClient idle(app.socket());
  test::UnixClient half_sent(app.socket());
  ASSERT_TRUE(idle.connected() && half_sent.connected());
  // No newline is sent, so the application is left waiting for the rest of the command.
  ASSERT_TRUE(half_sent.send(R"({"command": "list_work)"));
  // Both are being served (not waiting in the backlog) when the signal comes.
  ASSERT_EQ(test::raw_call(app.socket(), "{\"command\":\"list_workspaces\",\"args\":{}}\n").substr(0, 6), "{\"ok\":");
  app.process->signal(SIGTERM);
  // Well inside the 30 s idle limit: only closing the connections at shutdown ends it this soon.
  auto status = app.process->wait(std::chrono::seconds(15));
  ASSERT_TRUE(status) << "still running with two open command connections";
  // WIFEXITED with status 0 means the application shut down in order, rather than being killed by
  // the signal's default action.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << app.process->stderr_text();
  app.process.reset();
  // Both clients see a bare close. The half-sent command isn't answered with a JSON error either.
  EXPECT_EQ(idle.reply(), "");
  EXPECT_EQ(half_sent.reply(), "");
}

TEST(CommandChannel, WithoutAChannelInvokeSaysTheApplicationRunsAndWhy) {
  // Each row puts something other than a real folder where the socket's folder belongs. The link
  // leads to an existing folder and is refused all the same, so the entry itself is judged and not
  // what it points to.
  struct Case {
    const char* name;
    std::function<void(const fs::path& run)> make;
  } cases[] = {
      {"a link", [](const fs::path& run) { fs::create_directory_symlink(run.parent_path().parent_path(), run); }},
      {"a plain file", [](const fs::path& run) { test::write_text(run, "x"); }},
  };
  for (const auto& c : cases) {
    App app;
    // The data folder has to exist before `make` can put anything in it.
    fs::create_directories(app.data());
    fs::path run = app.socket().parent_path();
    c.make(run);
    // A positive port means that the application came up in spite of the blocked channel: only the
    // commands are lost.
    ASSERT_GT(app.launch(), 0) << c.name << ": " << app.process->stderr_text();
    struct stat st {};
    // The application leaves its reason in this file, where invoke can find it when there is no
    // socket to ask.
    ASSERT_EQ(::stat(platform::command_status_path(app.data()).c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    auto o = app.invoke({"list_workspaces"});
    EXPECT_EQ(o.status, 2) << c.name;
    EXPECT_EQ(o.err,
              "Drelva is running, but its command channel is unavailable: " + run.string() + " is not a folder\n")
        << c.name;
    app.stop();
    // The note goes away with an orderly stop, so the next call says that the application isn't
    // running instead of repeating an old reason.
    EXPECT_FALSE(fs::exists(platform::command_status_path(app.data()))) << c.name;
    EXPECT_EQ(app.invoke({"list_workspaces"}).err,
              "Drelva isn't running for " + app.data().string() + " - start it first.\n")
        << c.name;
  }
}

TEST(CommandChannel, ALineOverTheChannelsLimitIsRefusedBeforeItIsSent) {
  test::TempDir home;
  // Sparse: 256 MiB and one byte of nothing, costing no disk.
  fs::path big = home.path() / "big.json";
  { std::ofstream(big.string()).put(' '); }
  // Growing the file leaves a hole that reads as zeros. The size, one byte over the limit, is what
  // matters, not the content.
  fs::resize_file(big, platform::kMaxCommandLine + 1);
  // The words after -c: the executable, then the file standard input reads.
  test::ChildProcess client(
      {"/bin/sh", "-c", "exec \"$0\" invoke import_workspace - < \"$1\"", DRELVA_BIN, big.string()},
      test::app_environment(home.path()), home.path());
  auto status = client.wait(std::chrono::minutes(10));
  ASSERT_TRUE(status && WIFEXITED(*status));
  // No application was started in this home, yet the complaint is about the size and not about a
  // missing application.
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  EXPECT_EQ(client.stderr_text(),
            "The command is larger than the 256 MiB the command channel takes - for import_workspace, pass the file "
            "with --arg-file.\n");
}

TEST(CommandChannel, UnderASmallDescriptorLimitIdleConnectionsLeaveTheApiAndCommandsTheirDescriptors) {
  auto prlimit = test::find_on_path("prlimit");
  if (!prlimit) SKIP_WITHOUT_TOOL("needs util-linux's prlimit");
  constexpr int kIdle = 300;
  // This process holds every one of them.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // Every idle connection takes a descriptor in the test process too. A soft limit of 1024 becomes
  // 4 * 300 = 1200 when the hard limit allows it; otherwise it stays as it is.
  if (own.rlim_cur < 4 * kIdle && own.rlim_max >= 4 * kIdle) {
    own.rlim_cur = 4 * kIdle;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  // With 256:256 there is nothing to raise, and the application can't hold all 300 connections
  // open at once. With 256:4096 it lifts its own soft limit to 4096, which leaves room for them.
  struct Case {
    const char* limits;  // soft:hard at start
    const char* soft;    // in force once started: raised as far as the hard limit lets
  } cases[] = {{"256:256", "256"}, {"256:4096", "4096"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limits);
    App app;
    // The launcher's words go in front of the application's own command, so prlimit sets the
    // limits before running it.
    app.launcher = {prlimit->string(), fmt::format("--nofile={}", c.limits), "--"};
    int port = app.launch();
    ASSERT_NE(port, 0) << app.process->stderr_text();
    EXPECT_EQ(open_file_limit(app.process->pid()), c.soft);

    std::vector<UniqueFd> idle;
    for (int i = 0; i < kIdle; ++i) {
      // The vector keeps every descriptor open on this side until the round ends, so the requests
      // below compete with clients that haven't hung up.
      idle.push_back(idle_connection(app.socket()));
      ASSERT_TRUE(idle.back()) << "connection " << i << " was never accepted";
    }
    // The HTTP request and the invoke after it each need a new descriptor in the application while
    // the idle clients are still connected.
    auto guest = test::http_request(static_cast<unsigned short>(port), "POST", "/api/auth/guest");
    EXPECT_EQ(guest.status, 200) << guest.body;
    auto listed = app.invoke({"list_workspaces"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(listed.out.starts_with(R"({"active":"default")")) << listed.out;
  }
}

TEST(CommandChannel, UnderASmallDescriptorLimitExportsStartedAtOnceAreAllServed) {
  auto prlimit = test::find_on_path("prlimit");
  if (!prlimit) SKIP_WITHOUT_TOOL("needs util-linux's prlimit");
  // More than the commands a limit of 256 lets in at once (16), as `xargs -P 24` starts them.
  constexpr int kExports = 24;
  constexpr int kPages = 300;
  App app;
  app.launcher = {prlimit->string(), "--nofile=256:256", "--"};
  app.start();
  // A folder whose export takes a while, so the calls overlap.
  ojson pages = ojson::array();
  // Each page carries 20,000 characters, about 6 MB over the 300 pages. The letter changes with
  // the page, from 'a' on page 0 to 'z' on page 25 and 'a' again on page 26.
  for (int i = 0; i < kPages; ++i)
    pages.push_back({{"name", fmt::format("Page {}", i)},
                     {"widgets", ojson::array({{{"name", "Note"},
                                                {"widget_type", "text"},
                                                {"text", {{"content", std::string(20000, 'a' + i % 26)}}}}})}});
  ojson workspace = {{"format", "drelva-workspace"}, {"version", 1}, {"name", "Shelf"},
                     {"folders", ojson::array({{{"name", "Shelf"}, {"pages", pages}}})}};
  fs::path file = app.home.path() / "in.json";
  test::write_text(file, dump_json(workspace));
  auto imported = app.invoke({"import_workspace", "--arg-file", "text=" + file.string()});
  ASSERT_EQ(imported.status, 0) << imported.err;
  // The import made its workspace the active one, so `active` in its answer is the id whose
  // folders are wanted.
  auto folders = app.invoke({"list_workspace_folders", dump_json(ojson{{"id", ojson::parse(imported.out)["active"]}})});
  ASSERT_EQ(folders.status, 0) << folders.err;
  const std::string args = dump_json(ojson{{"folderId", ojson::parse(folders.out)[0]["id"]}});

  // Started as `xargs -P` starts them.
  test::ChildProcess xargs({"/bin/sh", "-c",
                            "seq 1 \"$1\" | xargs -P \"$1\" -I{} \"$0\" invoke export_folder \"$2\" --out \"$3/export-{}.json\"",
                            DRELVA_BIN, std::to_string(kExports), args, app.home.path().string()},
                           app.env(), app.home.path());
  auto status = xargs.wait(std::chrono::minutes(5));
  ASSERT_TRUE(status && WIFEXITED(*status));
  // xargs returns 0 only when every invocation it started returned 0, so this one status stands
  // for all 24.
  EXPECT_EQ(WEXITSTATUS(*status), 0) << xargs.stderr_text();
  // The invocations share this stream, so a complaint from any of them would show up here.
  EXPECT_EQ(xargs.stderr_text(), "");
  // Each is the whole folder: the first read through, the others the same bytes past the time.
  auto without_time = [](std::string text) {
    // The export has one member per line, so erasing from the key up to the newline removes just
    // the time. Text without the key comes back unchanged.
    auto at = text.find("\"exported_at\"");
    if (at != std::string::npos) text.erase(at, text.find('\n', at) - at);
    return text;
  };
  const std::string text = test::read_text(app.home.path() / "export-1.json");
  const std::string first = without_time(text);
  // Checking one export in full is enough, because the others are then compared with it byte for
  // byte.
  auto exported = parse_ojson_strict(text);
  ASSERT_TRUE(exported && exported->is_object()) << text.substr(0, 200);
  EXPECT_EQ(exported->value("format", ""), "drelva-workspace");
  ASSERT_TRUE((*exported)["folders"].is_array() && (*exported)["folders"].size() == 1);
  EXPECT_EQ((*exported)["folders"][0]["pages"].size(), std::size_t{kPages});
  // The strings are compared inside EXPECT_TRUE, so a mismatch prints the export's number and not
  // two texts of several megabytes.
  for (int i = 2; i <= kExports; ++i)
    EXPECT_TRUE(without_time(test::read_text(app.home.path() / fmt::format("export-{}.json", i))) == first) << i;
}

TEST(CommandChannel, InvokeBelievesAStatusNoteOnlyWhileItsWriterRunsDrelva) {
  App app;
  fs::create_directories(app.data());
  auto sleep = test::find_on_path("sleep");
  ASSERT_TRUE(sleep);
  // A live process that isn't Drelva, to be named as the note's writer.
  test::ChildProcess other({sleep->string(), "600"}, app.env(), app.home.path());
  struct Case {
    const char* name;
    pid_t pid;
  } cases[] = {{"init", 1}, {"another program", other.pid()}};
  // Both process ids belong to something that is running, so checking that the writer is alive
  // isn't enough to reject these notes; invoke has to see which program it is.
  for (const auto& c : cases) {
    // The note holds the writer's process id on its first line and the reason on its second. Each
    // round overwrites the last one.
    test::write_text(platform::command_status_path(app.data()),
                     fmt::format("{}\n{} is not a folder\n", c.pid, app.socket().parent_path().string()));
    // A note that isn't believed leaves no trace in the answer: it is the same sentence as with no
    // note at all.
    EXPECT_EQ(app.invoke({"list_workspaces"}).err,
              "Drelva isn't running for " + app.data().string() + " - start it first.\n")
        << c.name;
  }
  // The sleep would otherwise go on for ten minutes, and the wait collects the killed process.
  other.signal(SIGKILL);
  other.wait();
}
