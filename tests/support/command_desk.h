#pragma once
// The desktop command dispatcher bound to a running test server's backend: what the command
// tests share (call a command, expect it to answer or to refuse, count rows in the data).
// Tests that need something set up before the server starts list it as an earlier base class.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/commands.h"
#include "db/pool.h"
#include "db/query.h"
#include "domain/state.h"
#include "support/test_server.h"
#include "util/json.h"

namespace drelva::test {

struct CommandDesk {
  TestServer srv;
  platform::Shell shell;

  CommandDesk() { shell.manage<Backend>(std::shared_ptr<Backend>(&srv.backend(), [](Backend*) {})); }
  platform::CommandReply call(const std::string& name, json args = json::object()) {
    return invoke_command(shell, name, args);
  }
  ojson ok(const std::string& name, json args = json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error());
    return r ? ojson::parse(r->dump()) : ojson();
  }
  std::string error(const std::string& name, json args = json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.has_value()) << name << " succeeded: " << (r ? r->dump() : "");
    return r ? "" : r.error();
  }
  // The column `n` of the query's one row, in the server's own database.
  std::int64_t count(const std::string& sql) {
    auto conn = srv.pool().get();
    auto n = db::query_one(conn->db(), sql, [](const db::Row& r) { return r.i64("n"); });
    EXPECT_TRUE(n) << sql;
    return n ? *n : -1;
  }
};

// An export file without its two top-level members that differ between workspaces and times.
inline std::string without_name_and_time(const std::string& file) {
  std::string out;
  std::size_t start = 0;
  while (start < file.size()) {
    std::size_t end = file.find('\n', start);
    if (end == std::string::npos) end = file.size();
    std::string_view line(file.data() + start, end - start);
    if (!line.starts_with("  \"name\": ") && !line.starts_with("  \"exported_at\": ")) {
      out += line;
      out += '\n';
    }
    start = end + 1;
  }
  return out;
}

}  // namespace drelva::test
