/*
 * Exercises the conversion of rich-text node trees to Markdown, from single nodes up to whole
 * stored documents. Most tests are tables: each JSON array is parsed, converted into a list of
 * blocks, joined with blank lines and compared with the expected text character for character.
 * Later tests go in through the function that takes the stored JSON text and require the same
 * answer that parsing first and converting the tree would give. The nesting tests build very deep
 * input to show that depth does not limit the conversion. Tests share helpers but no state, so
 * they can run in any order.
 */
#include "mcp/richtext.h"

#include <gtest/gtest.h>

#include <string>

#include "mcp/markdown.h"

using drelva::mcp::Json;
using drelva::mcp::lexical_to_markdown;

namespace {

// Puts the separator before every block but the first, judging "first" by whether anything has
// been written yet. That works because the converter drops empty blocks; an empty leading block
// would otherwise vanish without leaving its blank line.
std::string joined(const Json& nodes, const drelva::mcp::MarkdownWriteOptions& options = {}) {
  std::string out;
  for (const auto& block : lexical_to_markdown(nodes, options)) {
    if (!out.empty()) out += "\n\n";
    out += block;
  }
  return out;
}

// Both members point at string literals, which live for the whole program, so cases need no
// ownership and can sit in a plain array.
struct Case {
  const char* nodes;  // JSON array of top-level nodes
  const char* markdown;
};

// Walks the half-open range [begin, end). A mismatch is recorded and the loop goes on, so one run
// reports every failing case, with its JSON in the trace. The one-argument parse throws on bad
// JSON, so a typing error in a case ends the test instead of showing up as a mismatch.
void expect_markdown(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->nodes);
    EXPECT_EQ(joined(Json::parse(c->nodes)), c->markdown);
  }
}

}  // namespace

// Covers the ways a block can come out empty: no children, a missing `children` key, an unknown
// type without content, text that is only whitespace, and array elements that are not node
// objects. The last input is a single node instead of an array of nodes; it gives no blocks and is
// not treated as a list of one.
TEST(LexicalToMarkdown, DropsEmptyBlocks) {
  const char* inputs[] = {
      R"([])",
      R"([{"type":"paragraph","children":[]},{"type":"paragraph"},{"type":"pagebreak"}])",
      R"([{"type":"paragraph","children":[{"type":"text","text":"  \n "}]}])",
      R"([{"type":"table","children":[]},{"type":"list","children":[]},{"type":"quote"}])",
      R"([1, "x", null, [], {}])",
      R"({"type":"paragraph"})",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    EXPECT_TRUE(lexical_to_markdown(Json::parse(input)).empty());
  }
}

// Whitespace decides only whether a block is dropped. Once a block has visible text, its outer
// spaces stay, so a caller that wants trimmed text must do it itself.
TEST(LexicalToMarkdown, KeptBlocksAreNotTrimmed) {
  const auto blocks = lexical_to_markdown(Json::parse(R"([{"type":"paragraph","children":[{"type":"text","text":"  a  "}]}])"));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], "  a  ");
}

