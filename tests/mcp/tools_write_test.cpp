// The writing tools for folders, pages and widgets through POST /mcp.
#include "mcp/tools_write.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/server.h"
#include "mcp/diagram.h"
#include "util/text.h"
#include "support/mcp_tools_fixture.h"
#include "desktop/workspaces.h"

namespace drelva::mcp {
namespace {

using test::McpToolsFixture;

// A diagram that passes validation: an accepted root element, at least one mxCell and well-formed
// XML. It has no outer blanks, so the stored value can be compared with it exactly.
constexpr const char* kDiagram =
    R"(<mxGraphModel><root><mxCell id="0"/><mxCell id="1" parent="0"/></root></mxGraphModel>)";

// Gives each test a page of its own to write to. The two readers go straight to the texts table,
// so a test can check what was stored apart from how the reading tools show it.
class WriteTools : public McpToolsFixture {
 protected:
  std::string page;
  void SetUp() override {
    McpToolsFixture::SetUp();
    page = add_page();
  }
  // A missing row and a NULL content_json both come back as "", so this can't tell them apart.
  std::string widget_text_json(const std::string& widget_id) {
    auto conn = srv.pool().get();
    auto r = db::query_one(
        conn->db(), "SELECT content_json FROM texts WHERE widget_id = $1",
        [](const db::Row& row) { return row.opt_text("content_json").value_or(""); }, widget_id);
    return r.value_or("");
  }
  // A missing row gives "<no row>", which keeps it apart from a row whose text is empty; the
  // checks for "" depend on that.
  std::string text_of(const std::string& widget_id) {
    auto conn = srv.pool().get();
    auto r = db::query_one(
        conn->db(), "SELECT content FROM texts WHERE widget_id = $1",
        [](const db::Row& row) { return row.text("content"); }, widget_id);
    return r.value_or("<no row>");
  }
};

TEST_F(WriteTools, CreateFolder) {
  // The name is trimmed before it is stored and echoed, and a parent_id of blanks counts as none,
  // hence the NULL parent checked below.
  std::string a = ok("create_folder", {{"name", " Projects "}, {"parent_id", "   "}});
  std::string id = id_in(a, "folder_id");
  EXPECT_EQ(a, "Created folder \"Projects\" (folder_id: " + id + ").");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM folders WHERE id = $1 AND parent_id IS NULL", id), 1);
  std::string b = ok("create_folder", {{"name", "Sub"}, {"parent_id", id}});
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM folders WHERE id = $1 AND parent_id = $2", id_in(b, "folder_id"), id), 1);

  struct Case {
    ojson args;
    const char* text;
  };
  // A number as name is refused with the same words as an absent name; it isn't turned into text.
  const Case cases[] = {
      {ojson::object(), "`name` is required"},
      {{{"name", 5}}, "`name` is required"},
      {{{"name", "X"}, {"parent_id", "nope"}}, "folder not found"},
  };
  for (const auto& c : cases) {
    auto r = call("create_folder", c.args);
    EXPECT_TRUE(r.is_error) << c.args.dump();
    EXPECT_EQ(r.text, c.text) << c.args.dump();
  }
}

TEST_F(WriteTools, CreatePage) {
  std::string a = ok("create_page", {{"folder_id", folder_id}, {"name", "Plan"}, {"content", "# Goals\n\n- ship"}});
  std::string pid = id_in(a, "page_id");
  EXPECT_EQ(a, "Created page \"Plan\" (page_id: " + pid + ").");
  auto read = ok("get_page", {{"page_id", pid}});
  // The content isn't kept on the page itself: create_page adds a first Rich Text widget, and the
  // Markdown is found there.
  EXPECT_NE(read.find("## Rich Text (richtext widget, widget_id: "), std::string::npos) << read;
  EXPECT_NE(read.find("# Goals\n\n- ship"), std::string::npos) << read;

  // blank content leaves the first widget's text empty
  std::string b = ok("create_page", {{"folder_id", folder_id}, {"name", "Empty"}, {"content", "  \n "}});
  auto empty = ok("get_page", {{"page_id", id_in(b, "page_id")}});
  // Ending in "(empty)" also shows that no further widget follows the first one.
  EXPECT_TRUE(empty.ends_with("\n\n(empty)")) << empty;

  struct Case {
    ojson args;
    const char* text;
  };
  const Case cases[] = {
      {{{"name", "P"}}, "`folder_id` is required"},
      {{{"folder_id", folder_id}}, "`name` is required"},
      {{{"folder_id", "missing"}, {"name", "P"}}, "folder not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("create_page", c.args).text, c.text) << c.args.dump();
}

TEST_F(WriteTools, TextWidgetRoundTripsMarkdown) {
  // Written in the exact form the reader gives back, such as "-" for bullets and single blank
  // lines between blocks, since the check below compares whole strings.
  const std::string md =
      "# Title\n\nSome **bold** and *italic* text with `code`.\n\n- one\n- two\n\n> quoted\n\n```cpp\nint x;\n```";
  std::string a = ok("add_text_widget", {{"page_id", page}, {"name", "Notes"}, {"content", md}});
  std::string wid = id_in(a);
  EXPECT_EQ(a, "Added Rich Text widget \"Notes\" (widget_id: " + wid + ").");
  EXPECT_EQ(ok("read_widget", {{"widget_id", wid}}),
            "# Notes (richtext widget)\nwidget_id: " + wid + "\npage_id: " + page + "\n\n" + md);
  // no content still writes an empty document into the text row
  std::string e = id_in(ok("add_text_widget", {{"page_id", page}, {"name", "Blank"}}));
  EXPECT_EQ(text_of(e), "");
  // An empty text column alone wouldn't show that a document exists, so the JSON is checked to
  // begin with a root node.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM texts WHERE widget_id = $1 AND content_json LIKE '{\"root\":%'", e), 1);
}

TEST_F(WriteTools, AppendToAnEmptyTextReadsBackAsTheAppendedMarkdown) {
  // an empty document is one empty paragraph; the append takes its place instead of following it
  for (const char* kind : {"richtext", "text"}) {
    // The two kinds become empty in different ways: the rich text by being added without content,
    // the plain one by a replace with "".
    std::string wid = kind == std::string("richtext") ? id_in(ok("add_text_widget", {{"page_id", page}, {"name", "E"}}))
                                                      : add_widget(page, kind);
    if (kind == std::string("text")) ok("update_text_widget", {{"widget_id", wid}, {"content", ""}});
    ok("update_text_widget", {{"widget_id", wid}, {"content", "hello"}, {"mode", "append"}});
    EXPECT_EQ(text_of(wid), "hello") << kind;
    EXPECT_TRUE(ok("read_widget", {{"widget_id", wid}}).ends_with("\n\nhello")) << kind;
    // One child means the paragraph with "hello" is alone. Had the append gone after the empty
    // paragraph, there would be two.
    EXPECT_EQ(ojson::parse(widget_text_json(wid))["root"]["children"].size(), 1u) << kind;
  }
  // a document holding text keeps it
  std::string kept = id_in(ok("add_text_widget", {{"page_id", page}, {"name", "K"}, {"content", "first"}}));
  ok("update_text_widget", {{"widget_id", kept}, {"content", "second"}, {"mode", "append"}});
  // In the plain copy the appended block is set off by a blank line, as paragraphs are in
  // Markdown.
  EXPECT_EQ(text_of(kept), "first\n\nsecond");
}

TEST_F(WriteTools, UpdateTextWidget) {
  // The stored document is overwritten next by SQL with a red text style, which Markdown can't
  // express. If the append rebuilt the document from its text, the style would be lost. The
  // one-byte yjs_state is there so that its clearing can be seen.
  std::string wid = id_in(ok("add_text_widget", {{"page_id", page}, {"name", "N"}, {"content", "first *one*"}}));
  // a formatted node stored by the editor survives an append as stored
  sql("UPDATE texts SET content_json = $1, yjs_state = x'00' WHERE widget_id = $2",
      std::string(
          R"({"root":{"children":[{"children":[{"detail":0,"format":1,"mode":"normal","style":"color: red",)"
          R"("text":"kept","type":"text","version":1}],"direction":null,"format":"","indent":0,)"
          R"("type":"paragraph","version":1}],"direction":null,"format":"","indent":0,"type":"root","version":1}})"),
      wid);
  EXPECT_EQ(ok("update_text_widget", {{"widget_id", wid}, {"content", "## More"}, {"mode", "append"}}),
            "Appended to the widget's content.");
  auto stored = ojson::parse(widget_text_json(wid));
  // The stored paragraph plus the appended heading; ASSERT, because both are indexed below.
  ASSERT_EQ(stored["root"]["children"].size(), 2u);
  EXPECT_EQ(stored["root"]["children"][0]["children"][0]["style"], "color: red");
  EXPECT_EQ(stored["root"]["children"][1]["type"], "heading");
  // The append changes the JSON, so the Yjs state kept beside it no longer matches and must be
  // NULL after the write.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM texts WHERE widget_id = $1 AND yjs_state IS NULL", wid), 1);

  // Without a mode the call replaces: both the old paragraph and the heading are gone.
  EXPECT_EQ(ok("update_text_widget", {{"widget_id", wid}, {"content", "new"}}), "Replaced the widget's content.");
  EXPECT_EQ(text_of(wid), "new");

  // a plain text widget is written in plain mode; a missing text row is created
  std::string plain = add_widget(page, "text");
  // With the row gone, a write that did nothing but update existing rows would change nothing, and
  // text_of would give "<no row>".
  sql("DELETE FROM texts WHERE widget_id = $1", plain);
  ok("update_text_widget", {{"widget_id", plain}, {"content", "**x**"}, {"mode", "replace"}});
  EXPECT_EQ(text_of(plain), "x");  // plain mode keeps the words, not the marks

  std::string code = add_widget(page, "code");
  struct Case {
    ojson args;
    std::string text;
  };
  // The mode is matched by case, so "Append" is refused. The last three cases leave content out
  // and still get the error about the mode or the widget.
  const Case cases[] = {
      {{{"content", "x"}}, "`widget_id` is required"},
      {{{"widget_id", wid}, {"mode", "Append"}}, "mode must be replace or append, not Append"},
      {{{"widget_id", "nope"}}, "widget not found"},
      {{{"widget_id", code}}, "this is a code widget - only Text and Rich Text widgets can be edited"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("update_text_widget", c.args).text, c.text) << c.args.dump();
}

TEST_F(WriteTools, TextHistoryIsKeptWhenTheWidgetAsksForIt) {
  std::string wid = id_in(ok("add_text_widget", {{"page_id", page}, {"name", "N"}, {"content", "v1"}}));
  // Nothing is recorded for v1, as the widget's data doesn't ask for history at that point; the
  // flag is set afterwards by SQL.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM text_versions WHERE widget_id = $1", wid), 0);
  sql("UPDATE widgets SET data = '{\"keep_history\":true}' WHERE id = $1", wid);
  ok("update_text_widget", {{"widget_id", wid}, {"content", "v2"}});
  // The version row holds the text just written, v2, and the id of the user who wrote it, not the
  // text that was replaced.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM text_versions WHERE widget_id = $1 AND content = 'v2' AND author_id = $2",
                  wid, owner_id),
            1);
}

TEST_F(WriteTools, Diagrams) {
  // Diagrams may arrive in a Markdown code fence; the fence is taken off and just the XML inside
  // is stored.
  std::string fenced = std::string("```xml\n") + kDiagram + "\n```";
  std::string a = ok("add_diagram", {{"page_id", page}, {"name", "Flow"}, {"xml", fenced}});
  std::string wid = id_in(a);
  EXPECT_EQ(a, "Added Diagram widget \"Flow\" (widget_id: " + wid + ").");
  EXPECT_EQ(widget_data(wid), dump_json(ojson{{"xml", kDiagram}}));
  // A new diagram gets a size of 6 columns by 4 rows without the caller naming one.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM widgets WHERE id = $1 AND widget_type = 'drawio' AND column_span = 6 "
                  "AND row_span = 4",
                  wid),
            1);

