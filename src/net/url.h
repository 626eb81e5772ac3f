#pragma once
// Addresses read and resolved with libcurl's URL parser, the same one the transfers use, so an
// address is understood here exactly as it will be fetched. Any scheme parses; which schemes may
// be fetched is the HTTP client's rule (http and https), so a refused scheme fails there with the
// client's text rather than here with the parser's. The parser running out of memory throws
// std::bad_alloc, as any allocation does.
#include <expected>
#include <string>
#include <string_view>

namespace drelva::net {

// `text` as an absolute address in libcurl's normal form, or the parser's error text.
std::expected<std::string, std::string> parse_url(std::string_view text);

// `reference` resolved against the absolute address `base`, as a browser resolves a link: a
// relative reference ("tour.json", "sub/tour.json", "/x") lands beside or below the base's
// folder, an absolute one is taken as it is. Answers the parser's error text on failure.
std::expected<std::string, std::string> resolve_url(std::string_view base, std::string_view reference);

// The host name of an absolute address ("" when it has none or does not parse).
std::string url_host(std::string_view text);

// The origin of an absolute address: "scheme://host:port", lower-cased, the port filled in from
// the scheme when absent ("" when it does not parse). Two addresses are one site when equal.
std::string url_origin(std::string_view text);

}  // namespace drelva::net
