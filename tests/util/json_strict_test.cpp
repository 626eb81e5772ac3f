// The strict JSON reader of outside input: what it refuses (a repeated member, nesting past 128
// levels, anything not JSON) and the exact message and position it gives, on one table of
// inputs. The messages are those of the library's callback reader the SAX reader replaced (the
// table and every cut of its texts gave the same answers from both).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

using namespace drelva;

namespace {

// nested(2, "[", "]", "1") gives [[1]]. An opening such as {"a":[ adds two levels per repeat, so
// 64 of them make 128.
std::string nested(int levels, const char* open, const char* close, const std::string& inner = "") {
  std::string out;
  for (int i = 0; i < levels; ++i) out += open;
  out += inner;
  for (int i = 0; i < levels; ++i) out += close;
  return out;
}

// `last` is pasted in as raw member text, so it can repeat an earlier key or hold several members.
// many_members(2, "\"x\":9") gives {"k0":0,"k1":1,"x":9}.
std::string many_members(int count, const std::string& last) {
  std::string out = "{";
  for (int i = 0; i < count; ++i) out += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return out + last + "}";
}

using Kind = JsonParseError::Kind;

struct Case {
  const char* what;
  std::string text;
  // Accepted: the compact form of the result (member order kept). Refused: the message.
  std::string result;
  Kind kind = Kind::Syntax;
  bool accepted = false;
  // Left empty when the user's sentence is the message itself; expected_outcome() then expects the
  // message in both places.
  std::string plain = "";  // for syntax errors: the sentence shown to users
};

// The kind is a filler here, since expected_outcome() returns before it looks at the kind of an
// accepted text.
Case accept(const char* what, std::string text, std::string compact) {
  return {what, std::move(text), std::move(compact), Kind::Syntax, true, ""};
}
Case refuse(const char* what, std::string text, Kind kind, std::string message, std::string plain = "") {
  return {what, std::move(text), std::move(message), kind, false, std::move(plain)};
}

// When a text has two faults, the one met first in reading order is reported: {"a":1,"a":2,} is a
// repeat, while {"a":1,,"a":2} is a syntax error at the second comma, column 8. Columns count from
// 1 and start again on each line. Accepted numbers come back in the library's own spelling, so
// -2e-3 is expected as -0.002 and 1E5 as 100000.0.
std::vector<Case> cases() {
  const std::string dup = "duplicate field `a`";
  // Arrays and objects count alike: 128 arrays around an empty object make 129 levels. The refusal
  // comes as the 129th level opens, which is why 100000 unclosed brackets are called too deep and
  // not unfinished.
  const std::string deep = "nesting deeper than 128 levels";
  return {
      accept("members keep their order", R"({"z":1,"a":{"y":[true,false,null],"b":"x"}})",
             R"({"z":1,"a":{"y":[true,false,null],"b":"x"}})"),
      accept("numbers of each kind", "[0,-1,18446744073709551615,1.5,-2e-3,1E5]",
             "[0,-1,18446744073709551615,1.5,-0.002,100000.0]"),
      accept("a key repeated in siblings and in a child", R"([{"a":1},{"a":2,"b":{"a":3}}])",
             R"([{"a":1},{"a":2,"b":{"a":3}}])"),
      accept("escapes", R"(["\u00e9\n\"", "\ud83d\ude00"])", "[\"\xC3\xA9\\n\\\"\",\"\xF0\x9F\x98\x80\"]"),
      accept("a scalar at the top", " \"x\" ", "\"x\""),
      accept("empty containers", "{\"a\":[],\"b\":{}}", "{\"a\":[],\"b\":{}}"),
      accept("128 levels of arrays", nested(128, "[", "]"), nested(128, "[", "]")),
      accept("128 levels of objects and arrays", nested(64, "{\"a\":[", "]}"), nested(64, "{\"a\":[", "]}")),
      accept("many members, none repeated", many_members(100, "\"last\":1"), many_members(100, "\"last\":1")),

      refuse("a repeated member", R"({"a":1,"a":2})", Kind::DuplicateKey, dup),
      refuse("a repeat deep inside an array", R"({"b":[1,{"x":{"a":1,"c":2,"a":3}}]})", Kind::DuplicateKey, dup),
      refuse("a repeat spelled with an escape", R"({"a":1,"\u0061":2})", Kind::DuplicateKey, dup),
      refuse("a repeat past many members", many_members(100, "\"k70\":true"), Kind::DuplicateKey,
             "duplicate field `k70`"),
      // An object's keys go into a set once it passes 32 members: after 40, a repeat of the first key,
      // of the last one compared in turn, of the one whose arrival made the set, and of the next.
      refuse("a repeat of the first of 40", many_members(40, "\"k0\":true"), Kind::DuplicateKey,
             "duplicate field `k0`"),
      refuse("a repeat of the 32nd of 40", many_members(40, "\"k31\":true"), Kind::DuplicateKey,
             "duplicate field `k31`"),
      refuse("a repeat of the 33rd of 40", many_members(40, "\"k32\":true"), Kind::DuplicateKey,
             "duplicate field `k32`"),
      refuse("a repeat of the 34th of 40", many_members(40, "\"k33\":true"), Kind::DuplicateKey,
             "duplicate field `k33`"),
      refuse("a repeat before a syntax error", R"({"a":1,"a":2,})", Kind::DuplicateKey, dup),
      refuse("a syntax error before a repeat", R"({"a":1,,"a":2})", Kind::Syntax,
             "[json.exception.parse_error.101] parse error at line 1, column 8: syntax error while parsing object "
             "key - unexpected ','; expected string literal",
             "unexpected ',' at line 1, column 8"),
      refuse("129 levels of arrays", nested(129, "[", "]"), Kind::TooDeep, deep),
      refuse("129 levels ending in an object", nested(128, "[", "]", "{}"), Kind::TooDeep, deep),
      refuse("far too deep and unfinished", std::string(100000, '['), Kind::TooDeep, deep),
      refuse("too deep before a syntax error", nested(129, "[", "]") + "x", Kind::TooDeep, deep),
      refuse("a syntax error before the depth", "[1 " + nested(129, "[", "]") + "]", Kind::Syntax,
             "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing array - "
             "unexpected '['; expected ']'",
             "unexpected '[' at line 1, column 4"),
      refuse("empty text", "", Kind::Syntax,
             "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
             "unexpected end of input; expected '[', '{', or a literal",
             "unexpected end of input at line 1, column 1"),
      refuse("a lone brace", "{", Kind::Syntax,
             "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object "
             "key - unexpected end of input; expected string literal",
             "unexpected end of input at line 1, column 2"),
      refuse("a missing value on the second line", "[1,\n2,", Kind::Syntax,
             "[json.exception.parse_error.101] parse error at line 2, column 3: syntax error while parsing value - "
             "unexpected end of input; expected '[', '{', or a literal",
             "unexpected end of input at line 2, column 3"),
      refuse("trailing text", "{} {}", Kind::Syntax,
             "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
             "unexpected '{'; expected end of input",
             "unexpected '{' at line 1, column 4"),
      refuse("a number past a double's range", "[1e400]", Kind::NumberOutOfRange,
             "[json.exception.out_of_range.406] number overflow parsing '1e400'",
             "the number 1e400 at line 1, column 2 is out of range"),
      refuse("a number past the range on a later line", "[1,\n 2, -1e999]", Kind::NumberOutOfRange,
             "[json.exception.out_of_range.406] number overflow parsing '-1e999'",
             "the number -1e999 at line 2, column 5 is out of range"),
      refuse("a raw control character", "[\"a\tb\"]", Kind::Syntax,
             "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
             "invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t; last read: '\"a<U+0009>'",
             "invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t at line 1, column 4"),
      refuse("bad UTF-8", "[\"a\xFF\"]", Kind::Syntax,
             "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
             "invalid string: ill-formed UTF-8 byte; last read: '\"a\xFF'",
             "invalid string: ill-formed UTF-8 byte at line 1, column 4"),
      refuse("a lone surrogate", R"(["\ud800"])", Kind::Syntax,
             "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing value - "
             "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"\\ud800\"'",
             "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at line 1, column 9"),
  };
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// new kind. The "?" is for a value outside the enumeration.
const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Syntax: return "syntax";
    case Kind::NumberOutOfRange: return "range";
    case Kind::DuplicateKey: return "dup";
    case Kind::TooDeep: return "deep";
    case Kind::TooManyValues: return "values";
  }
  return "?";
}

