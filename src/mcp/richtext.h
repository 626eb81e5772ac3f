#pragma once

// The editor's rich-text JSON document back to Markdown, block by block.
// Reading is lenient: a missing key reads as empty, an unknown node type is
// rendered by its text, and nothing ever fails. Nesting deeper than a fixed
// limit is rendered as plain text without recursion.
//
// A stored document (lexical_json_to_markdown) is read in one pass into a flat
// list of tokens, never into a tree of values: building and freeing that tree
// was most of the cost. The functions taking a parsed value give the same
// Markdown through the same writer.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace drelva::mcp {

using Json = nlohmann::ordered_json;

// Where YouTube nodes link to; "/watch?v=<id>" is appended.
inline constexpr std::string_view kDefaultYoutubeBase = "https://www.youtube.com";

struct MarkdownWriteOptions {
  std::string youtube_base = std::string(kDefaultYoutubeBase);
};

// Markdown blocks of the top-level nodes (root.children), blank ones dropped.
std::vector<std::string> lexical_to_markdown(const Json& nodes, const MarkdownWriteOptions& options = {});

std::string block_to_markdown(const Json& node, const MarkdownWriteOptions& options = {});
std::string inline_to_markdown(const Json& nodes, const MarkdownWriteOptions& options = {});
std::string list_to_markdown(const Json& list, std::size_t depth, const MarkdownWriteOptions& options = {});
std::string code_text(const Json& nodes);

// Parses a stored document (texts.content_json) and joins its Markdown
// blocks with a blank line. Text that does not parse gives "".
std::string lexical_json_to_markdown(std::string_view content_json, const MarkdownWriteOptions& options = {});

// Lenient accessors.
std::string_view node_type(const Json& node);
std::string_view string_member(const Json& node, const char* key);
const Json& node_children(const Json& node);

}  // namespace drelva::mcp
