/*
 * Checks the helpers that tool calls share, without starting a server: argument readers run on
 * parsed JSON, truncation and error texts on plain values. The dispatch table is then compared
 * with the published tool definitions. No state passes between the tests.
 */
#include "mcp/tools.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mcp/catalogue.h"

namespace drelva::mcp {
namespace {

TEST(ToolArgs, Readers) {
  // The no-break space and the em space show that trimming covers Unicode blanks, not just ASCII
  // ones.
  ojson args = ojson::parse(R"({"a":"  x y \u00a0","blank":" \u2003 ","n":5,"nul":null,"arr":["x"],"raw":"  keep "})");
  EXPECT_EQ(required_arg(args, "a").value(), "x y");
  for (auto key : {"blank", "n", "nul", "arr", "missing"}) {
    auto r = required_arg(args, key);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error(), AppError::bad_request(fmt::format("`{}` is required", key)));
    EXPECT_FALSE(optional_arg(args, key)) << key;
  }
  EXPECT_EQ(optional_arg(args, "raw").value(), "keep");
  // Unlike the two readers above, this one keeps outer spaces and turns a wrong type into "".
  EXPECT_EQ(string_or_empty(args, "raw"), "  keep ");
  EXPECT_EQ(string_or_empty(args, "n"), "");
  // a non-object argument value has no members
  EXPECT_FALSE(required_arg(ojson::array({"a"}), "a"));
  EXPECT_EQ(string_or_empty(ojson("a"), "a"), "");
}

TEST(ToolFrame, TruncateOutput) {
  std::string big(150'000, 'a');
  EXPECT_EQ(truncate_output(big, kToolOutputLimit),
            std::string(100'000, 'a') + "\n\n[\u2026 cut off - 50000 more characters]");
  EXPECT_EQ(truncate_output("short", 5), "short");
  // never splits a character: "é" is two bytes, the cut falls before it
  std::string s = "ab\u00e9cd";
  // The string has 6 bytes. A limit of 3 falls inside the "é", so the cut moves back to 2 and 6 -
  // 2 = 4 is reported.
  EXPECT_EQ(truncate_output(s, 3), "ab\n\n[\u2026 cut off - 4 more characters]");
  EXPECT_EQ(truncate_output(s, 4), "ab\u00e9\n\n[\u2026 cut off - 2 more characters]");
}

TEST(ToolFrame, ErrorTextsAndLabels) {
  EXPECT_EQ(tool_error_text(AppError::internal("disk I/O error")), "server error: disk I/O error");
  EXPECT_EQ(tool_error_text(AppError::not_found("page not found")), "page not found");
  EXPECT_EQ(tool_error_text(AppError::email_not_verified("verify first")), "verify first");
  // A relayed error shows its status line and the JSON body as received; 599 has no reason phrase.
  EXPECT_EQ(tool_error_text(AppError::relayed(503, ojson::parse(R"({"error":"busy","n":1})"))),
            R"(503 Service Unavailable: {"error":"busy","n":1})");
  EXPECT_EQ(tool_error_text(AppError::relayed(599, ojson::object())), "599 <unknown status code>: {}");
  EXPECT_EQ(widget_kind_label("drawio"), "Diagram");
  EXPECT_EQ(widget_kind_label("scrum"), "Scrum board");
  EXPECT_EQ(widget_kind_label("richtext"), "richtext");
}

TEST(ToolFrame, DispatchTableCoversTheCatalogue) {
  auto t = tool_table();
  ojson defs = tool_definitions();
  ASSERT_EQ(t.size(), defs.size());
  // Compared by index, so the order must match too; the size check above keeps the index in range.
  for (size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i].name, defs[i]["name"].get<std::string>());
}

}  // namespace
}  // namespace drelva::mcp
