// The command channel's bounds, in process with shortened times and lowered caps: what a client
// that holds a connection, trickles a line or sends too much gets, and that the others are
// served meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

}  // namespace
