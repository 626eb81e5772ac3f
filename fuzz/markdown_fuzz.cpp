// Both converters on arbitrary bytes: Markdown in both modes, and the same
// bytes read as a stored document. Nothing may crash, and every document we
// write must parse, read back and nest no deeper than an export carries.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mcp/markdown.h"
#include "mcp/richtext.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using drelva::mcp::Json;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  for (const bool rich : {true, false}) {
    const auto doc = drelva::mcp::markdown_to_lexical(input, rich);
    const Json parsed = Json::parse(doc.content_json, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("root")) __builtin_trap();
    // Every document exports: it nests no deeper than stored JSON may.
    const auto nesting = drelva::json_nesting(doc.content_json);
    if (!nesting || *nesting > static_cast<std::size_t>(drelva::kMaxStoredJsonDepth)) __builtin_trap();
    const Json& children = parsed["root"]["children"];
    if (!children.is_array() || children.empty()) __builtin_trap();
    (void)drelva::mcp::lexical_to_markdown(children);
    // The plain text is the blocks' text joined by blank lines, also after the
    // document went through JSON text.
    std::string joined;
    for (std::size_t k = 0; k < children.size(); ++k) {
      if (k > 0) joined += "\n\n";
      joined += drelva::mcp::plain_text(children[k]);
    }
    if (joined != doc.content) __builtin_trap();
    // The directly written JSON text equals the JSON library's writing of the blocks.
    const auto slow = drelva::mcp::build_lexical_document(drelva::mcp::parse_markdown_blocks(input, rich));
    if (slow.content_json != doc.content_json || slow.content != doc.content) __builtin_trap();
  }

  (void)drelva::mcp::lexical_json_to_markdown(input);
  const Json nodes = Json::parse(input, nullptr, false);
  if (!nodes.is_discarded()) {
    (void)drelva::mcp::lexical_to_markdown(nodes);
    (void)drelva::mcp::inline_to_markdown(nodes);
    (void)drelva::mcp::code_text(nodes);
    (void)drelva::mcp::plain_text(nodes);
    (void)drelva::mcp::block_to_markdown(nodes);
    (void)drelva::mcp::list_to_markdown(nodes, 0);
  }
  return 0;
}
