/*
 * Exercises the update codec in both directions: models are built by hand, encoded, decoded and
 * compared, while hand-written hex feeds the decoder input it must accept or refuse. One large
 * sample update serves two tests, first as a round trip and then as the valid base that gets cut
 * short at every length. Failures are checked by a fragment of the error text, so rewording a
 * message in the codec can break a test here. The last test derives state vectors from encoded
 * updates and round-trips one directly.
 */
#include "yjs/update.h"

#include <gtest/gtest.h>

namespace drelva::yjs {
namespace {

using Bytes = std::vector<uint8_t>;

// Turns each pair of digits into one byte. A leftover odd digit is dropped silently, and std::stoi
// throws if a pair does not start with a hex digit.
Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Leaves both origins unset, so the parent is what places the item; here it is the name of a root
// type rather than an Id.
Item root_item(uint64_t client, uint64_t clock, std::string root, Content c) {
  Item it;
  it.id = {client, clock};
  it.parent = std::move(root);
  it.content = std::move(c);
  return it;
}

// One struct of every kind and one item of every content kind.
Update every_kind() {
  Update u;
  ClientStructs a;
  a.client = 7;
  uint64_t clock = 0;
  // Keeps the clocks contiguous: each struct starts where the previous one ended. The length is
  // taken before the move because the struct may be emptied by it. Callers read clock while
  // building the argument, before this body advances it.
  auto add = [&](Struct s) {
    const uint64_t len = struct_length(s);
    a.structs.push_back(std::move(s));
    clock += len;
  };
  // Length counts UTF-16 units, not bytes or characters: "h" is 1 and the emoji is a surrogate
  // pair, giving 3 for 5 bytes of UTF-8.
  add(root_item(7, clock, "t", ContentString{"h\xF0\x9F\x98\x80", 3}));
  Item follow;
  follow.id = {7, clock};
  // Points at the last unit of the string above: clock is 3 here, so the origin is {7, 2}. With an
  // origin present the item needs no parent.
  follow.origin = Id{7, clock - 1};
  follow.right_origin = Id{9, 4};
  follow.content = ContentFormat{"bold", "true"};
  add(follow);
  add(root_item(7, clock, "t", ContentEmbed{"{\"image\":\"a.png\"}"}));
  add(root_item(7, clock, "a", ContentJson{{"1", "undefined", "{\"x\":[null]}"}}));
  add(root_item(7, clock, "a", ContentBinary{{1, 2, 3}}));
  add(root_item(7, clock, "a", ContentAny{{Any{Any::Int{5, false}}, Any{std::string("s")}}}));
  add(root_item(7, clock, "a", ContentDeleted{4}));
  add(Gc{{7, clock}, 3});
  add(Skip{{7, clock}, 2});
  for (uint8_t t = 0; t <= 6; ++t) {
    ContentType ct{static_cast<TypeRef>(t), ""};
    if (ct.type == TypeRef::XmlElement) ct.name = "p";
    if (ct.type == TypeRef::XmlHook) ct.name = "hook";
    Item it;
    it.id = {7, clock};
    // Client 3 has no structs in this update, so the round trip also shows that a parent Id need
    // not resolve within it.
    it.parent = Id{3, 1};
    it.has_parent_sub = true;
    it.parent_sub = "key" + std::to_string(t);
    it.content = ct;
    add(it);
  }
  Item doc;
  doc.id = {7, clock};
  doc.right_origin = Id{7, 0};
  doc.has_parent_sub = true;  // the key is not written when a neighbour is named
  doc.content = ContentDoc{"guid-1", Any{Any::Object{{"gc", Any{true}}}}};
  add(doc);
  u.clients.push_back(std::move(a));
  // Client 7 comes before client 2 and the round trip compares whole models, so the order of
  // entries has to survive.
  u.delete_set.push_back(ClientDeletes{7, {{0, 2}, {9, 4}}});
  u.delete_set.push_back(ClientDeletes{2, {{5, 1}}});
  return u;
}

TEST(YjsUpdate, EveryStructAndContentKindRoundTrips) {
  const Update u = every_kind();
  auto bytes = encode_update(u);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  auto back = decode_update(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, u);
  // Encoding the decoded model again must give identical bytes, which model equality alone would
  // not show.
  auto again = encode_update(*back);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *bytes);
}

TEST(YjsUpdate, DecodesAnUpdateWrittenByYjs) {
  // One client inserting "x" into the root text "t".
  auto u = decode_update(hex("0101deacccd1060004010174017800"));
  ASSERT_TRUE(u.has_value()) << u.error();
  ASSERT_EQ(u->clients.size(), 1u);
  const auto& cs = u->clients[0];
  ASSERT_EQ(cs.structs.size(), 1u);
  const auto& it = std::get<Item>(cs.structs[0]);
  EXPECT_EQ(it.id.clock, 0u);
  EXPECT_FALSE(it.origin.has_value());
  EXPECT_EQ(std::get<std::string>(it.parent), "t");
  EXPECT_EQ(std::get<ContentString>(it.content).text, "x");
  EXPECT_TRUE(u->delete_set.empty());
  // Byte equality ties the encoder to the foreign layout; a round trip through our own code could
  // agree with itself and still differ from it.
  EXPECT_EQ(encode_update(*u).value(), hex("0101deacccd1060004010174017800"));
}

TEST(YjsUpdate, MalformedUpdatesAreRefused) {
  const Bytes valid = encode_update(every_kind()).value();
  struct Case {
    const char* name;
    Bytes data;
    const char* message;
  };
  // Two zero counts, no clients and no deletions, already form a complete empty update, so the
  // third zero is the single byte left over.
  Bytes trailing = hex("0000");
  trailing.push_back(0);
  // Hex literals are split between fields for reading and joined by the compiler. Offsets in
  // messages count from 0: the unknown kind 0b, which is 11, follows four header bytes and is
  // reported at byte 4. The two cut cases depend on the layout of the sample, so reordering its
  // structs or deletions may change which message appears.
  const Case cases[] = {
      {"empty input", {}, "truncated data reading number of clients at byte 0"},
      {"only the client count", hex("01"), "1 clients announced but the data is too short"},
      {"struct count too large", hex("010a01000000"), "10 structs announced but the data is too short"},
      {"cut inside a struct", Bytes(valid.begin(), valid.begin() + 9), "structs announced but the data is too short"},
      {"cut inside the delete set", Bytes(valid.begin(), valid.end() - 1), "deleted ranges announced but the data is too short"},
      {"unknown struct kind", hex("01010100" "0b" "00"), "unknown struct kind 11 at byte 4"},
      {"unknown type kind", hex("01010100" "07010174" "07" "00"), "unknown type kind 7 at byte 8"},
      {"invalid parent info", hex("01010100" "0402016100" "00"), "invalid parent info 2 at byte 5"},
      {"string past the end", hex("01010100" "0401017409616200"), "length 9 runs past the end"},
      {"invalid JSON in embed", hex("01010100" "0501017403" "78797a" "00"), "embed content: unexpected character"},
      {"invalid JSON content", hex("01010100" "0201017402" "02" "7b7d" "01" "2c" "00"), "JSON content value"},
      {"format value not JSON", hex("01010100" "060101740162017800"), "format value: unexpected character"},
      {"length 0 struct", hex("01010100" "0000" "00"), "struct of length 0 at byte 4"},
      {"same client twice", hex("02" "0101000001" "0101000001" "00"), "client 1 appears twice"},
      {"clock out of range", hex("010101" "ffffffffffffff0f" "0002" "00"), "clock of client 1 runs out of range"},
      {"delete range out of range", hex("00" "010101" "ffffffffffffff0f" "02"), "deleted range runs out of range"},
      {"trailing bytes", trailing, "1 unexpected bytes after the update"},
      {"invalid UTF-8 in text", hex("01010100" "04010174" "02c328" "00"), "invalid UTF-8 sequence"},
  };
  for (const auto& c : cases) {
    auto r = decode_update(c.data);
    // Stops the test here because the next line reads error(), which needs a failed result.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().find(c.message), std::string::npos) << c.name << ": " << r.error();
  }
  // No prefix of a valid update is valid, and none reads past its end.
  for (size_t n = 0; n < valid.size(); ++n) {
    // Starts with the empty prefix and ends one byte short of the full update. EXPECT lets the
    // loop go on and report each accepted length.
    EXPECT_FALSE(decode_update(std::span(valid.data(), n)).has_value()) << n;
  }
}

TEST(YjsUpdate, EncoderRefusesModelsThatCannotBeWritten) {
  Update u;
  ClientStructs cs;
  cs.client = 1;
  Item orphan;
  // Neither origin nor a parent is set, leaving the encoder nothing to place the item by.
  orphan.id = {1, 0};
  orphan.content = ContentBinary{{1}};
  cs.structs.push_back(orphan);
  u.clients.push_back(cs);
  EXPECT_NE(encode_update(u).error().find("neither origin nor parent"), std::string::npos);

  // Replaces the orphan so that one fault is present at a time: "ab" is 2 units but claims 5.
  u.clients[0].structs[0] = root_item(1, 0, "t", ContentString{"ab", 5});
  EXPECT_NE(encode_update(u).error().find("does not match its length"), std::string::npos);

  u.clients[0].structs[0] = root_item(1, 0, "t", ContentString{"ab", 2});
  // The string fills clocks 0 and 1, so the next struct must start at 2. A gap has to be spelled
  // out with a Skip, not implied by a jump to 5.
  u.clients[0].structs.push_back(Gc{{1, 5}, 1});
  EXPECT_NE(encode_update(u).error().find("does not follow clock 2"), std::string::npos);
}

// For client 5 the string covers 0 to 2 and the Gc 3 to 4, so the run ends at 5. The Skip stops
// the count, and the Gc at 9 beyond it adds nothing. Client 6 is left out entirely rather than
// listed with 0.
TEST(YjsUpdate, StateVectorCountsRunsFromClockZero) {
  Update u;
  ClientStructs a{5, {}};
  a.structs.push_back(root_item(5, 0, "t", ContentString{"abc", 3}));
  a.structs.push_back(Gc{{5, 3}, 2});
  a.structs.push_back(Skip{{5, 5}, 4});
  a.structs.push_back(Gc{{5, 9}, 1});
  ClientStructs b{6, {}};
  b.structs.push_back(Gc{{6, 4}, 2});  // does not start at 0: not reachable alone
  u.clients = {a, b};
  auto sv = state_vector_from_update(encode_update(u).value());
  ASSERT_TRUE(sv.has_value()) << sv.error();
  EXPECT_EQ(*sv, (StateVector{{5, 5}}));
  // Client 300 does not fit the 7 payload bits of one varint byte, so this covers a multi-byte
  // number too.
  auto round = decode_state_vector(encode_state_vector({{1, 10}, {300, 2}}));
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(*round, (StateVector{{1, 10}, {300, 2}}));
  // Announces two entries but ends after one more byte.
  EXPECT_FALSE(decode_state_vector(hex("0201")).has_value());
}

}  // namespace
}  // namespace drelva::yjs