// A template because the ordered and the unordered reader return different types. Folding the
// result into one string lets a single comparison cover acceptance, kind, message and user
// sentence, and print them all when it fails.
template <typename J>
std::string outcome(const std::expected<J, JsonParseError>& parsed) {
  if (parsed) return "accepted " + parsed->dump();
  return std::string("refused ") + kind_name(parsed.error().kind) + ": " + parsed.error().message + " | " + parsed.error().plain;
}

// Must spell its strings just as outcome() does, since the two are compared as text. A repeated
// `a` gives "refused dup: duplicate field `a` | duplicate field `a`".
std::string expected_outcome(const Case& c) {
  if (c.accepted) return "accepted " + c.result;
  return std::string("refused ") + kind_name(c.kind) + ": " + c.result + " | " + (c.plain.empty() ? c.result : c.plain);
}

}  // namespace

TEST(StrictJson, RefusesRepeatsDepthAndSyntaxWithTheMessagesOfTheTable) {
  for (const Case& c : cases()) {
    EXPECT_EQ(outcome(parse_ojson_strict(c.text)), expected_outcome(c)) << c.what;
    // The unordered form sorts its members; what it refuses and says is the same.
    auto unordered = parse_json_strict(c.text);
    if (c.accepted) {
      ASSERT_TRUE(unordered) << c.what;
      // Compared as values, because the sorted form would dump {"z":1,"a":2} with "a" first and
      // never match the ordered text.
      EXPECT_EQ(*unordered, json::parse(c.result)) << c.what;
    } else {
      EXPECT_EQ(outcome(unordered), expected_outcome(c)) << c.what;
    }
  }
}

