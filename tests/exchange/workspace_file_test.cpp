// The export file: the reader's four messages and their positions, the forms it accepts, and
// the writer checked byte for byte against Python's json module.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "exchange/free_json.h"
#include "exchange/workspace_file.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace drelva;
using namespace drelva::exchange;

namespace {

// An accepted text gives "(accepted)", so a file that should have been refused shows up as a plain
// mismatch.
std::string message_of(std::string_view text) {
  auto r = parse_workspace_export(text);
  return r ? std::string("(accepted)") : r.error().message();
}

// Wraps the reader's detail in the fixed sentence that all shape errors share.
std::string shape(const std::string& inner) { return "This file isn't a Drelva workspace export (" + inner + ")."; }

// A file whose only page holds `widget` (one line of JSON), on line 7.
std::string with_widget(const std::string& widget) {
  // Six lines come before the widget and it starts a line of its own, so the columns in the
  // expected messages count from the widget's first character.
  return "{\n"
         "  \"format\": \"drelva-workspace\",\n"
         "  \"version\": 1,\n"
         "  \"folders\": [{\n"
         "    \"name\": \"F\",\n"
         "    \"pages\": [{\"name\": \"P\", \"widgets\": [\n" +
         widget + "\n]}]}]}";
}

std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A character outside ASCII takes several bytes, so it can't go through the string constructor
// that repeats a single char.
std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Callers add the position, or compare just this prefix when the position doesn't matter.
const std::string kTooDeep = "This file is nested too deeply to import: more than 127 levels of arrays and objects at ";

}  // namespace

