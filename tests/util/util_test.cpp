/*
 * Pins the text helpers at their edges: RFC 3339 times, base64, strict JSON parsing, Unicode white
 * space and UTF-8 faults. The larger tests walk a table of inputs with the expected result, so a
 * new edge case is usually a new row. Times and base64 are checked in both directions, because
 * what is written must be read back as the same value. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "util/base64.h"
#include "util/json.h"
#include "util/text.h"
#include "util/time.h"
#include <date/date.h>

using namespace drelva;

TEST(Time, FractionUsesFewestOfThreeSixNineDigits) {
  using namespace std::chrono;
  // A whole second in UTC, so each row's `frac` is the entire fraction of the formatted time.
  auto base = date::sys_days{date::year{2026} / 1 / 2} + hours(3) + minutes(4) + seconds(5);
  struct Case { nanoseconds frac; const char* want; };
  // Digits come in groups of three: 120 ms is `.120`, not `.12`; 1000 µs is a whole millisecond
  // and needs only `.001`; 1 ns needs all nine. A zero fraction has no point at all.
  const Case cases[] = {
      {nanoseconds(0), "2026-01-02T03:04:05+00:00"},
      {milliseconds(120), "2026-01-02T03:04:05.120+00:00"},
      {microseconds(123456), "2026-01-02T03:04:05.123456+00:00"},
      {microseconds(1000), "2026-01-02T03:04:05.001+00:00"},
      {nanoseconds(1), "2026-01-02T03:04:05.000000001+00:00"},
  };
  for (const auto& c : cases) {
    // The sum may be finer than the clock's own duration, and such a narrowing has to be asked
    // for.
    auto tp = time_point_cast<system_clock::duration>(base + c.frac);
    EXPECT_EQ(format_time(tp), c.want);
    auto back = parse_rfc3339(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, to_utc_time(tp));
  }
  EXPECT_FALSE(parse_rfc3339("2026-01-02 03:04").has_value());
  // Well formed, but no such day: the calendar is checked, not just the digits.
  EXPECT_FALSE(parse_rfc3339("2026-02-30T00:00:00Z").has_value());
  // The offset is subtracted to reach UTC: 04:04:05 at +01:00 is 03:04:05Z.
  EXPECT_EQ(parse_rfc3339("2026-01-02T04:04:05+01:00"), parse_rfc3339("2026-01-02T03:04:05Z"));
}

// The clock's 64-bit nanoseconds hold 1677-09-21 to 2262-04-11; text holds years 0000-9999 and
// each comes back as written, in order.
TEST(Time, EveryYearOfTheTextIsReadAndWrittenExactly) {
  // Keep the rows in ascending order, since the loop compares each with the one before, and in the
  // form format_time writes: `+00:00` and a fraction of 0, 3, 6 or 9 digits.
  const char* kept[] = {
      "0000-01-01T00:00:00+00:00",
      "0001-01-01T00:00:00+00:00",
      "1066-10-14T09:00:00+00:00",
      "1677-09-21T00:12:43.145224191+00:00",  // one nanosecond before the clock's first
      "1969-12-31T23:59:59.500+00:00",        // before 1970 the seconds round down
      "2026-01-02T03:04:05.123456+00:00",
      "2262-04-11T23:47:16.854775808+00:00",  // one after the clock's last
      "2300-01-01T00:00:00+00:00",
      "9999-12-31T23:59:59.999999999+00:00",
  };
  std::optional<UtcTime> previous;
  for (const char* text : kept) {
    auto time = parse_rfc3339(text);
    ASSERT_TRUE(time.has_value()) << text;
    EXPECT_EQ(format_time(*time), text);
    if (previous) {
      EXPECT_LT(*previous, *time) << text;
    }
    previous = *time;
  }
  EXPECT_EQ(format_time(*parse_rfc3339("1066-10-14T10:00:00+01:00")), "1066-10-14T09:00:00+00:00");
  // The range is judged after the offset is applied: adding the hour lands in the last second of
  // 9999, still inside.
  EXPECT_EQ(format_time(*parse_rfc3339("9999-12-31T22:59:59.5-01:00")), "9999-12-31T23:59:59.500+00:00");
  EXPECT_EQ(format_time(*parse_rfc3339("0000-01-01T00:59:59+00:59")), "0000-01-01T00:00:59+00:00");
  // A tenth fraction digit is accepted but not kept, as the time holds nanoseconds.
  EXPECT_EQ(format_time(*parse_rfc3339("2026-01-02T03:04:05.1234567891Z")), "2026-01-02T03:04:05.123456789+00:00");
  EXPECT_EQ(kFirstTime, *parse_rfc3339("0000-01-01T00:00:00Z"));
  EXPECT_EQ(kLastTime, *parse_rfc3339("9999-12-31T23:59:59.999999999Z"));

  // The clock's own times near the edges of its range are written as they are.
  using namespace std::chrono;
  // min() is 2^63 nanoseconds before 1970. Its second, rounded down, begins before the clock's
  // range, so the fraction .145224192 can't be found by subtracting in the clock's own type
  // without overflow.
  EXPECT_EQ(format_time(system_clock::time_point::min()), "1677-09-21T00:12:43.145224192+00:00");
  EXPECT_EQ(format_time(system_clock::time_point::max()), "2262-04-11T23:47:16.854775807+00:00");

  struct Refused {
    const char* text;
    TimeTextFault fault;
  };
  // `outside_years` is for a readable time whose instant leaves 0000-9999: 00:30 at +01:00 on the
  // first day is 23:30 of the day before, and second 60 of the last minute rolls into year 10000.
  // Text that can't be read as a time at all is `not_a_time`.
  const Refused refused[] = {
      {"0000-01-01T00:30:00+01:00", TimeTextFault::outside_years},
      {"9999-12-31T23:30:00-01:00", TimeTextFault::outside_years},
      {"9999-12-31T23:59:60Z", TimeTextFault::outside_years},
      {"10000-01-01T00:00:00Z", TimeTextFault::not_a_time},
      {"-001-01-01T00:00:00Z", TimeTextFault::not_a_time},
      {"9999-12-32T00:00:00Z", TimeTextFault::not_a_time},
      {"2026-01-02T03:04:05.Z", TimeTextFault::not_a_time},
  };
  for (const auto& r : refused) {
    auto time = parse_rfc3339(r.text);
    ASSERT_FALSE(time.has_value()) << r.text;
    EXPECT_EQ(time.error(), r.fault) << r.text;
  }
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(base64_encode(std::string_view("ab")), "YWI=");
  struct Case { const char* in; bool ok; };
  // In `YWJ=` the J is 001001 and its last two bits belong to no byte. Ignoring them would give
  // the same bytes as `YWI=`, so two texts would stand for one value. `YW-_` uses the URL
  // alphabet, which the plain decoder refuses.
  const Case cases[] = {
      {"", true},       {"YWI=", true},  {"YWJj", true}, {"YWI", false},  // missing padding
      {"YWJ=", false},                                                     // unused bits set
      {"Y=I=", false},  {"YW I", false}, {"YWI==", false}, {"YW-_", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.in).has_value(), c.ok) << c.in;
  // The bits of FF FE split into 63, 63 and 56, which is `__4`; the URL form writes no padding and
  // refuses it when reading.
  EXPECT_EQ(base64url_encode(std::string_view("\xff\xfe")), "__4");
  EXPECT_EQ(*base64url_decode("__4"), "\xff\xfe");
  EXPECT_FALSE(base64url_decode("__4=").has_value());
}

TEST(Json, RefusesDuplicatesAndDeepNesting) {
  // Keys must be unique within one object only; the inner `a` does not clash with the outer one.
  EXPECT_TRUE(parse_json_strict(R"({"a":1,"b":{"a":2}})").has_value());
  auto dup = parse_json_strict(R"({"a":1,"b":[{"x":1,"x":2}]})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind, JsonParseError::Kind::DuplicateKey);
  EXPECT_NE(dup.error().message.find("`x`"), std::string::npos);
  // The brackets balance, so depth is the only thing wrong with this text.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto d = parse_json_strict(deep);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, JsonParseError::Kind::TooDeep);
  EXPECT_EQ(parse_json_strict("{").error().kind, JsonParseError::Kind::Syntax);
  // Members keep the order of the text: `z` is not sorted behind `a`.
  auto o = parse_ojson_strict(R"({"z":1,"a":2})");
  EXPECT_EQ(o->dump(), R"({"z":1,"a":2})");
}

TEST(Json, SyntaxErrorsReadAsAPlainSentenceWithThePosition) {
  struct Case {
    const char* text;
    const char* plain;
  };
  // Columns count from 1 and start again after a newline. The end of input is placed one past the
  // last character, so `{` fails at column 2.
  const Case cases[] = {
      {"{", "unexpected end of input at line 1, column 2"},
      {"{\"a\":}", "unexpected '}' at line 1, column 6"},
      {"[1,\n2,", "unexpected end of input at line 2, column 3"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_strict(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().plain, c.plain) << parsed.error().message;
  }
}

TEST(Text, UnicodeWhiteSpaceTrim) {
  EXPECT_EQ(trim_ws("\u3000 a b\u00a0\t\n"), "a b");
  EXPECT_TRUE(is_blank("\u2003\u2028"));
  EXPECT_FALSE(is_blank("\u200b"));  // zero-width space is not White_Space
  // Counts code points, not bytes: these six take ten bytes.
  EXPECT_EQ(utf8_length("h\u00e9llo\U0001F600"), 6u);
  EXPECT_EQ(html_escape("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
}

TEST(Utf8, EveryFaultIsFoundWhereTheSequenceStarts) {
  struct Case {
    const char* name;
    std::string bytes;
    Utf8Fault fault;
    // Compared only for rows with a fault: how many bytes could still begin a valid sequence.
    std::size_t valid_prefix;
  };
  // Length is judged before content: F0 41 is two bytes where four are due, so it is Truncated,
  // while E2 41 41 has its three bytes and is BadContinuation.
  const Case cases[] = {
      {"ascii", "a", Utf8Fault::None, 1},
      {"four bytes", "\xF0\x9F\x98\x80", Utf8Fault::None, 4},
      {"lone continuation", "\x80", Utf8Fault::BadLead, 1},
      {"overlong lead", "\xC0\x80", Utf8Fault::BadLead, 1},
      {"cut at the end", "\xE2\x82", Utf8Fault::Truncated, 2},
      {"cut, then a bad byte", "\xF0\x41", Utf8Fault::Truncated, 1},
      {"bad continuation", "\xE2\x41\x41", Utf8Fault::BadContinuation, 1},
      {"overlong three bytes", "\xE0\x80\x80", Utf8Fault::OutOfRange, 1},
      {"past U+10FFFF", "\xF4\x90\x80\x80", Utf8Fault::OutOfRange, 1},
      {"surrogate", "\xED\xA0\x80", Utf8Fault::Surrogate, 1},
  };
  for (const auto& c : cases) {
    Utf8Sequence seq = utf8_sequence_at(c.bytes, 0);
    EXPECT_EQ(seq.fault, c.fault) << c.name;
    if (c.fault != Utf8Fault::None) {
      EXPECT_EQ(seq.valid_prefix, c.valid_prefix) << c.name;
    }
    EXPECT_EQ(is_valid_utf8(c.bytes), c.fault == Utf8Fault::None) << c.name;
  }
  // Each byte of the broken sequence gets its own U+FFFD, so E2 82 becomes two; the valid é is
  // left alone.
  EXPECT_EQ(sanitize_utf8("a\xE2\x82z\xC3\xA9"), "a\uFFFD\uFFFDz\u00e9");
  // U+3000 takes bytes 1 to 3: found forwards from its first byte, and backwards from the offset
  // just past its last.
  EXPECT_EQ(white_space_length_at("a\u3000", 1), 3u);
  EXPECT_EQ(white_space_length_before("a\u3000", 4), 3u);
  EXPECT_EQ(trim_ws_start(" \u00a0x "), "x ");
  EXPECT_EQ(trim_ws_end(" x\u2029"), " x");
}