TEST(LexicalToMarkdown, TextMarks) {
  // `format` is a bit mask: 1 is bold, 2 italic, 4 strikethrough and 16 code. So 7 = 1+2+4 nests
  // all three marks, with the tildes innermost, while 17 = 16+1 gives code alone because code
  // suppresses the others. Bits without a Markdown form are ignored: 232 has none of the four set,
  // and 9 = 8+1 is just bold. Only a JSON integer counts, so 1.0 and "1" leave the text plain. A
  // run of blanks gets no marks, and Markdown characters in text are not escaped.
  const Case cases[] = {
      {R"([{"type":"paragraph","children":[{"type":"text","text":"plain "},{"type":"text","text":"bold","format":1}]}])",
       "plain **bold**"},
      {R"([{"type":"paragraph","children":[{"type":"text","text":"a"},{"type":"text","text":"  ","format":1}]}])", "a  "},
      {R"([{"type":"paragraph","children":[{"type":"text","text":"x","format":7}]}])", "***~~x~~***"},
      {R"([{"type":"paragraph","children":[{"type":"text","text":"x","format":2}]}])", "*x*"},
      {R"([{"type":"paragraph","children":[{"type":"text","text":"x","format":4}]}])", "~~x~~"},
      {R"([{"type":"paragraph","children":[{"type":"text","text":"x","format":17}]}])", "`x`"},
      {R"([{"type":"paragraph","children":[{"type":"text","text":"x","format":232}]}])", "x"},
      {R"([{"type":"paragraph","children":[{"type":"text","text":"x","format":9}]}])", "**x**"},
      {R"([{"type":"paragraph","children":[{"type":"text","text":"x","format":1.0}]}])", "x"},
      {R"([{"type":"paragraph","children":[{"type":"text","text":"x","format":"1"}]}])", "x"},
      {R"([{"type":"paragraph","children":[{"type":"text","text":"a * # _ b"}]}])", "a * # _ b"},
      {R"([{"type":"paragraph","children":[{"type":"text","text":"a"},{"type":"linebreak"},{"type":"tab"},{"type":"text","text":"b"}]}])",
       "a\n\tb"},
      {R"([{"type":"text","text":"bare"}])", "bare"},
      {R"([{"type":"mystery","children":[{"type":"text","text":"in"},{"type":"other","text":"side"}]}])", "inside"},
  };
  expect_markdown(std::begin(cases), std::end(cases));
}

TEST(LexicalToMarkdown, Blocks) {
  // Heading levels are held between 1 and 6: h9 and the number too large for an integer both give
  // six hashes, while a missing or unreadable tag gives one. A quote's trailing line break adds no
  // empty "> " line, and the carriage return is removed. Code blocks keep the text of links and
  // formatted runs but none of their markup. A formula stands on its own lines only if `inline` is
  // the boolean false and it is the paragraph's only content; beside other text it becomes $$x$$
  // within the line.
  const Case cases[] = {
      {R"([{"type":"heading","tag":"h1","children":[{"type":"text","text":"A"}]},
           {"type":"heading","tag":"h3","children":[{"type":"text","text":"B"}]},
           {"type":"heading","tag":"h9","children":[{"type":"text","text":"C"}]},
           {"type":"heading","tag":"hx","children":[{"type":"text","text":"D"}]},
           {"type":"heading","children":[{"type":"text","text":"E"}]},
           {"type":"heading","tag":"hh0","children":[{"type":"text","text":"F"}]},
           {"type":"heading","tag":"h99999999999999999999999","children":[{"type":"text","text":"G"}]}])",
       "# A\n\n### B\n\n###### C\n\n# D\n\n# E\n\n# F\n\n###### G"},
      {R"([{"type":"quote","children":[{"type":"text","text":"a"},{"type":"linebreak"},{"type":"text","text":"b\r"},{"type":"linebreak"}]}])",
       "> a\n> b"},
      {R"([{"type":"code","language":"js","children":[{"type":"code-highlight","text":"a"},{"type":"linebreak"},{"type":"tab"},
           {"type":"text","text":"b","format":1},{"type":"link","url":"u","children":[{"type":"text","text":"c"}]}]}])",
       "```js\na\n\tbc\n```"},
      {R"([{"type":"code","children":[{"type":"text","text":"x"}]}])", "```\nx\n```"},
      {R"([{"type":"horizontalrule"},{"type":"paragraph","children":[{"type":"text","text":"after"}]}])", "---\n\nafter"},
      {R"([{"type":"paragraph","children":[{"type":"equation","equation":"x^2","inline":false}]}])", "$$\nx^2\n$$"},
      {R"([{"type":"paragraph","children":[{"type":"text","text":"a "},{"type":"equation","equation":"x","inline":false}]}])",
       "a $$x$$"},
      {R"([{"type":"paragraph","children":[{"type":"equation","equation":"x","inline":true},{"type":"equation","equation":"y"}]}])",
       "$x$$y$"},
      {R"([{"type":"paragraph","children":[{"type":"equation","equation":"x","inline":"false"}]}])", "$x$"},
      {R"([{"type":"paragraph","children":[{"type":"link","url":"http://e.x","children":[{"type":"text","text":"t","format":1}]},
           {"type":"autolink","url":"http://a.b","children":[{"type":"text","text":"http://a.b"}]}]}])",
       "[**t**](http://e.x)[http://a.b](http://a.b)"},
      {R"([{"type":"paragraph","children":[{"type":"image","altText":"pic","src":"data:image/png;base64,AAA"},
           {"type":"image","altText":"b","src":"http://i/x.png"}]}])",
       "![pic](embedded-image)![b](http://i/x.png)"},
      {R"([{"type":"paragraph","children":[{"type":"youtube","videoId":"abc"}]}])",
       "[YouTube video](https://www.youtube.com/watch?v=abc)"},
      {R"~([{"type":"youtube","videoId":"a b&c=d)"}])~", "[YouTube video](https://www.youtube.com/watch?v=a+b%26c%3Dd%29)"},
  };
  // Two of the cases above protect the output itself. An image held as a data URL is written with
  // a short placeholder, so its bytes never reach the Markdown. A video id is encoded for a query
  // string, which turns its closing parenthesis into %29; left raw, it would end the link early.
  // That case also needs the ~ raw-string delimiter, because its JSON contains the characters that
  // would close a plain raw string.
  expect_markdown(std::begin(cases), std::end(cases));
}

