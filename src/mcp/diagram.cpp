/*
 * Checks the diagram XML an agent sends and converts draw.io pages between their compressed and
 * plain forms. Validation trims the text, tests the root by plain string search and only then lets
 * libxml2 judge the syntax. Expansion finds the <diagram> elements by string search too and takes
 * a page through Base64, raw DEFLATE and percent decoding, with one inflation budget shared by the
 * pages of a call. Compression runs the same three steps in the opposite direction.
 */
#include "mcp/diagram.h"

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <zlib.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "util/base64.h"
#include "util/text.h"

namespace drelva::mcp {

namespace {

constexpr std::string_view kFence = "```";

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The parser's message for the first error, or nothing when the text is well-formed.
std::optional<std::string> xml_parse_error(std::string_view xml) {
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(xmlNewParserCtxt(), xmlFreeParserCtxt);
  if (!ctxt) throw std::bad_alloc();  // the tool's out-of-memory answer, not a parse error
  // No XML_PARSE_NOENT (entities stay unexpanded), no DTDLOAD/DTDATTR, no network.
  int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  // The parser takes its length as an int, so this test has to come before the cast in the call.
  if (xml.size() > static_cast<std::size_t>(INT32_MAX)) return std::string("document too large");
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt.get(), xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, options);
  const xmlError* err = xmlCtxtGetLastError(ctxt.get());
  // A document that parsed with mere warnings still passes: the last error counts only from
  // XML_ERR_ERROR upwards.
  bool ok = doc != nullptr && ctxt->wellFormed && (err == nullptr || err->level < XML_ERR_ERROR);
  std::string message;
  if (!ok) {
    // libxml2 ends its messages with a line feed, which would split the sentence the caller builds
    // around this one.
    message = err && err->message ? err->message : "not well-formed";
    while (!message.empty() && is_xml_space(message.back())) message.pop_back();
    if (err && err->line > 0) message = fmt::format("line {}: {}", err->line, message);
  }
  // The document does not belong to the parser context, so freeing the context would not release
  // it.
  if (doc) xmlFreeDoc(doc);
  if (ok) return std::nullopt;
  return message;
}

// `inflated_left` loses the inflated size of a page that decodes.
std::optional<std::string> decode_page(std::string_view content, std::size_t& inflated_left) {
  std::string b64;
  b64.reserve(content.size());
  for (char c : content)
    if (!is_xml_space(c)) b64.push_back(c);
  // Writers sometimes drop the trailing "=".
  while (b64.size() % 4 != 0) b64.push_back('=');
  auto bytes = base64_decode(b64);
  if (!bytes) return std::nullopt;
  auto inflated =
      inflate_raw(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), inflated_left);
  if (!inflated || !is_valid_utf8(*inflated)) return std::nullopt;
  auto decoded = percent_decode(*inflated);
  if (!decoded || !is_valid_utf8(*decoded)) return std::nullopt;
  // Charged only once both decodings succeeded, so a page kept as stored costs nothing. It cannot
  // wrap below zero, because inflate_raw was capped at this same value.
  inflated_left -= inflated->size();
  return std::move(*decoded);
}

}  // namespace

Result<std::string> validate_drawio_xml(std::string_view text) {
  std::string_view t = trim_ws(text);
  // The longer fence is tested first; the bare one would match as well and leave "xml" in front of
  // the root element.
  if (t.starts_with("```xml"))
    t.remove_prefix(6);
  else if (t.starts_with(kFence))
    t.remove_prefix(3);
  if (t.ends_with(kFence)) t.remove_suffix(3);
  std::string cleaned(trim_ws(t));

  // `head` looks past the XML declaration for the two root checks only; the declaration stays in
  // `cleaned`, which is parsed and returned.
  std::string_view head = cleaned;
  if (head.starts_with("<?xml")) {
    auto end = head.find("?>");
    if (end == std::string_view::npos)
      head = {};
    else {
      head.remove_prefix(end + 2);
      // only the leading white space matters to the checks below
      head = trim_ws(head);
    }
  }
  if (!head.starts_with("<mxGraphModel") && !head.starts_with("<mxfile"))
    return fail(AppError::bad_request("`xml` must be draw.io XML: an <mxGraphModel> or <mxfile> element"));
  if (head.find("<mxCell") == std::string_view::npos)
    return fail(AppError::bad_request("the diagram has no cells (<mxCell>)"));
  if (auto err = xml_parse_error(cleaned))
    return fail(AppError::bad_request(
        fmt::format("the diagram isn't well-formed XML ({}) - escape <, > and & inside attribute values, e.g. "
                    "value=\"&lt;b&gt;Title&lt;/b&gt;&lt;br&gt;text\"",
                    *err)));
  return cleaned;
}

