#pragma once
// Web search for the interface without a search API: the engine's plain HTML results page is
// fetched as a desktop browser would, and its result links are read with libxml2's HTML parser
// (recovering, no network). Only http and https targets are kept, so a page cannot slip a
// `javascript:` or `data:` link into the interface.
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "util/json.h"

namespace drelva::ai {

struct WebSearchResult {
  std::string title;
  std::string url;
  bool operator==(const WebSearchResult&) const = default;
};

inline constexpr size_t kMaxWebResults = 10;

// DRELVA_WEB_SEARCH_URL (path /html/) and DRELVA_WEB_SEARCH_REFERER (path /).
std::string web_search_url();
std::string web_search_referer();

// The result links of a results page in page order, at most `limit`, each url once.
std::vector<WebSearchResult> extract_result_links(std::string_view html, size_t limit = kMaxWebResults);

// [{title, url}] for the words (trimmed; blank asks nothing and gives []).
Result<ojson> web_search(std::string_view words, std::stop_token stop = {});

}  // namespace drelva::ai
