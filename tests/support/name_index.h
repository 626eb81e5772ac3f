#pragma once
#include <cstddef>
#include <exception>
#include <filesystem>
#include <string>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "support/running_app.h"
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

// The id of what a create answered, "" (and a test failure) when it answered no 200.
inline std::string created_id(const TestResponse& reply) {
  EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 300);
  return reply.status == 200 ? reply.json()["id"].get<std::string>() : std::string();
}

// An application started with `log_level` logged, a guest signed in and a folder "Coast" made.
struct GuestFolder {
  int port = 0;
  std::string token, folder;
};
inline void start_with_folder(RunningApp& app, GuestFolder& out, const std::string& log_level) {
  app.extra["RUST_LOG"] = log_level;
  app.extra["NO_COLOR"] = "1";
  out.port = app.launch();
  ASSERT_NE(out.port, 0) << app.process->stderr_text();
  auto guest = http_request(static_cast<unsigned short>(out.port), "POST", "/api/auth/guest");
  ASSERT_EQ(guest.status, 200) << guest.body;
  out.token = guest.json()["token"];
  out.folder = created_id(call_api(out.port, "POST", "/api/folders", out.token, {{"name", "Coast"}}));
}

}  // namespace drelva::test
