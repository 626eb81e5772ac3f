// Texts in one buffer: pieces stay valid as it grows, and an absent text is not an empty one.
#include "util/text_arena.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

}  // namespace
}  // namespace drelva
