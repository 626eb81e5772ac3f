// Storing sends' message pairs together: one transaction for many, each pair all or nothing.
#include <fmt/format.h>
#include <thread>

#include <gtest/gtest.h>

#include "ai/chat.h"
#include "support/widget_fixture.h"

namespace drelva::test {
namespace {

// Adding the aichat widget is what creates the session row, so the tests look its id up instead of
// inserting one.
class ChatStore : public WidgetFixture {
 protected:
  std::string session;

  void SetUp() override {
    WidgetFixture::SetUp();
    std::string chat = add_widget(add_page(), "aichat");
    auto conn = srv.pool().get();
    ASSERT_TRUE(conn.has_value());
    auto id = db::query_one(conn->db(), "SELECT id FROM ai_chat_sessions WHERE widget_id = $1",
                            [](const db::Row& r) { return r.text("id"); }, chat);
    ASSERT_TRUE(id.has_value());
    session = *id;
  }

  // Both messages get fresh ids and share one timestamp. Ids therefore collide just where a test
  // copies one over on purpose.
  ai::Exchange exchange(const std::string& text) {
    auto at = now_rfc3339();
    return {{new_uuid(), session, "user", text, at}, {new_uuid(), session, "assistant", "re " + text, at}};
  }
  std::int64_t stored(const std::string& id) {
    return count("SELECT COUNT(*) AS n FROM ai_chat_messages WHERE id = $1", id);
  }
};

TEST_F(ChatStore, AFailingPairInAGroupLeavesNeitherOfItsMessagesAndTheOthersStored) {
  auto first = exchange("one"), broken = exchange("two"), last = exchange("three");
  broken.reply.id = first.user.id;  // its user message goes in, then its reply collides
  auto results = ai::store_exchanges(*srv.state(), {&first, &broken, &last});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].has_value());
  EXPECT_FALSE(results[1].has_value());
  EXPECT_TRUE(results[2].has_value());
  for (const auto* m : {&first.user, &first.reply, &last.user, &last.reply}) EXPECT_EQ(stored(m->id), 1) << m->content;
  EXPECT_EQ(stored(broken.user.id), 0);
  // Two surviving pairs of two messages each. A user message left over from the broken pair would
  // make it 5.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM ai_chat_messages WHERE session_id = $1", session), 4);
}

TEST_F(ChatStore, ConcurrentSendsAreEachStoredWithBothMessages) {
  constexpr int n = 48;
  std::vector<ai::Exchange> exchanges;
  for (int i = 0; i < n; ++i) exchanges.push_back(exchange(fmt::format("m{}", i)));
  // This exchange is stored before the threads start, so the id copied from it below is already
  // taken whatever order they run in.
  auto taken = exchange("before");
  ASSERT_TRUE(ai::store_exchange(*srv.state(), taken).has_value());
  exchanges[7].reply.id = taken.user.id;  // one of them fails on its own
  std::vector<Status> results(n);
  {
    // The jthreads join at the end of this block, so the results are complete before they are
    // read. Each thread writes its own element, which needs no lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] { results[i] = ai::store_exchange(*srv.state(), exchanges[i]); });
  }
  for (int i = 0; i < n; ++i) {
    bool ok = i != 7;
    EXPECT_EQ(results[i].has_value(), ok) << i;
    EXPECT_EQ(stored(exchanges[i].user.id), ok ? 1 : 0) << i;
    // The reply of pair 7 is not looked up: its id belongs to the stored "before" message, so the
    // count would be 1 even though the pair failed.
    if (ok) {
      EXPECT_EQ(stored(exchanges[i].reply.id), 1) << i;
    }
  }
  // With n = 48, the 47 good pairs give 94 messages and the "before" exchange adds 2, so 96 in
  // all.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM ai_chat_messages WHERE session_id = $1", session), 2 * (n - 1) + 2);
}

}  // namespace
}  // namespace drelva::test
