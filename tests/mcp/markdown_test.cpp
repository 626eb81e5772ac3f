/*
 * Checks the conversion of Markdown into the editor's JSON document and its plain text. Most tests
 * are tables of inputs run through markdown_to_lexical, whose JSON is parsed again and reduced to
 * a compact outline that is compared as a string. A few compare exact bytes instead, since member
 * order and escaping do not show in an outline. The rest call the block parser, the list builder
 * and the document builder directly, and check that this route gives the same result as the direct
 * one. Rich mode keeps formatting, links, equations and rules as nodes; plain mode reduces them to
 * text.
 */
#include "mcp/markdown.h"

#include <gtest/gtest.h>

#include <string>

#include "support/lexical_outline.h"

using drelva::mcp::Json;
using drelva::mcp::markdown_to_lexical;
using drelva::mcp::parse_markdown_blocks;
using drelva::mcp::test::outline_blocks;

namespace {

// In the outline, a bar separates blocks and br is a line break. A number after a text is its
// format, a sum of 1 for bold, 2 for italic, 4 for strikethrough and 16 for code, so bold code is
// 17. A list shows its kind, tag and start number, and li7 is an item whose value is 7.
struct Case {
  const char* markdown;
  const char* outline;
};

// Outlines the parsed content_json, not the parser's blocks, so the written JSON text is tested
// too. The trace names the input, as a failure here would otherwise point at the same line for all
// cases.
void expect_outlines(const Case* begin, const Case* end, bool rich) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->markdown);
    const auto doc = markdown_to_lexical(c->markdown, rich);
    const Json parsed = Json::parse(doc.content_json);
    EXPECT_EQ(outline_blocks(parsed["root"]["children"]), c->outline);
  }
}

}  // namespace

// Compares strings, so a member that moves, disappears or is added fails even where the parsed
// JSON would be equivalent.
TEST(MarkdownToLexical, WritesEveryNodeWithItsMembersInOrder) {
  const auto doc = markdown_to_lexical(
      "# T\n\na **b** [l](u)\n\n- [x] c\n\n```js\nx\n```\n\n---\n\n$$e$$", true);
  // The members that element nodes share, which stand between the children and the type. The rule
  // and the equation have neither these nor children.
  const std::string element_tail = R"("direction":null,"format":"","indent":0,)";
  // Inserts the text without escaping it, so it suits only texts free of quotes, backslashes and
  // control characters.
  const auto text = [](const char* t, int format) {
    return std::string(R"({"detail":0,"format":)") + std::to_string(format) +
           R"(,"mode":"normal","style":"","text":")" + t + R"(","type":"text","version":1})";
  };
  const std::string expected =
      R"({"root":{"children":[)"
      R"({"children":[)" + text("T", 0) + "]," + element_tail + R"("type":"heading","version":1,"tag":"h1"},)"
      R"({"children":[)" + text("a ", 0) + "," + text("b", 1) + "," + text(" ", 0) + "," +
      R"({"children":[)" + text("l", 0) + "]," + element_tail +
      R"("type":"link","version":1,"rel":"noreferrer","target":null,"title":null,"url":"u"}],)" +
      element_tail + R"("type":"paragraph","version":1,"textFormat":0,"textStyle":""},)"
      R"({"children":[{"children":[)" + text("c", 0) + "]," + element_tail +
      R"("type":"listitem","version":1,"value":1,"checked":true}],)" + element_tail +
      R"("type":"list","version":1,"listType":"check","start":1,"tag":"ul"},)"
      R"({"children":[)" + text("x", 0) + "]," + element_tail + R"("type":"code","version":1,"language":"js"},)"
      R"({"type":"horizontalrule","version":1},)"
      R"({"children":[{"type":"equation","version":1,"equation":"e","inline":false}],)" + element_tail +
      R"("type":"paragraph","version":1,"textFormat":0,"textStyle":""}],)" + element_tail +
      R"("type":"root","version":1}})";
  EXPECT_EQ(doc.content_json, expected);
  // Blocks are joined by a blank line and the rule counts as a block with empty text, which is why
  // four line breaks stand between x and the equation. The link leaves its text but not its
  // address.
  EXPECT_EQ(doc.content, "T\n\na b l\n\nc\n\nx\n\n\n\n$$e$$");
}

