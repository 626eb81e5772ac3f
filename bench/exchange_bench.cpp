// Export and import of generated workspaces of 1,000 and 10,000 pages, each beside a floor
// measured in the same rounds on the same rows (floor and figure alternate, medians compared):
//   export = export_folder_tree (rows written straight into the file); floor: the export's queries alone;
//   import = parse_workspace_export + insert_workspace_tree; floor: the same inserts in one
//            transaction from rows already in memory (no file).
// A page holds four widgets: rich text (a 2 KB text and its rich-text JSON), code, table and
// website with data. Goals (printed beside each figure): each at most twice its floor; 10,000
// pages at most 11 times 1,000 pages; peak memory above the baseline at most three times the
// file's size.
// Then the peak per export size of what the application runs for `invoke export_workspace --out
// FILE`: a chain of 250 folders whose innermost page holds one code widget of a flat array of
// zeros (each zero a line indented at its depth) handed to the saved file's temporary as it is
// written, beside the whole text built first (an export without an output, what every export
// did before). Goal: the same few MiB whatever the size.
// Run: build-rel/bench_exchange_bench (Release build). Prints two tables; DRELVA_BENCH_ONLY_PEAKS=1
// the second alone.
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/open.h"
#include "db/pool.h"
#include "db/query.h"
#include "exchange/folder_tree.h"
#include "exchange/workspace_file.h"
#include "mcp/markdown.h"
#include "domain/permissions.h"
#include "util/fs.h"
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

// Each figure beside its floor, interleaved in rounds so that a busy moment of the machine
// falls on both; the medians are compared.
constexpr int kRounds = 5;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Figures {
  std::vector<double> ms, floor_ms;
  long peak_above = 0;  // the highest of the rounds
  void add(const Measured& figure, const Measured& floor) {
    ms.push_back(figure.ms);
    floor_ms.push_back(floor.ms);
    peak_above = std::max(peak_above, figure.peak_above);
  }
};

struct Row {
  int pages = 0;
  std::size_t file_bytes = 0;
  Figures exported, imported;
};

Row run_size(const fs::path& dir, int pages) {
  Row row;
  row.pages = pages;
  auto source = fresh_pool(dir);
  generate(*source, pages);
  std::string guest = guest_of(*source);

  std::string text;
  FlatRows rows;
  for (int round = 0; round < kRounds; ++round) {
    Measured floor = measure([&] { export_floor(*source, guest); });
    Measured figure = measure([&] {
      auto written = exchange::export_folder_tree(*source, guest, std::nullopt, "Bench");
      check(written.has_value(), "export");
      text = std::move(*written);
    });
    row.exported.add(figure, floor);
    if (round == 0) {
      auto parsed = exchange::parse_workspace_export(text);
      check(parsed.has_value(), "parse");
      rows = flatten(*parsed);
    }
    // Fresh targets each round: an import always writes into an empty workspace.
    auto floor_target = fresh_pool(dir);
    std::string floor_guest = guest_of(*floor_target);
    Measured import_floor_run = measure([&] { import_floor(*floor_target, rows, floor_guest); });
    auto target = fresh_pool(dir);
    std::string target_guest = guest_of(*target);
    Measured imported = measure([&] {
      auto parsed = exchange::parse_workspace_export(text);
      check(parsed.has_value(), "parse");
      auto inserted = exchange::insert_workspace_tree(*target, parsed->folders, std::nullopt, target_guest, false);
      check(inserted.has_value(), inserted ? "" : inserted.error().message());
    });
    row.imported.add(imported, import_floor_run);
  }
  row.file_bytes = text.size();
  return row;
}

// ---- The export's peak per export size

// An export file of a chain of 250 folders, the innermost page holding `zeros` zeros.
std::string chain_file(std::size_t zeros) {
  constexpr int kChain = 250;
  std::string text = R"({"format":"drelva-workspace","version":1,"name":"Chain","exported_at":"","folders":[)";
  for (int level = 1; level < kChain; ++level) text += fmt::format(R"({{"name":"F{}","folders":[)", level);
  text += fmt::format(R"({{"name":"F{}","folders":[],"pages":[{{"name":"P","widgets":[)", kChain);
  text += R"({"name":"zeros","widget_type":"code","data":[)";
  for (std::size_t i = 0; i < zeros; ++i) text += i ? ",0" : "0";
  text += "]}]}]}";
  for (int level = 1; level < kChain; ++level) text += R"(],"pages":[]})";
  return text + "]}";
}

