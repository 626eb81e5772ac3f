// What a command line's values may take, in process: commands take only texts and yes/no
// values, so a line of many small values (tiny ones, or a list of cards) is answered with an error
// naming the bound and its command never runs, while a line that is little but a long text (an
// import's file) reaches its command whole.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <utility>
#include <string>

#include "platform/command_channel.h"
#include "support/temp_dir.h"
#include "support/unix_client.h"
#include "util/json.h"

using namespace drelva;

namespace {

// `{"command":"count","args":{"text":TEXT,"items":[ITEM,...]}}` of about `bytes`, and how many
// items it has.
std::pair<std::string, std::size_t> count_line(const std::string& text, const std::string& item, std::size_t bytes) {
  std::string line = fmt::format(R"({{"command":"count","args":{{"text":"{}","items":[{})", text, item);
  std::size_t items = 1;
  for (; line.size() < bytes; ++items) line += ',' + item;
  return {line + "]}}\n", items};
}

TEST(CommandChannelValues, LinesOfManySmallValuesAreRefusedNamingTheBoundAndALongTextRuns) {
  test::TempDir data;
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto channel = platform::CommandChannel::open(
      data.path(), [ran](const std::string&, const json& args) -> platform::CommandReply {
        ++*ran;
        return ojson(std::to_string(args.at("text").get_ref<const std::string&>().size()) + " " +
                     std::to_string(args.at("items").size()));
      });
  ASSERT_TRUE(channel);
  const auto socket = platform::command_socket_path(data.path());
  constexpr std::size_t kLine = 8 << 20;
  const std::string refused = R"({"error":"The command line has too many values: reading it would take more than 4 )"
                              R"(times its size in memory."})"
                              "\n";
  for (const char* item : {R"({"a":0})", R"({"id":"c1","title":"Fix login","column":"todo","order":3})"}) {
    EXPECT_EQ(test::raw_call(socket, count_line("", item, kLine).first), refused) << item;
    EXPECT_EQ(ran->load(), 0) << item;
  }

  // An import's file as its one text, with a few small values beside it.
  const std::string text(kLine, 't');
  const auto [line, items] = count_line(text, R"({"a":0})", kLine + 1000);
  EXPECT_EQ(test::raw_call(socket, line), fmt::format("{{\"ok\":\"{} {}\"}}\n", text.size(), items));
  EXPECT_EQ(ran->load(), 1);
}

}  // namespace