TEST(ExportReader, RefusesWithTheFourMessagesInOrderOfChecks) {
  const std::string head = "{\n  \"format\": \"drelva-workspace\",\n";
  // JSON syntax is judged over the whole text first: a version given as "1" followed by trailing
  // text is reported as not JSON. Then comes the shape, then the format, then the version, so a
  // wrong format with version 7 is called no export rather than a newer one. A missing member is
  // reported at the closing brace, a repeated one at its second name.
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  } cases[] = {
      {"empty text", "", kNotJsonMessage},
      {"a lone brace", "{", kNotJsonMessage},
      {"a truncated export", head + "  \"version\": 1,\n  \"folders\": [{\"name\": \"F\", \"pag", kNotJsonMessage},
      {"trailing text", head + "  \"version\": 1\n} {}", kNotJsonMessage},
      {"an invalid escape", head + "  \"version\": 1, \"name\": \"\\x\"}", kNotJsonMessage},
      {"a shape error before a syntax error", head + "  \"version\": \"1\"\n} trailing", kNotJsonMessage},
      {"an empty array", "[]", shape("invalid length 0, expected struct WorkspaceFile with 5 elements at line 1 column 1")},
      {"an empty object", "{}", shape("missing field `format` at line 1 column 2")},
      {"an array too long", R"(["drelva-workspace", 1, "", "", [], 6])",
       shape("invalid length 6, expected fewer elements in array at line 1 column 1")},
      {"the format in capitals, version 7", "{\"format\": \"DRELVA-WORKSPACE\", \"version\": 7}", kNotExportMessage},
      {"a longer format", "{\"format\": \"drelva-workspace \", \"version\": 1}", kNotExportMessage},
      {"version 2", head + "  \"version\": 2\n}", kNewerVersionMessage},
      {"version 1.5", head + "  \"version\": 1.5\n}",
       shape("invalid type: floating point `1.5`, expected i64 at line 3 column 14")},
      {"version 1e0", head + "  \"version\": 1e0\n}",
       shape("invalid type: floating point `1e0`, expected i64 at line 3 column 14")},
      {"version 2^63", head + "  \"version\": 9223372036854775808\n}",
       shape("invalid type: integer `9223372036854775808`, expected i64 at line 3 column 14")},
      {"version as text", head + "  \"version\": \"1\"\n}",
       shape("invalid type: string \"1\", expected i64 at line 3 column 14")},
      {"a null version", head + "  \"version\": null\n}", shape("invalid type: null, expected i64 at line 3 column 14")},
      {"null folders", head + "  \"version\": 1,\n  \"folders\": null\n}",
       shape("invalid type: null, expected a sequence at line 4 column 14")},
      {"a null folder", head + "  \"version\": 1,\n  \"folders\": [null]\n}",
       shape("invalid type: null, expected struct FolderFile at line 4 column 15")},
      {"a null folder name", head + "  \"version\": 1,\n  \"folders\": [{\"name\": null}]\n}",
       shape("invalid type: null, expected a string at line 4 column 24")},
      {"a null workspace name", head + "  \"version\": 1,\n  \"name\": null\n}",
       shape("invalid type: null, expected a string at line 4 column 11")},
      {"a missing widget_type", with_widget("  {\"name\": \"w\", \"column_span\": 2}"),
       shape("missing field `widget_type` at line 7 column 33")},
      {"a boolean span", with_widget("{\"widget_type\": \"code\", \"row_span\": true}"),
       shape("invalid type: boolean `true`, expected i64 at line 7 column 37")},
      {"a map as read_only", with_widget("{\"widget_type\": \"code\", \"read_only\": {}}"),
       shape("invalid type: map, expected a boolean at line 7 column 38")},
      {"a sequence as text", with_widget("{\"widget_type\": \"text\", \"text\": [1]}"),
       shape("invalid type: integer `1`, expected a string at line 7 column 34")},
      {"a duplicated page member", head + "  \"version\": 1,\n  \"folders\": [{\"name\": \"F\", \"pages\": [\n"
                                          "    {\"name\": \"P\",\n     \"icon\": null,\n     \"name\": \"Q\"}]}]\n}",
       shape("duplicate field `name` at line 7 column 6")},
      {"a duplicated top-level member", "{\"format\": \"drelva-workspace\", \"format\": \"x\", \"version\": 1}",
       shape("duplicate field `format` at line 1 column 32")},
      {"columns count characters", head + "  \"version\": 1, \"name\": \"Ärger\", \"folders\": 7\n}",
       shape("invalid type: integer `7`, expected a sequence at line 3 column 45")},
      {"a text record as a string", with_widget("{\"widget_type\": \"text\", \"text\": \"x\"}"),
       shape("invalid type: string \"x\", expected struct TextFile at line 7 column 33")},
      // Quoted values keep their first 40 characters, whatever their size.
      {"a long string as the version", head + "  \"version\": \"" + std::string(100000, 'v') + "\"\n}",
       shape("invalid type: string \"" + std::string(40, 'v') + "\u2026\", expected i64 at line 3 column 14")},
      {"a long string of two-byte characters", with_widget("{\"widget_type\": \"text\", \"text\": \"" + repeated("\u00c4", 50) + "\"}"),
       shape("invalid type: string \"" + repeated("\u00c4", 40) + "\u2026\", expected struct TextFile at line 7 column 33")},
      {"a long number as the version", head + "  \"version\": 1" + std::string(10000, '0') + ".5\n}",
       shape("invalid type: floating point `1" + std::string(39, '0') + "\u2026`, expected i64 at line 3 column 14")},
      {"a long integer as the version", head + "  \"version\": -" + std::string(50, '7') + "\n}",
       shape("invalid type: integer `-" + std::string(39, '7') + "\u2026`, expected i64 at line 3 column 14")},
  };
  // Quoted values are cut by characters, not bytes: 50 two-byte letters keep 40, and a number's
  // minus sign counts as one of the 40. Columns count the same way, so the letter before "folders"
  // in the umlaut case moves it by one.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.what << "\n" << c.text;
}

// Just versions above 1 are refused, so zero and negative ones pass. Members left out read as
// empty text or an empty list.
TEST(ExportReader, AcceptsVersionsUpToOneAndTheMinimalFile) {
  for (const char* version : {"1", "0", "-3"}) {
    auto r = parse_workspace_export(std::string("{\"format\": \"drelva-workspace\", \"version\": ") + version + "}");
    ASSERT_TRUE(r) << version << ": " << r.error().message();
    EXPECT_EQ(r->name, "");
    EXPECT_EQ(r->exported_at, "");
    EXPECT_TRUE(r->folders.empty());
  }
}