std::string expand_compressed_diagrams(std::string_view xml) {
  std::string out;
  out.reserve(xml.size());
  std::size_t inflated_left = kMaxInflatedDiagram;
  std::size_t pos = 0;
  while (pos < xml.size()) {
    std::size_t open = xml.find("<diagram", pos);
    if (open == std::string_view::npos) break;
    std::size_t gt = xml.find('>', open);
    if (gt == std::string_view::npos) break;
    out.append(xml.substr(pos, gt + 1 - pos));
    pos = gt + 1;
    // A self-closing <diagram/> has no content and no end tag; searching for one would run on into
    // the next page.
    if (xml[gt - 1] == '/') continue;
    std::size_t close = xml.find("</diagram>", pos);
    if (close == std::string_view::npos) break;
    std::string_view content = xml.substr(pos, close - pos);
    std::string_view trimmed = trim_ws(content);
    if (trimmed.empty() || trimmed.starts_with("<")) {
      out.append(content);
    } else if (auto decoded = decode_page(trimmed, inflated_left)) {
      out.append(*decoded);
    } else {
      out.append(trimmed);
    }
    // The end tag itself is not copied yet: the next round, or the append after the loop, starts
    // with it.
    pos = close;
  }
  out.append(xml.substr(pos));
  return out;
}

// Negative window bits select raw DEFLATE, without a zlib header or checksum.
std::expected<std::string, std::string> inflate_raw(std::string_view deflated, std::size_t max_out) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return std::unexpected("inflateInit2 failed");
  std::string out;
  char buf[64 * 1024];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  zs.avail_in = static_cast<uInt>(deflated.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return std::unexpected(zs.msg ? zs.msg : "invalid deflate data");
    }
    std::size_t got = sizeof buf - zs.avail_out;
    // Tested before appending, so `out` never exceeds the limit. With max_out 100000, a first full
    // buffer of 65536 bytes fits; a second would make 131072 and fails.
    if (out.size() + got > max_out) {
      inflateEnd(&zs);
      return std::unexpected("inflated data too large");
    }
    out.append(buf, got);
    // The input is used up, nothing came out and the end of the stream was not seen, so another
    // call could not get further.
    if (rc == Z_OK && got == 0 && zs.avail_in == 0) {
      inflateEnd(&zs);
      return std::unexpected("truncated deflate data");
    }
  }
  inflateEnd(&zs);
  return out;
}

std::string compress_diagram_page(std::string_view xml) {
  // encodeURIComponent: everything but A-Z a-z 0-9 - _ . ! ~ * ' ( ) is escaped.
  std::string encoded;
  // The unsigned type keeps bytes from 0x80 up valid for isalnum. Zero is excluded because strchr
  // would match the string's terminator. "<" becomes %3C.
  for (unsigned char c : xml) {
    if (std::isalnum(c) || (c != 0 && std::strchr("-_.!~*'()", c) != nullptr))
      encoded.push_back(static_cast<char>(c));
    else
      encoded += fmt::format("%{:02X}", c);
  }
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so a single Z_FINISH call has room for the whole
  // stream; the string is cut to the real size afterwards.
  std::string out(deflateBound(&zs, encoded.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(encoded.data());
  zs.avail_in = static_cast<uInt>(encoded.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return base64_encode(out);
}

}  // namespace drelva::mcp
