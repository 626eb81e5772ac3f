#pragma once
// Diagram (draw.io) XML as the MCP tools take it in and hand it out: the check of what an agent
// sends, and the expansion of compressed diagram pages for reading.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "util/text.h"  // percent_decode and is_valid_utf8, the other decoding steps

namespace drelva::mcp {

// Inflated diagram pages larger than this are left as stored; so are the pages past it once the
// pages inflated before them add up to it (a stored diagram of many small compressed pages
// would otherwise expand to gigabytes).
inline constexpr std::size_t kMaxInflatedDiagram = 16u * 1024 * 1024;

// Strips a Markdown code fence, requires an <mxGraphModel> or <mxfile> root with at least one
// <mxCell>, and requires well-formed XML (parsed without entity expansion, DTD loading or
// network). The cleaned text, or BadRequest with the message for the first check that fails.
Result<std::string> validate_drawio_xml(std::string_view text);

// Replaces the content of every <diagram> element that holds a compressed page (Base64 of raw
// DEFLATE of percent-encoded XML) by the XML itself. Content that does not decode, or that would
// take the inflated pages past kMaxInflatedDiagram in all, is kept, trimmed. Never fails.
std::string expand_compressed_diagrams(std::string_view xml);

// One compressed page: the inverse of what expand_compressed_diagrams decodes.
std::string compress_diagram_page(std::string_view xml);

// The inflation step of the decoding, a failure on bad input (size capped at kMaxInflatedDiagram).
std::expected<std::string, std::string> inflate_raw(std::string_view deflated,
                                                    std::size_t max_out = kMaxInflatedDiagram);

}  // namespace drelva::mcp
