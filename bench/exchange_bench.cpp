// Export and import of generated workspaces of 1,000 and 10,000 pages, each beside a floor
// measured in the same run on the same rows:
//   export = read_folder_tree + serialize_workspace_file; floor: the export's queries alone;
//   import = parse_workspace_export + insert_workspace_tree; floor: the same inserts in one
//            transaction from rows already in memory (no file).
// A page holds four widgets: rich text (a 2 KB text and its rich-text JSON), code, table and
// website with data. Goals: each at most twice its floor; 10,000 pages at most 11 times 1,000
// pages; peak memory above the baseline at most three times the file's size.
// Run: build-rel/bench_exchange_bench (Release build). Prints one table.
#include <malloc.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "db/open.h"
#include "db/pool.h"
#include "db/query.h"
#include "exchange/folder_tree.h"
#include "exchange/workspace_file.h"
#include "mcp/markdown.h"
#include "domain/permissions.h"
#include "util/ids.h"
#include "util/time.h"

using namespace drelva;
namespace fs = std::filesystem;

namespace {

constexpr int kPagesPerFolder = 50;

// Resident set size and its high-water mark in bytes (Linux).
long status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size())) * 1024;
  return 0;
}
// Freed memory goes back to the system first, so the baseline is what is really in use.
void reset_peak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Measured {
  double ms = 0;
  long peak_above = 0;
};

Measured measure(const std::function<void()>& work) {
  reset_peak();
  long base = status_bytes("VmRSS:");
  auto start = std::chrono::steady_clock::now();
  work();
  auto end = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(end - start).count(), status_bytes("VmHWM:") - base};
}

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
  }
}

std::string paragraph_text() {
  std::string text;
  while (text.size() < 2048) text += "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod. ";
  return text.substr(0, 2048);
}

