// The command channel's bounds, in process with shortened times and lowered caps: what a client
// that holds a connection, trickles a line or sends too much gets, and that the others are
// served meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "platform/command_channel.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/unix_client.h"
#include "util/json.h"

using namespace drelva;
namespace fs = std::filesystem;

namespace {

using test::UnixClient;

constexpr std::size_t kKiB = 1024;

// A channel whose one command, "echo", answers the length of its `text`.
struct Channel {
  test::TempDir data;
  std::unique_ptr<platform::CommandChannel> channel;

  explicit Channel(platform::ChannelLimits limits) {
    channel = platform::CommandChannel::open(
        data.path(),
        [](const std::string& name, const json& args) -> platform::CommandReply {
          if (name != "echo") return std::unexpected("command " + name + " not found");
          return ojson(args.value("text", std::string()).size());
        },
        limits);
  }
  fs::path socket() const { return platform::command_socket_path(data.path()); }
};

std::string echo_line(std::size_t text_bytes) {
  return R"({"command":"echo","args":{"text":")" + std::string(text_bytes, 'a') + "\"}}\n";
}

const std::string kBusyLine = R"({"error":"Drelva is busy with other commands - try again"})"
                              "\n";

TEST(CommandChannelLimits, AFullChannelAnswersBusyAndServesAgainOnceOneEnds) {
  platform::ChannelLimits limits;
  limits.max_connections = 2;
  Channel channel(limits);
  ASSERT_TRUE(channel.channel);
  // Accepted in order: the two idle ones hold both places when the third arrives.
  UnixClient first(channel.socket()), second(channel.socket()), third(channel.socket());
  EXPECT_EQ(third.reply(), kBusyLine);

  ASSERT_TRUE(first.send(echo_line(3)));
  EXPECT_EQ(first.reply(), "{\"ok\":3}\n");
  // Once the first connection's thread has ended, a new one is served again.
  EXPECT_TRUE(test::eventually([&] { return test::raw_call(channel.socket(), echo_line(5)) == "{\"ok\":5}\n"; }));
  ASSERT_TRUE(second.send(echo_line(1)));
  EXPECT_EQ(second.reply(), "{\"ok\":1}\n");
}

TEST(CommandChannelLimits, SilentAndTricklingConnectionsAreClosed) {
  platform::ChannelLimits limits;
  limits.idle = std::chrono::seconds(2);
  limits.unfinished_line = std::chrono::milliseconds(500);
  Channel channel(limits);
  ASSERT_TRUE(channel.channel);

  UnixClient silent(channel.socket());
  EXPECT_EQ(silent.reply(), "");

  // A byte every 50 ms is never idle; the line's own limit still ends it.
  UnixClient trickling(channel.socket());
  ASSERT_TRUE(trickling.send("{"));
  bool closed = false;
  for (int i = 0; i < 600 && !closed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    closed = !trickling.send(" ");
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(trickling.reply(), "");

  // The channel itself goes on.
  EXPECT_EQ(test::raw_call(channel.socket(), echo_line(2)), "{\"ok\":2}\n");
}

TEST(CommandChannelLimits, UnfinishedLinesShareOneBoundAndALineHasItsOwn) {
  platform::ChannelLimits limits;
  limits.max_buffered = 1024 * kKiB;
  limits.max_line = 768 * kKiB;
  Channel channel(limits);
  ASSERT_TRUE(channel.channel);

  std::string big = echo_line(600 * kKiB);
  UnixClient holding(channel.socket());
  ASSERT_TRUE(holding.send(std::string_view(big).substr(0, big.size() - 10)));
  ASSERT_TRUE(test::eventually([&] { return channel.channel->buffered_bytes() >= 600 * kKiB; }));

  // Together the two would pass the bound: the second is told so and closed.
  UnixClient passing(channel.socket());
  passing.send(big);
  EXPECT_EQ(passing.reply(),
            R"({"error":"Drelva is holding 1 MiB of unfinished commands, all it takes at once - )"
            R"(try again when the others are done."})"
            "\n");

  // The first finishes its line and is answered; nothing stays counted.
  ASSERT_TRUE(holding.send(std::string_view(big).substr(big.size() - 10)));
  EXPECT_EQ(holding.reply(), "{\"ok\":" + std::to_string(600 * kKiB) + "}\n");
  EXPECT_TRUE(test::eventually([&] { return channel.channel->buffered_bytes() == 0; }));

  // One line over its own bound, whatever the others hold.
  EXPECT_EQ(test::raw_call(channel.socket(), echo_line(800 * kKiB)),
            R"({"error":"The command line is longer than 786432 bytes."})"
            "\n");
  EXPECT_EQ(test::raw_call(channel.socket(), echo_line(700 * kKiB)), "{\"ok\":" + std::to_string(700 * kKiB) + "}\n");
}


