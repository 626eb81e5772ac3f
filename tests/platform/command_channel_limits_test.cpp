// The command channel's bounds, in process with shortened times and lowered caps: what a client
// that holds a connection, trickles a line or sends too much gets, and that the others are
// served meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/command_channel.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/unix_client.h"
#include "util/fs.h"
#include "util/json.h"

using namespace drelva;
namespace fs = std::filesystem;

namespace {

using test::UnixClient;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// What the fixture's commands share with the test: the calls that ran and a door that "hold"
// waits behind until the test opens it.
struct Commands {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::vector<std::string> ran;

  void open_door() {
    std::lock_guard lock(mutex);
    open = true;
    opened.notify_all();
  }
  std::size_t count(const std::string& name) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::ranges::count(ran, name));
  }
};

// A run of multi-byte characters, escapes and bad UTF-8, 21 bytes.
constexpr std::string_view kPatternRun =
    "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"\\\n\x01\xE2\x82\xFF\x80\x80\x80\x80\x80";

// The text "pattern" answers: `pad` ASCII bytes, then the run over and over past the first
// piece a reply is sent in (256 KiB), so over the pads that piece ends at every offset of it.
std::string pattern_text(std::size_t pad) {
  std::string text(pad, 'a');
  while (text.size() < 300 * kKiB) text += kPatternRun;
  return text;
}

// A channel with the commands: "echo" answers the length of its `text`, "big" (heavy) a text
// of `bytes` x's, "hold" and "heavy_hold" (heavy) null once the door is open, "pattern" the
// pattern of its `pad`.
struct Channel {
  test::TempDir data;
  fs::path folder;  // the data folder it serves: `data`, unless one is given
  std::shared_ptr<Commands> commands = std::make_shared<Commands>();
  std::unique_ptr<platform::CommandChannel> channel;

  explicit Channel(platform::ChannelLimits limits, fs::path served = {}) {
    folder = served.empty() ? data.path() : served;
    channel = platform::CommandChannel::open(
        folder,
        [commands = commands](const std::string& name, const json& args) -> platform::CommandReply {
          {
            std::unique_lock lock(commands->mutex);
            commands->ran.push_back(name);
            if (name == "hold" || name == "heavy_hold") commands->opened.wait(lock, [&] { return commands->open; });
          }
          if (name == "echo") return ojson(args.value("text", std::string()).size());
          if (name == "big") return ojson(std::string(args.value("bytes", std::size_t{0}), 'x'));
          if (name == "hold" || name == "heavy_hold") return ojson(nullptr);
          if (name == "pattern") return ojson(pattern_text(args.value("pad", std::size_t{0})));
          return std::unexpected("command " + name + " not found");
        },
        limits, [](const std::string& name) { return name == "big" || name == "heavy_hold"; });
  }
  fs::path socket() const { return platform::command_socket_path(folder); }
};

std::string echo_line(std::size_t text_bytes) {
  return R"({"command":"echo","args":{"text":")" + std::string(text_bytes, 'a') + "\"}}\n";
}

std::string big_line(std::size_t bytes) { return R"({"command":"big","args":{"bytes":)" + std::to_string(bytes) + "}}\n"; }

std::string big_reply(std::size_t bytes) { return R"({"ok":")" + std::string(bytes, 'x') + "\"}\n"; }

const std::string kHoldLine = "{\"command\":\"hold\",\"args\":{}}\n";
const std::string kHeavyHoldLine = "{\"command\":\"heavy_hold\",\"args\":{}}\n";

std::string error_line(std::string_view text) { return R"({"error":")" + std::string(text) + "\"}\n"; }

const std::string kBusyLine = R"({"error":"Drelva is busy with other commands - try again"})"
                              "\n";

// Opens the door when it goes, so a failed expectation never leaves a closing channel waiting
// on a command that holds.
struct DoorOpener {
  Commands& commands;
  ~DoorOpener() { commands.open_door(); }
};