TEST(ExportReader, NestingStopsAtOneHundredTwentySevenLevelsOfRecordsAndOfEachFreeValue) {
  // `data` counts its own levels, wherever its widget sits (a widget is at level 7).
  auto deep = [](int data_levels) {
    // The 32 characters before the value put its first bracket at column 33.
    return with_widget("{\"widget_type\": \"code\", \"data\": " + nested_arrays(data_levels) + "}");
  };
  // The widget sits at level 7, so the innermost array is 134 levels down in the file. It is
  // accepted because `data` starts a count of its own.
  auto accepted = parse_workspace_export(deep(127));
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->folders.at(0).pages.at(0).widgets.at(0).data, nested_arrays(127));
  // A file that is JSON, only too deep, says so, at the container that is one too many.
  EXPECT_EQ(message_of(deep(128)), kTooDeep + "line 7 column 160.");
  // `content_json` is counted on its own as well. Its first bracket is at column 50, so the 128th
  // is at 177.
  EXPECT_EQ(message_of(with_widget("{\"widget_type\": \"text\", \"text\": {\"content_json\": " + nested_arrays(128) + "}}")),
            kTooDeep + "line 7 column 177.");
  // An unknown member gets no count of its own: the file's object is level 1, so the 127th bracket
  // is already level 128. The first bracket is at column 53, which puts that one at 179.
  EXPECT_EQ(message_of("{\"format\": \"drelva-workspace\", \"version\": 1, \"zzz\": " + nested_arrays(1000000) + "}"),
            kTooDeep + "line 1 column 179.");
  // Too deep and not JSON either; JSON of any depth that is no export.
  EXPECT_EQ(message_of(deep(128) + ","), kNotJsonMessage);
  EXPECT_EQ(message_of(std::string(1000000, '[')), kNotJsonMessage);
  // A top-level array is read as a record given by position, so its first element should be the
  // format string. That mismatch at column 2 comes long before the depth limit.
  EXPECT_EQ(message_of(std::string(1000000, '[') + std::string(1000000, ']')),
            shape("invalid type: sequence, expected a string at line 1 column 2"));
}

namespace {

// A file whose one top-level folder starts a chain of `levels` folders, each on a line of its
// own (folder k on line k + 1); the innermost holds a page with a rich-text widget whose data
// and document are as deep as a value may be.
std::string folder_chain(std::size_t levels) {
  // Writes the opening parts from the outside in, then the innermost folder's page, then the
  // closing parts. The line breaks exist so that an error's line number tells which folder it
  // means.
  std::string out = "{\"format\": \"drelva-workspace\", \"version\": 1, \"folders\": [";
  for (std::size_t k = 1; k <= levels; ++k) out += "\n{\"name\": \"F" + std::to_string(k) + "\", \"folders\": [";
  // Starts by closing the innermost folder's empty `folders` array and ends by closing that folder
  // itself.
  out += "], \"pages\": [{\"name\": \"P\", \"widgets\": [{\"widget_type\": \"richtext\", \"data\": " + nested_arrays(127) +
         ", \"text\": {\"content\": \"x\", \"content_json\": " + nested_arrays(127) + "}}]}]}";
  // The innermost folder is already closed, so `levels` - 1 closings remain; the return adds the
  // file's own.
  for (std::size_t k = 1; k < levels; ++k) out += "]}";
  return out + "]}";
}

// Follows the first folder at each level, which is enough for a chain where no folder has a
// sibling.
std::size_t chain_length(const std::vector<FolderFile>& folders) {
  std::size_t length = 0;
  for (const auto* level = &folders; !level->empty(); level = &level->front().folders) ++length;
  return length;
}

}  // namespace