TEST(LexicalToMarkdown, YoutubeBaseIsASetting) {
  drelva::mcp::MarkdownWriteOptions options;
  // The base ends in a slash, yet the expected link has just one slash before `watch`.
  options.youtube_base = "http://127.0.0.1:9/";
  EXPECT_EQ(joined(Json::parse(R"([{"type":"youtube","videoId":"v1"}])"), options),
            "[YouTube video](http://127.0.0.1:9/watch?v=v1)");
}

TEST(LexicalToMarkdown, Lists) {
  // Indentation is two spaces per list level, counted even through levels that write nothing. In
  // the third case "deep" sits in a list inside a numbered item that only wraps it, so it lands
  // two levels down with four spaces and no "2." line appears. A line break inside an item becomes
  // a space, since a real one would end the item's line. An empty item still writes its marker.
  // Only the boolean true ticks a box, so `checked: 1` stays open, and an unknown list type falls
  // back to bullets.
  const Case cases[] = {
      // Numbering follows `start`, not the items' own values; an item that only
      // wraps a nested list writes no line and does not advance the counter.
      {R"([{"type":"list","listType":"number","start":3,"children":[
           {"type":"listitem","value":9,"children":[{"type":"text","text":"a"}]},
           {"type":"listitem","children":[{"type":"text","text":"b"}]},
           {"type":"listitem","children":[{"type":"list","listType":"bullet","children":[
              {"type":"listitem","children":[{"type":"text","text":"c"}]},
              {"type":"listitem","children":[{"type":"text","text":"d"}]}]}]},
           {"type":"listitem","children":[{"type":"text","text":"e"}]}]}])",
       "3. a\n4. b\n  - c\n  - d\n5. e"},
      {R"([{"type":"list","listType":"number","children":[{"type":"listitem","children":[{"type":"text","text":"x"}]}]}])", "1. x"},
      {R"([{"type":"list","listType":"check","children":[
           {"type":"listitem","checked":true,"children":[{"type":"text","text":"a"}]},
           {"type":"listitem","checked":false,"children":[{"type":"text","text":"b"}]},
           {"type":"listitem","children":[{"type":"text","text":"c"}]},
           {"type":"listitem","checked":1,"children":[{"type":"text","text":"d"}]}]}])",
       "- [x] a\n- [ ] b\n- [ ] c\n- [ ] d"},
      {R"([{"type":"list","listType":"bullet","children":[
           {"type":"listitem","children":[{"type":"text","text":"a"},{"type":"linebreak"},{"type":"text","text":"b"}]},
           {"type":"listitem","children":[]},
           {"type":"listitem","children":[{"type":"text","text":"c"},
              {"type":"list","listType":"number","start":2,"children":[
                 {"type":"listitem","children":[{"type":"list","children":[
                    {"type":"listitem","children":[{"type":"text","text":"deep"}]}]}]}]}]}]}])",
       "- a b\n- \n- c\n    - deep"},
      {R"([{"type":"list","listType":"weird","children":[{"type":"listitem","children":[{"type":"text","text":"**x**","format":0}]}]}])",
       "- **x**"},
  };
  expect_markdown(std::begin(cases), std::end(cases));
}

