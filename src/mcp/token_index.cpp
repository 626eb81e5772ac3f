#include "mcp/token_index.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <sys/stat.h>

#include "db/pool.h"
#include "db/query.h"
#include "domain/workspace_registry.h"

namespace drelva::mcp {

namespace {

namespace fs = std::filesystem;

// What tells a file changed without reading it; a missing file is a mark of its own.
struct FileMark {
  bool exists = false;
  bool regular = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;

  bool operator==(const FileMark&) const = default;
};

FileMark mark_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {true, S_ISREG(st.st_mode), st.st_dev, st.st_ino, st.st_size,
          static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

using DbMark = std::pair<FileMark, FileMark>;  // data.db, data.db-wal

DbMark db_mark(const fs::path& db) { return {mark_of(db), mark_of(fs::path(db.string() + "-wal"))}; }

struct Known {
  DbMark mark;
  bool read = false;  // false: could not be read, so every lookup checks this workspace itself
  std::unordered_set<std::string> hashes;
};

struct Index {
  std::mutex mu;
  fs::path data_dir;
  std::optional<FileMark> registry_mark;
  std::vector<std::string> ids;
  std::unordered_map<std::string, Known> workspaces;
};

// Never destroyed: a lookup may still run while the process exits.
Index& index() {
  static Index* the = new Index;
  return *the;
}

std::atomic<std::uint64_t> reads{0};

std::optional<std::unordered_set<std::string>> read_hashes(const fs::path& db) {
  reads.fetch_add(1, std::memory_order_relaxed);
  std::unordered_set<std::string> hashes;
  // A file that doesn't open as a workspace holds no token the lookup could use: it passes such a
  // file over too. It is read again once it changes.
  auto pool = db::Pool::open(db, 1);
  if (!pool) return hashes;
  auto conn = (*pool)->get();
  if (!conn) return std::nullopt;
  // A workspace not opened since tokens came in has no table yet: it holds none.
  auto has_table = db::query_opt<int>(conn->db(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'mcp_tokens'",
                                      [](const db::Row&) { return 1; });
  if (!has_table) return std::nullopt;
  if (!*has_table) return hashes;
  auto rows = db::query_all<std::string>(conn->db(), "SELECT token_hash FROM mcp_tokens",
                                         [](const db::Row& r) { return r.text("token_hash"); });
  if (!rows) return std::nullopt;
  for (auto& h : *rows) hashes.insert(std::move(h));
  return hashes;
}

// Reads the workspace again when its files changed since it was last read. The mark is taken
// before and after the read: opening the file may itself touch its journal, and a write that
// lands meanwhile must not be marked as read.
void refresh(Known& known, const fs::path& db) {
  DbMark before = db_mark(db);
  if (known.read && known.mark == before) return;
  if (!before.first.exists || !before.first.regular) {
    known = Known{before, true, {}};
    return;
  }
  auto hashes = read_hashes(db);
  DbMark after = db_mark(db);
  known.mark = after;
  known.read = hashes.has_value() && after == before;
  known.hashes = hashes ? std::move(*hashes) : std::unordered_set<std::string>{};
}

}  // namespace

std::vector<std::string> workspaces_holding_token(const fs::path& data_dir, const std::string& open_id,
                                                  const std::string& hash) {
  Index& ix = index();
  std::lock_guard lock(ix.mu);
  if (ix.data_dir != data_dir) {
    ix.data_dir = data_dir;
    ix.registry_mark.reset();
    ix.workspaces.clear();
  }
  const FileMark registry = mark_of(data_dir / "workspaces.json");
  if (ix.registry_mark != registry) {
    ix.ids = all_workspace_ids(data_dir);
    ix.registry_mark = registry;
    std::unordered_set<std::string> listed(ix.ids.begin(), ix.ids.end());
    std::erase_if(ix.workspaces, [&](const auto& kv) { return !listed.contains(kv.first); });
  }
  std::vector<std::string> holding;
  for (const auto& id : ix.ids) {
    if (id == open_id) continue;
    auto path = workspace_db_path(data_dir, id);
    if (!path) continue;
    Known& known = ix.workspaces[id];
    refresh(known, *path);
    if (!known.read || known.hashes.contains(hash)) holding.push_back(id);
  }
  return holding;
}

std::uint64_t token_index_reads() { return reads.load(std::memory_order_relaxed); }

}  // namespace drelva::mcp
