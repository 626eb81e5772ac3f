// The folder tree's two read helpers: texts in one buffer, and texts to their position.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/text_arena.h"
#include "util/view_index.h"

namespace drelva {
namespace {

TEST(TextArena, PiecesOutliveGrowthAndAbsentIsNotEmpty) {
  TextArena arena;
  auto first = arena.add("alpha");
  auto empty = arena.add("");
  for (int i = 0; i < 1000; ++i) arena.add("filler that makes the buffer move");
  EXPECT_EQ(arena.view(first), "alpha");
  EXPECT_EQ(arena.copy(empty), std::optional<std::string>(""));
  EXPECT_EQ(arena.copy(TextArena::Piece{}), std::nullopt);
}

TEST(ViewIndex, FindsEveryTextAtItsPositionAndNothingElse) {
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) texts.push_back("id-" + std::to_string(i));
  std::vector<std::string_view> views(texts.begin(), texts.end());
  const ViewIndex index(views);
  for (std::uint32_t i = 0; i < texts.size(); ++i) EXPECT_EQ(index.find(texts[i]), i) << texts[i];
  for (const char* absent : {"", "id-1000", "id-", "ID-1"}) EXPECT_EQ(index.find(absent), ViewIndex::kNone) << absent;
  EXPECT_EQ(ViewIndex({}).find("id-0"), ViewIndex::kNone);
}

}  // namespace
}  // namespace drelva