void generate(db::Pool& pool, int pages) {
  auto conn = pool.get();
  check(conn.has_value(), "connection");
  auto guest = db::query_one(conn->db(), "SELECT id FROM users WHERE username = 'guest'",
                             [](const db::Row& r) { return r.text("id"); });
  check(guest.has_value(), "guest");
  auto tx = db::Tx::begin(*conn);
  check(tx.has_value(), "begin");
  std::string now = now_rfc3339();
  std::string text = paragraph_text();
  auto doc = mcp::markdown_to_lexical(text, true);
  std::string folder;
  for (int p = 0; p < pages; ++p) {
    if (p % kPagesPerFolder == 0) {
      folder = new_uuid();
      check(db::exec(tx->db(), "INSERT INTO folders (id, name, created_at, updated_at) VALUES ($1, $2, $3, $3)", folder,
                     fmt::format("Folder {}", p / kPagesPerFolder), now)
                .has_value(),
            "folder");
    }
    std::string page = new_uuid();
    check(db::exec(tx->db(),
                   "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $5)",
                   page, folder, fmt::format("Page {}", p), *guest, now)
              .has_value(),
          "page");
    auto widget = [&](const char* kind, int order, std::optional<std::string> data) {
      std::string id = new_uuid();
      check(db::exec(tx->db(),
                     "INSERT INTO widgets (id, page_id, name, widget_type, order_index, column_span, row_span, data, "
                     "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, 3, 3, $6, $7, $7)",
                     id, page, kind, kind, order, data, now)
                .has_value(),
            "widget");
      return id;
    };
    auto rich = widget("richtext", 0, std::nullopt);
    check(db::exec(tx->db(),
                   "INSERT INTO texts (widget_id, content, content_json, created_at, updated_at) VALUES ($1, $2, $3, $4, $4)",
                   rich, doc.content, doc.content_json, now)
              .has_value(),
          "text");
    widget("code", 1, R"({"language":"cpp","code":"int main() { return 0; }\n"})");
    widget("table", 2, R"({"columns":["a","b","c"],"rows":[["1","2","3"],["4","5","6"],["7","8","9"]]})");
    widget("website", 3, R"({"url":"https://example.org/","title":"Example","screenshot":null})");
  }
  check(tx->commit().has_value(), "commit");
}

// The export's statements, rows read and dropped.
void export_floor(db::Pool& pool, const std::string& user) {
  auto conn = pool.get();
  auto& dbh = conn->db();
  db::Stmt folders(dbh, "SELECT id, name, parent_id, color FROM folders ORDER BY name");
  while (folders.step()) {
  }
  db::Stmt pages(dbh, "SELECT id, folder_id, name, color, icon FROM pages ORDER BY name");
  db::Stmt widgets(dbh,
                   "SELECT id, name, widget_type, column_span, row_span, column_offset, data, background_color, "
                   "read_only\n             FROM widgets WHERE page_id = $1 ORDER BY order_index");
  db::Stmt texts(dbh, "SELECT content, content_json FROM texts WHERE widget_id = $1");
  std::size_t bytes = 0;
  auto readable = pages_with_access(dbh, user);
  check(readable.has_value(), "access");
  while (pages.step()) {
    std::string page = pages.row().text("id");
    if (!readable->count(page)) continue;
    sqlite3_reset(widgets.raw());
    widgets.bind(1, page);
    while (widgets.step()) {
      auto row = widgets.row();
      std::string id = row.text("id");
      bytes += row.opt_text("data").value_or("").size();
      if (row.text("widget_type") == "richtext") {
        sqlite3_reset(texts.raw());
        texts.bind(1, id);
        if (texts.step()) bytes += texts.row().text("content").size() + texts.row().opt_text("content_json")->size();
      }
    }
  }
  check(bytes > 0, "floor read nothing");
}

// The inserts of an import, from rows already in memory, in one transaction.
struct FlatRows {
  struct Widget {
    std::string name, type;
    std::optional<std::string> data, content, content_json;
  };
  struct Page {
    std::string name;
    std::vector<Widget> widgets;
  };
  struct Folder {
    std::string name;
    std::vector<Page> pages;
  };
  std::vector<Folder> folders;
};

FlatRows flatten(const exchange::WorkspaceFile& file) {
  FlatRows rows;
  for (const auto& f : file.folders) {
    FlatRows::Folder folder{f.name, {}};
    for (const auto& p : f.pages) {
      FlatRows::Page page{p.name, {}};
      for (const auto& w : p.widgets) {
        FlatRows::Widget widget{w.name, w.widget_type, std::nullopt, std::nullopt, std::nullopt};
        widget.data = w.data;
        if (w.text) {
          widget.content = w.text->content;
          widget.content_json = w.text->content_json;
        }
        page.widgets.push_back(std::move(widget));
      }
      folder.pages.push_back(std::move(page));
    }
    rows.folders.push_back(std::move(folder));
  }
  return rows;
}

void import_floor(db::Pool& pool, const FlatRows& rows, const std::string& creator) {
  auto conn = pool.get();
  auto tx = db::Tx::begin(*conn);
  std::string now = now_rfc3339();
  db::Stmt folder(tx->db(), "INSERT INTO folders (id, name, parent_id, color, created_at, updated_at) VALUES ($1, $2, NULL, NULL, $3, $3)");
  db::Stmt page(tx->db(),
                "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at, visibility, shared, color, icon, "
                "read_only) VALUES ($1, $2, $3, $4, $5, $5, 'private', 0, NULL, NULL, 0)");
  db::Stmt widget(tx->db(),
                  "INSERT INTO widgets (id, page_id, name, widget_type, order_index, column_span, row_span, column_offset, "
                  "data, background_color, read_only, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, 3, 3, NULL, $6, "
                  "NULL, 0, $7, $7)");
  db::Stmt text(tx->db(), "INSERT INTO texts (widget_id, content, content_json, created_at, updated_at) VALUES ($1, $2, $3, $4, $4)");
  auto run = [](db::Stmt& st, auto... args) {
    sqlite3_reset(st.raw());
    st.bind_all(args...);
    st.run();
  };
  for (const auto& f : rows.folders) {
    std::string folder_id = new_uuid();
    run(folder, folder_id, f.name, now);
    for (const auto& p : f.pages) {
      std::string page_id = new_uuid();
      run(page, page_id, folder_id, p.name, creator, now);
      std::int64_t order = 0;
      for (const auto& w : p.widgets) {
        std::string widget_id = new_uuid();
        run(widget, widget_id, page_id, w.name, w.type, order++, w.data, now);
        if (w.content) run(text, widget_id, *w.content, w.content_json, now);
      }
    }
  }
  check(tx->commit().has_value(), "floor commit");
}

std::shared_ptr<db::Pool> fresh_pool(const fs::path& dir) {
  auto pool = db::open_workspace_db(dir / new_uuid() / "data.db");
  check(pool.has_value(), "open");
  return *pool;
}

std::string guest_of(db::Pool& pool) {
  auto conn = pool.get();
  return *db::query_one(conn->db(), "SELECT id FROM users WHERE username = 'guest'",
                        [](const db::Row& r) { return r.text("id"); });
}

struct Row {
  int pages = 0;
  std::size_t file_bytes = 0;
  Measured exported, export_floor_run, imported, import_floor_run;
};

Row run_size(const fs::path& dir, int pages) {
  Row row;
  row.pages = pages;
  auto source = fresh_pool(dir);
  generate(*source, pages);
  std::string guest = guest_of(*source);

  row.export_floor_run = measure([&] { export_floor(*source, guest); });
  std::string text;
  row.exported = measure([&] {
    auto file = exchange::read_folder_tree(*source, guest, std::nullopt, "Bench");
    check(file.has_value(), "export");
    text = exchange::serialize_workspace_file(*file).value();
  });
  row.file_bytes = text.size();

  FlatRows rows;
  {
    auto parsed = exchange::parse_workspace_export(text);
    check(parsed.has_value(), "parse");
    rows = flatten(*parsed);
  }
  auto floor_target = fresh_pool(dir);
  std::string floor_guest = guest_of(*floor_target);
  row.import_floor_run = measure([&] { import_floor(*floor_target, rows, floor_guest); });
  rows = {};

  auto target = fresh_pool(dir);
  std::string target_guest = guest_of(*target);
  row.imported = measure([&] {
    auto parsed = exchange::parse_workspace_export(text);
    check(parsed.has_value(), "parse");
    auto inserted = exchange::insert_workspace_tree(*target, parsed->folders, std::nullopt, target_guest, false);
    check(inserted.has_value(), inserted ? "" : inserted.error().message());
  });
  return row;
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("drelva-exchange-bench-" + new_uuid());
  fs::create_directories(dir);
  Row small = run_size(dir, 1000);
  Row large = run_size(dir, 10000);
  fs::remove_all(dir);

  auto mib = [](double bytes) { return bytes / (1024.0 * 1024.0); };
  std::printf("%-7s %9s | %10s %10s %6s %9s %6s | %10s %10s %6s %9s %6s\n", "pages", "file MiB", "export ms",
              "floor ms", "ratio", "peak MiB", "x file", "import ms", "floor ms", "ratio", "peak MiB", "x file");
  for (const Row* r : {&small, &large}) {
    double file = static_cast<double>(r->file_bytes);
    std::printf("%-7d %9.1f | %10.1f %10.1f %6.2f %9.1f %6.2f | %10.1f %10.1f %6.2f %9.1f %6.2f\n", r->pages, mib(file),
                r->exported.ms, r->export_floor_run.ms, r->exported.ms / r->export_floor_run.ms,
                mib(static_cast<double>(r->exported.peak_above)), r->exported.peak_above / file, r->imported.ms,
                r->import_floor_run.ms, r->imported.ms / r->import_floor_run.ms,
                mib(static_cast<double>(r->imported.peak_above)), r->imported.peak_above / file);
  }
  std::printf("10,000 / 1,000 pages: export %.2f, import %.2f (goal at most 11)\n", large.exported.ms / small.exported.ms,
              large.imported.ms / small.imported.ms);
  std::printf("goals: ratio to floor at most 2; peak above baseline at most 3 x file\n");
  return 0;
}
