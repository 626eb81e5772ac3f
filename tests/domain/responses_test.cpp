// Response records: every member in its order, absent values as null.
#include "domain/responses.h"

#include <gtest/gtest.h>

#include "util/json.h"

namespace drelva {
namespace {

// Comparing the dumped text rather than parsed JSON makes member order part of the test: a moved,
// renamed or dropped key fails it.
TEST(ResponseRecords, EveryMemberInOrderWithNulls) {
  User u;
  u.id = "u";
  u.username = "alice";
  // The hash and google_sub are filled in so that the exact match below fails if either reaches
  // the response. surname and email stay unset and must appear as null.
  u.password_hash = "$argon2id$secret";
  u.name = "Alice";
  u.created_at = "t";
  u.google_sub = "g";
  EXPECT_EQ(dump_json(to_json(UserResponse::from(u))),
            R"({"id":"u","username":"alice","name":"Alice","surname":null,"email":null,"created_at":"t"})");

  // Members not assigned here show their defaults: false for read_only, shared and is_guest_page,
  // null for the optional ones such as color and icon.
  PageResponse p;
  p.id = "p";
  p.folder_id = "f";
  p.name = "N";
  p.creator_id = "c";
  p.created_at = "t1";
  p.updated_at = "t2";
  p.visibility = "private";
  p.my_access = "write";
  p.creator_name = "C";
  p.is_creator = true;
  EXPECT_EQ(dump_json(to_json(p)),
            R"({"id":"p","folder_id":"f","name":"N","creator_id":"c","created_at":"t1","updated_at":"t2",)"
            R"("visibility":"private","read_only":false,"shared":false,"last_synced_at":null,"sync_error":null,)"
            R"("my_access":"write","creator_name":"C","creator_email":null,"is_creator":true,"is_guest_page":false,)"
            R"("color":null,"icon":null})");

  // These records are filled by position, so reordering a struct's members changes which value
  // lands under which key. Differing values such as t1 and t2 expose a swap.
  EXPECT_EQ(dump_json(to_json(Document{"d", "T", "C", "o", "t1", "t2"})),
            R"({"id":"d","title":"T","content":"C","owner_id":"o","created_at":"t1","updated_at":"t2"})");
  EXPECT_EQ(dump_json(to_json(Team{"t", "T", "a", "b"})), R"({"id":"t","name":"T","created_at":"a","updated_at":"b"})");
  EXPECT_EQ(dump_json(to_json(Comment{"c", "w", "a", "hi", "t1", "t2"})),
            R"({"id":"c","widget_id":"w","author_id":"a","body":"hi","created_at":"t1","updated_at":"t2"})");
  EXPECT_EQ(dump_json(to_json(AiChatMessage{"m", "s", "user", "q", "t"})),
            R"({"id":"m","session_id":"s","role":"user","content":"q","created_at":"t"})");
  EXPECT_EQ(dump_json(to_json(DownloadProgress{"base", 5, 10, false, std::nullopt})),
            R"({"model":"base","completed":5,"total":10,"done":false,"error":null})");

  DetailsResponse d;
  // With nothing set, the ratings are null while the counts are 0 and tags is an empty array, not
  // null.
  EXPECT_EQ(dump_json(to_json(d)), R"({"avg_rating":null,"rating_count":0,"my_rating":null,"tags":[],"comment_count":0})");
  d.avg_rating = 4.5;
  d.rating_count = 2;
  d.my_rating = 5;
  d.tags = {Tag{"t1", "red", "c"}};
  d.comment_count = 3;
  EXPECT_EQ(dump_json(to_json(d)),
            R"({"avg_rating":4.5,"rating_count":2,"my_rating":5,"tags":[{"id":"t1","name":"red","created_at":"c"}],)"
            R"("comment_count":3})");
}

}  // namespace
}  // namespace drelva
