// `drelva invoke` and the real application when one of them goes away mid-call: an application
// that ends while its reply is being read is told as stopped, not as a reply that can't be read;
// an invoke interrupted during `--out` leaves the file as it was.
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/command_reply.h"
#include "support/running_app.h"
#include "support/unix_client.h"
#include "util/fs.h"

namespace drelva::test {
namespace {

namespace fs = std::filesystem;

bool has_temporary_of(const fs::path& file) {
  const std::string prefix = file.filename().string() + ".tmp-";
  for (const auto& name : folders_in(file.parent_path()))
    if (name.starts_with(prefix)) return true;
  return false;
}

TEST(InvokeInterrupted, AnApplicationEndingMidReplyIsToldAsStopped) {
  // Printed, and written by invoke itself through a temporary (a name that isn't UTF-8).
  const std::vector<std::vector<std::string>> calls = {
      {"export_workspace"},
      {"export_workspace", "--out", "caf\xe9.json"},
  };
  for (const auto& words : calls) {
    SCOPED_TRACE(words.size());
    RunningApp app;
    // The application kills itself once the first bytes of a text reply went out.
    app.extra["DRELVA_TEST_CRASH_AT"] = "reply-begun";
    app.start();
    write_text(app.home.path() / "caf\xe9.json", "as it was");
    auto outcome = app.invoke(words);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, std::string(platform::kStoppedBeforeReply) + "\n");
    EXPECT_EQ(read_text(app.home.path() / "caf\xe9.json"), "as it was");
    EXPECT_FALSE(has_temporary_of(app.home.path() / "caf\xe9.json"));
  }
}

// A stand-in for the application that ends with the command line unread: the connection is
// reset and the socket left behind, as a killed process leaves them. Told as stopped only when
// no Drelva holds the data folder; one that does is running, whatever became of this call.
TEST(InvokeInterrupted, AConnectionResetUnreadIsAStoppedDrelvaUnlessOneHoldsTheFolder) {
  struct Case {
    const char* name;
    bool folder_held;
    std::string err;
  };
  const Case cases[] = {
      {"nobody holds the folder", false, std::string(platform::kStoppedBeforeReply) + "\n"},
      {"a Drelva holds the folder", true, "Drelva closed the connection without a reply.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const fs::path data = home.path() / "xdg-data" / "com.drelva.app";
    fs::create_directories(data / "run");
    fs::permissions(data / "run", fs::perms::owner_all);
    UniqueFd folder(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    if (c.folder_held) {
      ASSERT_TRUE(mark_folder_in_use(folder.get()));
    }
    UniqueFd listener(test::listen_unix(data / "run" / "commands.sock"));
    ASSERT_TRUE(listener);
    std::jthread stand_in([&] {
      // Bounded waits, so a broken invoke fails the test instead of hanging it.
      constexpr int kBoundMs = 60'000;
      pollfd call{listener.get(), POLLIN, 0};
      UniqueFd client(::poll(&call, 1, kBoundMs) == 1 ? ::accept(listener.get(), nullptr, nullptr) : -1);
      // Closed once the line is there, unread: the client's side is reset.
      pollfd line{client.get(), POLLIN, 0};
      if (client) (void)::poll(&line, 1, kBoundMs);
      client.reset();
      listener.reset();
    });
    ChildProcess invoke({DRELVA_BIN, "invoke", "list_workspaces"}, app_environment(home.path()), home.path());
    auto status = invoke.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 2);
    EXPECT_EQ(invoke.stderr_text(), c.err);
  }
}

TEST(InvokeInterrupted, AnInvokeInterruptedDuringOutLeavesTheFileAsItWas) {
  RunningApp app;
  // The application's save waits, its new file written, until the release file exists.
  const fs::path release = app.home.path() / "release";
  app.extra["DRELVA_TEST_HOLD_AT"] = "out-written:" + release.string();
  app.start();
  const fs::path saved = app.home.path() / "saved.json";

  struct Case {
    const char* name;
    int signal;  // 0: invoke is left to finish
    bool replaced;
  };
  const Case cases[] = {{"SIGTERM", SIGTERM, false}, {"SIGINT", SIGINT, false}, {"not interrupted", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(saved, "as it was");
    std::error_code ec;
    fs::remove(release, ec);
    ChildProcess invoke({DRELVA_BIN, "invoke", "export_workspace", "--out", saved.string()}, app.env(),
                        app.home.path());
    // The application holds its new file, written beside the old one and not yet renamed.
    ASSERT_TRUE(eventually([&] { return has_temporary_of(saved); }, std::chrono::seconds(60)))
        << app.process->stdout_text();
    if (c.signal) {
      invoke.signal(c.signal);
      ASSERT_TRUE(invoke.wait(std::chrono::seconds(60)));
    }
    write_text(release, "");
    if (!c.signal) {
      auto status = invoke.wait(std::chrono::seconds(60));
      ASSERT_TRUE(status && WIFEXITED(*status));
      EXPECT_EQ(WEXITSTATUS(*status), 0) << invoke.stderr_text();
    }
    // Renamed or removed: either way the application has decided.
    ASSERT_TRUE(eventually([&] { return !has_temporary_of(saved); }, std::chrono::seconds(60)));
    const auto text = read_text(saved);
    if (c.replaced)
      EXPECT_NE(text, "as it was");
    else
      EXPECT_EQ(text, "as it was");
  }
}

// Killed at the save's last moment, with the new file synced and only the rename left: the
// caller is asked again there, so the file stays as it was.
TEST(InvokeInterrupted, AnInvokeEndedRightBeforeTheRenameLeavesTheFileAsItWas) {
  RunningApp app;
  const fs::path release = app.home.path() / "release";
  const fs::path held = app.home.path() / "release.held";
  app.extra["DRELVA_TEST_HOLD_AT"] = "out-synced:" + release.string();
  app.start();
  const fs::path saved = app.home.path() / "saved.json";
  for (int sig : {SIGKILL, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    write_text(saved, "as it was");
    std::error_code ec;
    fs::remove(release, ec);
    fs::remove(held, ec);
    ChildProcess invoke({DRELVA_BIN, "invoke", "export_workspace", "--out", saved.string()}, app.env(),
                        app.home.path());
    // The application has written and synced its new file and waits before the rename.
    ASSERT_TRUE(eventually([&] { return fs::exists(held); }, std::chrono::seconds(60)))
        << app.process->stdout_text();
    invoke.signal(sig);
    ASSERT_TRUE(invoke.wait(std::chrono::seconds(60)));
    write_text(release, "");
    ASSERT_TRUE(eventually([&] { return !has_temporary_of(saved); }, std::chrono::seconds(60)));
    EXPECT_EQ(read_text(saved), "as it was");
  }
}

TEST(InvokeInterrupted, AnInvokeInterruptedWhileItWritesLeavesNoTemporary) {
  // A stand-in for the application that sends the start of a text result and then holds the
  // connection until the test is done with it.
  TempDir home;
  const fs::path data = home.path() / "xdg-data" / "com.drelva.app";
  fs::create_directories(data / "run");
  fs::permissions(data / "run", fs::perms::owner_all);
  UniqueFd listener(test::listen_unix(data / "run" / "commands.sock"));
  ASSERT_TRUE(listener);
  std::jthread stand_in([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      UniqueFd client(::accept(listener.get(), nullptr, nullptr));
      if (!client) return;
      char byte = 0;
      while (::recv(client.get(), &byte, 1, 0) == 1 && byte != '\n') {
      }
      (void)send_all(client.get(), "{\"ok\":\"" + std::string(64 * 1024, 'x'));
      // Until invoke has gone: its end closes the connection.
      while (::recv(client.get(), &byte, 1, 0) > 0) {
      }
    }
  });
  struct Shut {
    int fd;
    ~Shut() { ::shutdown(fd, SHUT_RDWR); }
  } shut{listener.get()};

  // A name that isn't UTF-8: invoke writes the file itself, through a temporary.
  const fs::path saved = home.path() / "caf\xe9.json";
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    write_text(saved, "as it was");
    ChildProcess invoke({DRELVA_BIN, "invoke", "export_workspace", "--out", saved.string()},
                        app_environment(home.path()), home.path());
    ASSERT_TRUE(eventually([&] { return has_temporary_of(saved); }, std::chrono::seconds(60)));
    invoke.signal(sig);
    auto status = invoke.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig);
    EXPECT_FALSE(has_temporary_of(saved));
    EXPECT_EQ(read_text(saved), "as it was");
  }
}

}  // namespace
}  // namespace drelva::test