TEST(CommandChannelLimits, AFullChannelAnswersBusyAndServesAgainOnceOneEnds) {
  platform::ChannelLimits limits;
  limits.max_commands = 2;
  Channel channel(limits);
  ASSERT_TRUE(channel.channel);
  UnixClient first(channel.socket()), second(channel.socket());
  ASSERT_TRUE(first.send(kHoldLine));
  ASSERT_TRUE(second.send(kHoldLine));
  ASSERT_TRUE(test::eventually([&] { return channel.commands->count("hold") == 2; }));
  EXPECT_EQ(test::raw_call(channel.socket(), echo_line(3)), kBusyLine);

  channel.commands->open_door();
  EXPECT_EQ(first.reply(), "{\"ok\":null}\n");
  EXPECT_EQ(second.reply(), "{\"ok\":null}\n");
  // Once their threads have ended, a new one is served again.
  EXPECT_TRUE(test::eventually([&] { return test::raw_call(channel.socket(), echo_line(5)) == "{\"ok\":5}\n"; }));
}

TEST(CommandChannelLimits, AConnectionNoThreadStartsForHearsItsCommandRanOutOfMemory) {
  struct Failure {
    const char* name;
    std::function<void()> start;
  };
  const Failure failures[] = {
      {"no thread", [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }},
      {"no memory", [] { throw std::bad_alloc(); }},
  };
  const std::string reading = error_line("out of memory while reading the command");
  struct Case {
    const char* name;
    std::string line;  // none: the client sends nothing and waits
    std::string answer;
  };
  const Case cases[] = {
      {"a command", echo_line(2), error_line("out of memory while running echo")},
      // As invoke sends its members: sorted, so the arguments come first.
      {"the arguments first", R"({"args":{"command":"hold","text":"\",\"command\":\"big"},"command":"echo"})" "\n",
       error_line("out of memory while running echo")},
      {"a name to be escaped", R"({"command":"ec\"ho","args":{}})" "\n", reading},
      {"a line cut short", R"({"args":{},"comm)", reading},
      {"nothing", "", reading},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.name);
    test::TempDir home;
    const fs::path folder = home.path() / "xdg-data" / "com.drelva.app";
    fs::create_directories(folder);
    std::atomic<bool> failing{true};
    platform::ChannelLimits limits;
    limits.unthreaded_line = std::chrono::milliseconds(300);
    limits.on_thread_start = [&, start = failure.start] {
      if (failing) start();
    };
    Channel channel(limits, folder);
    ASSERT_TRUE(channel.channel);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      UnixClient client(channel.socket());
      ASSERT_TRUE(client.send(c.line));
      EXPECT_EQ(client.reply(), c.answer);
    }
    // Through invoke: the command's own failure, not a Drelva that stopped.
    auto listed = test::run_invoke({"list_workspaces"}, test::app_environment(home.path()), home.path());
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.err, "out of memory while running list_workspaces\n");
    EXPECT_EQ(channel.commands->count("echo"), 0u);

    // With threads again, the commands run.
    failing = false;
    EXPECT_EQ(test::raw_call(channel.socket(), echo_line(3)), "{\"ok\":3}\n");
  }
}

