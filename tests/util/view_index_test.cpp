// Texts to their position: every text found where it is, nothing found that is not there.
#include "util/view_index.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace drelva {
namespace {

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
