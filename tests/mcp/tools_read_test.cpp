// The reading tools: search, the folder tree, pages and single widgets, and diagram expansion.
#include "mcp/tools_read.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mcp/diagram.h"
#include "support/mcp_tools_fixture.h"
#include "util/base64.h"

namespace drelva::mcp {
namespace {

using test::McpToolsFixture;

class ReadTools : public McpToolsFixture {
 protected:
  std::string page;
  void SetUp() override {
    McpToolsFixture::SetUp();
    page = add_page("Roadmap");
  }
};

TEST_F(ReadTools, Search) {
  std::string wid =
      id_in(ok("add_text_widget", {{"page_id", page}, {"name", "Notes"}, {"content", "the zebra crossing"}}));
  std::string r = ok("search", {{"query", "zebra"}});
  EXPECT_EQ(r,
            "1 result(s) for \"zebra\":\n\n- Roadmap \u203a Notes (richtext, matched text): the **zebra** crossing\n"
            "  page_id: " +
                page + ", widget_id: " + wid)
      << r;
  std::string by_name = ok("search", {{"query", "Roadmap"}});
  EXPECT_NE(by_name.find("- Roadmap (page, matched page_name): "), std::string::npos) << by_name;
  EXPECT_NE(by_name.find("\n  page_id: " + page), std::string::npos) << by_name;
  EXPECT_EQ(ok("search", {{"query", "quokka"}}), "Nothing matches \"quokka\".");
  EXPECT_EQ(call("search", {{"query", "   "}}).text, "`query` is required");
  EXPECT_EQ(ok("search", {{"query", "zebra"}}, stranger_mcp), "Nothing matches \"zebra\".");

  for (int i = 0; i < 105; ++i)
    sql("INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $5)",
        new_uuid(), folder_id, "kiwi " + std::to_string(i), owner_id, now_rfc3339());
  auto hits = [&](const ojson& limit) {
    std::string t = ok("search", {{"query", "kiwi"}, {"limit", limit}});
    return t.substr(0, t.find(' '));
  };
  EXPECT_EQ(hits("5"), "20");  // not an integer: the default
  EXPECT_EQ(hits(500), "100");
  EXPECT_EQ(hits(3), "3");
}

TEST_F(ReadTools, ListPages) {
  sql("DELETE FROM pages");
  sql("DELETE FROM folders");
  EXPECT_EQ(ok("list_pages", ojson::object()), "The workspace has no folders yet.");
  std::string top = id_in(ok("create_folder", {{"name", "Top"}}), "folder_id");
  std::string sub = id_in(ok("create_folder", {{"name", "Sub"}, {"parent_id", top}}), "folder_id");
  std::string p1 = id_in(ok("create_page", {{"folder_id", top}, {"name", "A"}}), "page_id");
  std::string p2 = id_in(ok("create_page", {{"folder_id", sub}, {"name", "B"}}), "page_id");
  grant(p2, reader_id, "read");
  EXPECT_EQ(ok("list_pages", ojson::object()), "- Folder \"Top\" (folder_id: " + top + ")\n  - Page \"A\" (page_id: " +
                                                   p1 + ", access: write)\n  - Folder \"Sub\" (folder_id: " + sub +
                                                   ")\n    - Page \"B\" (page_id: " + p2 + ", access: write)");
  std::string as_reader = ok("list_pages", ojson::object(), reader_mcp);
  EXPECT_NE(as_reader.find("    - Page \"B\" (page_id: " + p2 + ", access: read)"), std::string::npos) << as_reader;
  EXPECT_EQ(as_reader.find("Page \"A\""), std::string::npos) << as_reader;
}

TEST_F(ReadTools, GetPage) {
  EXPECT_TRUE(ok("get_page", {{"page_id", page}}).ends_with("\n\nThe page has no widgets."));
  std::string t = id_in(ok("add_text_widget", {{"page_id", page}, {"name", "Notes"}, {"content", "Hello *there*"}}));
  std::string c =
      id_in(ok("add_code_widget", {{"page_id", page}, {"name", "Snippet"}, {"code", std::string(1200, 'x')}}));
  std::string w = add_widget(page, "map");
  std::size_t code_len = widget_data(c)->size();
  sql("UPDATE pages SET read_only = 1, updated_at = '2026-01-02T03:04:05+00:00' WHERE id = $1", page);

  std::string head =
      "# Roadmap\n\npage_id: " + page + "\nfolder_id: " + folder_id +
      "\nyour access: read (page is locked read-only)\ncreated by: owner\nupdated: 2026-01-02T03:04:05+00:00";
  std::string widgets = "\n\n## map widget (map widget, widget_id: " + w + ")";
  std::string code = "\n\n## Snippet (code widget, widget_id: " + c + ")\n\n(data: " + std::to_string(code_len) +
                     " characters - use read_widget to see it)";
  std::string full = ok("get_page", {{"page_id", page}}, reader_mcp);
  EXPECT_EQ(full, head + "\n\n## Notes (richtext widget, widget_id: " + t + ")\n\nHello *there*" + code + widgets);
  EXPECT_EQ(ok("get_page", {{"page_id", page}, {"include_content", false}}, reader_mcp),
            head + "\n\n## Notes (richtext widget, widget_id: " + t + ")" + code + widgets);
  EXPECT_EQ(call_as(stranger_mcp, "get_page", {{"page_id", page}}).text, "no access to this page");
  EXPECT_EQ(call("get_page", {{"page_id", "nope"}}).text, "page not found");
  EXPECT_EQ(call("get_page", ojson::object()).text, "`page_id` is required");
}

TEST_F(ReadTools, ReadWidget) {
  std::string blank = id_in(ok("add_text_widget", {{"page_id", page}, {"name", "B"}, {"content", "  "}}));
  EXPECT_EQ(ok("read_widget", {{"widget_id", blank}}),
            "# B (richtext widget)\nwidget_id: " + blank + "\npage_id: " + page + "\n\n(empty)");
  // a text widget without a document shows its stored content
  std::string plain = add_widget(page, "text");
  sql("UPDATE texts SET content = 'raw *text*', content_json = NULL WHERE widget_id = $1", plain);
  EXPECT_TRUE(ok("read_widget", {{"widget_id", plain}}).ends_with("\n\nraw *text*"));

  std::string code = id_in(ok("add_code_widget", {{"page_id", page}, {"name", "C"}, {"code", "x"}}));
  sql("UPDATE widgets SET data = '{ \"code\" : \"x\" }' WHERE id = $1", code);
  EXPECT_TRUE(
      ok("read_widget", {{"widget_id", code}}).ends_with("\n\nStored data:\n\n```json\n{ \"code\" : \"x\" }\n```"));
  std::string map = add_widget(page, "map");
  EXPECT_TRUE(ok("read_widget", {{"widget_id", map}}).ends_with("\n\n(no stored data)"));

  std::string diagram = add_widget(page, "drawio");
  for (const char* data : {"", "not json", R"({"xml":5})", R"({"xml":"  "})"}) {
    sql("UPDATE widgets SET data = $1 WHERE id = $2", std::string(data), diagram);
    EXPECT_TRUE(ok("read_widget", {{"widget_id", diagram}}).ends_with("\n\n(empty diagram)")) << data;
  }
  std::string inner = R"(<mxGraphModel><root><mxCell id="0" value="caf&#233; 100%"/></root></mxGraphModel>)";
  std::string xml = "<mxfile><diagram id=\"a\">\n  " + compress_diagram_page(inner) +
                    "\n</diagram><diagram id=\"b\">!!notbase64!! </diagram><diagram id=\"c\"/></mxfile>";
  sql("UPDATE widgets SET data = $1 WHERE id = $2", dump_json(ojson{{"xml", xml}}), diagram);
  EXPECT_TRUE(ok("read_widget", {{"widget_id", diagram}})
                  .ends_with("\n\ndraw.io XML (edit it and send it back whole with update_diagram):\n\n```xml\n"
                             "<mxfile><diagram id=\"a\">" +
                             inner +
                             "</diagram><diagram id=\"b\">!!notbase64!!</diagram><diagram id=\"c\"/></mxfile>\n```"));

  EXPECT_EQ(call_as(stranger_mcp, "read_widget", {{"widget_id", code}}).text, "no access to this page");
  EXPECT_EQ(call("read_widget", {{"widget_id", "nope"}}).text, "widget not found");
}

TEST(DiagramExpansion, Steps) {
  std::string inner = "<mxGraphModel><root><mxCell id=\"0\"/></root></mxGraphModel>";
  std::string packed = compress_diagram_page(inner);
  // without padding, with white space inside
  std::string unpadded = packed;
  while (unpadded.ends_with("=")) unpadded.pop_back();
  unpadded.insert(4, "\n ");
  EXPECT_EQ(expand_compressed_diagrams("<diagram>" + unpadded + "</diagram>"), "<diagram>" + inner + "</diagram>");
  // plain XML content and unterminated pieces are copied unchanged
  EXPECT_EQ(expand_compressed_diagrams("<diagram> <mxGraphModel/> </diagram>"), "<diagram> <mxGraphModel/> </diagram>");
  EXPECT_EQ(expand_compressed_diagrams("<diagram>" + packed), "<diagram>" + packed);
  EXPECT_EQ(expand_compressed_diagrams("x<diagram"), "x<diagram");
  // a page whose escapes are broken stays as stored (trimmed)
  EXPECT_EQ(expand_compressed_diagrams("<diagram> QUJD </diagram>"), "<diagram>QUJD</diagram>");
  EXPECT_FALSE(percent_decode("100%").has_value());
  EXPECT_FALSE(percent_decode("%zz").has_value());
  EXPECT_EQ(percent_decode("a+b%20c").value(), "a+b c");
  // the inflation is capped
  EXPECT_FALSE(inflate_raw(std::string(), 10).has_value());
  std::string big(1 << 20, 'a');
  auto bytes = base64_decode(compress_diagram_page(big)).value();
  std::string zipped(bytes.begin(), bytes.end());
  EXPECT_TRUE(inflate_raw(zipped).has_value());
  EXPECT_FALSE(inflate_raw(zipped, 1000).has_value());
}

TEST(DiagramExpansion, PagesStopExpandingOnceTheirInflationAddsUpToTheCap) {
  // Each page is small stored; three would inflate to more than the cap in all.
  const std::string page(kMaxInflatedDiagram / 5 * 2, 'a');
  const std::string packed = compress_diagram_page(page);
  ASSERT_LT(packed.size(), 100'000u);
  const std::string stored = "<diagram>" + packed + "</diagram>";
  EXPECT_EQ(expand_compressed_diagrams(stored + stored + stored),
            "<diagram>" + page + "</diagram><diagram>" + page + "</diagram>" + stored);
}

}  // namespace
}  // namespace drelva::mcp

namespace drelva::mcp {
namespace {

TEST_F(ReadTools, LongDataIsCutInsideTheText) {
  std::string code = add_widget(page, "code");
  sql("UPDATE widgets SET data = $1 WHERE id = $2", std::string(25'000, 'x'), code);
  std::string r = ok("read_widget", {{"widget_id", code}});
  EXPECT_TRUE(r.ends_with(std::string(20'000, 'x') + "\n\n[\u2026 cut off - 5000 more characters]\n```")) << r.size();

  std::string diagram = add_widget(page, "drawio");
  std::string xml = "<mxGraphModel>" + std::string(95'000, ' ') + "<mxCell/></mxGraphModel>";
  sql("UPDATE widgets SET data = $1 WHERE id = $2", dump_json(ojson{{"xml", xml}}), diagram);
  std::string d = ok("read_widget", {{"widget_id", diagram}});
  EXPECT_NE(d.find(fmt::format("\n\n[\u2026 cut off - {} more characters]\n```", xml.size() - 90'000)),
            std::string::npos);
}

TEST_F(ReadTools, AppendToATextWithoutADocument) {
  std::string wid = id_in(ok("add_text_widget", {{"page_id", page}, {"name", "N"}}));
  sql("UPDATE texts SET content = 'old line', content_json = NULL WHERE widget_id = $1", wid);
  ok("update_text_widget", {{"widget_id", wid}, {"content", "**new**"}, {"mode", "append"}});
  EXPECT_TRUE(ok("read_widget", {{"widget_id", wid}}).ends_with("\n\nold line\n\n**new**"));
}

}  // namespace
}  // namespace drelva::mcp