TEST(CommandChannelLimits, IdleConnectionsPastTheCapStillLetARealCommandIn) {
  platform::ChannelLimits limits;
  limits.max_commands = 2;
  limits.max_waiting = 4;
  limits.idle = std::chrono::minutes(2);  // longer than the test client's read bound
  Channel channel(limits);
  ASSERT_TRUE(channel.channel);

  // The oldest has sent a whole command but its newline.
  const std::string half_line = kHoldLine.substr(0, kHoldLine.size() - 1);
  auto buffered = [&](std::size_t bytes) {
    return test::eventually([&] { return channel.channel->buffered_bytes() == bytes; });
  };
  std::vector<std::unique_ptr<UnixClient>> idle;
  idle.push_back(std::make_unique<UnixClient>(channel.socket()));
  ASSERT_TRUE(idle.back()->send(half_line));
  ASSERT_TRUE(buffered(half_line.size()));
  // Accepted in the order they connect.
  for (int i = 0; i < 5; ++i) idle.push_back(std::make_unique<UnixClient>(channel.socket()));
  // Six idle connections, three times the cap of commands: the two oldest of those that sent
  // nothing were closed, and a real command is served (closing the next).
  EXPECT_EQ(idle[1]->reply(), "");
  EXPECT_EQ(idle[2]->reply(), "");
  EXPECT_EQ(test::raw_call(channel.socket(), echo_line(4)), "{\"ok\":4}\n");
  EXPECT_EQ(idle[3]->reply(), "");
  // Once the others have spoken since, the half-sent command is the quietest: closing it to
  // make room must not run it.
  idle.push_back(std::make_unique<UnixClient>(channel.socket()));
  for (int i = 4; i < 7; ++i) ASSERT_TRUE(idle[i]->send(" "));
  ASSERT_TRUE(buffered(half_line.size() + 3));
  EXPECT_EQ(test::raw_call(channel.socket(), echo_line(5)), "{\"ok\":5}\n");
  EXPECT_EQ(idle[0]->reply(), "");
  // The newer ones are still open, and a finished line among them is still served.
  ASSERT_TRUE(idle[5]->send(echo_line(6)));
  EXPECT_EQ(idle[5]->reply(), "{\"ok\":6}\n");
  EXPECT_EQ(channel.channel->waiting_connections(), 2u);
  EXPECT_EQ(channel.commands->count("hold"), 0u);

  // Nor does closing the channel run one it cuts off.
  ASSERT_TRUE(idle[4]->send(half_line));
  ASSERT_TRUE(buffered(half_line.size() + 2));
  channel.commands->open_door();
  channel.channel.reset();  // joins every connection's thread
  EXPECT_EQ(channel.commands->count("hold"), 0u);
}

TEST(CommandChannelLimits, ToMakeRoomTheChannelClosesTheQuietestWaitingConnectionNeverALineArriving) {
  platform::ChannelLimits limits;
  limits.max_waiting = 4;
  limits.idle = std::chrono::minutes(2);
  Channel channel(limits);
  ASSERT_TRUE(channel.channel);
  const std::string line = echo_line(64 * kKiB);
  auto buffered = [&](std::size_t bytes) {
    return test::eventually([&] { return channel.channel->buffered_bytes() == bytes; });
  };

  // A flood of connections that send nothing, around one whose line is still arriving: the
  // flood makes room among itself, the oldest first.
  UnixClient earlier(channel.socket());
  UnixClient arriving(channel.socket());
  ASSERT_TRUE(arriving.send(std::string_view(line).substr(0, 1000)));
  ASSERT_TRUE(buffered(1000));
  std::vector<std::unique_ptr<UnixClient>> flood;
  for (int i = 0; i < 20; ++i) flood.push_back(std::make_unique<UnixClient>(channel.socket()));
  EXPECT_EQ(earlier.reply(), "");
  for (int i = 0; i < 17; ++i) EXPECT_EQ(flood[i]->reply(), "") << i;
  ASSERT_TRUE(arriving.send(std::string_view(line).substr(1000)));
  EXPECT_EQ(arriving.reply(), "{\"ok\":" + std::to_string(64 * kKiB) + "}\n");
  flood.clear();
  ASSERT_TRUE(test::eventually([&] { return channel.channel->waiting_connections() == 0; }));

  // All of them have sent something: the one silent the longest goes, not the oldest.
  std::vector<std::unique_ptr<UnixClient>> sending;
  for (int i = 0; i < 4; ++i) {
    sending.push_back(std::make_unique<UnixClient>(channel.socket()));
    ASSERT_TRUE(sending.back()->send("{"));
    ASSERT_TRUE(buffered(static_cast<std::size_t>(i) + 1));
  }
  ASSERT_TRUE(sending[0]->send(" "));
  ASSERT_TRUE(buffered(5));
  UnixClient newcomer(channel.socket());
  EXPECT_EQ(sending[1]->reply(), "");
  ASSERT_TRUE(sending[0]->send(std::string_view(line).substr(1)));
  EXPECT_EQ(sending[0]->reply(), "{\"ok\":" + std::to_string(64 * kKiB) + "}\n");
}

