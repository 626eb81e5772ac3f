/*
 * Checks the lib0 binary encoding in both directions, plus the JSON validator. Values are written
 * with Writer and read back with Reader, the integers also against literal bytes, because other
 * programs must be able to read them. Malformed input has to come back as an error message instead
 * of a value. The short name handed to a read call, such as "n", is what its messages call the
 * value.
 */
#include "yjs/lib0.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace drelva::yjs {
namespace {

using Bytes = std::vector<uint8_t>;

// The error text, or an empty string on success. No expected message is found in an empty string,
// so input that is wrongly accepted fails its case too.
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? std::string() : r.error();
}

TEST(Lib0, VarUintWireFormatAndRoundTrip) {
  // Seven bits per byte, lowest group first, with 0x80 set while more follow: 300 is 2 * 128 + 44,
  // so 0x2C | 0x80 = 0xAC, then 0x02. The largest value, 2^53 - 1, fills seven groups and four
  // bits of an eighth.
  const std::pair<uint64_t, Bytes> cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16384, {0x80, 0x80, 0x01}},
      {kMaxSafeInteger, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const auto& [value, bytes] : cases) {
    Writer w;
    w.write_var_uint(value);
    EXPECT_EQ(w.bytes(), bytes) << value;
    Reader r(bytes);
    auto v = r.read_var_uint("n");
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(*v, value);
    EXPECT_TRUE(r.at_end());
  }
}

TEST(Lib0, VarIntKeepsSignAndNegativeZero) {
  // The first byte gives one bit to the sign (0x40) and holds only six of the value, so 63 fits in
  // one byte and 64 does not. The flag beside the value marks negative zero, which an integer
  // can't express: it is written as a bare sign bit, 0x40.
  const std::pair<Any::Int, Bytes> cases[] = {
      {{0, false}, {0x00}},
      {{0, true}, {0x40}},
      {{-1, false}, {0x41}},
      {{63, false}, {0x3F}},
      {{64, false}, {0x80, 0x01}},
      {{-64, false}, {0xC0, 0x01}},
      {{-1000000, false}, {0xC0, 0x89, 0x7A}},
  };
  for (const auto& [value, bytes] : cases) {
    Writer w;
    w.write_var_int(value);
    EXPECT_EQ(w.bytes(), bytes) << value.value;
    Reader r(bytes);
    auto v = r.read_var_int("n");
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(*v, value);
  }
}

TEST(Lib0, AnyRoundTripsEveryKind) {
  Any nested;
  // One value of each kind, with those that are easily lost: negative zero, NaN, a BigInt beyond
  // 2^53 and a zero byte. The comparison below needs Any's equality to hold for NaN, which plain
  // double comparison denies.
  nested.value = Any::Array{Any{Any::Undefined{}}, Any{Any::Null{}}, Any{true}, Any{false},
                            Any{Any::Int{-5, false}}, Any{Any::Int{0, true}}, Any{Any::Float32{0.5f}},
                            Any{Any::Float64{0.1}}, Any{Any::Float64{std::numeric_limits<double>::quiet_NaN()}},
                            Any{Any::BigInt{-(int64_t{1} << 62)}}, Any{std::string("h\xC3\xA9")},
                            Any{Any::Bytes{0, 255, 7}}};
  Any top;
  // The key `b` appears twice and before `a`: members are kept as a list, neither sorted nor
  // merged.
  top.value = Any::Object{{"b", nested}, {"a", Any{Any::Object{}}}, {"b", Any{Any::Null{}}}};
  Writer w;
  w.write_any(top);
  Reader r(w.bytes());
  auto back = r.read_any("v");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, top);
  EXPECT_TRUE(r.at_end());
  // Writing what was read must give the same bytes, so reading drops nothing the encoding carries.
  Writer w2;
  w2.write_any(*back);
  EXPECT_EQ(w2.bytes(), w.bytes());
}

// Sequences of up to three bytes count as one unit, four-byte ones as two: the emoji and `x` make
// 3.
TEST(Lib0, Utf16LengthCountsSurrogatePairs) {
  EXPECT_EQ(utf16_length("").value(), 0u);
  EXPECT_EQ(utf16_length("abc").value(), 3u);
  EXPECT_EQ(utf16_length("\xC3\xA9\xE4\xB8\xAD").value(), 2u);    // é中
  EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80x").value(), 3u);        // 😀x
  EXPECT_EQ(utf16_length("\xF4\x8F\xBF\xBF").value(), 2u);         // U+10FFFF
}