  // The other accepted form: an mxfile around the model, with an XML declaration in front. It is
  // stored as sent, line break and declaration included.
  std::string other = R"(<?xml version="1.0"?>
<mxfile><diagram><mxGraphModel><root><mxCell id="9"/></root></mxGraphModel></diagram></mxfile>)";
  EXPECT_EQ(ok("update_diagram", {{"widget_id", wid}, {"xml", other}}), "Replaced the diagram.");
  EXPECT_EQ(widget_data(wid), dump_json(ojson{{"xml", other}}));

  // A widget of another kind, for the case where update_diagram is pointed at something that isn't
  // a diagram.
  std::string table = add_widget(page, "table");
  const std::string wf = "the diagram isn't well-formed XML (";
  struct Case {
    const char* tool;
    ojson args;
    std::string text;  // a prefix when it ends with "("
  };
  // The first three have the wrong root, a declaration that is never closed, and a model without
  // cells. The next two look fine to someone used to HTML but aren't XML: a raw "<" can't stand in
  // an attribute value, and &nbsp; isn't one of the entities XML defines by itself.
  const Case cases[] = {
      {"add_diagram",
       {{"page_id", page}, {"name", "D"}, {"xml", "<svg></svg>"}},
       "`xml` must be draw.io XML: an <mxGraphModel> or <mxfile> element"},
      {"add_diagram",
       {{"page_id", page}, {"name", "D"}, {"xml", "<?xml version=\"1.0\"<mxGraphModel/>"}},
       "`xml` must be draw.io XML: an <mxGraphModel> or <mxfile> element"},
      {"add_diagram",
       {{"page_id", page}, {"name", "D"}, {"xml", "<mxGraphModel></mxGraphModel>"}},
       "the diagram has no cells (<mxCell>)"},
      {"add_diagram",
       {{"page_id", page}, {"name", "D"}, {"xml", R"(<mxGraphModel><mxCell value="<b>"/></mxGraphModel>)"}},
       wf},
      {"add_diagram",
       {{"page_id", page}, {"name", "D"}, {"xml", "<mxGraphModel><mxCell>&nbsp;</mxCell></mxGraphModel>"}},
       wf},
      {"add_diagram", {{"page_id", page}, {"name", "D"}}, "`xml` is required"},
      {"update_diagram",
       {{"widget_id", table}, {"xml", kDiagram}},
       "this is a table widget - only Diagram (drawio) widgets can be edited with update_diagram"},
      {"update_diagram", {{"widget_id", "nope"}, {"xml", kDiagram}}, "widget not found"},
  };
  // Taken after the table widget was added, so the comparison at the end covers just the refused
  // calls.
  auto before = widget_count(page);
  for (const auto& c : cases) {
    auto r = call(c.tool, c.args);
    EXPECT_TRUE(r.is_error);
    // The text between the prefix and the ending is the parser's own detail and is left open. The
    // ending shows the caller how to escape HTML in a value.
    if (c.text.ends_with("(")) {
      EXPECT_TRUE(r.text.starts_with(c.text) && r.text.ends_with("value=\"&lt;b&gt;Title&lt;/b&gt;&lt;br&gt;text\""))
          << r.text;
    } else {
      EXPECT_EQ(r.text, c.text) << c.args.dump();
    }
  }
  EXPECT_EQ(widget_count(page), before);
}