TEST(CommandChannelLimits, MakingRoomNeverCutsAConnectionWhoseCommandRuns) {
  platform::ChannelLimits limits;
  limits.max_waiting = 2;
  limits.idle = std::chrono::minutes(2);
  Channel channel(limits);
  ASSERT_TRUE(channel.channel);
  // The oldest connection of all, its command running.
  UnixClient running(channel.socket());
  ASSERT_TRUE(running.send(kHoldLine));
  ASSERT_TRUE(test::eventually([&] { return channel.commands->count("hold") == 1; }));
  std::vector<std::unique_ptr<UnixClient>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<UnixClient>(channel.socket()));
  EXPECT_EQ(idle[0]->reply(), "");
  EXPECT_EQ(idle[1]->reply(), "");
  channel.commands->open_door();
  EXPECT_EQ(running.reply(), "{\"ok\":null}\n");
  EXPECT_TRUE(test::eventually([&] { return channel.channel->commands() == 0; }));
  EXPECT_EQ(channel.channel->waiting_connections(), 2u);
}

TEST(CommandChannelLimits, HeavyCommandsRunTwoAtATimeAndHoldTheirPlaceUntilTheReplyIsSent) {
  constexpr std::size_t kClients = 16;
  constexpr std::size_t kReply = kMiB;  // far more than a socket buffer takes
  platform::ChannelLimits limits;
  limits.max_heavy_per_source = kClients;          // all from this process
  limits.unread_reply = std::chrono::minutes(10);  // the replies are read only at the end
  Channel channel(limits);
  ASSERT_TRUE(channel.channel);

  // Sixteen exports at once, none of whose clients reads yet.
  std::vector<std::unique_ptr<UnixClient>> clients;
  auto held = [&](std::size_t queued) {
    return channel.channel->heavy_queued() == queued && channel.channel->heavy_running() == 2 &&
           channel.channel->reply_bytes() == 2 * kReply;
  };
  for (std::size_t i = 0; i < kClients - 1; ++i) {
    clients.push_back(std::make_unique<UnixClient>(channel.socket()));
    ASSERT_TRUE(clients.back()->send(big_line(kReply)));
  }
  // Two built their replies and hold them while their clients do not read; the rest wait unbuilt.
  ASSERT_TRUE(test::eventually([&] { return held(kClients - 3); }))
      << channel.channel->heavy_queued() << " queued, " << channel.channel->heavy_running() << " running, "
      << channel.channel->reply_bytes() << " bytes held";
  EXPECT_EQ(channel.commands->count("big"), 2u);
  // Other commands do not queue behind them.
  EXPECT_EQ(test::raw_call(channel.socket(), echo_line(7)), "{\"ok\":7}\n");

  // A client that gives up while it queues is not run.
  {
    UnixClient leaving(channel.socket());
    ASSERT_TRUE(leaving.send(big_line(kReply)));
    ASSERT_TRUE(test::eventually([&] { return held(kClients - 2); }));
  }

  std::vector<std::string> replies(clients.size());
  {
    std::vector<std::jthread> readers;
    for (std::size_t i = 0; i < clients.size(); ++i) readers.emplace_back([&, i] { replies[i] = clients[i]->reply(); });
  }
  for (const auto& reply : replies) EXPECT_EQ(reply, big_reply(kReply));
  EXPECT_TRUE(test::eventually([&] { return channel.channel->heavy_running() == 0; }));
  EXPECT_EQ(channel.channel->heavy_queued(), 0u);
  EXPECT_EQ(channel.channel->reply_bytes(), 0u);
  EXPECT_EQ(channel.commands->count("big"), kClients - 1);
}