TEST(Lib0, MalformedInputIsRefusedWithAClearMessage) {
  struct Case {
    const char* name;
    Bytes data;
    int kind;  // 0 var uint, 1 var string, 2 any, 3 var int
    const char* message;
  };
  Bytes deep;
  // Each pair opens an array of one value, so this nests 300 arrays, past the limit of 256.
  for (int i = 0; i < 300; ++i) deep.insert(deep.end(), {117, 1});
  deep.push_back(126);
  // 2^53 is refused though its bytes are well formed, being one above kMaxSafeInteger. A 64-bit
  // value needs at most ten bytes, so eleven continuation bytes are too many. The huge array
  // announces 127 + 127 * 128 + 3 * 16384 = 65535 values with no bytes behind it: a count is held
  // against the data left, so a few bytes can't demand a large allocation.
  const Case cases[] = {
      {"empty", {}, 0, "truncated data reading n at byte 0"},
      {"continuation without end", {0x80, 0x80}, 0, "truncated data reading n"},
      {"above 2^53", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10}, 0, "n is out of range"},
      {"endless varint", Bytes(11, 0x80), 0, "variable-length integer too long"},
      {"var int truncated", {0xC0}, 3, "truncated data reading n"},
      {"string past the end", {0x05, 'a', 'b'}, 1, "length 5 runs past the end of the data (2 bytes left)"},
      {"overlong UTF-8", {0x02, 0xC0, 0x80}, 1, "invalid UTF-8 byte 0xc0"},
      {"encoded surrogate", {0x03, 0xED, 0xA0, 0x80}, 1, "UTF-8 encoded surrogate"},
      {"lone continuation", {0x01, 0x80}, 1, "invalid UTF-8 byte 0x80"},
      {"cut sequence", {0x02, 0xF0, 0x9F}, 1, "truncated UTF-8 sequence"},
      {"beyond U+10FFFF", {0x04, 0xF4, 0x90, 0x80, 0x80}, 1, "out-of-range UTF-8"},
      {"unknown any tag", {0x10}, 2, "unknown value tag 16 at byte 0"},
      {"float64 cut", {123, 0, 0, 0}, 2, "length 8 runs past the end"},
      {"huge array", {117, 0xFF, 0xFF, 0x03}, 2, "array of 65535 values runs past the end"},
      {"huge object", {118, 0x10, 0x01}, 2, "object of 16 members runs past the end"},
      {"deep nesting", deep, 2, "values nested more than 256 deep"},
  };
  for (const auto& c : cases) {
    Reader r(c.data);
    std::string err;
    switch (c.kind) {
      case 0: err = error_of(r.read_var_uint("n")); break;
      case 1: err = error_of(r.read_var_string("s")); break;
      case 2: err = error_of(r.read_any("v")); break;
      default: err = error_of(r.read_var_int("n")); break;
    }
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
  }
}

TEST(Lib0, JsonValidationFollowsJsonParse) {
  // An escaped lone surrogate is accepted, as JSON.parse does: the escape needs four hex digits,
  // not a valid pair.
  const char* valid[] = {"null", " 1 ", "-0.5e+10", "\"x\\u00e9\\n\"", "\"\\ud800\"", "[]", "{}",
                         "{\"a\":[1,{\"b\":false}],\"c\":\"\"}", "\t[ true , null ]\r\n"};
  for (const char* v : valid) EXPECT_TRUE(validate_json(v).has_value()) << v;
  // The message depends on where reading stops: `01` is a complete 0 followed by trailing text,
  // `tru` begins like a literal and fails as one, while `NaN` begins with a letter that can start
  // no value.
  const std::pair<const char*, const char*> invalid[] = {
      {"", "unexpected end"},        {"{", "expected a member name"},          {"[1,]", "unexpected character"},
      {"01", "trailing characters"}, {"1 2", "trailing characters"},  {"tru", "invalid literal"},
      {"{\"a\" 1}", "expected ':'"}, {"{1:2}", "expected a member"},  {"\"a\x01\"", "control character"},
      {"\"\\x\"", "invalid escape"}, {"\"\\u12\"", "invalid \\u escape"}, {"NaN", "unexpected character"},
      {"1.", "invalid number"},      {"\"open", "unterminated"},        {"undefined", "unexpected character"},
  };
  for (const auto& [text, message] : invalid) {
    auto r = validate_json(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().find(message), std::string::npos) << text << ": " << r.error();
  }
  std::string deep(300, '[');
  deep += std::string(300, ']');
  EXPECT_NE(error_of(validate_json(deep)).find("nested more than"), std::string::npos);
  // Balanced nesting of 200 passes and 300 does not, so the limit lies between them.
  std::string ok_deep(200, '[');
  ok_deep += std::string(200, ']');
  EXPECT_TRUE(validate_json(ok_deep).has_value());
}

}  // namespace
}  // namespace drelva::yjs