TEST(LexicalToMarkdown, Tables) {
  // A table row must stay on one line, so paragraphs and line breaks within a cell collapse to
  // single spaces, and a pipe in the text is escaped so it does not start a new column. The first
  // row is taken as the header and sets the separator: two cells give two dashes groups. The
  // second row has one cell and is not padded. A row of empty cells still makes a table, unlike a
  // table without rows, which is dropped.
  const Case cases[] = {
      {R"([{"type":"table","children":[
           {"type":"tablerow","children":[
              {"type":"tablecell","children":[{"type":"paragraph","children":[{"type":"text","text":"a|b"}]}]},
              {"type":"tablecell","children":[{"type":"paragraph","children":[{"type":"text","text":"x"}]},
                                               {"type":"paragraph","children":[{"type":"text","text":"y"},{"type":"linebreak"},{"type":"text","text":"z"}]}]}]},
           {"type":"tablerow","children":[
              {"type":"tablecell","children":[{"type":"paragraph","children":[{"type":"text","text":"1","format":1}]}]}]}]}])",
       "| a\\|b | x y z |\n| --- | --- |\n| **1** |"},
      {R"([{"type":"table","children":[{"type":"tablerow","children":[{"type":"tablecell","children":[]},{"type":"tablecell"}]}]}])",
       "|  |  |\n| --- | --- |"},
  };
  expect_markdown(std::begin(cases), std::end(cases));
}

TEST(LexicalToMarkdown, StoredDocumentText) {
  using drelva::mcp::lexical_json_to_markdown;
  EXPECT_EQ(lexical_json_to_markdown(R"({"root":{"children":[{"type":"heading","tag":"h2","children":[{"type":"text","text":"T"}]},
      {"type":"paragraph","children":[{"type":"text","text":"p"}]}]}})"),
            "## T\n\np");
  // Text that is not JSON, a root that is not an object, a top-level array and an empty string all
  // give an empty result instead of an exception, so one damaged document cannot stop a caller.
  EXPECT_EQ(lexical_json_to_markdown("not json"), "");
  EXPECT_EQ(lexical_json_to_markdown(R"({"root":5})"), "");
  EXPECT_EQ(lexical_json_to_markdown(R"([1])"), "");
  EXPECT_EQ(lexical_json_to_markdown(""), "");
}

TEST(LexicalToMarkdown, MarkdownRoundTripsThroughTheDocument) {
  // The text has to be in exactly the form the writer produces, such as "-" for bullets and two
  // spaces for nesting; another valid spelling would be read correctly and still fail the
  // comparison. The list starting at 3 shows that the start number survives, and the blank line
  // inside the fence shows that it does not split the code block.
  const char* markdown =
      "# Title\n\nSome **bold**, *italic*, ~~gone~~ and `code` with [a link](http://e.x).\n\n"
      "- one\n  - nested\n- two\n\n3. three\n4. four\n\n- [x] done\n- [ ] open\n\n"
      "```cpp\nint a;\n\nint b;\n```\n\n> quoted\n> twice\n\n---\n\n$$\nx^2\n$$\n\nInline $y$ formula.";
  const auto doc = drelva::mcp::markdown_to_lexical(markdown, true);
  EXPECT_EQ(drelva::mcp::lexical_json_to_markdown(doc.content_json), markdown);
}

TEST(LexicalToMarkdown, DeepNestingNeitherCrashesNorLosesText) {
  // Stored documents come from outside; nesting far beyond anything the editor
  // writes must not exhaust the stack.
  for (const char* wrapper : {"list", "table", "mystery"}) {
    SCOPED_TRACE(wrapper);
    Json node = Json::object();
    node["type"] = "text";
    node["text"] = "leaf";
    // Wraps from the inside out, moving the tree built so far into each new parent. A copy here
    // would clone every level already built, making the work grow with the square of the depth.
    for (int k = 0; k < 100000; ++k) {
      Json outer = Json::object();
      outer["type"] = wrapper;
      outer["children"] = Json::array();
      outer["children"].push_back(std::move(node));
      node = std::move(outer);
    }
    Json paragraph = Json::object();
    paragraph["type"] = "paragraph";
    paragraph["children"] = Json::array();
    paragraph["children"].push_back(std::move(node));
    Json nodes = Json::array();
    nodes.push_back(std::move(paragraph));
    const std::string text = joined(nodes);
    // Looks only for the leaf, since each wrapper type may add its own markers or indentation
    // around it.
    EXPECT_NE(text.find("leaf"), std::string::npos);
    // These two give text without markup, so here the whole result can be compared for every
    // wrapper.
    EXPECT_EQ(drelva::mcp::code_text(nodes), "leaf");
    EXPECT_EQ(drelva::mcp::plain_text(nodes[0]), "leaf");
    // Starts the conversion at the wrapper itself instead of the paragraph around it. It is a
    // reference because a copy would duplicate the whole deep tree.
    const Json& deep = nodes[0]["children"][0];
    EXPECT_NE(drelva::mcp::block_to_markdown(deep).find("leaf"), std::string::npos);
  }
}

