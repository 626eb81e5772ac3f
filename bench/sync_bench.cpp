// Cloud sync against the fake sync server: shared pages of four widgets each (rich text with
// 2 KB of text, code and table with 1 KB of data, a diagram), for 100 and 1,000 pages. For each
// size: the first push, a tick after one widget changed on every page, a tick with nothing
// changed, and a second device's first pull (a copy of the workspace taken after the first
// push). Prints wall time, requests by method, bytes sent, the time per request beside the
// fake's own (its round trip measured the same way, right after each phase), and the peak
// resident memory above the idle process.
//
// The fake runs in a child process (forked before any thread starts), so its request log and
// objects do not count in this process's memory.
//
// Goals: requests grow exactly linearly with the pages; a changed page costs its pull reads plus
// at most two writes; a tick with nothing changed sends no PUT, POST or DELETE; time per request
// within 1 ms of the fake's own; peak memory of a tick at most 20 MiB above the idle process.
//
//   bench_sync_bench [sizes=100,1000]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/open.h"
#include "db/query.h"
#include "net/http_client.h"
#include "domain/state.h"
#include "support/fake_cloud_sync.h"
#include "sync/sync.h"
#include "util/ids.h"
#include "util/time.h"

using namespace drelva;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

void reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

struct Stats {
  std::map<std::string, long> by_method;
  long body_bytes = 0;
  long handle_ns = 0;
};

Stats fetch_stats(const std::string& base) {
  auto r = net::send(net::Request("GET", base + "/__stats"));
  Stats s;
  if (!r) return s;
  auto o = ojson::parse(r->body);
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (it.key() == "body_bytes") s.body_bytes = it->get<long>();
    else if (it.key() == "handle_ns") s.handle_ns = it->get<long>();
    else s.by_method[it.key()] = it->get<long>();
  }
  return s;
}

struct Figure {
  double wall_ms = 0;
  std::map<std::string, long> by_method;
  long requests = 0;
  long bytes = 0;
  double per_request_ms = 0;
  double fake_per_request_ms = 0;
  double round_trip_ms = 0;
  long peak_above_idle_kib = 0;
};

Figure measure(const std::string& base, const std::function<void()>& run) {
  auto before = fetch_stats(base);
  long idle = status_kib("VmRSS:");
  reset_peak();
  auto t0 = Clock::now();
  run();
  double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  long peak = status_kib("VmHWM:");
  auto after = fetch_stats(base);
  Figure f;
  f.wall_ms = wall;
  for (const auto& [m, n] : after.by_method) {
    long d = n - before.by_method[m];
    if (d) f.by_method[m] = d;
    f.requests += d;
  }
  f.bytes = after.body_bytes - before.body_bytes;
  if (f.requests) {
    f.per_request_ms = wall / static_cast<double>(f.requests);
    f.fake_per_request_ms = static_cast<double>(after.handle_ns - before.handle_ns) / 1e6 / static_cast<double>(f.requests);
  }
  f.peak_above_idle_kib = peak > idle ? peak - idle : 0;
  return f;
}

std::string methods(const Figure& f) {
  std::string s;
  for (const char* m : {"GET", "POST", "PUT", "DELETE"}) s += fmt::format("{}={} ", m, f.by_method.contains(m) ? f.by_method.at(m) : 0);
  return s;
}

void seed(db::Pool& pool, int pages) {
  auto conn = pool.get();
  auto& dbh = conn->db();
  const std::string t = now_rfc3339();
  auto tx = db::Tx::begin(dbh);
  (void)db::exec(tx->db(), "INSERT INTO users (id, username, password_hash, created_at) VALUES ('owner', 'owner', 'x', ?1)", t);
  (void)db::exec(tx->db(), "INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f', 'Home', ?1, ?1)", t);
  const std::string text(2048, 'x'), kib(1000, 'y');
  const std::string code = ojson{{"code", kib}}.dump(), table = ojson{{"rows", kib}}.dump();
  for (int p = 0; p < pages; ++p) {
    auto pid = new_uuid();
    (void)db::exec(tx->db(),
                   "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at, shared) "
                   "VALUES (?1, 'f', ?2, 'owner', ?3, ?3, 1)",
                   pid, fmt::format("Page {}", p), t);
    struct W {
      const char* kind;
      const std::string* data;
    };
    int order = 0;
    for (W w : {W{"richtext", nullptr}, W{"code", &code}, W{"table", &table}, W{"diagram", nullptr}}) {
      auto wid = new_uuid();
      (void)db::exec(tx->db(),
                     "INSERT INTO widgets (id, page_id, name, widget_type, order_index, data, created_at, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
                     wid, pid, w.kind, w.kind, order++, w.data ? std::optional<std::string>(*w.data) : std::nullopt, t);
      if (std::string_view(w.kind) == "richtext")
        (void)db::exec(tx->db(), "INSERT INTO texts (widget_id, content, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)",
                       wid, text, t);
    }
  }
  (void)tx->commit();
}

std::shared_ptr<AppState> device(const fs::path& file, const std::string& base, const std::string& token) {
  auto st = std::make_shared<AppState>();
  st->workspace_id = "default";
  auto pool = db::open_workspace_db(file);
  if (!pool) {
    std::cerr << pool.error().message() << "\n";
    std::exit(1);
  }
  st->db = *pool;
  st->cloud_base_url = base;
  st->cloud_tokens["owner"] = token;
  return st;
}

