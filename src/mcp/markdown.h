#pragma once

// Markdown to the editor's rich-text JSON document (the shape stored in
// texts.content_json) together with the matching plain text.
//
// Rich mode keeps structure and inline marks (richtext widgets); plain mode
// keeps headings, quotes and lists but flattens inline content to plain text
// (text widgets). The conversion never fails, its recursion is bounded and
// its documents nest at most kMaxStoredJsonDepth (127) JSON levels, so each
// one exports (lists deeper than that allows join their innermost list).

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace drelva::mcp {

using Json = nlohmann::ordered_json;

// Text format bits of a "text" node.
inline constexpr std::int64_t kFormatBold = 1;
inline constexpr std::int64_t kFormatItalic = 2;
inline constexpr std::int64_t kFormatStrikethrough = 4;
inline constexpr std::int64_t kFormatCode = 16;

struct LexicalDocument {
  std::string content_json;  // compact JSON text of {"root": ...}
  std::string content;       // plain text of the document
};

// One list entry as collected by the block pass.
struct MarkdownListEntry {
  std::size_t level = 0;
  bool ordered = false;
  std::int64_t number = 1;
  std::optional<bool> checked;  // set for check-box entries
  std::string text;
};

LexicalDocument markdown_to_lexical(std::string_view markdown, bool rich);

// What a text may hold for the conversion to take it: its lines that aren't blank plus its
// inline marks (* _ ~ ` $ [ \), each of which may start a node of up to ~230 bytes of JSON.
// Counted in one pass before anything is built; kMaxMarkdownParts keeps a document under
// ~25 MB whatever its shape, where lines of one character each made 60 bytes per byte sent.
inline constexpr std::size_t kMaxMarkdownParts = 100'000;
std::size_t markdown_part_count(std::string_view markdown);
// BadRequest "that text would make a document of N lines and formatting marks; at most
// 100,000 - split it over several widgets" past the bound.
Status check_markdown_size(std::string_view markdown);

// Block pass: the block nodes of the text, ready to be appended to a root.
Json parse_markdown_blocks(std::string_view markdown, bool rich);

// True for the blocks of an empty document: one paragraph with no children (what empty Markdown
// becomes, since the editor refuses a root without children).
bool is_empty_document(const Json& blocks);

// Wraps the blocks in a root and computes the plain text.
LexicalDocument build_lexical_document(const Json& blocks);

// Inline pass of rich mode: the inline nodes of one line of text.
Json parse_markdown_inline(std::string_view text, std::int64_t format);

// Builds one list node from entries[position] on at `level`, advancing
// `position` past every entry it used (always at least one).
Json build_markdown_list(const std::vector<MarkdownListEntry>& entries, std::size_t& position,
                         std::size_t level, bool rich);

// Plain text of any node: "\n" for line breaks, list items joined with "\n",
// equations in their dollar form, otherwise the concatenated text.
std::string plain_text(const Json& node);

// Node constructors shared with other writers of rich-text documents.
Json make_text_node(std::string text, std::int64_t format = 0);
Json make_linebreak_node();
Json make_paragraph_node(Json children = Json::array());

}  // namespace drelva::mcp