// What `invoke export_workspace --out FILE` runs in the application (the export handed to the
// saved file's temporary as it is made), beside the whole text built first (an export without an
// output: the in-process command, and what every export did before).
void export_peaks(const fs::path& dir) {
  std::printf("\nan export of a chain of 250 folders, one widget of zeros at the bottom; peak above the baseline\n");
  std::printf("%-10s %9s | %12s %8s %9s | %12s %8s %9s\n", "zeros", "file MiB", "to file MiB", "x file", "s",
              "whole MiB", "x file", "s");
  for (std::size_t zeros : {std::size_t{65'536}, std::size_t{262'144}, std::size_t{1'048'543}}) {
    auto pool = fresh_pool(dir);
    {
      auto parsed = exchange::parse_workspace_export(chain_file(zeros));
      check(parsed.has_value(), "parse chain");
      check(exchange::insert_workspace_tree(*pool, parsed->folders, std::nullopt, guest_of(*pool), false).has_value(),
            "insert chain");
    }
    const std::string guest = guest_of(*pool);
    const fs::path out = dir / "chain.json";
    std::size_t file = 0;
    Measured streamed = measure([&] {
      auto saved = FileReplacement::begin(out, 0600);
      check(saved.has_value(), "temporary");
      auto written = exchange::write_folder_tree(*pool, guest, std::nullopt, "Chain", [&](std::string_view piece) -> Status {
        check(saved->write(piece).has_value(), "write");
        return {};
      });
      check(written.has_value(), "export to file");
      check(saved->commit().has_value(), "commit");
    });
    file = static_cast<std::size_t>(fs::file_size(out));
    fs::remove(out);
    Measured whole = measure([&] {
      auto text = exchange::export_folder_tree(*pool, guest, std::nullopt, "Chain");
      check(text.has_value(), "export whole");
      check(text->size() + 64 > file && text->size() < file + 64, "the same file");
    });
    auto mib = [](double bytes) { return bytes / (1024.0 * 1024.0); };
    std::printf("%-10zu %9.1f | %12.1f %8.3f %9.2f | %12.1f %8.3f %9.2f\n", zeros, mib(static_cast<double>(file)),
                mib(static_cast<double>(streamed.peak_above)), static_cast<double>(streamed.peak_above) / file,
                streamed.ms / 1000, mib(static_cast<double>(whole.peak_above)),
                static_cast<double>(whole.peak_above) / file, whole.ms / 1000);
  }
}

}  // namespace

int main() {
  // DRELVA_BENCH_ONLY_PEAKS=1: the peak per export size alone.
  const char* only = std::getenv("DRELVA_BENCH_ONLY_PEAKS");
  const bool peaks_only = only && *only == '1';
  fs::path dir = fs::temp_directory_path() / ("drelva-exchange-bench-" + new_uuid());
  fs::create_directories(dir);
  if (peaks_only) {
    export_peaks(dir);
    fs::remove_all(dir);
    return 0;
  }
  Row small = run_size(dir, 1000);
  Row large = run_size(dir, 10000);
  fs::remove_all(dir);

  auto mib = [](double bytes) { return bytes / (1024.0 * 1024.0); };
  std::printf("medians of %d interleaved rounds (floor, figure, floor, figure, ...)\n", kRounds);
  std::printf("%-6s %8s |%9s %9s %6s %5s %8s %6s %5s |%9s %9s %6s %5s %8s %6s %5s\n", "pages", "file MiB",
              "export ms", "floor ms", "ratio", "goal", "peak MiB", "x file", "goal", "import ms", "floor ms", "ratio",
              "goal", "peak MiB", "x file", "goal");
  for (const Row* r : {&small, &large}) {
    double file = static_cast<double>(r->file_bytes);
    auto print = [&](const Figures& f) {
      double ms = median(f.ms), floor = median(f.floor_ms);
      std::printf("%9.1f %9.1f %6.2f %5s %8.1f %6.2f %5s |", ms, floor, ms / floor, "<= 2",
                  mib(static_cast<double>(f.peak_above)), f.peak_above / file, "<= 3");
    };
    std::printf("%-6d %8.1f |", r->pages, mib(file));
    print(r->exported);
    print(r->imported);
    std::printf("\n");
  }
  std::printf("10,000 / 1,000 pages: export %.2f, import %.2f (goal at most 11)\n",
              median(large.exported.ms) / median(small.exported.ms), median(large.imported.ms) / median(small.imported.ms));

  fs::create_directories(dir);
  export_peaks(dir);
  fs::remove_all(dir);
  return 0;
}