TEST(StrictJson, ALargeArrayOfObjectsAndALargeObjectReadWhole) {
  std::string objects = "[";
  // The first element gets no comma before it, the others do.
  for (int i = 0; i < 20000; ++i) objects += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + ",\"name\":\"n\"}";
  objects += "]";
  auto parsed = parse_ojson_strict(objects);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 20000u);
  EXPECT_EQ((*parsed)[19999]["id"], 19999);
  auto wide = parse_ojson_strict(many_members(20000, "\"last\":0"));
  ASSERT_TRUE(wide);
  // The 20000 numbered members and "last".
  EXPECT_EQ(wide->size(), 20001u);
  // The ordered form keeps the order of the text, so the first member is still k0 however large
  // the object.
  EXPECT_EQ(wide->begin().key(), "k0");
  EXPECT_EQ((*wide)["k19999"], 19999);
  // The repeated key is one of the first and its repeat the very last member, so the reader must
  // still know a key it met 20000 members earlier.
  auto repeat = parse_ojson_strict(many_members(20000, "\"k5\":0"));
  ASSERT_FALSE(repeat);
  EXPECT_EQ(repeat.error().message, "duplicate field `k5`");
}

// Stored text is read more leniently than outside input: a repeat is no error here.
// {"a":1,"b":{"c":2,"c":[3]},"a":4} becomes {"a":4,"b":{"c":[3]}}, with "a" still in front of "b".
TEST(StoredJson, ARepeatedMemberKeepsItsLastValueAtItsFirstPlaceInObjectsOfAnySize) {
  // `count` members, then each of them again with another value.
  auto given_twice = [](int count) {
    // The first loop leaves a comma at its end, so the second puts its commas in front.
    // given_twice(2) gives {"k0":0,"k1":1,"k0":"again 0","k1":"again 1"}.
    std::string out = "{";
    for (int i = 0; i < count; ++i) out += fmt::format("\"k{}\":{},", i, i);
    for (int i = 0; i < count; ++i) out += fmt::format("{}\"k{}\":\"again {}\"", i ? "," : "", i, i);
    return out + "}";
  };
  // The library's own reader is the oracle on sizes it reads quickly.
  for (const std::string& text : {std::string(R"({"a":1,"b":{"c":2,"c":[3]},"a":4})"),
                                  many_members(40, R"("k5":"x","k39":{"k0":1,"k0":2})"), given_twice(3000)}) {
    // The three texts cover a small object with a repeat inside a nested one, 40 members with two
    // of them repeated and one more repeat inside the new value, and 3000 members that all come
    // twice.
    auto stored = parse_stored_json(text);
    ASSERT_TRUE(stored) << stored.error().message;
    // Comparing the dumps checks the order of the members as well as their values. The failure
    // text is cut to 80 characters because the largest input is very long.
    EXPECT_EQ(dump_json(*stored), dump_json(ojson::parse(text))) << text.substr(0, 80);
  }
  // Its reader looks members up in turn, which a hundred thousand of them would take hours for.
  auto wide = parse_stored_json(given_twice(100000));
  ASSERT_TRUE(wide) << wide.error().message;
  // Half of the 200000 members in the text, since each second one replaced an earlier value
  // instead of adding a member.
  EXPECT_EQ(wide->size(), 100000u);
  // The place of the first k0 with the value of the second.
  EXPECT_EQ(wide->begin().value(), "again 0");
  EXPECT_EQ((*wide)["k99999"], "again 99999");
}