// Each folder in a chain adds two containers, its object and its `folders` array. A chain of 250
// is thus some 500 levels deep, far past the 127 that hold elsewhere, so folders are counted
// apart.
TEST(ExportReader, FolderChainsHaveABudgetOfTheirOwn) {
  auto longest = parse_workspace_export(folder_chain(kMaxFolderDepth));
  ASSERT_TRUE(longest) << longest.error().message();
  // Guards against a reader that accepts the file but drops folders beyond some depth.
  EXPECT_EQ(chain_length(longest->folders), kMaxFolderDepth);
  // What the writer makes of it reads back the same.
  auto written = serialize_workspace_file(*longest);
  ASSERT_TRUE(written) << written.error().message();
  auto again = parse_workspace_export(*written);
  ASSERT_TRUE(again) << again.error().message();
  // Comparing the records also covers the page, data and document at the bottom of the chain.
  EXPECT_EQ(*again, *longest);

  EXPECT_EQ(message_of(folder_chain(kMaxFolderDepth + 1)),
            "This file's folders are nested too deeply to import: more than 250 levels at line 252 column 1.");
  // A value nested past its own budget deep in the chain is still too deep.
  std::string deep_value = folder_chain(kMaxFolderDepth);
  // 254 is the length of 127 opening and 127 closing brackets. The first match is the widget's
  // `data`, so the document after it stays within its limit.
  deep_value.replace(deep_value.find(nested_arrays(127)), 254, nested_arrays(128));
  EXPECT_EQ(message_of(deep_value).substr(0, kTooDeep.size()), kTooDeep);

  // The writer refuses the chain the reader would refuse, naming the folder.
  WorkspaceFile file;
  file.folders.push_back(FolderFile{"F1", std::nullopt, {}, {}});
  // The pointer stays valid because no vector grows again once `last` has moved into it: each
  // folder gets a single child.
  FolderFile* last = &file.folders.back();
  // F1 already exists, so counting from 2 up to the limit plus one makes 251 folders.
  for (std::size_t k = 2; k <= kMaxFolderDepth + 1; ++k) {
    last->folders.push_back(FolderFile{fmt::format("F{}", k), std::nullopt, {}, {}});
    last = &last->folders.back();
  }
  EXPECT_EQ(serialize_workspace_file(file).error().message(),
            "Couldn't export the folder 'F251': folders are nested deeper than 250 levels.");
}

namespace {

// Gives the writer tests one file with the awkward cases together: escapes, non-ASCII text, large
// integers, empty containers, absent members and nested folders. The tests look up parts of it by
// position and by literal text, so a change here has to be followed there.
WorkspaceFile sample_file() {
  WorkspaceFile file;
  // Mixes characters that JSON must escape (tab, quote, backslash, a control character) with
  // letters that are to be written as they are.
  file.name = "Tab\there \"quoted\" \\ Ünïcødé 日本 \x01";
  file.exported_at = "2026-12-17T03:09:31.123456+00:00";
  FolderFile empty{"Empty", std::nullopt, {}, {}};
  WidgetFile text;
  text.name = "  spaced ";
  text.widget_type = "richtext";
  text.column_offset = 2;
  text.background_color = "#123";
  // Covers integers a double can't hold, such as 9007199254740993, which is 2^53 + 1, as well as
  // escapes in a string and in a member name. The uneven white space is there for the writer to
  // replace.
  text.data = R"({"zeta": 1, "alpha": [], "mid": {}, "big": 9007199254740993, "neg": -9223372036854775808,
                 "u": 18446744073709551615, "f": 0.5, "s": "line\nbreak\u001f\u007f\/\u00e9\ud83d\ude00",
                 "esc\u0041pe": [true, false, null, -1.25, {"k": "v"}]})";
  text.text = TextFile{"hello\nworld", R"({"root": {"children": [], "type": "root"}})"};
  // Sets just its type and `read_only`, so the rest is written from the record's defaults,
  // including a null `data`.
  WidgetFile bare;
  bare.widget_type = "code";
  bare.read_only = true;
  WidgetFile markdown;
  markdown.widget_type = "text";
  markdown.markdown = "# Title";
  PageFile page{"Page", "red", std::nullopt, {text, bare, markdown}};
  PageFile empty_page{"Nothing", std::nullopt, "icon", {}};
  FolderFile child{"Child", std::nullopt, {empty}, {page}};
  // The empty folder is used twice, under Top and under Child, so the same record is written at
  // two indentations.
  file.folders = {FolderFile{"Top", "#fff", {child, empty}, {empty_page}}};
  return file;
}

}  // namespace