// The child's side of the descriptor test: a channel that is starved of descriptors between
// two signals on the pipes. Logs go to `log_file`.
[[noreturn]] void run_starved_channel(const fs::path& data, const fs::path& log_file, int from_parent, int to_parent) {
  int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0 || ::dup2(log_fd, STDOUT_FILENO) < 0) _exit(3);
  log::init("warn", true);
  auto channel = platform::CommandChannel::open(data, [](const std::string&, const json& args) -> platform::CommandReply {
    return ojson(args.value("text", std::string()).size());
  });
  if (!channel) _exit(4);
  // Every path the starved part takes runs once first: the sanitizer build's check of a type's
  // first use needs a pipe, which it could not get later.
  if (test::raw_call(platform::command_socket_path(data), echo_line(1)) != "{\"ok\":1}\n") _exit(5);
  log::warn("test", "ready: {}", std::strerror(EMFILE));
  char signal = 0;
  // The parent has a connection in progress; once its bytes arrived, no new descriptor.
  if (!test::eventually([&] { return channel->buffered_bytes() > 0; })) _exit(6);
  rlimit before{};
  ::getrlimit(RLIMIT_NOFILE, &before);
  rlimit starved = before;
  starved.rlim_cur = 3;
  ::setrlimit(RLIMIT_NOFILE, &starved);
  if (::write(to_parent, "s", 1) != 1 || ::read(from_parent, &signal, 1) != 1) _exit(7);
  ::setrlimit(RLIMIT_NOFILE, &before);
  if (::write(to_parent, "g", 1) != 1 || ::read(from_parent, &signal, 1) != 1) _exit(8);
  channel.reset();
  _exit(0);
}

TEST(CommandChannelLimits, FailingAcceptsWaitWhileOpenConnectionsAreStillAnswered) {
  test::TempDir data;
  fs::path log_file = data.path() / "child.log";
  int down[2], up[2];
  ASSERT_EQ(::pipe(down), 0);
  ASSERT_EQ(::pipe(up), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) run_starved_channel(data.path(), log_file, down[0], up[1]);
  ::close(down[0]);
  ::close(up[1]);
  auto socket = platform::command_socket_path(data.path());
  ASSERT_TRUE(test::eventually([&] { return test::read_text(log_file).find("ready") != std::string::npos; }));

  // Accepted before the descriptors run out; its line ends while they are out.
  UnixClient open_before(socket);
  std::string line = echo_line(4);
  ASSERT_TRUE(open_before.send(line.substr(0, 10)));
  char signal = 0;
  ASSERT_EQ(::read(up[0], &signal, 1), 1);

  std::vector<std::unique_ptr<UnixClient>> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(std::make_unique<UnixClient>(socket));
    ASSERT_TRUE(queued.back()->send(echo_line(2)));
  }
  const std::string warning = "command channel can't accept connections: Too many open files";
  ASSERT_TRUE(test::eventually([&] { return test::read_text(log_file).find(warning) != std::string::npos; }))
      << test::read_text(log_file);
  ASSERT_TRUE(open_before.send(line.substr(10)));
  EXPECT_EQ(open_before.reply(), "{\"ok\":4}\n");

  // With descriptors again the queued ones are answered; the spell was logged once.
  ASSERT_EQ(::write(down[1], "g", 1), 1);
  ASSERT_EQ(::read(up[0], &signal, 1), 1);
  for (auto& client : queued) EXPECT_EQ(client->reply(), "{\"ok\":2}\n");
  auto log = test::read_text(log_file);
  EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << log;

  ASSERT_EQ(::write(down[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(down[1]);
  ::close(up[0]);
}

}  // namespace
