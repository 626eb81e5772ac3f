/*
 * Checks how Yjs updates are merged when their structs overlap, touch or leave gaps. Tests build
 * structs by hand, encode them to bytes, merge them and decode the result to look at its structs.
 * A struct covers a run of clocks of one client, and text counts one clock per UTF-16 unit, so
 * cuts and lengths below are in those units. The rules checked are that a clock is held once, gaps
 * become Skips, and neighbours that continue each other are joined.
 */
#include "yjs/merge.h"

#include <gtest/gtest.h>

namespace drelva::yjs {
namespace {

using Bytes = std::vector<uint8_t>;

// `units` is taken as given and must be the UTF-16 length of `text`, since the item covers that
// many clocks. The origins are left unset; a test that needs them sets them afterwards.
Item text_item(uint64_t client, uint64_t clock, std::string text, uint64_t units) {
  Item it;
  it.id = {client, clock};
  it.parent = std::string("t");
  it.content = ContentString{std::move(text), units};
  return it;
}

// Throws through value() if the update can't be encoded, so a badly built case fails at once.
Bytes encode(std::vector<ClientStructs> clients, std::vector<ClientDeletes> ds = {}) {
  Update u;
  u.clients = std::move(clients);
  u.delete_set = std::move(ds);
  return encode_update(u).value();
}

// EXPECT is used because ASSERT can't return from a function that has a result; on failure value()
// then throws and ends the test.
Update merged(const std::vector<Bytes>& inputs) {
  auto m = merge_updates(inputs);
  EXPECT_TRUE(m.has_value()) << m.error();
  return decode_update(m.value()).value();
}

TEST(YjsMerge, NoUpdatesGiveTheEmptyUpdate) {
  // One zero for the number of clients and one for the number of clients in the delete set.
  EXPECT_EQ(merge_updates({}).value(), (Bytes{0, 0}));
}

TEST(YjsMerge, OverlappingItemsAreCutAfterWhatIsHeld) {
  // A holds "abc" at clocks 0..2; B holds the same insertion grown to "abcdef".
  const Bytes a = encode({{1, {text_item(1, 0, "abc", 3)}}});
  Item grown = text_item(1, 0, "abcdef", 6);
  // Carried only by the longer item, so the tail can be traced to it. It also keeps the tail from
  // being joined to "abc", which has no right origin.
  grown.right_origin = Id{2, 7};
  const Bytes b = encode({{1, {grown}}});
  const Update u = merged({a, b});
  ASSERT_EQ(u.clients.size(), 1u);
  const auto& s = u.clients[0].structs;
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(std::get<ContentString>(std::get<Item>(s[0]).content).text, "abc");
  const Item& tail = std::get<Item>(s[1]);
  EXPECT_EQ(tail.id, (Id{1, 3}));
  // A cut tail follows the unit just before it: it starts at clock 3, so its origin is clock 2.
  EXPECT_EQ(tail.origin, (Id{1, 2}));
  EXPECT_EQ(tail.right_origin, (Id{2, 7}));
  EXPECT_EQ(std::get<ContentString>(tail.content).text, "def");
  EXPECT_EQ(std::get<ContentString>(tail.content).utf16_length, 3u);
}

TEST(YjsMerge, CutInsideASurrogatePairWritesReplacementCharacter) {
  // "a😀b" is 4 UTF-16 units; the other update holds only up to the first half of 😀.
  const Bytes a = encode({{1, {text_item(1, 0, "a\xEF\xBF\xBD", 2)}}});
  // The literal is split because `b` is a hex digit and would otherwise be read as part of the
  // last escape.
  const Bytes b = encode({{1, {text_item(1, 0, "a\xF0\x9F\x98\x80" "b", 4)}}});
  const Update u = merged({a, b});
  const auto& s = u.clients.at(0).structs;
  ASSERT_EQ(s.size(), 1u);  // the cut tail continues the head: joined again
  const auto& text = std::get<ContentString>(std::get<Item>(s[0]).content);
  // The first update holds clocks 0 and 1, so the second is cut at unit 2, between the halves of
  // the emoji. The half left over can't be written as UTF-8 and becomes U+FFFD, which is one unit
  // like the half it replaces, so the length stays 4 and later clocks don't shift.
  EXPECT_EQ(text.text, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  EXPECT_EQ(text.utf16_length, 4u);
  const Struct tail = slice_struct(Struct{text_item(1, 0, "a\xF0\x9F\x98\x80" "b", 4)}, 2);
  EXPECT_EQ(std::get<ContentString>(std::get<Item>(tail).content).text, "\xEF\xBF\xBD" "b");
}

TEST(YjsMerge, RunsOfTypingAreJoinedIntoOneItem) {
  std::vector<Bytes> keys;
  for (uint64_t i = 0; i < 5; ++i) {
    Item it = text_item(1, i, std::string(1, static_cast<char>('a' + i)), 1);
    // Each character names the one before it as its origin, as in continuous typing; without that
    // they would not be joined.
    if (i > 0) it.origin = Id{1, i - 1};
    keys.push_back(encode({{1, {it}}}));
  }
  Item elsewhere = text_item(1, 5, "z", 1);  // typed after the same char, but before another item
  elsewhere.origin = Id{1, 4};
  elsewhere.right_origin = Id{2, 0};
  keys.push_back(encode({{1, {elsewhere}}}));
  // Joining happens where structs are rebuilt: in the decoded merge, and in
  // merge_updates for clients whose inputs overlap.
  std::vector<Update> decoded;
  for (const auto& k : keys) decoded.push_back(decode_update(k).value());
  const Update u = merge_decoded(std::move(decoded));
  // Its `e` is already held by another update, so only `z` can be new. Cut there, it gets origin
  // clock 4 and keeps its right origin, which makes it equal to `elsewhere`.
  Item partial = text_item(1, 4, "ez", 2);  // overlaps clock 4 and 5 of the others
  partial.origin = Id{1, 3};
  partial.right_origin = Id{2, 0};
  auto with_overlap = keys;
  with_overlap.push_back(encode({{1, {partial}}}));
  with_overlap.push_back(encode({{1, {text_item(1, 0, "abc", 3)}}}));
  // Both ways of merging must agree, whatever overlaps were in the inputs.
  EXPECT_EQ(merged(with_overlap), u);
  const auto& s = u.clients.at(0).structs;
  // `z` follows `e` in clock and origin, but its right origin differs, so it stays an item of its
  // own.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(std::get<ContentString>(std::get<Item>(s[0]).content).text, "abcde");
  // The joined item takes its parent from the first character.
  EXPECT_EQ(std::get<Item>(s[0]).parent, (Parent{std::string("t")}));
  EXPECT_EQ(std::get<Item>(s[1]).right_origin, (Id{2, 0}));
}

TEST(YjsMerge, SplittableContentKindsAreCutByUnit) {
  Item any;
  any.id = {4, 0};
  any.parent = std::string("a");
  any.content = ContentAny{{Any{Any::Int{1, false}}, Any{Any::Int{2, false}}, Any{Any::Int{3, false}}}};
  Item json = any;
  json.content = ContentJson{{"1", "2", "3"}};
  Item del = any;
  del.content = ContentDeleted{3};
  // A collected range over clock 0, so each three-unit item below loses its first unit and keeps
  // two.
  const Bytes head = encode({{4, {Gc{{4, 0}, 1}}}});
  for (const Item& it : {any, json, del}) {
    const Update u = merged({head, encode({{4, {it}}})});
    const auto& s = u.clients.at(0).structs;
    ASSERT_EQ(s.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<Gc>(s[0]));
    const Item& tail = std::get<Item>(s[1]);
    EXPECT_EQ(struct_length(tail), 2u);
    // The tail still names clock 0 as its origin, though only a collected range is held there.
    EXPECT_EQ(tail.origin, (Id{4, 0}));
    if (const auto* a = std::get_if<ContentAny>(&tail.content)) {
      EXPECT_EQ(a->values.front(), (Any{Any::Int{2, false}}));
    }
    if (const auto* j = std::get_if<ContentJson>(&tail.content)) {
      EXPECT_EQ(j->values, (std::vector<std::string>{"2", "3"}));
    }
  }
}

TEST(YjsMerge, GapsBecomeSkipsAndClientsStayApart) {
  // Client 9 begins at clock 3. Nothing is put in front of it: a Skip fills a gap between structs,
  // not the clocks before the first.
  const Bytes a = encode({{1, {text_item(1, 0, "ab", 2)}}, {9, {Gc{{9, 3}, 2}}}});
  const Bytes b = encode({{1, {Gc{{1, 5}, 1}}}});
  const Update u = merged({a, b});
  ASSERT_EQ(u.clients.size(), 2u);
  EXPECT_EQ(u.clients[0].client, 9u);  // higher clients first
  EXPECT_EQ(std::get<Gc>(u.clients[0].structs[0]).id, (Id{9, 3}));
  const auto& s = u.clients[1].structs;
  ASSERT_EQ(s.size(), 3u);
  // Clocks 0 and 1 are held and the next struct is at 5, so the Skip covers 2 to 4.
  EXPECT_EQ(std::get<Skip>(s[1]).id, (Id{1, 2}));
  EXPECT_EQ(std::get<Skip>(s[1]).length, 3u);
  EXPECT_EQ(std::get<Gc>(s[2]).id, (Id{1, 5}));
  // A skip in an input is a hole, not content: the other update fills it.
  const Bytes holes = encode({{1, {Gc{{1, 0}, 1}, Skip{{1, 1}, 4}, Gc{{1, 5}, 1}}}});
  const Update filled = merged({holes, encode({{1, {Gc{{1, 0}, 6}}}})});
  const auto& f = filled.clients.at(0).structs;
  ASSERT_EQ(f.size(), 1u);  // adjacent collected ranges are joined
  EXPECT_EQ(std::get<Gc>(f[0]).length, 6u);
}

// Skips alone hold no content, so even two overlapping ones leave client 3 with nothing to write.
TEST(YjsMerge, ClientsHoldingOnlySkipsAreLeftOut) {
  const Bytes a = encode({{3, {Skip{{3, 0}, 4}}}, {1, {Gc{{1, 0}, 1}}}});
  const Bytes b = encode({{3, {Skip{{3, 2}, 4}}}});
  const Update u = merged({a, b});
  ASSERT_EQ(u.clients.size(), 1u);
  EXPECT_EQ(u.clients[0].client, 1u);
}

TEST(YjsMerge, DeleteSetsAreJoined) {
  const Bytes a = encode({}, {{3, {{0, 2}, {10, 1}}}, {5, {{1, 1}}}});
  // {0, 2} ends where {2, 3} begins and they become {0, 5}; likewise {10, 1} and {11, 4} give {10,
  // 5}. The empty range {8, 0} disappears.
  const Bytes b = encode({}, {{3, {{2, 3}, {8, 0}, {11, 4}}}});
  const Update u = merged({a, b});
  ASSERT_EQ(u.delete_set.size(), 2u);
  EXPECT_EQ(u.delete_set[0].client, 5u);
  EXPECT_EQ(u.delete_set[1].ranges, (std::vector<DeleteRange>{{0, 5}, {10, 5}}));
}

TEST(YjsMerge, MergingIsIdempotentAndOrderFree) {
  const Bytes a = encode({{1, {text_item(1, 0, "hello", 5)}}}, {{1, {{1, 2}}}});
  const Bytes b = encode({{1, {text_item(1, 0, "hello world", 11)}}, {2, {Gc{{2, 0}, 3}}}});
  const Bytes ab = merge_updates(std::vector<Bytes>{a, b}).value();
  // Merging a result with itself or with one of its inputs must give the same bytes, so updates
  // may be applied repeatedly.
  EXPECT_EQ(merge_updates(std::vector<Bytes>{ab, ab, a}).value(), ab);
  EXPECT_EQ(merge_updates(std::vector<Bytes>{ab}).value(), ab);
  const Update ba = merged({b, a});
  // Whichever input comes first, the same clocks are held with the same text.
  std::string text;
  // The pieces are put together before comparing, so the check does not depend on how many items
  // hold the text. Client 1 is at index 1 because client 2 sorts before it.
  for (const auto& s : ba.clients.at(1).structs) text += std::get<ContentString>(std::get<Item>(s).content).text;
  EXPECT_EQ(text, "hello world");
}

TEST(YjsMerge, InvalidInputNamesTheUpdate) {
  const Bytes good = encode({{1, {text_item(1, 0, "a", 1)}}});
  // Updates are numbered from 1 in messages. The second announces one client and then ends.
  auto r = merge_updates(std::vector<Bytes>{good, Bytes{0x01}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "update 2: 1 clients announced but the data is too short at byte 1");
  // A lone update is reported without a number. An empty byte string is an error, unlike an empty
  // list of updates, which merges to the empty update.
  auto single = merge_updates(std::vector<Bytes>{Bytes{}});
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error(), "truncated data reading number of clients at byte 0");
}

}  // namespace
}  // namespace drelva::yjs