// Python parses our output and prints it again with an indent of 2 and non-ASCII characters kept.
// If our bytes already have that form, they come back unchanged, so `ours` is both the input and
// the expected output.
TEST(ExportWriter, MatchesPythonsJsonDumpsByteForByte) {
  constexpr const char* kPython = "/usr/bin/python3";
  // Without an interpreter at this path the test is skipped, not failed.
  if (!std::filesystem::exists(kPython)) GTEST_SKIP() << "python3 is not installed";
  std::string ours = serialize_workspace_file(sample_file()).value();
  test::TempDir dir;
  test::ChildProcess python(
      {kPython, "-c",
       "import json,sys; v=json.loads(sys.stdin.buffer.read().decode('utf-8')); "
       "sys.stdout.buffer.write(json.dumps(v, indent=2, ensure_ascii=False).encode('utf-8'))"},
      {}, dir.path());
  python.write_stdin(ours);
  // The script reads until end of input, so it would wait for ever, and wait() with it, if stdin
  // stayed open.
  python.close_stdin();
  auto status = python.wait();
  // Requires a normal exit with code 0 before the output is compared, and shows Python's own error
  // text otherwise.
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << python.stderr_text();
  EXPECT_EQ(python.stdout_text(), ours);
}

TEST(ExportWriter, WritesTheRecordsMemberRules) {
  std::string text = serialize_workspace_file(sample_file()).value();
  EXPECT_NE(text.back(), '\n');
  // These 58 characters run up to the third member's name, which fixes the order format, version,
  // name.
  EXPECT_EQ(text.substr(0, 58), "{\n  \"format\": \"drelva-workspace\",\n  \"version\": 1,\n  \"name\"");
  std::string flat;  // the lines without their indentation
  bool line_start = true;
  for (char c : text) {
    // Drops spaces at the beginning of a line and keeps those inside it, so one search text
    // matches a record at any depth.
    if (line_start && c == ' ') continue;
    line_start = c == '\n';
    flat += c;
  }
  // An empty folder has both arrays, empty; a widget without text has no `text` member but a
  // null `data`; `markdown` is written only when present.
  EXPECT_NE(flat.find("\"name\": \"Empty\",\n\"color\": null,\n\"folders\": [],\n\"pages\": []\n}"), std::string::npos)
      << text;
  EXPECT_NE(flat.find("\"read_only\": true,\n\"data\": null\n}"), std::string::npos) << text;
  EXPECT_NE(flat.find("\"data\": null,\n\"markdown\": \"# Title\"\n}"), std::string::npos) << text;
  // The integer comes out with its last digit intact, which a detour through a double would change
  // to 2.
  EXPECT_NE(flat.find("\"mid\": {},\n\"big\": 9007199254740993,"), std::string::npos) << text;
}

TEST(ExportWriter, ReadsBackWhatItWroteAndWritesItAgainByteForByte) {
  auto file = sample_file();
  std::string text = serialize_workspace_file(file).value();
  auto back = parse_workspace_export(text);
  ASSERT_TRUE(back) << back.error().message();
  // The texts are compared, not the records: the sample's `data` has white space that the reader
  // removes, so the records differ while their written form is the same.
  EXPECT_EQ(serialize_workspace_file(*back).value(), text);
  // The reader keeps free values compact, members in their order.
  const auto& data = back->folders[0].folders[0].pages[0].widgets[0].data;
  ASSERT_TRUE(data);
  EXPECT_EQ(data->substr(0, 20), R"({"zeta":1,"alpha":[])");
}

TEST(ExportReader, AnExportHeldInOneJsonStringIsNamed) {
  // What `drelva invoke export_workspace > FILE` writes: the command's text result as JSON.
  const std::string file = serialize_workspace_file(sample_file()).value();
  // Wrapping the file in a JSON string gives valid JSON of the wrong type. The quoted beginning is
  // 40 characters counted before escaping, which ends inside "version", and the hint follows the
  // usual shape message.
  EXPECT_EQ(message_of(dump_json(json(file))),
            shape("invalid type: string \"{\\n  \\\"format\\\": \\\"drelva-workspace\\\",\\n  \\\"ver\u2026\", expected "
                  "struct WorkspaceFile at line 1 column 1") +
                " It looks like an export written without --out: `drelva invoke` printed it as one JSON string. "
                "Export again with --out PATH to write the file itself.");
  // Any other string is only the wrong type.
  EXPECT_EQ(message_of("\"hello\""), shape("invalid type: string \"hello\", expected struct WorkspaceFile at line 1 column 1"));
}