TEST(MarkdownToLexical, EmptyTextGivesOneEmptyParagraph) {
  // The editor refuses a root without children.
  for (const char* input : {"", "\n\n", "   \n\t\n"}) {
    const auto doc = markdown_to_lexical(input, true);
    EXPECT_EQ(doc.content_json,
              R"({"root":{"children":[{"children":[],"direction":null,"format":"","indent":0,"type":"paragraph",)"
              R"("version":1,"textFormat":0,"textStyle":""}],"direction":null,"format":"","indent":0,"type":"root",)"
              R"("version":1}})");
    EXPECT_EQ(doc.content, "");
  }
  // Plain mode drops the rule, which leaves no blocks, so the same empty paragraph is put in.
  EXPECT_EQ(markdown_to_lexical("---", false).content_json, markdown_to_lexical("", true).content_json);
  // The filler paragraph belongs to the document, not to the parsed blocks. Appending an empty
  // text therefore adds no block.
  EXPECT_TRUE(parse_markdown_blocks("", true).empty());
}

// Covers where blocks begin and end. A heading, list, quote, fence, rule or closed equation ends a
// paragraph without a blank line between them. An unclosed fence runs to the end of the text,
// whereas an unclosed or empty equation falls back to ordinary text. A spaced row of dashes is
// read as a list entry, not as a rule.
TEST(MarkdownToLexical, RichBlocks) {
  const Case cases[] = {
      {"# Title", R"~(h1("Title"))~"},
      {"###### Six  ", R"~(h6("Six"))~"},
      {"#Title", R"~(p("#Title"))~"},
      {"####### Title", R"~(p("####### Title"))~"},
      {"#", R"~(p("#"))~"},
      {"## A **b**", R"~(h2("A " "b"/1))~"},
      {"a\nb", R"~(p("a" br "b"))~"},
      {"a\r\n  b  \r\n", R"~(p("a" br "b"))~"},
      {"a\n\nb", R"~(p("a") | p("b"))~"},
      {"a\n# H", R"~(p("a") | h1("H"))~"},
      {"a\n- b", R"~(p("a") | list:bullet:ul:1(li1("b")))~"},
      {"a\n> q", R"~(p("a") | quote("q"))~"},
      {"a\n```\nx", R"~(p("a") | code[]("x"))~"},
      {"a\n---", R"~(p("a") | hr)~"},
      {"a\n$$\nx\n$$", R"~(p("a") | p($$x$$))~"},
      {"a\n$$ not closed", R"~(p("a" br "$$ not closed"))~"},
      {"```rust \nfn a\n  fn b\n```\nafter", R"~(code[rust]("fn a" br "  fn b") | p("after"))~"},
      {"```\na\n\nb", R"~(code[]("a" br br "b"))~"},
      {"  ```py\nx\n   ```", R"~(code[py]("x"))~"},
      {"$$\nx^2\n$$", R"~(p($$x^2$$))~"},
      {"$$a+b$$", R"~(p($$a+b$$))~"},
      {"$$ a\nb\nc $$", "p($$a\nb\nc$$)"},
      {"$$\nx^2", R"~(p("$$" br "x^2"))~"},
      {"$$\n\n$$", R"~(p("$$") | p("$$"))~"},
      {"$$a$$b$$", R"~(p($$a$$ "b$$"))~"},
      {"---", "hr"},
      {"***", "hr"},
      {"___", "hr"},
      {"  -----  ", "hr"},
      {"--", R"~(p("--"))~"},
      {"- - -", R"~(list:bullet:ul:1(li1("- -")))~"},
      {"> a\n> b", R"~(quote("a" br "b"))~"},
      {">> deep\n>  *x*", R"~(quote("deep" br "x"/2))~"},
      {"> a\nb", R"~(quote("a") | p("b"))~"},
  };
  expect_outlines(std::begin(cases), std::end(cases), true);
}

// Only the first number of a list counts: 7 followed by 1 gives the values 7 and 8. A nested list
// sits in an item of its own that takes the next value without using it up, so in a, nested b, c
// both the wrapper and c have value 2. A change of kind, a blank line or an entry shallower than
// the first starts a new list. Numbers of up to nine digits make an entry; ten digits leave a
// paragraph.
TEST(MarkdownToLexical, RichLists) {
  const Case cases[] = {
      {"1. a\n2. b", R"~(list:number:ol:1(li1("a") li2("b")))~"},
      {"3) c", R"~(list:number:ol:3(li3("c")))~"},
      {"7. a\n1. b", R"~(list:number:ol:7(li7("a") li8("b")))~"},
      {"- [ ] a\n- [x] b\n- [X] c", R"~(list:check:ul:1(li1[ ]("a") li2[x]("b") li3[x]("c")))~"},
      {"1. [x] done", R"~(list:check:ul:1(li1[x]("done")))~"},
      {"- a\n  - b\n- c", R"~(list:bullet:ul:1(li1("a") li2(list:bullet:ul:1(li1("b"))) li2("c")))~"},
      {"- a\n  1. b\n  2. c\n- d",
       R"~(list:bullet:ul:1(li1("a") li2(list:number:ol:1(li1("b") li2("c"))) li2("d")))~"},
      {"- a\n1. b", R"~(list:bullet:ul:1(li1("a")) | list:number:ol:1(li1("b")))~"},
      {"- a\n- [ ] b", R"~(list:bullet:ul:1(li1("a")) | list:check:ul:1(li1[ ]("b")))~"},
      {"- a\n  continued\n    more", R"~(list:bullet:ul:1(li1("a continued more")))~"},
      {"- a\ncontinued", R"~(list:bullet:ul:1(li1("a")) | p("continued"))~"},
      {"- a\n\n- b", R"~(list:bullet:ul:1(li1("a")) | list:bullet:ul:1(li1("b")))~"},
      {"\t- deep", R"~(list:bullet:ul:1(li1("deep")))~"},
      {"- a\n\t- b", R"~(list:bullet:ul:1(li1("a") li2(list:bullet:ul:1(li1("b")))))~"},
      {"    - a\n- b", R"~(list:bullet:ul:1(li1("a")) | list:bullet:ul:1(li1("b")))~"},
      {"- a\n    - b\n  - c",
       R"~(list:bullet:ul:1(li1("a") li2(list:bullet:ul:1(li1("b"))) li2(list:bullet:ul:1(li1("c")))))~"},
      {"* star\n+ plus", R"~(list:bullet:ul:1(li1("star") li2("plus")))~"},
      {"-a", R"~(p("-a"))~"},
      {"1.a", R"~(p("1.a"))~"},
      {"1234567890. a", R"~(p("1234567890. a"))~"},
      {"123456789. a", R"~(list:number:ol:123456789(li123456789("a")))~"},
      {"- **b** and [l](u)", R"~(list:bullet:ul:1(li1("b"/1 " and " link<u>("l"))))~"},
      {"- [ ]", R"~(list:bullet:ul:1(li1("[ ]")))~"},
  };
  expect_outlines(std::begin(cases), std::end(cases), true);
}

// Covers how delimiters pair. In ***w*** the outer two stars pair first, which leaves one literal
// star on each side. A single star works inside a word, an underscore does not. A dollar sign
// closes an equation only if no blank stands before it and no digit after it, so $a$1 $b$ is one
// equation holding a$1 $b. Neighbouring texts of equal format are merged, as in **a****b**.
TEST(MarkdownToLexical, RichInline) {
  const Case cases[] = {
      {"**bold** plain *it*", R"~(p("bold"/1 " plain " "it"/2))~"},
      {"**a *b* c**", R"~(p("a "/1 "b"/3 " c"/1))~"},
      {"***w***", R"~(p("*w"/1 "*"))~"},
      {"**a**b**", R"~(p("a"/1 "b**"))~"},
      {"**a****b**", R"~(p("ab"/1))~"},
      {"a*b", R"~(p("a*b"))~"},
      {"a*b*c", R"~(p("a" "b"/2 "c"))~"},
      {"snake_case_name", R"~(p("snake_case_name"))~"},
      {"_it_ and _x_y", R"~(p("it"/2 " and _x_y"))~"},
      {"~~gone~~", R"~(p("gone"/4))~"},
      {"~~~~", R"~(p("~~~~"))~"},
      {"`a *b*` **`c`**", R"~(p("a *b*"/16 " " "c"/17))~"},
      {"``", R"~(p)~"},
      {"`open", R"~(p("`open"))~"},
      {"costs $5 and $10", R"~(p("costs $5 and $10"))~"},
      {"\\$x$ and \\n", R"~(p("$x$ and \n"))~"},
      {"x $a^2$ y", R"~(p("x " $a^2$ " y"))~"},
      {"a$b$", R"~(p("a$b$"))~"},
      {"$ a$", R"~(p("$ a$"))~"},
      {"$a $", R"~(p("$a $"))~"},
      {"$a$1 $b$", R"~(p($a$1 $b$))~"},
      {"$$", R"~(p("$$"))~"},
      {"pre $$x$$ post", R"~(p("pre " $$x$$ " post"))~"},
      {"**$x$**", R"~(p("$x$"/1))~"},
      {"[text](http://e.x)", R"~(p(link<http://e.x>("text")))~"},
      {"[**b**](u) tail", R"~(p(link<u>("b"/1) " tail"))~"},
      {"**[l](u)**", R"~(p(link<u>("l"/1)))~"},
      {"[a] (b)", R"~(p("[a] (b)"))~"},
      {"[a](b", R"~(p("[a](b"))~"},
      {"[](u)", R"~(p(link<u>))~"},
  };
  expect_outlines(std::begin(cases), std::end(cases), true);
}

// Headings, quotes and lists survive in this mode, while marks vanish, links shrink to their text
// and equations stay as text with their dollar signs. A fence becomes one paragraph per line,
// blank lines included. A rule disappears, and the lone p for a text that is only a rule is the
// filler paragraph.
TEST(MarkdownToLexical, PlainModeFlattensInlineContent) {
  const Case cases[] = {
      {"# **T** *x*", R"~(h1("T x"))~"},
      {"**a** [l](u) $x$ $$y$$", R"~(p("a l $x$ $$y$$"))~"},
      {"a\n**b**", R"~(p("a" br "b"))~"},
      {"---", "p"},
      {"a\n\n***\n\nb", R"~(p("a") | p("b"))~"},
      {"```js\na\n\nb\n```", R"~(p("a") | p("") | p("b"))~"},
      {"$$x$$", R"~(p("$$x$$"))~"},
      {"$$\nx\n$$", R"~(p("$$x$$"))~"},
      {"- **a**\n  - [ ] b", R"~(list:bullet:ul:1(li1("a") li2(list:check:ul:1(li1[ ]("b")))))~"},
      {"> *q*", R"~(quote("q"))~"},
      {"``", R"~(p)~"},
  };
  expect_outlines(std::begin(cases), std::end(cases), false);
}

// List entries are separated by one line break, blocks by two. The same fence thus reads a, b on
// adjoining lines in rich mode, where it is one block, but with a blank line between them in plain
// mode, where it is two paragraphs.
TEST(MarkdownToLexical, PlainText) {
  struct TextCase {
    const char* markdown;
    bool rich;
    const char* plain;
  };
  const TextCase cases[] = {
      {"a\nb", true, "a\nb"},
      {"a\n\nb", true, "a\n\nb"},
      {"- a\n  - b\n- c", true, "a\nb\nc"},
      {"x $y$ and $$z$$", true, "x $y$ and $$z$$"},
      {"```\na\nb\n```", true, "a\nb"},
      {"```\na\nb\n```", false, "a\n\nb"},
      {"---\nx", true, "\n\nx"},
      {"---\nx", false, "x"},
      {"# H\n> q\n> r", true, "H\n\nq\nr"},
      {"[**l**](u)", true, "l"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markdown);
    EXPECT_EQ(markdown_to_lexical(c.markdown, c.rich).content, c.plain);
  }
}

// Feeds nodes that the converter itself may not write, to pin down what happens with missing or
// badly typed members.
TEST(MarkdownToLexical, PlainTextOfNodes) {
  using drelva::mcp::plain_text;
  EXPECT_EQ(plain_text(Json::parse(R"({"type":"tab"})")), "\t");
  EXPECT_EQ(plain_text(Json::parse(R"({"type":"equation","equation":"x"})")), "$x$");
  // Only a literal false makes a block equation; 0 or a missing member still gives the inline form
  // with single dollar signs.
  EXPECT_EQ(plain_text(Json::parse(R"({"type":"equation","equation":"x","inline":0})")), "$x$");
  EXPECT_EQ(plain_text(Json::parse(R"({"type":"equation","equation":"x","inline":false})")), "$$x$$");
  // The childless item still takes its place in the join, so a blank line appears between a and b.
  EXPECT_EQ(plain_text(Json::parse(R"({"type":"list","children":[{"text":"a"},{"children":[]},{"text":"b"}]})")),
            "a\n\nb");
  // A children member wins over text even when it is not an array, and the result is then empty.
  EXPECT_EQ(plain_text(Json::parse(R"({"type":"x","children":"nope","text":"t"})")), "");
  EXPECT_EQ(plain_text(Json::parse(R"([1,2])")), "");
  EXPECT_EQ(plain_text(Json::parse(R"({"text":5})")), "");
}

TEST(MarkdownToLexical, AppendPathBuildsFromBlocks) {
  // The MCP append joins the blocks of an existing document with new ones.
  Json blocks = parse_markdown_blocks("# A", true);
  for (auto& b : parse_markdown_blocks("b **c**", true)) blocks.push_back(b);
  const auto doc = drelva::mcp::build_lexical_document(blocks);
  EXPECT_EQ(doc.content, "A\n\nb c");
  EXPECT_EQ(doc.content_json, markdown_to_lexical("# A\n\nb **c**", true).content_json);
  // An object in place of the block array yields an empty text instead of an exception.
  EXPECT_EQ(drelva::mcp::build_lexical_document(Json::object()).content, "");
}

TEST(MarkdownToLexical, BuildMarkdownListUsesEntriesFromPosition) {
  using drelva::mcp::MarkdownListEntry;
  std::vector<MarkdownListEntry> entries(3);
  // The members are the level, whether the entry is numbered, its number, its tick if it is a
  // checklist entry, and its text. The second entry is one level deeper, and the third returns to
  // level 0 as a bullet.
  entries[0] = {0, true, 5, std::nullopt, "a"};
  entries[1] = {1, false, 1, true, "b"};
  entries[2] = {0, false, 1, std::nullopt, "c"};
  std::size_t position = 0;
  const Json first = drelva::mcp::build_markdown_list(entries, position, 0, true);
  // The position is both input and output. The first call takes a and the deeper b, then stops at
  // c because its kind differs, so the next call can carry on from there.
  EXPECT_EQ(position, 2u);
  EXPECT_EQ(drelva::mcp::test::outline(first),
            R"~(list:number:ol:5(li5("a") li6(list:check:ul:1(li1[x]("b")))))~");
  const Json second = drelva::mcp::build_markdown_list(entries, position, 0, false);
  EXPECT_EQ(position, 3u);
  EXPECT_EQ(drelva::mcp::test::outline(second), R"~(list:bullet:ul:1(li1("c")))~");
  // Past the end it still answers, without consuming anything.
  EXPECT_EQ(drelva::mcp::build_markdown_list(entries, position, 0, true)["type"], "list");
  EXPECT_EQ(position, 3u);
}

// Each byte that cannot be part of a valid sequence becomes one replacement character. The lone
// \xc3 is replaced but the bracket after it is kept, and the three bytes of an encoded surrogate
// give three replacements.
TEST(MarkdownToLexical, InvalidUtf8BecomesReplacementCharacters) {
  const std::string input = "a\xff\xfe b \xc3\x28 \xed\xa0\x80 ok \xc3\xa9";
  const auto doc = markdown_to_lexical(input, true);
  const Json parsed = Json::parse(doc.content_json);  // would throw on invalid UTF-8
  const std::string text = parsed["root"]["children"][0]["children"][0]["text"];
  EXPECT_EQ(text, doc.content);
  EXPECT_EQ(text, "a\xEF\xBF\xBD\xEF\xBF\xBD b \xEF\xBF\xBD( \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD ok \xc3\xa9");
}

TEST(MarkdownToLexical, UnicodeWhiteSpaceIsTrimmed) {
  // No-break space and ideographic space count as white space.
  const auto doc = markdown_to_lexical("#\xC2\xA0No\n\xE3\x80\x80# Title\xC2\xA0", true);
  const Json parsed = Json::parse(doc.content_json);
  EXPECT_EQ(outline_blocks(parsed["root"]["children"]), "p(\"#\xC2\xA0No\") | h1(\"Title\")");
}

TEST(MarkdownToLexical, DeepListsStayShallow) {
  // Every entry two blanks deeper than the one before: nesting is capped and
  // no entry's text is lost.
  std::string markdown;
  const int entries = 600;
  for (int k = 0; k < entries; ++k) markdown += std::string(static_cast<std::size_t>(2 * k), ' ') + "- e\n";
  const auto doc = markdown_to_lexical(markdown, true);
  std::size_t depth = 0;
  std::size_t max_depth = 0;
  // Brackets can be counted without regard to strings because the entries' text holds none. A
  // nested list adds four levels, two objects and two arrays, so 600 uncapped entries would reach
  // about 2,400.
  for (char c : doc.content_json) {
    if (c == '[' || c == '{') max_depth = std::max(max_depth, ++depth);
    if (c == ']' || c == '}') --depth;
  }
  EXPECT_LT(max_depth, 400u);
  std::size_t count = 0;
  // The plain text consists of the entries and line breaks, so the number of e characters is the
  // number of entries that survived.
  for (std::size_t pos = 0; (pos = doc.content.find('e', pos)) != std::string::npos; ++pos) ++count;
  EXPECT_EQ(count, static_cast<std::size_t>(entries));
}

TEST(MarkdownToLexical, UnclosedDelimitersScaleLinearly) {
  // Each opening without a closing must not rescan the rest of the line; with
  // a rescan per opening these inputs take minutes.
  for (const char* unit : {"[", "*", "$a ", "_", "~~", "[a](", "**", "$$"}) {
    // The leading x keeps the line from starting with a delimiter, so even the double dollar signs
    // go through the inline scan and not the block equation.
    std::string line = "x";
    while (line.size() < 200000) line += unit;
    const auto doc = markdown_to_lexical(line, true);
    // Some delimiters may pair up and vanish, so this asks only that at least half of the text is
    // kept.
    EXPECT_GE(doc.content.size(), line.size() / 2) << unit;
  }
  // Here the double dollar signs do start each line. A block equation may run over several lines,
  // so this tests the search for its end across lines.
  std::string lines;
  for (int k = 0; k < 20000; ++k) lines += "$$a\n";
  EXPECT_FALSE(markdown_to_lexical(lines, true).content.empty());
}

// The inputs lean on escaping, where two writers are most likely to differ: quotes, backslashes,
// control characters, DEL, broken UTF-8 and a quote inside a link's address.
TEST(MarkdownToLexical, DocumentTextMatchesTheBlocksWrittenAsJson) {
  // markdown_to_lexical writes its JSON text directly; it must be the same
  // bytes as the blocks of parse_markdown_blocks written by the JSON library.
  const char* inputs[] = {
      "",
      "# T\n\na **b** [l](u \"q\")\n\n- [x] c\n  - d\n\n```js\nx\n```\n\n---\n\n$$e$$\n\n> q",
      "quotes \" and \\ backslash, tab\there, bell \x07 and \x1f, del \x7f",
      "caf\xC3\xA9 \xF0\x9F\x98\x80 \xff broken",
      "1. a\n2. b\n\n3) c\n- [ ] d",
      "```\n\x01\n```",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    for (const bool rich : {true, false}) {
      const auto fast = markdown_to_lexical(input, rich);
      const auto slow = drelva::mcp::build_lexical_document(parse_markdown_blocks(input, rich));
      EXPECT_EQ(fast.content_json, slow.content_json);
      EXPECT_EQ(fast.content, slow.content);
    }
  }
}