TEST(CommandChannelLimits, HeavyCommandsQueueAgainstABoundOfTheirOwnNotTheCommandCap) {
  platform::ChannelLimits limits;
  limits.max_commands = 1;
  limits.max_heavy = 1;
  limits.max_heavy_queued = 3;
  limits.max_heavy_per_source = 10;  // all from this process
  Channel channel(limits);
  ASSERT_TRUE(channel.channel);
  DoorOpener opener{*channel.commands};
  // One holds the place and three queue, more than the one command the cap lets in.
  std::vector<std::unique_ptr<UnixClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<UnixClient>(channel.socket()));
    ASSERT_TRUE(clients.back()->send(kHeavyHoldLine));
  }
  ASSERT_TRUE(test::eventually(
      [&] { return channel.channel->heavy_running() == 1 && channel.channel->heavy_queued() == 3; }))
      << channel.channel->heavy_running() << " running, " << channel.channel->heavy_queued() << " queued";
  // Past the queue's bound: busy. A light command still finds its place.
  EXPECT_EQ(test::raw_call(channel.socket(), kHeavyHoldLine), kBusyLine);
  EXPECT_EQ(test::raw_call(channel.socket(), echo_line(4)), "{\"ok\":4}\n");

  channel.commands->open_door();
  for (auto& client : clients) EXPECT_EQ(client->reply(), "{\"ok\":null}\n");
  EXPECT_EQ(channel.commands->count("heavy_hold"), 4u);
  EXPECT_TRUE(test::eventually([&] { return channel.channel->commands() == 0; }));
}

// Under a small descriptor limit the waiting connections and the heavy queue take an eighth of
// it each and the commands a sixteenth, never fewer than four; a large limit leaves the caps.
TEST(CommandChannelLimits, TheCapsFitTheDescriptorLimit) {
  const struct {
    std::size_t descriptors, waiting, commands, heavy_queued;
  } cases[] = {
      {16, 4, 4, 4},
      {64, 8, 4, 8},
      {1024, 128, 64, 128},
      {1 << 20, 256, 64, 256},
  };
  for (const auto& c : cases) {
    auto fitted = platform::fit_to_descriptors({}, c.descriptors);
    EXPECT_EQ(fitted.max_waiting, c.waiting) << c.descriptors;
    EXPECT_EQ(fitted.max_commands, c.commands) << c.descriptors;
    EXPECT_EQ(fitted.max_heavy_queued, c.heavy_queued) << c.descriptors;
    EXPECT_EQ(fitted.max_heavy, 2u) << c.descriptors;
  }
}

// A queued heavy command holds a connection: the open connections' bound makes room for every
// heavy place, so a flood of queued exports leaves a light command from another client served.
TEST(CommandChannelLimits, QueuedHeavyCommandsHaveRoomAmongTheOpenConnections) {
  platform::ChannelLimits limits;
  limits.max_waiting = 1;
  limits.max_commands = 1;
  limits.max_heavy = 1;
  limits.max_heavy_queued = 4;
  limits.max_heavy_per_source = 10;  // all from this process
  Channel channel(limits);
  ASSERT_TRUE(channel.channel);
  DoorOpener opener{*channel.commands};
  // One at a time: a second connection waiting for its line would close the first.
  std::vector<std::unique_ptr<UnixClient>> clients;
  for (std::size_t i = 1; i <= 5; ++i) {
    clients.push_back(std::make_unique<UnixClient>(channel.socket()));
    ASSERT_TRUE(clients.back()->send(kHeavyHoldLine));
    ASSERT_TRUE(test::eventually([&] { return channel.channel->commands() == i; }))
        << channel.channel->heavy_running() << " running, " << channel.channel->heavy_queued() << " queued";
  }
  EXPECT_EQ(channel.channel->heavy_queued(), 4u);
  EXPECT_EQ(test::raw_call(channel.socket(), echo_line(5)), "{\"ok\":5}\n");

  channel.commands->open_door();
  for (auto& client : clients) EXPECT_EQ(client->reply(), "{\"ok\":null}\n");
}