TEST(DiagramXml, EntitiesAreNeitherLoadedNorExpanded) {
  // Gives back the accepted text or else the error message, so the check holds whichever way the
  // validator decides.
  auto seen = [](const std::string& xml) {
    auto r = validate_drawio_xml(xml);
    return r ? *r : r.error().message();
  };
  // An external entity is never read: neither the stored text nor a parser message holds the file.
  std::string xxe = R"(<?xml version="1.0"?><!DOCTYPE mxGraphModel [<!ENTITY x SYSTEM "file:///etc/passwd">]>)"
                    R"(<mxGraphModel><root><mxCell id="0">&x;</mxCell></root></mxGraphModel>)";
  // "root:x:0" is how the first entry of a Linux password file begins; finding it would mean the
  // entity had been read from disk.
  EXPECT_EQ(seen(xxe).find("root:x:0"), std::string::npos);
  // Nested entities are not multiplied out (the call returns, whatever it decides).
  std::string lol = R"(<?xml version="1.0"?><!DOCTYPE mxGraphModel [<!ENTITY a "aaaaaaaaaa">)";
  // Each of the ten entities b to k stands for ten of the one before it, and a is 10 characters
  // long. So b would be 100 characters, c 1,000 and k 10 to the power of 11, far more than memory
  // could hold.
  for (char c = 'b'; c <= 'k'; ++c)
    lol += fmt::format("<!ENTITY {} \"&{};&{};&{};&{};&{};&{};&{};&{};&{};&{};\">", c, char(c - 1), char(c - 1),
                       char(c - 1), char(c - 1), char(c - 1), char(c - 1), char(c - 1), char(c - 1), char(c - 1),
                       char(c - 1));
  lol += R"(]><mxGraphModel><root><mxCell id="0">&k;</mxCell></root></mxGraphModel>)";
  auto r = validate_drawio_xml(lol);
  // Refusal is fine as well; if the XML is accepted, it must come back with its entity references
  // still unexpanded.
  if (r) {
    EXPECT_EQ(*r, lol);
  }
}

