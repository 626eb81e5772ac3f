// What an unknown MCP token costs to look up in the other workspaces, with 0, 10 and 40 of them:
// the token index (read once, then only a file check per workspace) against opening every
// workspace's file for each token, as the lookup did before the index.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fmt/format.h>
#include <unistd.h>

#include "db/open.h"
#include "db/pool.h"
#include "db/query.h"
#include "desktop/workspaces.h"
#include "mcp/token_index.h"
#include "mcp/tokens.h"
#include "util/ids.h"

namespace fs = std::filesystem;
using namespace drelva;

namespace {

struct Folder {
  fs::path root;
  std::vector<std::string> ids;
  explicit Folder(int workspaces) {
    root = fs::temp_directory_path() / fmt::format("drelva-token-bench-{}-{}", ::getpid(), workspaces);
    fs::remove_all(root);
    fs::create_directories(root);
    Registry reg = default_registry();
    for (int i = 0; i < workspaces; ++i)
      reg.workspaces.push_back(WorkspaceEntry{new_uuid(), fmt::format("W{}", i), "2026-01-01T00:00:00+00:00", {}});
    (void)save_registry(reg, root);
    for (const auto& e : reg.workspaces) {
      ids.push_back(e.id);
      (void)db::open_workspace_db(workspace_db_path(root, e.id).value());
    }
  }
  ~Folder() { fs::remove_all(root); }
};

void ByIndex(benchmark::State& state) {
  Folder folder(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto found = mcp::workspaces_holding_token(folder.root, "default", mcp::hash_token(mcp::generate_mcp_token()));
    benchmark::DoNotOptimize(found);
  }
}

void ByOpeningEach(benchmark::State& state) {
  Folder folder(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const auto hash = mcp::hash_token(mcp::generate_mcp_token());
    int found = 0;
    for (const auto& id : all_workspace_ids(folder.root)) {
      if (id == "default") continue;
      auto pool = db::Pool::open(workspace_db_path(folder.root, id).value(), 1);
      if (!pool) continue;
      auto conn = (*pool)->get();
      if (!conn) continue;
      if (db::exists(conn->db(), "SELECT 1 FROM mcp_tokens WHERE token_hash = $1", hash).value_or(false)) ++found;
    }
    benchmark::DoNotOptimize(found);
  }
}

}  // namespace

BENCHMARK(ByIndex)->Arg(0)->Arg(10)->Arg(40)->Unit(benchmark::kMicrosecond);
BENCHMARK(ByOpeningEach)->Arg(0)->Arg(10)->Arg(40)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
