#pragma once
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "db/pool.h"

namespace drelva::db {

// The no-password marker of the built-in guest account: not a PHC string, so nothing verifies.
inline constexpr const char* kGuestPasswordMarker = "!rp-iollhxeh-rpzyx-wazyvhg";
inline constexpr const char* kGuestUsername = "guest";

// Connections of a workspace's pool: the HTTP server's worker count.
inline constexpr size_t kWorkspaceConnections = 8;

// Creates the folder, opens the pool, runs the migrations, breaks any loop of folder parents
// (db/folder_loops.h) and makes sure "guest" exists.
// Failures are internal errors: "failed to connect to database: ...", "failed to run
// migrations: ...", "failed to create the guest account: ...".
Result<std::shared_ptr<Pool>> open_workspace_db(const std::filesystem::path& file);

// Brings the schema up to date on one connection. Failures are internal errors with the
// runner's own text.
Status run_migrations(SQLite::Database& db);
// The same, stopping after `last_version` (tests use it to seed data half-way).
Status run_migrations_up_to(SQLite::Database& db, std::int64_t last_version);

inline constexpr const char* kMigrationsTable = "schema_migrations";

}  // namespace drelva::db