TEST_F(WriteTools, CodeTableAndWebsiteWidgets) {
  // Code is stored untrimmed, since leading spaces can carry meaning; without a language it
  // becomes "plaintext".
  std::string code = id_in(ok("add_code_widget", {{"page_id", page}, {"name", "C"}, {"code", "  x = 1\n"}}));
  EXPECT_EQ(widget_data(code), R"({"code":"  x = 1\n","language":"plaintext"})");
  std::string py = ok("add_code_widget", {{"page_id", page}, {"name", "Py"}, {"language", "python"}});
  EXPECT_EQ(py, "Added Code widget \"Py\" (widget_id: " + id_in(py) + ").");
  // Code may be left out when adding the widget, and is then stored as an empty string rather than
  // missing.
  EXPECT_EQ(widget_data(id_in(py)), R"({"code":"","language":"python"})");

  std::string t =
      ok("add_table_widget", {{"page_id", page}, {"name", "T"}, {"rows", ojson::parse(R"([[1, null], ["a"], "b"])")}});
  EXPECT_EQ(t, "Added Table widget \"T\" (widget_id: " + id_in(t) + ").");
  // Cells become strings and rows are evened out to the longest. The number 1 turns into "1" and
  // null into "", the short row ["a"] gets an empty cell, and the bare "b" is taken as a row of
  // one cell, then padded.
  EXPECT_EQ(widget_data(id_in(t)), R"({"data":[["1",""],["a",""],["b",""]]})");
  // The widget's width follows the number of columns within limits: 2 columns give a span of 4, 5
  // give 5, and 9 give 6.
  EXPECT_EQ(count("SELECT column_span AS n FROM widgets WHERE id = $1", id_in(t)), 4);
  std::string wide =
      id_in(ok("add_table_widget",
               {{"page_id", page}, {"name", "W"}, {"rows", ojson::parse(R"([[1,2,3,4,5,6,7,8,[9,true]]])")}}));
  EXPECT_EQ(count("SELECT column_span AS n FROM widgets WHERE id = $1", wide), 6);
  // A cell that is itself an array is kept as its JSON text, so the table still has two
  // dimensions.
  EXPECT_EQ(widget_data_json(wide)["data"][0][8], "[9,true]");
  std::string five =
      id_in(ok("add_table_widget", {{"page_id", page}, {"name", "5"}, {"rows", ojson::parse("[[1,2,3,4,5]]")}}));
  EXPECT_EQ(count("SELECT column_span AS n FROM widgets WHERE id = $1", five), 5);

  std::string w = ok("add_website_widget", {{"page_id", page}, {"name", "Site"}, {"url", " https://example.org/a "}});
  EXPECT_EQ(w, "Added Website widget \"Site\" (widget_id: " + id_in(w) + ").");
  // The blanks around the address are gone in the stored data.
  EXPECT_EQ(widget_data(id_in(w)), R"({"url":"https://example.org/a"})");

  const std::string langs =
      "language must be one of javascript, typescript, python, rust, java, go, csharp, cpp, php, yaml, json, sql, "
      "shell, plaintext";
  struct Case {
    const char* tool;
    ojson args;
    std::string text;
  };
  const Case cases[] = {
      {"add_code_widget", {{"page_id", page}, {"name", "C"}, {"language", "Python"}}, langs},
      {"add_code_widget", {{"name", "C"}}, "`page_id` is required"},
      {"add_code_widget", {{"page_id", page}}, "`name` is required"},
      {"add_code_widget", {{"page_id", "missing"}, {"name", "C"}}, "no access to this page"},
      {"add_table_widget", {{"page_id", page}, {"name", "T"}}, "`rows` must be a non-empty array of rows"},
      {"add_table_widget",
       {{"page_id", page}, {"name", "T"}, {"rows", ojson::array()}},
       "`rows` must be a non-empty array of rows"},
      {"add_table_widget",
       {{"page_id", page}, {"name", "T"}, {"rows", "a,b"}},
       "`rows` must be a non-empty array of rows"},
      {"add_website_widget",
       {{"page_id", page}, {"name", "S"}, {"url", "example.org"}},
       "`url` must start with http:// or https://"},
      {"add_website_widget",
       {{"page_id", page}, {"name", "S"}, {"url", "HTTPS://example.org"}},
       "`url` must start with http:// or https://"},
      {"add_website_widget", {{"page_id", page}, {"name", "S"}}, "`url` is required"},
  };
  // Wrong arguments must not leave a half-made widget behind, so the count has to stay the same
  // over these calls.
  auto before = widget_count(page);
  for (const auto& c : cases) EXPECT_EQ(call(c.tool, c.args).text, c.text) << c.tool << " " << c.args.dump();
  EXPECT_EQ(widget_count(page), before);
}

// Rows of `width` empty cells: one full row, the rest `[]`, padded to it.
ojson ragged_rows(std::size_t rows, std::size_t width) {
  // Just the first row has cells, which keeps the request small while the padded table has rows *
  // width of them. For example, 500 rows of width 1,000 are sent as 1,000 cells but count as
  // 500,000. At least one row is made, even for rows = 0.
  ojson out = ojson::array();
  out.push_back(ojson(std::vector<std::string>(width, "")));
  for (std::size_t i = 1; i < rows; ++i) out.push_back(ojson::array());
  return out;
}

// The limit applies to the padded size, not to the cells sent, because a few wide rows among many
// empty ones would otherwise grow without bound when evened out.
TEST_F(WriteTools, TablesAreCountedBeforeTheyArePaddedAndStoredWithinOneBody) {
  struct Shape {
    std::size_t width;
    std::size_t rows;  // at the bound
    const char* bound;
    bool store;  // the table at the bound is added too (the wide one; the others cost the test seconds)
  };
  // One column is bounded lower: its padded rows of `[""]` cost 5 bytes a cell.
  const Shape shapes[] = {{1'000, 500, "500,000", true}, {2, 250'000, "500,000", false}, {1, 419'428, "419,428", false}};
  // Stored size is checked by arithmetic: a row of w empty cells and its comma take 3 * w + 2
  // bytes, and the wrapper adds 10 net. The shapes come to 1,501,010, 2,000,010 and 2,097,150
  // bytes; the last is the largest, though it has the fewest cells.
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.width);
    if (s.store) {
      const std::string id =
          id_in(ok("add_table_widget", {{"page_id", page}, {"name", "T"}, {"rows", ragged_rows(s.rows, s.width)}}));
      // A missing value counts as size 0 here; that the widget was added is shown by ok and id_in
      // above.
      EXPECT_LE(widget_data(id).value_or("").size(), http::kBodyLimit);
    }
    // Every table at the bound, padded with empty cells, fits one body.
    EXPECT_LE(10 + s.rows * (3 * s.width + 2), http::kBodyLimit);
    const auto before = widget_count(page);
    // One row more than the bound: the message then speaks of 501,000, 500,002 and 419,429 cells,
    // which is the padded count and not the number sent.
    auto over = call("add_table_widget", {{"page_id", page}, {"name", "T"}, {"rows", ragged_rows(s.rows + 1, s.width)}});
    EXPECT_TRUE(over.is_error);
    EXPECT_EQ(over.text, fmt::format("that table would have {} cells once its rows are evened out; at most {}",
                                     with_thousands((s.rows + 1) * s.width), s.bound));
    // The refused table must not leave an empty widget on the page.
    EXPECT_EQ(widget_count(page), before);
  }
}

TEST_F(WriteTools, MarkdownThatWouldMakeAnOversizedDocumentIsRefusedBeforeItIsConverted) {
  // Holds known text, so the refused replace and append further down can be shown to leave it
  // alone.
  const std::string text = id_in(ok("add_text_widget", {{"page_id", page}, {"name", "N"}, {"content", "kept"}}));
  // Repeats the piece without adding anything between, so each caller puts its own line breaks in.
  auto lines = [](const std::string& line, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += line;
    return out;
  };
  // One expected text serves each case, as they are built to reach exactly one over the bound by
  // different routes.
  const std::string refused = "that text would make a document of 100,001 lines and formatting marks; at most 100,000 - "
                              "split it over several widgets";
  struct Case {
    const char* tool;
    ojson args;
  };
  // Non-blank lines and inline marks are added up. The links are 100,000 marks on 1 line; the
  // paragraphs are 99,999 lines, then a last line with 1 mark; the backslashes are 50,000 lines
  // with 50,000 marks, plus the line "x". Each sum is 100,001. Blank lines aren't counted, nor are
  // the markers that begin a list item or heading.
  const Case cases[] = {
      {"add_text_widget", {{"page_id", page}, {"name", "N"}, {"content", lines("-\n", 100'001)}}},
      {"add_text_widget", {{"page_id", page}, {"name", "N"}, {"content", lines("[a](b) ", 100'000)}}},
      {"add_text_widget", {{"page_id", page}, {"name", "N"}, {"content", lines("a\n\n", 99'999) + "*"}}},
      {"create_page", {{"folder_id", folder_id}, {"name", "P"}, {"content", lines("#\n", 100'001)}}},
      {"update_text_widget", {{"widget_id", text}, {"content", lines("a  \n", 100'001)}}},
      {"update_text_widget", {{"widget_id", text}, {"content", lines("\\\n", 50'000) + "x"}, {"mode", "append"}}},
  };
  const auto widgets = widget_count(page);
  for (const auto& c : cases) {
    auto r = call(c.tool, c.args);
    EXPECT_TRUE(r.is_error) << c.tool;
    EXPECT_EQ(r.text, refused) << c.tool;
  }
  // Covers the adding calls; the check after it covers the two updates, append included.
  EXPECT_EQ(widget_count(page), widgets);
  EXPECT_EQ(text_of(text), "kept");
  // At the bound, blank lines aside, the text is taken.
  ok("add_text_widget", {{"page_id", page}, {"name", "N"}, {"content", lines("-\n\n", 100'000)}});
}

// Two locks are tried one after the other, first on the widgets and then on the page, and each has
// its own message.
TEST_F(WriteTools, LockedPagesAndWidgetsRefuseWrites) {
  std::string text = id_in(ok("add_text_widget", {{"page_id", page}, {"name", "N"}, {"content", "x"}}));
  std::string diagram = id_in(ok("add_diagram", {{"page_id", page}, {"name", "D"}, {"xml", kDiagram}}));
  sql("UPDATE widgets SET read_only = 1 WHERE id IN ($1, $2)", text, diagram);
  EXPECT_EQ(call("update_text_widget", {{"widget_id", text}, {"content", "y"}}).text,
            "the widget is locked read-only in Drelva");
  // The XML is the same as what is stored, yet the call is refused: the lock counts even when
  // nothing would change.
  EXPECT_EQ(call("update_diagram", {{"widget_id", diagram}, {"xml", kDiagram}}).text,
            "the widget is locked read-only in Drelva");
  EXPECT_EQ(text_of(text), "x");

  // The widgets are unlocked before the page is locked, so the answers below can come from the
  // page's lock alone.
  sql("UPDATE widgets SET read_only = 0");
  sql("UPDATE pages SET read_only = 1 WHERE id = $1", page);
  const std::string locked = "the page is locked read-only in Drelva";
  auto before = widget_count(page);
  // Besides the adding tools, both updates are here: a widget that isn't locked itself can't be
  // changed while its page is. The arguments are complete, so no call can fail for a missing one.
  const std::pair<const char*, ojson> adds[] = {
      {"add_text_widget", {{"page_id", page}, {"name", "N"}}},
      {"add_diagram", {{"page_id", page}, {"name", "D"}, {"xml", kDiagram}}},
      {"add_code_widget", {{"page_id", page}, {"name", "C"}}},
      {"add_table_widget", {{"page_id", page}, {"name", "T"}, {"rows", ojson::parse("[[1]]")}}},
      {"add_website_widget", {{"page_id", page}, {"name", "W"}, {"url", "https://x.org"}}},
      {"add_calendar", {{"page_id", page}, {"name", "Cal"}}},
      {"add_scrum_board", {{"page_id", page}, {"name", "B"}}},
      {"update_text_widget", {{"widget_id", text}, {"content", "y"}}},
      {"update_diagram", {{"widget_id", diagram}, {"xml", kDiagram}}},
  };
  for (const auto& [tool, args] : adds) {
    auto r = call(tool, args);
    EXPECT_TRUE(r.is_error) << tool;
    EXPECT_EQ(r.text, locked) << tool;
  }
  EXPECT_EQ(widget_count(page), before);
}

// Three other users try to write to the owner's page: one who may read it, one with no access, and
// one who may write.
TEST_F(WriteTools, OtherUsersAccess) {
  std::string text = id_in(ok("add_text_widget", {{"page_id", page}, {"name", "N"}, {"content", "x"}}));
  std::string diagram = id_in(ok("add_diagram", {{"page_id", page}, {"name", "D"}, {"xml", kDiagram}}));
  struct Case {
    const char* tool;
    ojson args;
  };
  const Case cases[] = {
      {"add_text_widget", {{"page_id", page}, {"name", "N"}}},
      {"add_code_widget", {{"page_id", page}, {"name", "C"}}},
      {"update_text_widget", {{"widget_id", text}, {"content", "y"}}},
      {"update_diagram", {{"widget_id", diagram}, {"xml", kDiagram}}},
  };
  auto before = widget_count(page);
  for (const auto& c : cases) {
    // Someone who can see the page is told that their access isn't enough, while a stranger gets
    // the text also used for a page id that doesn't exist.
    auto r = call_as(reader_mcp, c.tool, c.args);
    EXPECT_EQ(r.text, "insufficient access to this page") << c.tool;
    auto s = call_as(stranger_mcp, c.tool, c.args);
    EXPECT_EQ(s.text, "no access to this page") << c.tool;
  }
  EXPECT_EQ(widget_count(page), before);
  // The refused updates came before this, so the text must still be the owner's.
  EXPECT_EQ(text_of(text), "x");
  // a writer may
  ok("update_text_widget", {{"widget_id", text}, {"content", "by writer"}}, writer_mcp);
  EXPECT_EQ(text_of(text), "by writer");
  ok("add_code_widget", {{"page_id", page}, {"name", "C"}}, writer_mcp);
}

// Runs a server of its own instead of the fixture, because the workspace has to be marked as a
// demo in the registry the server starts with.
TEST(DemoWorkspace, WritingToolsRefuseReadingToolsAnswer) {
  test::TestServerOptions o;
  Registry reg = default_registry();
  reg.workspaces[0].demo = "demo-1";
  o.registry = reg;
  test::TestServer srv(o);
  // Checked first: if the mark didn't reach the server state, the refusals below would fail with
  // misleading messages.
  ASSERT_TRUE(srv.state()->demo);
  auto user = srv.user_id("guest");
  auto token = create_token(*srv.state(), user, "t");
  ASSERT_TRUE(token);
  // Sends the JSON-RPC request by hand. A refused tool call is still HTTP 200; the refusal is
  // found in the result's isError and content.
  auto call = [&](const std::string& tool, const ojson& args) {
    ojson body = {
        {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}};
    auto r = srv.request("POST", "/mcp", body.dump(),
                         {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token->token}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["result"];
  };
  // One set of arguments serves these tools, with made-up ids and with fields such as xml or rows
  // left out. Getting the demo text and not "folder not found" or "`xml` is required" shows that
  // the demo check comes before the arguments are looked at.
  for (auto tool : {"create_folder", "create_page", "add_text_widget", "update_text_widget", "add_diagram",
                    "update_diagram", "add_code_widget", "add_table_widget", "add_website_widget", "add_calendar",
                    "add_calendar_events", "add_scrum_board", "add_scrum_tasks", "update_scrum_task"}) {
    auto r = call(tool, {{"name", "x"}, {"folder_id", "f"}, {"page_id", "p"}, {"widget_id", "w"}});
    EXPECT_EQ(r["isError"], true) << tool;
    EXPECT_EQ(r["content"][0]["text"],
              "This demo is read only - copy what you need to one of your own workspaces (Copy, then Paste there).")
        << tool;
  }
  // Asks the database itself, so a tool that reported a refusal but still wrote would be caught.
  // The -1 keeps a query without a result from passing as zero folders.
  auto conn = srv.pool().get();
  EXPECT_EQ(db::query_one(conn->db(), "SELECT COUNT(*) AS n FROM folders", [](const db::Row& r) { return r.i64("n"); })
                .value_or(-1),
            0);
  // A reading tool still answers in the demo, and its text agrees that no folder was made.
  EXPECT_EQ(call("list_pages", ojson::object())["content"][0]["text"], "The workspace has no folders yet.");
}

}  // namespace
}  // namespace drelva::mcp
