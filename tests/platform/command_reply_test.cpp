// The channel's reply read as it arrives: a text result decoded piece by piece wherever the
// pieces are cut, any other reply kept whole, a reply that is not one refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/command_reply.h"

using namespace drelva;
using platform::ReplyReader;

namespace {

// Replies written out as literals are run through a ReplyReader once for each way of cutting them,
// and the result is compared with the outcome the table expects. read_in_pieces feeds the pieces
// in order, then calls finish, and gathers what the sink received, what the reader kept and the
// first error into a Read. The main test crosses each Case with the cuttings of its reply and with
// both forms, so a decoder state lost between two feeds shows up as a difference. A second test
// makes the sink itself fail.
enum class Outcome { Text, Kept, Refused };

struct Case {
  const char* name;
  std::string reply;
  Outcome outcome;
  std::string text;  // the decoded text, for Outcome::Text
};

// When ok is false only error is meaningful for the checks; out may already hold text that reached
// the sink before the reply turned out bad.
struct Read {
  bool ok = false;
  bool streamed = false;
  std::string out;
  std::string kept;
  std::string error;
};

// Feeds `reply` in the given pieces (sizes; the rest goes last).
Read read_in_pieces(const std::string& reply, ReplyReader::Form form, const std::vector<std::size_t>& cuts) {
  Read read;
  ReplyReader reader(form, [&](std::string_view piece) -> std::expected<void, std::string> {
    read.out.append(piece);
    return {};
  });
  std::size_t at = 0;
  auto feed = [&](std::size_t size) {
    auto fed = reader.feed(std::string_view(reply).substr(at, size));
    at += size;
    if (!fed) read.error = fed.error();
    return fed.has_value();
  };
  // The first failed feed ends the reading, so the reader is given nothing more after an error and
  // finish isn't called.
  for (std::size_t size : cuts)
    if (!feed(size)) return read;
  // The cuts may add up to at most the reply's size: beyond it `at` would pass the end and substr
  // would throw. When they add up to exactly that, as byte by byte, this feeds an empty last
  // piece.
  if (!feed(reply.size() - at)) return read;
  // A reply broken off, such as one without its closing brace, can only be told here, since a feed
  // can't know that nothing follows.
  auto finished = reader.finish();
  if (!finished) {
    read.error = finished.error();
    return read;
  }
  read.ok = true;
  read.streamed = *finished;
  read.kept = reader.kept();
  return read;
}

// Every way of cutting the reply in two, and into single bytes.
std::vector<std::vector<std::size_t>> cuttings(std::size_t size) {
  // Starts with one empty list of cuts, which feeds the reply whole. A two-byte reply gives three
  // cuttings: {}, {1} and {1,1}.
  std::vector<std::vector<std::size_t>> all{{}};
  for (std::size_t cut = 1; cut < size; ++cut) all.push_back({cut});
  // The parentheses matter: braces would make the two cuts `size` and 1.
  all.push_back(std::vector<std::size_t>(size, 1));
  return all;
}

TEST(CommandReply, ATextResultIsDecodedWhereverThePiecesAreCutAndAnyOtherReplyIsKeptWhole) {
  // In the surrogate pair, d83d gives 0x3D and de00 gives 0x200, so the character is 0x10000 +
  // (0x3D << 10) + 0x200 = U+1F600, the four bytes expected. The zero byte needs a std::string
  // with a length, as a plain literal would end there.
  const std::vector<Case> cases = {
      {"plain text", "{\"ok\":\"hello\"}\n", Outcome::Text, "hello"},
      {"an empty text", "{\"ok\":\"\"}\n", Outcome::Text, ""},
      {"the short escapes", R"({"ok":"a\"b\\c\/d\b\f\n\r\t"})" "\n", Outcome::Text, "a\"b\\c/d\b\f\n\r\t"},
      {"\\u escapes, a zero byte among them", R"({"ok":"\u0000\u00e9\u20AC"})", Outcome::Text,
       std::string("\0", 1) + "\xC3\xA9\xE2\x82\xAC"},
      {"a surrogate pair", R"({"ok":"<\ud83d\ude00>"})" "\n", Outcome::Text, "<\xF0\x9F\x98\x80>"},
      {"raw UTF-8 of two, three and four bytes", "{\"ok\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}\n",
       Outcome::Text, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"white space after the text", "{\"ok\":\"x\" }\r\n", Outcome::Text, "x"},
      {"an error reply", "{\"error\":\"Drelva is busy with other commands - try again\"}\n", Outcome::Kept, ""},
      {"an error reply holding what a result starts with", "{\"error\":\"{\\\"ok\\\":\\\"\"}\n", Outcome::Kept, ""},
      {"a file error", "{\"file_error\":\"Couldn't write /x: No space left on device\"}\n", Outcome::Kept, ""},
      {"a count of bytes written", "{\"written\":12}\n", Outcome::Kept, ""},
      {"a result that is no text", "{\"ok\":{\"a\":\"b\"}}\n", Outcome::Kept, ""},
      {"a null result", "{\"ok\":null}\n", Outcome::Kept, ""},
      {"a reply shorter than a result's start", "{}", Outcome::Kept, ""},
      {"a lone high surrogate", R"({"ok":"\ud83d"})", Outcome::Refused, ""},
      {"a high surrogate before another escape", R"({"ok":"\ud83d\n"})", Outcome::Refused, ""},
      {"a high surrogate before no low one", R"({"ok":"\ud83d\u0041"})", Outcome::Refused, ""},
      {"a lone low surrogate", R"({"ok":"\ude00"})", Outcome::Refused, ""},
      {"an unknown escape", R"({"ok":"\x"})", Outcome::Refused, ""},
      {"a bad hex digit", R"({"ok":"\u00g0"})", Outcome::Refused, ""},
      {"a raw control character", "{\"ok\":\"a\x01\"}", Outcome::Refused, ""},
      {"a byte that starts no UTF-8", "{\"ok\":\"a\xFF\"}", Outcome::Refused, ""},
      {"a UTF-8 sequence broken off", "{\"ok\":\"a\xE2\x82z\"}", Outcome::Refused, ""},
      {"a text without its end", "{\"ok\":\"abc", Outcome::Refused, ""},
      {"an escape the reply ends in", "{\"ok\":\"ab\\", Outcome::Refused, ""},
      {"a \\u escape the reply ends in", "{\"ok\":\"ab\\u00", Outcome::Refused, ""},
      {"a UTF-8 sequence the reply ends in", "{\"ok\":\"a\xE2\x82", Outcome::Refused, ""},
      {"no closing brace", "{\"ok\":\"abc\"", Outcome::Refused, ""},
      {"a second member", "{\"ok\":\"abc\",\"b\":1}", Outcome::Refused, ""},
      {"two closing braces", "{\"ok\":\"abc\"}}", Outcome::Refused, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What a printed text result is: the JSON string as it came.
    std::string as_json;
    // The text's opening quote is at index 6, after `{"ok":`, and the last quote in the reply
    // closes it. For `{"ok":"hello"}` that one is at 12, so 7 characters are taken: `"hello"` with
    // its quotes.
    if (c.outcome == Outcome::Text) as_json = c.reply.substr(6, c.reply.rfind('"') - 6 + 1);
    for (const auto& cuts : cuttings(c.reply.size())) {
      SCOPED_TRACE(cuts.empty() ? std::string("whole") : cuts.size() == 1 ? "cut at " + std::to_string(cuts[0])
                                                                         : std::string("byte by byte"));
      // The form changes only what the sink gets from a text result: an empty text is nothing as
      // Text but two quotes as Json. Kept and refused replies must come out the same in both.
      for (auto form : {ReplyReader::Form::Text, ReplyReader::Form::Json}) {
        Read read = read_in_pieces(c.reply, form, cuts);
        switch (c.outcome) {
          case Outcome::Text:
            ASSERT_TRUE(read.ok) << read.error;
            EXPECT_TRUE(read.streamed);
            EXPECT_EQ(read.out, form == ReplyReader::Form::Text ? c.text : as_json);
            break;
          case Outcome::Kept:
            ASSERT_TRUE(read.ok) << read.error;
            EXPECT_FALSE(read.streamed);
            EXPECT_EQ(read.out, "");
            // Byte for byte, with the line's newline, even when the first pieces could still have
            // begun a text result.
            EXPECT_EQ(read.kept, c.reply);
            break;
          case Outcome::Refused:
            ASSERT_FALSE(read.ok);
            EXPECT_EQ(read.error, platform::kUnreadableReply);
            break;
        }
      }
    }
  }
}

TEST(CommandReply, TheSinksFailureEndsTheReadingWithItsText) {
  int pieces = 0;
  ReplyReader reader(ReplyReader::Form::Text, [&](std::string_view) -> std::expected<void, std::string> {
    ++pieces;
    return std::unexpected("Couldn't write out.json: No space left on device");
  });
  // The reply is left unfinished, so the failure has to come out of feed itself, with no call to
  // finish.
  auto fed = reader.feed("{\"ok\":\"abc");
  // Stops the test here on success, because error() may not be read from an expected that holds a
  // value.
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error(), "Couldn't write out.json: No space left on device");
  EXPECT_EQ(pieces, 1);
}

}  // namespace