TEST(LexicalToMarkdown, DeeplyNestedStoredTextReadsBackWithoutRecursion) {
  std::string json = R"({"root":{"children":[)";
  const int depth = 200000;
  // Each level opens an object and its array, and the matching loop below closes both with "]}".
  // The final "]}}" closes the outer children array, the root and the document.
  for (int k = 0; k < depth; ++k) json += R"({"type":"quote","children":[)";
  json += R"({"type":"text","text":"leaf"})";
  for (int k = 0; k < depth; ++k) json += "]}";
  json += "]}}";
  // Nested quotes add their text but no further markers, so 200000 levels still give a single ">
  // ".
  EXPECT_EQ(drelva::mcp::lexical_json_to_markdown(json), "> leaf");
}

TEST(LexicalToMarkdown, StoredTextReadsAsItsParsedDocument) {
  // The stored text is read without building a tree; what it gives must be what the parsed
  // document gives, including the odd texts another writer may have stored.
  const std::string cases[] = {
      R"({"root":{"children":[{"type":"paragraph","children":[{"type":"text","text":"a","format":1},{"type":"text","text":"b","format":1.0}]}]}})",
      R"({"root":{"children":[{"type":"paragraph","children":[{"type":"text","text":"first","text":"last","format":2,"format":0}]}]}})",
      R"({"root":{"children":[{"children":[{"text":"\u00e9\ud83d\ude00 \"q\" \\ \/","type":"text"}],"type":"heading","tag":"h2"}]}})",
      "\xEF\xBB\xBF{\"root\":{\"children\":[{\"type\":\"quote\",\"children\":[{\"type\":\"text\",\"text\":\"bom\"}]}]}}",
      R"({"root":{"children":[{"type":"list","listType":"number","start":18446744073709551615,"children":[{"type":"listitem","children":[{"type":"text","text":"x"}]}]}]}})",
      R"({"root":{"children":[{"type":"list","listType":"number","start":1e2,"children":[{"type":"listitem","checked":true,"children":[]}]}]}})",
      R"({"root":{"children":[{"type":"paragraph","children":[{"type":"equation","equation":"x","inline":false}]}], "children":[]}})",
      R"({"root":{"children":[{"type":"code","language":"js","children":[{"type":"text","text":"a"},{"type":"linebreak"},{"type":"tab"},{"children":[{"text":"b"}]}]}]}})",
      "{\"root\":{\"children\":[{\"type\":\"paragraph\",\"children\":[{\"type\":\"text\",\"text\":\"bad \xFF\"}]}]}}",
      R"({"root":{"children":[{"type":"paragraph","children":[]}]}} x)",
      R"({"root":{"children":[1e400]}})",
      R"({"root":{"children":[{"type":"paragraph",}]}})",
      R"({"root":[{"type":"paragraph","children":[{"type":"text","text":"not an object"}]}]})",
      R"( {"root" : {"children" : [ {"type" : "table", "children" : [ {"children" : [ {"children" : [ {"type" : "paragraph", "children" : [ {"type" : "text", "text" : "a|b"} ]} ]} ]} ]} ]} } )",
  };
  // The texts are chosen where a streaming reader could differ from a tree: repeated keys, where
  // the last one wins, as with the second `children` that empties the document; `type` arriving
  // after `children`; a leading byte order mark; numbers at or past the integer range; and texts
  // broken near the end, after usable content has already been read.
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::string expected;
    // With exceptions off, bad input yields a discarded value, which is not an object, so the
    // expected text stays empty. The `contains` check must come before the lookup, because
    // indexing a const object with a missing key is undefined.
    const Json document = Json::parse(text, nullptr, false);
    if (document.is_object() && document.contains("root")) expected = joined(drelva::mcp::node_children(document["root"]));
    EXPECT_EQ(drelva::mcp::lexical_json_to_markdown(text), expected);
  }
}
