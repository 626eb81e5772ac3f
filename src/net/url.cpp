#include "net/url.h"

#include <memory>
#include <new>

#include <curl/curl.h>

#include "base/error.h"
#include "util/text.h"

namespace drelva::net {

namespace {

// CURLU_NON_SUPPORT_SCHEME: parse every scheme; the client decides what may be fetched.
constexpr unsigned int kParseFlags = CURLU_NON_SUPPORT_SCHEME;

struct UrlHandle {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlHandle>;

// The parser's failure as a text; its lack of memory goes on as std::bad_alloc (make_url).
std::unexpected<std::string> url_error(CURLUcode rc) {
  if (rc == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  return std::unexpected(std::string(curl_url_strerror(rc)));
}

std::expected<void, std::string> set_url(CURLU* url, std::string_view text) {
  std::string owned(text);  // the parser wants a terminated string
  CURLUcode rc = curl_url_set(url, CURLUPART_URL, owned.c_str(), kParseFlags);
  if (rc != CURLUE_OK) return url_error(rc);
  return {};
}

std::expected<std::string, std::string> get_part(CURLU* url, CURLUPart part) {
  char* out = nullptr;
  CURLUcode rc = curl_url_get(url, part, &out, 0);
  if (rc != CURLUE_OK) return url_error(rc);
  std::string value(out);
  curl_free(out);
  return value;
}

// Memory running out goes on as std::bad_alloc, to the worker that took the job (util/memory.h),
// not into an address's error or an empty answer.
Url make_url() {
  Url url(curl_url());
  if (!url) throw std::bad_alloc();
  return url;
}

}  // namespace

std::expected<std::string, std::string> parse_url(std::string_view text) {
  Url url = make_url();
  TRY(set_url(url.get(), text));
  return get_part(url.get(), CURLUPART_URL);
}

std::expected<std::string, std::string> resolve_url(std::string_view base, std::string_view reference) {
  Url url = make_url();
  TRY(set_url(url.get(), base));
  // Setting a second address on a handle that holds one resolves it as a reference to the first.
  TRY(set_url(url.get(), reference));
  return get_part(url.get(), CURLUPART_URL);
}

std::string url_host(std::string_view text) {
  Url url = make_url();
  if (!set_url(url.get(), text)) return "";
  return get_part(url.get(), CURLUPART_HOST).value_or("");
}

std::string url_origin(std::string_view text) {
  Url url = make_url();
  if (!set_url(url.get(), text)) return "";
  auto scheme = get_part(url.get(), CURLUPART_SCHEME);
  auto host = get_part(url.get(), CURLUPART_HOST);
  char* port = nullptr;
  if (!scheme || !host || curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) return "";
  std::string out = ascii_lower(*scheme) + "://" + ascii_lower(*host) + ":" + port;
  curl_free(port);
  return out;
}

}  // namespace drelva::net