TEST(ExportReader, ReadsRecordsGivenAsArraysWithTrailingDefaultsLeftOff) {
  // Array elements are matched to members by position. A folder is name, color, folders, pages; a
  // page is name, color, icon, widgets; a widget begins with name and type and goes on with its
  // spans.
  auto r = parse_workspace_export(
      R"(["drelva-workspace", 1, "Arr", "", [["F", "#fff", [], [["P", null, "star", [["w", "code"], ["t", "text", 9, 1, 2, "#000", true, {"k": 1}, ["hello"]]]]]]]])");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "Arr");
  ASSERT_EQ(r->folders.size(), 1u);
  const auto& folder = r->folders[0];
  EXPECT_EQ(folder.color, "#fff");
  ASSERT_EQ(folder.pages.size(), 1u);
  const auto& page = folder.pages[0];
  EXPECT_EQ(page.icon, "star");
  EXPECT_EQ(page.color, std::nullopt);
  ASSERT_EQ(page.widgets.size(), 2u);
  // Two elements are enough for a widget, and the rest take their defaults, with both spans at 3.
  const auto& code = page.widgets[0];
  EXPECT_EQ(code.widget_type, "code");
  EXPECT_EQ(code.column_span, 3);
  EXPECT_EQ(code.row_span, 3);
  EXPECT_EQ(code.column_offset, std::nullopt);
  EXPECT_FALSE(code.read_only);
  EXPECT_FALSE(code.data);
  EXPECT_FALSE(code.text);
  const auto& text = page.widgets[1];
  // The reader keeps a span of 9 as given. Limiting it is left to the import.
  EXPECT_EQ(text.column_span, 9);
  EXPECT_EQ(text.column_offset, 2);
  EXPECT_EQ(text.background_color, "#000");
  EXPECT_TRUE(text.read_only);
  EXPECT_EQ(text.data, R"({"k":1})");
  ASSERT_TRUE(text.text);
  // The text is a one-element array, so its content is set and its JSON document stays absent.
  EXPECT_EQ(text.text->content, "hello");
  EXPECT_FALSE(text.text->content_json);
}

TEST(ExportReader, IgnoresUnknownMembersAndKeepsFreeValuesAsGiven) {
  auto r = parse_workspace_export(R"({
    "format": "drelva-workspace", "version": 1, "extra": {"deep": [1, {"x": null}]},
    "folders": [{"name": "F", "id": "ignored", "color": null, "pages": [{"name": "P", "widgets": [
      {"widget_type": "code", "data": "{\"a\": 1}", "text": null, "markdown": null, "unknown": [null]},
      {"widget_type": "table", "data": {"b": 1, "a": 2, "b": 3, "c": {"z": 1, "z": [2]}}},
      {"widget_type": "richtext", "text": {"content": "x", "content_json": {"root": 1, "a": 0, "root": 2}}}
    ]}]}]})");
  ASSERT_TRUE(r) << r.error().message();
  const auto& widgets = r->folders.at(0).pages.at(0).widgets;
  ASSERT_EQ(widgets.size(), 3u);
  // A string that happens to contain JSON stays a string, with its quotes and escapes; it isn't
  // parsed into an object.
  EXPECT_EQ(widgets[0].data, R"("{\"a\": 1}")");
  // A null counts as absent for both `text` and `markdown`.
  EXPECT_FALSE(widgets[0].text);
  EXPECT_FALSE(widgets[0].markdown);
  // When a member repeats, the last value wins but keeps the first one's place: b is 3 and still
  // stands before a. Nested objects follow the same rule, so z becomes [2].
  EXPECT_EQ(widgets[1].data, R"({"b":3,"a":2,"c":{"z":[2]}})");
  EXPECT_EQ(widgets[2].text->content_json, R"({"root":2,"a":0})");
}

namespace {

// A value written in pieces of `piece` bytes: all that was handed on and what was left, or the
// status when it isn't Written; `handed` counts the pieces.
std::string in_pieces(std::string_view text, int indent, std::size_t piece, FreeJson& status, int& handed) {
  std::string whole, out = "<";
  handed = 0;
  // The callback takes over the full buffer and empties it, so the next piece starts from nothing.
  // Returning true lets the rewrite go on.
  status = rewrite_free_json(out, text, indent, kMaxExportDepth, piece, [&](std::string& full) {
    whole += full;
    full.clear();
    ++handed;
    return true;
  });
  // What is left after the last piece was never handed on, so it has to be added for the complete
  // value.
  return whole + out;
}

}  // namespace

// Each case is written compact, then indented, then indented in pieces, and all three must agree.
// Numbers are copied as spelled, so even 1e400 comes through.
TEST(FreeJson, RewritesInOnePassKeepingNumbersAsWritten) {
  struct Case {
    const char* what;
    std::string text;
    std::string compact;  // also what the pretty form holds, without its white space
    std::string pretty;   // empty: as compact
  } cases[] = {
      {"a 30-digit integer", "123456789012345678901234567890", "123456789012345678901234567890", ""},
      {"minus zero", " -0 ", "-0", ""},
      {"exponents and fractions", "[1E5, 1e-7, 0.10, -2.5E+3]", "[1E5,1e-7,0.10,-2.5E+3]",
       "[\n    1E5,\n    1e-7,\n    0.10,\n    -2.5E+3\n  ]"},
      {"numbers past a double's range", "[1e400, -1e309, 1.8e308, 4.9e-325]", "[1e400,-1e309,1.8e308,4.9e-325]",
       "[\n    1e400,\n    -1e309,\n    1.8e308,\n    4.9e-325\n  ]"},
      {"a 310-digit integer", "-" + std::string(310, '9'), "-" + std::string(310, '9'), ""},
      {"escapes written the file's one way", R"("\u00e9\/\u001F\"\\\b\u0041\ud83d\ude00")",
       "\"\xC3\xA9/\\u001f\\\"\\\\\\bA\xF0\x9F\x98\x80\"", ""},
      {"empty containers", R"({ "a" : [ ], "b" : { } })", R"({"a":[],"b":{}})", "{\n    \"a\": [],\n    \"b\": {}\n  }"},
      {"a repeated member: the last value at the first place", R"({"b":1,"a":2,"b":{"z":1,"z":[2]}})",
       R"({"b":{"z":[2]},"a":2})", "{\n    \"b\": {\n      \"z\": [\n        2\n      ]\n    },\n    \"a\": 2\n  }"},
      {"a repeat spelled with an escape", R"({"k":1,"\u006b":2})", R"({"k":2})", "{\n    \"k\": 2\n  }"},
  };
  for (const auto& c : cases) {
    // The leading "<" checks that the rewrite appends to the output and doesn't replace it.
    std::string compact = "<";
    EXPECT_EQ(rewrite_free_json(compact, c.text, kCompactJson, kMaxExportDepth), FreeJson::Written) << c.what;
    EXPECT_EQ(compact, "<" + c.compact) << c.what;
    std::string pretty;
    // An indent of 1 means the value already sits one level deep: its elements get four spaces and
    // its closing bracket two.
    EXPECT_EQ(rewrite_free_json(pretty, c.text, 1, kMaxExportDepth), FreeJson::Written) << c.what;
    EXPECT_EQ(pretty, c.pretty.empty() ? c.compact : c.pretty) << c.what;
    // Handed on in pieces (the smallest hands on at every element and member), the same bytes.
    for (std::size_t piece : {1, 5, 4096}) {
      FreeJson status{};
      int handed = 0;
      EXPECT_EQ(in_pieces(c.text, 1, piece, status, handed), "<" + pretty) << c.what << ", pieces of " << piece;
      EXPECT_EQ(status, FreeJson::Written) << c.what;
    }
  }

  // A long value in pieces: repeats at several depths, bad UTF-8 and escapes between them.
  std::string long_value = "[";
  // Each object repeats "a", and its first "a" holds a repeated "x". A later repeat replaces a
  // value that has already been passed, which is what makes handing on early difficult.
  for (int i = 0; i < 300; ++i)
    long_value += R"({"a":[1,{"x":1,"x":"Aÿ"}],"b":2,"a":{"k":[true,null]}},)";
  // The loop leaves a comma at the end, so one more element is needed to make the array valid.
  long_value += "\"end\"]";
  std::string whole;
  ASSERT_EQ(rewrite_free_json(whole, long_value, 3, kMaxExportDepth), FreeJson::Written);
  for (std::size_t piece : {1, 100, 1000}) {
    FreeJson status{};
    int handed = 0;
    EXPECT_EQ(in_pieces(long_value, 3, piece, status, handed), "<" + whole) << piece;
    // With a single piece the comparison above would say nothing about joins between pieces.
    EXPECT_GT(handed, 1) << piece;
  }

  // Many members, the repeat found past the first few.
  std::string many = "{";
  // Every member ends in a comma, so the repeated k70 can be appended directly.
  for (int i = 0; i < 100; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string out;
  EXPECT_EQ(rewrite_free_json(out, many + "\"k70\":true}", kCompactJson, kMaxExportDepth), FreeJson::Written);
  // The new value stands between k69 and k71, where the first k70 was, and not at the end.
  EXPECT_NE(out.find("\"k69\":69,\"k70\":true,\"k71\":71"), std::string::npos) << out;
  // Searches again from just behind the first match, which shows that the name is written once.
  EXPECT_EQ(out.find("\"k70\"", out.find("\"k70\"") + 1), std::string::npos) << out;
}

TEST(FreeJson, RefusesWhatTheReaderRefusesAndLeavesTheOutputAsItWas) {
  // Depth is reported as soon as it is passed: 100,000 unclosed brackets give TooDeep here,
  // whereas the file reader calls such a text not JSON.
  struct Case {
    const char* what;
    std::string text;
    FreeJson status;
  } cases[] = {
      {"nothing", "", FreeJson::NotJson},
      {"a missing value", R"({"a":})", FreeJson::NotJson},
      {"a trailing comma", "[1,]", FreeJson::NotJson},
      {"a leading zero", "01", FreeJson::NotJson},
      {"trailing text", "[] x", FreeJson::NotJson},
      {"a lone surrogate", R"("\ud800")", FreeJson::NotJson},
      {"a raw control character", "\"a\tb\"", FreeJson::NotJson},
      {"an unfinished repeat", R"({"a":1,"a":)", FreeJson::NotJson},
      {"one level too many", nested_arrays(kMaxExportDepth + 1), FreeJson::TooDeep},
      {"far too deep and unfinished", std::string(100000, '['), FreeJson::TooDeep},
  };
  for (const auto& c : cases) {
    // The text already in the output must remain after a refusal, without half of a value behind
    // it.
    std::string out = "kept";
    EXPECT_EQ(rewrite_free_json(out, c.text, 2, kMaxExportDepth), c.status) << c.what;
    EXPECT_EQ(out, "kept") << c.what;
    // In pieces, nothing is handed on for a value that isn't written, even one refused far past
    // its first piece.
    std::string late = "[";
    for (int i = 0; i < 2000; ++i) late += "0,";
    // Puts the bad value behind 2,000 zeros. That is far more than the 64-byte piece, so a rewrite
    // that handed on before it had checked everything would be caught.
    late += c.text + "]";
    for (const std::string& text : {c.text, late}) {
      FreeJson status{};
      int handed = 0;
      EXPECT_EQ(in_pieces(text, 2, 64, status, handed), "<") << c.what;
      // Wrapping changes the text, so the exact status isn't fixed here, just that it isn't
      // Written.
      EXPECT_NE(status, FreeJson::Written) << c.what;
      EXPECT_EQ(handed, 0) << c.what;
    }
  }
  std::string out;
  // The limit itself is still accepted; the refused case above has one level more.
  EXPECT_EQ(rewrite_free_json(out, nested_arrays(kMaxExportDepth), kCompactJson, kMaxExportDepth), FreeJson::Written);
  // Stored bad UTF-8 comes out as U+FFFD.
  out.clear();
  // One invalid byte becomes the three bytes EF BF BD, and the escape behind it is left as it was.
  EXPECT_EQ(rewrite_free_json(out, "[\"a\xFF\\n\"]", kCompactJson, kMaxExportDepth), FreeJson::Written);
  EXPECT_EQ(out, "[\"a\xEF\xBF\xBD\\n\"]");
}