TEST(CommandChannelLimits, QueuedHeavyCommandsKeepTheirLineCountedAndClosingSendsThemAwayUnrun) {
  platform::ChannelLimits limits;
  limits.max_heavy = 1;
  limits.closing = std::chrono::milliseconds(100);
  Channel channel(limits);
  ASSERT_TRUE(channel.channel);
  std::vector<std::unique_ptr<UnixClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<UnixClient>(channel.socket()));
    ASSERT_TRUE(clients.back()->send(big_line(kMiB)));
  }
  ASSERT_TRUE(test::eventually(
      [&] { return channel.channel->heavy_running() == 1 && channel.channel->heavy_queued() == 2; }));
  // A queued command's line (without its newline) still counts against the lines' bound.
  EXPECT_EQ(channel.channel->buffered_bytes(), 2 * (big_line(kMiB).size() - 1));
  // The running one's unread reply is cut off with its connection once the closing time is over.
  channel.channel.reset();
  EXPECT_EQ(channel.commands->count("big"), 1u);
  for (auto& client : clients) EXPECT_LT(client->reply().size(), kMiB);
}

TEST(CommandChannelLimits, OneClientProcessQueuesAtMostItsShareOfHeavyCommands) {
  platform::ChannelLimits limits;
  limits.max_heavy = 1;
  limits.max_heavy_per_source = 2;
  // The unread replies hold their place here, however slowly the machine gets to read them.
  limits.unread_reply = std::chrono::minutes(10);
  limits.send = std::chrono::minutes(10);
  Channel channel(limits);
  ASSERT_TRUE(channel.channel);
  // Two of this process's, neither read yet: the first holds the place, the second queues; a
  // third is busy.
  std::vector<std::unique_ptr<UnixClient>> ours;
  for (std::size_t queued = 0; queued < 2; ++queued) {
    ours.push_back(std::make_unique<UnixClient>(channel.socket()));
    ASSERT_TRUE(ours.back()->send(big_line(kMiB)));
    ASSERT_TRUE(test::eventually(
        [&] { return channel.channel->heavy_running() == 1 && channel.channel->heavy_queued() == queued; }));
  }
  EXPECT_EQ(test::raw_call(channel.socket(), big_line(10)), kBusyLine);

  // Another process still gets its turn: `invoke`, pointed at this channel's data folder.
  test::TempDir home;
  fs::create_directories(home.path() / "xdg-data");
  fs::create_directory_symlink(channel.data.path(), home.path() / "xdg-data" / "com.drelva.app");
  test::ChildProcess other({DRELVA_BIN, "invoke", "big", R"({"bytes": 10})"}, test::app_environment(home.path()),
                           home.path());
  ASSERT_TRUE(test::eventually([&] { return channel.channel->heavy_queued() == 2; }));
  for (auto& client : ours) EXPECT_EQ(client->reply(), big_reply(kMiB));
  auto status = other.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status && WIFEXITED(*status)) << other.stderr_text();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << other.stderr_text();
  EXPECT_EQ(other.stdout_text(), "\"xxxxxxxxxx\"\n");
  EXPECT_EQ(channel.commands->count("big"), 3u);
}

