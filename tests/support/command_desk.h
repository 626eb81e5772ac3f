#pragma once
// The desktop command dispatcher bound to a running test server's backend: what the command
// tests share (call a command, expect it to answer or to refuse, count rows in the data).
// Tests that need something set up before the server starts list it as an earlier base class.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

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

}  // namespace drelva::test
