#include "db/open.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "db/baseline.h"
#include "db/derived.h"
#include "db/folder_loops.h"
#include "db/migrations.h"
#include "db/query.h"
#include "db/stmt_cache.h"
#include "base/log.h"
#include "util/ids.h"
#include "util/time.h"

namespace drelva::db {

namespace {

Blob hex_to_bytes(std::string_view hex) {
  auto nib = [](char c) -> unsigned char {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    return static_cast<unsigned char>(c - 'A' + 10);
  };
  Blob out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(nib(hex[i]) << 4 | nib(hex[i + 1])));
  return out;
}

struct Applied {
  int64_t version;
  bool success;
  Blob checksum;
};

}  // namespace

Status run_migrations_up_to(SQLite::Database& db, std::int64_t last_version) {
  TRY(exec_script(db, fmt::format(
                                     "CREATE TABLE IF NOT EXISTS {} (\n"
                                     "    version BIGINT PRIMARY KEY,\n"
                                     "    description TEXT NOT NULL,\n"
                                     "    installed_on TEXT NOT NULL,\n"
                                     "    success BOOLEAN NOT NULL,\n"
                                     "    checksum BLOB NOT NULL,\n"
                                     "    execution_time BIGINT NOT NULL\n"
                                     ")",
                                     kMigrationsTable)));

  auto applied = TRY(query_all<Applied>(
      db, fmt::format("SELECT version, success, checksum FROM {} ORDER BY version", kMigrationsTable),
      [](const Row& r) { return Applied{r.i64("version"), r.boolean("success"), r.blob("checksum")}; }));

  const auto& known = embedded_migrations();
  for (const auto& a : applied) {
    if (!a.success)
      return fail(AppError::internal(fmt::format(
          "migration {} was left unfinished; the database needs repair by hand before it can be opened", a.version)));
  }
  for (const auto& a : applied) {
    auto it = std::find_if(known.begin(), known.end(), [&](const EmbeddedMigration& m) { return m.version == a.version; });
    if (it == known.end())
      return fail(AppError::internal(fmt::format(
          "migration {} was previously applied but is missing in the resolved migrations", a.version)));
    if (hex_to_bytes(it->sha384_hex) != a.checksum)
      return fail(AppError::internal(fmt::format("migration {} was previously applied but has been modified", a.version)));
  }

  std::vector<const EmbeddedMigration*> pending;
  for (const auto& m : known) {
    if (m.version > last_version) break;
    bool done = std::any_of(applied.begin(), applied.end(), [&](const Applied& a) { return a.version == m.version; });
    if (!done) pending.push_back(&m);
  }
  if (pending.empty()) return {};

  // All pending steps run in one transaction, each in its own savepoint: one commit instead of
  // one per step (most of the time of a fresh open), and a failing step is rolled back alone while
  // the steps before it are kept, as with a commit per step. Each step gets its own record. Committed with synchronous=NORMAL: in WAL mode a
  // crash can only lose the commit, never tear it, and lost steps run again at the next open;
  // the next FULL commit (the guest row, or any later write) makes them durable.
  struct Guard {
    SQLite::Database& db;
    bool changed = false;
    ~Guard() {
      (void)exec_script(db, "PRAGMA synchronous = FULL");
      // The old plans of a changed schema would be re-prepared on their next run; drop them now.
      if (auto* cache = StmtCache::of(db.getHandle()); cache && changed) cache->clear();
    }
  } guard{db};
  (void)exec_script(db, "PRAGMA synchronous = NORMAL");

  auto tx = TRY(Tx::begin(db, true));
  auto covered = TRY_MAP(apply_baseline(db, kMigrationsTable, last_version), context("while creating the schema"));
  std::optional<AppError> failure;
  for (const EmbeddedMigration* m : pending) {
    auto start = std::chrono::steady_clock::now();
    // Another pool on the same file may have applied it since the list was read.
    if (TRY(exists(db, fmt::format("SELECT 1 FROM {} WHERE version = $1", kMigrationsTable), m->version))) continue;
    guard.changed = true;
    TRY(exec_script(db, "SAVEPOINT migration_step"));
    auto step = [&]() -> Status {
      if (m->version > covered)
        TRY_MAP(exec_script(db, m->sql), context(fmt::format("while executing migration {}", m->version)));
      auto nanos =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
      TRY(exec(db,
                      fmt::format("INSERT INTO {} (version, description, installed_on, success, checksum, "
                                  "execution_time) VALUES ($1, $2, $3, TRUE, $4, $5)",
                                  kMigrationsTable),
                      m->version, m->description, now_rfc3339(), hex_to_bytes(m->sha384_hex),
                      static_cast<int64_t>(nanos)));
      return {};
    }();
    if (!step) {
      if (auto rb = exec_script(db, "ROLLBACK TO migration_step; RELEASE migration_step"); !rb)
        return fail(step.error());
      failure = step.error();
      break;
    }
    TRY(exec_script(db, "RELEASE migration_step"));
  }
  TRY(tx.commit());
  if (failure) return fail(*failure);
  return {};
}

Status run_migrations(SQLite::Database& db) {
  return run_migrations_up_to(db, std::numeric_limits<std::int64_t>::max());
}

Result<std::shared_ptr<Pool>> open_workspace_db(const std::filesystem::path& file) {
  std::error_code ec;
  if (file.has_parent_path()) {
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return fail(AppError::internal(ec.message()));
  }
  // As many connections as the server has workers, so every worker can run a query at once.
  auto pool = TRY_MAP(Pool::open(file, kWorkspaceConnections), context("failed to connect to database"));
  auto conn = TRY_MAP(pool->get(), context("failed to connect to database"));

  TRY_MAP(run_migrations(conn.db()), context("failed to run migrations"));
  TRY_MAP(ensure_derived_schema(conn.db()), context("failed to prepare the search indexes"));
  // A loop left in place hides its folders but loses nothing: it never keeps a workspace closed.
  if (auto repaired = break_folder_loops(conn.db()); !repaired)
    log::warn(log::kDb, "could not check the folder tree for loops: {}", repaired.error().message());

  auto guest = TRY_MAP(query_opt<std::string>(conn.db(), "SELECT id FROM users WHERE username = $1",
                                              [](const Row& r) { return r.text("id"); }, kGuestUsername),
                       context("failed to create the guest account"));
  if (!guest) {
    TRY_MAP(exec(conn.db(), "INSERT INTO users (id, username, password_hash, created_at) VALUES ($1, $2, $3, $4)",
                 new_uuid(), kGuestUsername, kGuestPasswordMarker, now_rfc3339()),
            context("failed to create the guest account"));
    log::info(log::kDb, "created the local guest account");
  }
  return pool;
}

}  // namespace drelva::db
