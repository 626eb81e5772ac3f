/*
 * Searches the web by fetching an HTML result page and picking the result links out of it.
 * web_search() builds the request from the configured address and hands the page to
 * extract_result_links(), which selects anchors by class, unwraps redirect links and keeps
 * distinct http or https targets. Transport failures become errors, while a page without usable
 * links is simply an empty list.
 */
#include "ai/web_search.h"

#include <cstdlib>
#include <memory>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>
#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>

#include "net/http_client.h"
#include "util/text.h"

namespace drelva::ai {

namespace {

constexpr auto kSearchTimeout = std::chrono::seconds(10);
constexpr size_t kPageCap = 5u * 1024 * 1024;
// The class attribute is padded with spaces so that the name matches as a whole word: "result__a
// big" matches, "result__a2" does not.
constexpr const char* kResultLinks = "//a[contains(concat(' ', normalize-space(@class), ' '), ' result__a ')]";
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";

// A variable that is set but blank counts as unset and gives the fallback.
std::string setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (v && !trim_ws(v).empty()) return std::string(trim_ws(v));
  return fallback;
}

// The parts of an absolute URL that matter here; nullopt when `link` is not one.
struct ParsedUrl {
  std::string scheme;
  std::string query;
};

std::optional<ParsedUrl> parse_absolute(const std::string& link) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  // The flag lets schemes curl cannot fetch parse too, leaving callers to judge them with
  // web_scheme(). A relative link has no scheme and fails here.
  if (curl_url_set(u.get(), CURLUPART_URL, link.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  ParsedUrl out;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK || !part) return std::nullopt;
  out.scheme = ascii_lower(part);
  curl_free(part);
  part = nullptr;
  // A URL without a query is still valid; the field just stays empty.
  if (curl_url_get(u.get(), CURLUPART_QUERY, &part, 0) == CURLUE_OK && part) {
    out.query = part;
    curl_free(part);
  }
  return out;
}

bool web_scheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// The decoded value of the first query parameter `name`.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  size_t pos = 0;
  // For "a=1&uddg=b" the first piece ends at 3 and pos becomes 4; the last ends at the length, 10,
  // so pos becomes 11 and the loop stops. A name without "=" yields an empty value.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    auto piece = query.substr(pos, amp - pos);
    pos = amp + 1;
    auto eq = piece.find('=');
    auto key = percent_decode(piece.substr(0, eq), true, false);
    if (key && *key == name)
      return eq == std::string_view::npos ? std::string() : *percent_decode(piece.substr(eq + 1), true, false);
  }
  return std::nullopt;
}

// Takes ownership of the libxml string: it is copied and freed here, and null gives an empty
// string.
std::string xml_text(xmlChar* s) {
  if (!s) return {};
  std::string out(reinterpret_cast<const char*>(s));
  xmlFree(s);
  return out;
}

}  // namespace

std::string web_search_url() { return setting("DRELVA_WEB_SEARCH_URL", "https://html.duckduckgo.com/html/"); }
std::string web_search_referer() { return setting("DRELVA_WEB_SEARCH_REFERER", "https://duckduckgo.com/"); }

std::vector<WebSearchResult> extract_result_links(std::string_view html, size_t limit) {
  std::vector<WebSearchResult> out;
  if (html.empty() || limit == 0) return out;
  // Recovery mode builds a tree even from broken markup. The document is declared before the
  // context and the result set, so it is destroyed after them; the result set points at its nodes.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, nullptr,
                     HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING),
      xmlFreeDoc);
  if (!doc) return out;
  std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> ctx(xmlXPathNewContext(doc.get()),
                                                                       xmlXPathFreeContext);
  if (!ctx) return out;
  std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> found(
      xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(kResultLinks), ctx.get()), xmlXPathFreeObject);
  if (!found || !found->nodesetval) return out;
  // The limit counts accepted results, so links skipped below do not use it up.
  for (int i = 0; i < found->nodesetval->nodeNr && out.size() < limit; ++i) {
    xmlNode* a = found->nodesetval->nodeTab[i];
    std::string title(trim_ws(xml_text(xmlNodeGetContent(a))));
    xmlChar* href_raw = xmlGetProp(a, reinterpret_cast<const xmlChar*>("href"));
    if (!href_raw) continue;
    std::string link = xml_text(href_raw);
    // A link starting with "//" carries no scheme and would be rejected as not absolute.
    if (link.starts_with("//")) link = "https:" + link;
    auto parsed = parse_absolute(link);
    if (!parsed || !web_scheme(parsed->scheme)) continue;
    std::string url = link;
    // A redirect link carries its real target in this parameter. The target replaces the link only
    // after passing the same scheme check; otherwise the whole result is dropped.
    if (auto target = query_param(parsed->query, "uddg")) {
      auto t = parse_absolute(*target);
      if (!t || !web_scheme(t->scheme)) continue;
      url = std::move(*target);
    }
    if (title.empty()) continue;
    bool seen = false;
    // Compared after unwrapping, so two redirects to one target give a single result with the
    // first title.
    for (const auto& r : out) seen = seen || r.url == url;
    if (seen) continue;
    out.push_back(WebSearchResult{std::move(title), std::move(url)});
  }
  return out;
}

Result<ojson> web_search(std::string_view words, std::stop_token stop) {
  ojson results = ojson::array();
  std::string_view q = trim_ws(words);
  // Blank words give an empty array without any request being sent.
  if (q.empty()) return results;
  std::string base = web_search_url();
  // The configured address may already have a query, in which case the words are appended with
  // "&".
  net::Request req("GET", base + (base.find('?') == std::string::npos ? "?" : "&") + "q=" + form_encode(q));
  req.header("user-agent", kUserAgent)
      .header("accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8")
      .header("accept-language", "en-US,en;q=0.9")
      .header("referer", web_search_referer());
  req.timeout = kSearchTimeout;
  req.max_reply_bytes = kPageCap;
  req.stop = stop;
  auto reply = net::send(req);
  if (!reply) {
    using K = net::TransportError::Kind;
    // These two kinds concern a reply that had begun to arrive, so the message speaks of reading
    // rather than of the request.
    auto kind = reply.error().kind;
    if (kind == K::TooLarge || kind == K::EndedEarly)
      return fail(AppError::internal(fmt::format("failed to read web search response: {}", reply.error().message)));
    return fail(AppError::internal(fmt::format("web search request failed: {}", reply.error().message)));
  }
  // Any status: an error page normally holds no result links and gives [].
  for (auto& r : extract_result_links(reply->body)) {
    ojson o = ojson::object();
    o["title"] = std::move(r.title);
    o["url"] = std::move(r.url);
    results.push_back(std::move(o));
  }
  return results;
}

}  // namespace drelva::ai
