#pragma once
#include <cstddef>
#include <exception>
#include <filesystem>
#include <string>

#include <SQLiteCpp/Database.h>

#include "support/test_server.h"
#include "util/json.h"

namespace drelva::test {

// Whether the name index of `file` is there, passes FTS5's own check and holds one row per name:
// a rebuild fills it in steps, and is done only then.
inline bool name_index_whole(const std::filesystem::path& file) {
  try {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
    db.exec("INSERT INTO name_trigrams (name_trigrams) VALUES ('integrity-check')");
    return db.execAndGet("SELECT (SELECT count(*) FROM name_trigrams_content) = (SELECT count(*) FROM pages) + "
                         "(SELECT count(*) FROM widgets) + (SELECT count(*) FROM tags)")
               .getInt() == 1;
  } catch (const std::exception&) {
    return false;
  }
}

// How many times `needle` stands in `text` (log lines, say).
inline size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// `method target` on the API at `port` with a bearer token, and a JSON body unless `body` is null.
inline TestResponse call_api(int port, const std::string& method, const std::string& target, const std::string& token,
                             const ojson& body = nullptr) {
  Headers headers{{"Authorization", "Bearer " + token}};
  if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
  return http_request(static_cast<unsigned short>(port), method, target, body.is_null() ? "" : body.dump(), headers);
}

}  // namespace drelva::test