// The fake's own time per request, measured as the sync's figure is (wall time at the client over
// its requests): the pull's reads of every page (page, widget list, texts) with nothing done
// between them, on one connection as a tick's calls of one user share it. Run right after each
// phase, so both see the same machine load; its requests fall outside the phases' counts.
double floor_ms(const std::string& base, const std::string& token, db::Pool& pool) {
  auto conn = pool.get();
  auto rids = db::query_all(conn->db(), "SELECT remote_page_id FROM pages WHERE remote_page_id IS NOT NULL",
                            [](const db::Row& r) { return r.text("remote_page_id"); });
  if (!rids || rids->empty()) return 0;
  auto get = [&](net::Client& c, const std::string& path) {
    net::Request req("GET", base + path);
    req.header("accept", "application/json");
    req.header("authorization", "Bearer " + token);
    return c.send(req);
  };
  long n = 0;
  net::Client c;
  auto t0 = Clock::now();
  for (const auto& rid : *rids) {
    (void)get(c, "/pages/" + net::path_segment(rid));
    auto list = get(c, "/pages/" + net::path_segment(rid) + "/widgets");
    n += 2;
    if (!list) continue;
    for (const auto& w : ojson::parse(list->body)) {
      if (w["widget_type"] != "richtext" && w["widget_type"] != "text") continue;
      (void)get(c, "/widgets/" + net::path_segment(w["id"].get<std::string>()) + "/text");
      ++n;
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / static_cast<double>(n);
}

struct Row {
  int pages;
  Figure first_push, changed, unchanged, second_pull;
};

Row run(int pages, const std::string& base, const std::string& token, const fs::path& dir) {
  fs::create_directories(dir);
  auto a_file = dir / "a.db", b_file = dir / "b.db";
  Row row{pages, {}, {}, {}, {}};
  {
    auto a = device(a_file, base, token);
    seed(*a->db, pages);
    row.first_push = measure(base, [&] { sync::sync_tick(*a); });
    row.first_push.round_trip_ms = floor_ms(base, token, *a->db);
    auto conn = a->db->get();
    (void)db::exec(conn->db(), "PRAGMA wal_checkpoint(TRUNCATE)");
    (void)db::exec(conn->db(), "VACUUM INTO ?1", b_file.string());
    // One widget changed on every page.
    (void)db::exec(conn->db(), "UPDATE widgets SET data = ?1, updated_at = ?2 WHERE widget_type = 'code'",
                   ojson{{"code", "changed"}}.dump(), now_rfc3339());
  }
  auto a = device(a_file, base, token);
  row.changed = measure(base, [&] { sync::sync_tick(*a); });
  row.changed.round_trip_ms = floor_ms(base, token, *a->db);
  row.unchanged = measure(base, [&] { sync::sync_tick(*a); });
  row.unchanged.round_trip_ms = floor_ms(base, token, *a->db);
  auto b = device(b_file, base, token);
  row.second_pull = measure(base, [&] { sync::sync_tick(*b); });
  row.second_pull.round_trip_ms = floor_ms(base, token, *b->db);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes{100, 1000};
  if (argc > 1) {
    sizes.clear();
    std::stringstream ss(argv[1]);
    std::string part;
    while (std::getline(ss, part, ',')) sizes.push_back(std::stoi(part));
  }
  int to_parent[2], to_child[2];
  if (pipe(to_parent) != 0 || pipe(to_child) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(to_parent[0]);
    close(to_child[1]);
    {
      test::FakeCloudSync cloud;
      std::string line = cloud.url() + "\n" + cloud.issue_token("owner") + "\n";
      if (write(to_parent[1], line.data(), line.size()) < 0) _exit(1);
      char c;
      while (read(to_child[0], &c, 1) > 0) {
      }
    }
    _exit(0);
  }
  close(to_parent[1]);
  close(to_child[0]);
  std::string got;
  char buf[512];
  while (std::count(got.begin(), got.end(), '\n') < 2) {
    auto n = read(to_parent[0], buf, sizeof buf);
    if (n <= 0) return 1;
    got.append(buf, static_cast<std::size_t>(n));
  }
  std::string base = got.substr(0, got.find('\n'));
  std::string token = got.substr(got.find('\n') + 1);
  token.pop_back();

  auto dir = fs::temp_directory_path() / ("drelva-sync-bench-" + new_uuid());
  std::vector<Row> rows;
  for (int n : sizes) rows.push_back(run(n, base, token, dir / std::to_string(n)));
  close(to_child[1]);
  waitpid(child, nullptr, 0);
  fs::remove_all(dir);

  // Phase by phase, the sizes side by side. "fake ms/req" is the fake's round trip per request
  // (see floor_ms), "over" the sync's time per request above it, "handler" the fake's time
  // inside its handler alone.
  fmt::print("{:<20} {:>6} {:>9} {:>46} {:>9} {:>7} {:>11} {:>6} {:>8} {:>9}\n", "phase", "pages", "wall ms",
             "requests", "sent KiB", "ms/req", "fake ms/req", "over", "handler", "peak+ MiB");
  auto line = [](const char* name, int pages, const Figure& f) {
    fmt::print("{:<20} {:>6} {:>9.1f} {:>46} {:>9.1f} {:>7.3f} {:>11.3f} {:>6.3f} {:>8.3f} {:>9.1f}\n", name, pages,
               f.wall_ms, fmt::format("{}(total {})", methods(f), f.requests), static_cast<double>(f.bytes) / 1024.0,
               f.per_request_ms, f.round_trip_ms, f.per_request_ms - f.round_trip_ms, f.fake_per_request_ms,
               static_cast<double>(f.peak_above_idle_kib) / 1024.0);
  };
  for (auto phase : {&Row::first_push, &Row::changed, &Row::unchanged, &Row::second_pull}) {
    const char* name = phase == &Row::first_push ? "first push"
                       : phase == &Row::changed  ? "one widget changed"
                       : phase == &Row::unchanged ? "nothing changed"
                                                  : "second device pull";
    for (const auto& r : rows) line(name, r.pages, r.*phase);
  }
  return 0;
}
