// The folder tree of a large workspace: 1,000 folders, 10,000 pages (and 20,000 to show the growth),
// for a user who sees every page and for one who sees a tenth. The work measured is the handler's
// (the tree's JSON written from the rows), and beside it the tree of nodes the MCP tools read.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "db/open.h"
#include "db/pool.h"
#include "db/query.h"
#include "domain/pages.h"
#include "util/ids.h"
#include "util/json.h"

namespace {

using namespace drelva;
namespace fs = std::filesystem;

struct Fixture {
  fs::path dir;
  std::shared_ptr<db::Pool> pool;
};

constexpr int kFolders = 1000;

// 100 top-level folders with 9 subfolders each; pages spread over all folders; "owner" created
// every page, "reader" holds a read grant on every tenth.
Fixture& fixture(int pages) {
  static std::map<int, std::unique_ptr<Fixture>> made;
  auto& f = made[pages];
  if (f) return *f;
  f = std::make_unique<Fixture>();
  f->dir = fs::temp_directory_path() / ("drelva-tree-bench-" + new_uuid());
  auto pool = db::open_workspace_db(f->dir / "data.db");
  if (!pool) throw std::runtime_error(pool.error().message());
  f->pool = *pool;
  auto conn = f->pool->get();
  auto tx = db::Tx::begin(*conn);
  auto& dbh = tx->db();
  const std::string t = "2024-01-01T00:00:00+00:00";
  db::exec(dbh, "INSERT INTO users (id, username, password_hash, created_at) VALUES ('owner', 'owner', 'x', $1)", t);
  db::exec(dbh, "INSERT INTO users (id, username, password_hash, created_at) VALUES ('reader', 'reader', 'x', $1)", t);
  for (int i = 0; i < kFolders; ++i)
    db::exec(dbh, "INSERT INTO folders (id, name, parent_id, created_at, updated_at) VALUES ($1, $2, $3, $4, $4)",
             fmt::format("f{}", i), fmt::format("Folder {}", i),
             i < 100 ? std::optional<std::string>() : std::optional<std::string>(fmt::format("f{}", i % 100)),
             t);
  for (int i = 0; i < pages; ++i) {
    std::string id = fmt::format("p{}", i);
    db::exec(dbh,
             "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) VALUES ($1, $2, $3, "
             "'owner', $4, $4)",
             id, fmt::format("f{}", (i * 7919) % kFolders), fmt::format("Page {}", i), t);
    if (i % 10 == 0)
      db::exec(dbh,
               "INSERT INTO page_user_access (page_id, user_id, access_level, created_at, updated_at) VALUES ($1, "
               "'reader', 'read', $2, $2)",
               id, t);
  }
  if (!tx->commit()) throw std::runtime_error("seeding failed");
  return *f;
}

void tree(benchmark::State& state, const char* user) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto body = folder_tree_json(*f.pool, user);
    if (!body) {
      state.SkipWithError(body.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(*body);
  }
  state.SetComplexityN(state.range(0));
}

void nodes(benchmark::State& state, const char* user) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto t = build_folder_tree(*f.pool, user);
    if (!t) {
      state.SkipWithError(t.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(*t);
  }
}

void BM_FolderTreeSeesAll(benchmark::State& state) { tree(state, "owner"); }
void BM_FolderTreeSeesTenth(benchmark::State& state) { tree(state, "reader"); }

BENCHMARK(BM_FolderTreeSeesAll)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_FolderTreeSeesTenth)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
void BM_FolderTreeNodesSeesAll(benchmark::State& state) { nodes(state, "owner"); }
BENCHMARK(BM_FolderTreeNodesSeesAll)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