TEST(CommandChannelLimits, AClientThatDoesNotTakeItsReplyIsCutOffAndTheNextIsServed) {
  constexpr std::size_t kReply = 32 * kMiB;
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    bool trickles;  // reads a little now and then, never fast enough to finish in the limit
    milliseconds send, unread;
  };
  const Case cases[] = {
      {"never reads", false, milliseconds(300), std::chrono::minutes(10)},
      {"trickles", true, milliseconds(300), std::chrono::minutes(10)},
      // Whatever time the whole reply has, one taken nothing of gives its place up soon.
      {"takes nothing for a while", false, std::chrono::minutes(10), milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ChannelLimits limits;
    limits.max_heavy = 1;
    limits.send = c.send;
    limits.unread_reply = c.unread;
    Channel channel(limits);
    ASSERT_TRUE(channel.channel);

    UnixClient slow(channel.socket());
    ASSERT_TRUE(slow.send(big_line(kReply)));
    std::size_t trickled = 0;
    std::jthread trickle;
    if (c.trickles)
      trickle = std::jthread([&](std::stop_token stop) {
        char buffer[64 * kKiB];
        while (!stop.stop_requested()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          ssize_t n = ::recv(slow.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
          if (n > 0) trickled += static_cast<std::size_t>(n);
        }
      });
    ASSERT_TRUE(test::eventually([&] { return channel.commands->count("big") == 1; }));

    // The one place is the slow client's until the limit cuts it off; then it is the next one's.
    EXPECT_TRUE(test::eventually([&] { return test::raw_call(channel.socket(), big_line(2)) == big_reply(2); }));
    if (trickle.joinable()) trickle.join();  // ends at the cut
    std::string rest = slow.reply();
    EXPECT_LT(trickled + rest.size(), kReply);
    EXPECT_EQ(channel.channel->reply_bytes(), 0u);
  }
}

TEST(CommandChannelLimits, AClientThatTakesItsReplySlowlyButSteadilyGetsAllOfIt) {
  // 40 KiB every quarter of a second, under the channel's own times: the whole reply takes far
  // longer than a client may take nothing, each pause far less.
  constexpr std::size_t kReply = 3 * kMiB;
  constexpr std::size_t kStep = 40 * kKiB;
  constexpr auto kPause = std::chrono::milliseconds(250);
  const platform::ChannelLimits limits;
  Channel channel(limits);
  ASSERT_TRUE(channel.channel);
  UnixClient slow(channel.socket());
  int small = static_cast<int>(kStep);
  ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(slow.send(big_line(kReply)));
  std::string got;
  std::vector<char> buffer(kStep);
  auto started = std::chrono::steady_clock::now();
  while (true) {
    ssize_t n = ::recv(slow.fd(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buffer.data(), static_cast<std::size_t>(n));
    // The client's own pace, not a wait for the channel.
    std::this_thread::sleep_for(kPause);
  }
  // Slower than the pause the channel allows, or the test shows nothing.
  EXPECT_GT(std::chrono::steady_clock::now() - started, limits.unread_reply);
  EXPECT_EQ(got.size(), big_reply(kReply).size());
  EXPECT_TRUE(got == big_reply(kReply));
}

TEST(CommandChannelLimits, InvokeTakesItsReplyWhateverThePaceOfItsOutput) {
  // The output takes nothing until the channel has sent the whole reply, far past the time the
  // channel lets a client take nothing.
  constexpr std::size_t kReply = 8 * kMiB;
  platform::ChannelLimits limits;
  limits.unread_reply = std::chrono::milliseconds(500);
  Channel channel(limits);
  ASSERT_TRUE(channel.channel);
  test::TempDir home;
  fs::create_directories(home.path() / "xdg-data");
  fs::create_directory_symlink(channel.data.path(), home.path() / "xdg-data" / "com.drelva.app");
  struct Case {
    const char* out;  // where the shell sends standard output
    std::string expected;
  } cases[] = {
      {"", "\"" + std::string(kReply, 'x') + "\"\n"},  // printed
      {"--out /dev/stdout", std::string(kReply, 'x')},
  };
  std::size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const fs::path fifo = home.path() / fmt::format("out-{}.fifo", runs);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    UniqueFd output(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(output);
    test::ChildProcess invoke({"/bin/sh", "-c", fmt::format("exec \"$0\" invoke big \"$1\" {} > \"$2\"", c.out),
                               DRELVA_BIN, fmt::format(R"({{"bytes": {}}})", kReply), fifo.string()},
                              test::app_environment(home.path()), home.path());
    // All sent and the connection let go, while nothing was read here.
    ++runs;
    ASSERT_TRUE(test::eventually(
        [&] { return channel.commands->count("big") == runs && channel.channel->commands() == 0; }));
    ::fcntl(output.get(), F_SETFL, ::fcntl(output.get(), F_GETFL) & ~O_NONBLOCK);
    std::string got;
    std::vector<char> buffer(kMiB);
    for (ssize_t n; (n = ::read(output.get(), buffer.data(), buffer.size())) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << errno;
      got.append(buffer.data(), static_cast<std::size_t>(n));
    }
    auto status = invoke.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << invoke.stderr_text();
    EXPECT_EQ(got.size(), c.expected.size());
    EXPECT_TRUE(got == c.expected);
  }
}

TEST(CommandChannelLimits, ATextReplySentInPiecesIsTheWholeTextsJson) {
  Channel channel(platform::ChannelLimits{});
  ASSERT_TRUE(channel.channel);
  for (std::size_t pad = 0; pad < kPatternRun.size(); ++pad) {
    SCOPED_TRACE(pad);
    auto reply = test::raw_call(channel.socket(),
                                R"({"command":"pattern","args":{"pad":)" + std::to_string(pad) + "}}\n");
    EXPECT_TRUE(reply == "{\"ok\":" + dump_json(ojson(pattern_text(pad))) + "}\n") << reply.substr(0, 80);
  }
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

TEST(CommandChannelLimits, ClosingLetsRunningCommandsReplyAndTellsQueuedOnesTheyNeverRan) {
  platform::ChannelLimits limits;
  limits.max_heavy = 1;
  limits.idle = std::chrono::minutes(2);
  limits.closing = std::chrono::minutes(10);
  Channel channel(limits);
  ASSERT_TRUE(channel.channel);
  UnixClient heavy(channel.socket()), plain(channel.socket()), queued(channel.socket());
  ASSERT_TRUE(heavy.send(kHeavyHoldLine));
  ASSERT_TRUE(plain.send(kHoldLine));
  ASSERT_TRUE(test::eventually([&] { return channel.commands->count("heavy_hold") == 1 && channel.commands->count("hold") == 1; }));
  ASSERT_TRUE(queued.send(big_line(10)));
  ASSERT_TRUE(test::eventually([&] { return channel.channel->heavy_queued() == 1; }));
  UnixClient idle(channel.socket());
  ASSERT_TRUE(test::eventually([&] { return channel.channel->waiting_connections() == 1; }));

  std::jthread closing([&] { channel.channel.reset(); });
  DoorOpener opener{*channel.commands};
  // The close has begun: the waiting one is shut, the queued one hears it never ran.
  EXPECT_EQ(idle.reply(), "");
  EXPECT_EQ(queued.reply(), error_line(platform::kChannelStoppedBeforeRunMessage));
  // The running ones end and their clients hear how.
  channel.commands->open_door();
  EXPECT_EQ(heavy.reply(), "{\"ok\":null}\n");
  EXPECT_EQ(plain.reply(), "{\"ok\":null}\n");
  closing.join();
  EXPECT_EQ(channel.commands->count("big"), 0u);
}

TEST(CommandChannelLimits, ACommandStillRunningWhenTheClosingTimeEndsLeavesItsClientTheStoppedLine) {
  platform::ChannelLimits limits;
  limits.closing = std::chrono::milliseconds(100);
  Channel channel(limits);
  ASSERT_TRUE(channel.channel);
  UnixClient running(channel.socket());
  ASSERT_TRUE(running.send(kHoldLine));
  ASSERT_TRUE(test::eventually([&] { return channel.commands->count("hold") == 1; }));
  std::jthread closing([&] { channel.channel.reset(); });
  DoorOpener opener{*channel.commands};
  EXPECT_EQ(running.reply(), error_line(platform::kChannelStoppedMessage));
  // The close still waits for the command's end.
  channel.commands->open_door();
  closing.join();
  EXPECT_EQ(channel.commands->count("hold"), 1u);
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