// A scalar is level 0 and each open array or object adds one, the deepest point being the answer.
// In [1, {"a": ["b", {"c": null}]}, true] the outer array is 1, the object 2, the array under "a"
// 3 and the object around "c" 4. Unlike the strict reader it has no limit of 128, and a number too
// large for a double is still a plain scalar.
TEST(JsonNesting, CountsTheLevelsOfOneValueOfAnyDepthAndRefusesWhatIsNotJson) {
  struct Case {
    const char* what;
    std::string text;
    // An empty optional means the text isn't JSON. Zero can't stand for that, as it is the right
    // answer for a scalar.
    std::optional<std::size_t> nesting;
  } cases[] = {
      {"a scalar", " 0 ", 0},
      {"numbers past a double's range", "1e400", 0},
      {"a 310-digit integer", "-" + std::string(310, '9'), 0},
      {"an empty array", "[]", 1},
      {"empty containers inside", R"({"a": [], "b": {}})", 2},
      {"mixed", R"( [1, {"a": ["b", {"c": null}]}, true] )", 4},
      {"escapes and a surrogate pair", R"(["\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"])", 1},
      {"a million levels", nested(1000000, "[", "]"), 1000000},
      {"nothing", "", std::nullopt},
      {"a million levels unfinished", std::string(1000000, '['), std::nullopt},
      {"a trailing comma", "[1,]", std::nullopt},
      {"a trailing comma in an object", R"({"a":1,})", std::nullopt},
      {"a key without a value", R"({"a"})", std::nullopt},
      {"a key that is no string", "{1:2}", std::nullopt},
      {"a missing comma", "[1 2]", std::nullopt},
      {"a leading zero", "01", std::nullopt},
      {"a bad literal", "tru", std::nullopt},
      {"text after the value", "[] x", std::nullopt},
      {"two values", "1 2", std::nullopt},
      {"a closing bracket of the other kind", "[1}", std::nullopt},
      {"a lone surrogate", R"(["\ud800"])", std::nullopt},
      {"a lone low surrogate", R"(["\udc00"])", std::nullopt},
      {"a bad escape", R"(["\x"])", std::nullopt},
      {"a raw control character", "[\"a\tb\"]", std::nullopt},
      {"an unfinished string", "[\"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting(c.text), c.nesting) << c.what;
}

namespace {

// `item` repeated in an array until the text passes `bytes`.
std::string array_of(const std::string& item, std::size_t bytes) {
  std::string out = "[";
  // The size is tested before an item is added, so items stay whole and the text may run past
  // `bytes`. array_of("7", 4) grows from [ to [7 to [7,7 and ends as [7,7] with 5 characters.
  while (out.size() < bytes) {
    if (out.size() > 1) out += ',';
    out += item;
  }
  return out + "]";
}

}  // namespace

// What the values of a text may take is a multiple of its size: texts of nothing but tiny values
// are refused, however they nest; the shapes real documents have are read at any size.
TEST(StrictJson, RefusesTextsOfTinyValuesAndReadsRealShapesOfAnySize) {
  // 3 * 524288 = 1572864 bytes, or 1.5 MiB. The last shape, of about 4096 bytes, shows that the
  // same kind of tiny values passes while the text is small.
  constexpr std::size_t kSize = 3 << 19;  // past the allowance every text has
  const std::string paragraph =
      R"({"children":[{"detail":0,"format":0,"mode":"normal","style":"","text":"A sentence of some length in a )"
      R"(document.","type":"text","version":1}],"direction":"ltr","format":"","indent":0,"type":"paragraph",)"
      R"("version":1,"textFormat":0,"textStyle":""})";
  // Nested calls of array_of() build rows: "a" up to 40 bytes puts ten strings in each row, while
  // the eight-letter word passes its limit of 10 at once, so those rows hold one word each.
  struct Shape {
    const char* what;
    std::string text;
    bool read;
    // The ordered form keeps a member in a vector, not in a tree node: its objects cost less.
    std::optional<bool> ordered_read = std::nullopt;
  } shapes[] = {
      {"one-member objects", array_of(R"({"a":0})", kSize), false, true},
      {"arrays of an empty array", array_of("[[]]", kSize), false},
      {"one-letter strings in rows", array_of(array_of(R"("a")", 40), kSize), false},
      {"tiny objects under a member among real ones",
       fmt::format(R"({{"name":"Roadmap","widgets":[{{"id":"w1"}}],"extra":{}}})", array_of(R"({"a":0})", kSize)), false,
       true},
      {"rich-text paragraphs", array_of(paragraph, kSize), true},
      {"widget layouts", array_of(R"({"id":"6f1c2a4e-8b1d-4c3a-9e2f-1a2b3c4d5e6f","x":0,"y":4,"w":6,"h":3})", kSize),
       true},
      {"cards with short ids", array_of(R"({"id":"c1","title":"Fix login","column":"todo","order":3})", kSize), true},
      {"table rows of words", array_of(array_of(R"("abcdefgh")", 10), kSize), true},
      {"one-digit numbers", array_of("7", kSize), true},
      {"coordinates", array_of("[12.345678,45.678901]", kSize), true},
      {"one long string", fmt::format("\"{}\"", std::string(kSize, 'x')), true},
      {"a small text of tiny values", array_of("{}", 4096), true},
  };
  // Generic so that it takes the results of both readers. An ASSERT in it leaves just the lambda,
  // and the loop goes on with the next shape.
  auto check = [](const char* what, const auto& parsed, bool read) {
    if (read) {
      // The streamed part is evaluated on failure alone, so error() isn't called on a result that
      // holds a value.
      EXPECT_TRUE(parsed) << what << ": " << parsed.error().message;
      return;
    }
    ASSERT_FALSE(parsed) << what;
    EXPECT_EQ(parsed.error().kind, Kind::TooManyValues) << what;
    EXPECT_EQ(parsed.error().message, "too many values: reading it would take more than 16 times its size in memory");
    // This refusal concerns the whole text and has no position to add, so users see the same
    // sentence.
    EXPECT_EQ(parsed.error().plain, parsed.error().message);
  };
  for (const auto& shape : shapes) {
    check(shape.what, parse_json_strict(shape.text), shape.read);
    check(shape.what, parse_ojson_strict(shape.text), shape.ordered_read.value_or(shape.read));
  }
}

TEST(StoredJson, AStoredValueIsReadWhateverItsValuesTakeInMemory) {
  // Refused as a request body, but once stored (by an older build, or inside a larger reply) it
  // must stay readable: a tool that finds it unreadable starts from nothing and overwrites it.
  const std::string text = array_of(array_of(R"("a")", 40), 3 << 19);
  // First shows that the strict reader turns this text down, so that the stored reader's success
  // below proves a real difference between them.
  auto body = parse_ojson_strict(text);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, JsonParseError::Kind::TooManyValues);
  auto stored = parse_stored_json(text);
  ASSERT_TRUE(stored) << stored.error().message;
  // The text was built without spaces, so the compact dump must give it back character for
  // character, with nothing dropped.
  EXPECT_EQ(dump_json(*stored), text);
}
