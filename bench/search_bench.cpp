// Text search over a large workspace: 100,000 texts of about 200 words (Zipf-distributed
// vocabulary), ten per page (10,000 pages), made by five users who grant each other read access
// to a third of their pages, with some public pages. Measures GET /api/search/texts through the
// real server on one keep-alive connection, as a user who reads about half of the pages, against
// the bare ranked full-text query on the same file in the same run
// (SELECT rowid FROM texts_fts WHERE texts_fts MATCH ? ORDER BY rank LIMIT 20), for a common word
// (in nearly every text) and a rare one (in five texts), the route and the bare query in
// alternating rounds. Then adds one text of ~300 KB holding a
// word 100,000 times and times it through every search path (text route, advanced route, the
// MCP search tool). Also the rare word right after a write of another connection, and the
// name index cut short by another connection: how long it takes to be whole again and how long
// a write waits for the lock meanwhile.
// Goals: common word p50 within 2x and p99 within 3x of the bare query; rare word under 5 ms at
// p50; the 300 KB text under 100 ms on every path; no write waits a second
// for the index's rebuild.
//
//   bench_search_bench [texts=100000] [iterations=200] [texts_per_page=10]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

#include "bench_backend.h"
#include "desktop/activation.h"
#include "auth/tokens.h"
#include "desktop/backend.h"
#include "db/open.h"
#include "db/query.h"
#include "mcp/tools_read.h"
#include "domain/search.h"
#include "desktop/secrets.h"
#include "domain/state.h"
#include "util/ids.h"

using namespace drelva;
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kT = "2024-01-01T00:00:00+00:00";
constexpr int kVocabulary = 20000;
constexpr const char* kRareWord = "xylophonequartz";

std::string word(int rank) {
  // Distinct letter-only words: base-26 spelling of the rank, prefixed so none is an English word.
  std::string w = "q";
  do {
    w += static_cast<char>('a' + rank % 26);
    rank /= 26;
  } while (rank > 0);
  return w;
}

constexpr int kUsers = 5;
constexpr const char* kRepeatedWord = "z9";

struct Seeded {
  std::string owner_id;   // the searching user
  std::string folder_id{};
  std::string page_id{};  // one of the owner's pages
};

Seeded seed(db::Pool& pool, int texts, int per_page) {
  auto t0 = Clock::now();
  std::mt19937 rng(42);
  // Zipf (s = 1) over the vocabulary through its cumulative weights.
  std::vector<double> cdf(kVocabulary);
  double sum = 0;
  for (int i = 0; i < kVocabulary; ++i) cdf[i] = (sum += 1.0 / (i + 1));
  std::uniform_real_distribution<double> u(0, sum);
  std::vector<std::string> words(kVocabulary);
  for (int i = 0; i < kVocabulary; ++i) words[i] = word(i);

  std::vector<std::string> users;
  for (int i = 0; i < kUsers; ++i) users.push_back(new_uuid());
  Seeded s{users[0], {}, {}};
  auto conn = pool.get();
  auto tx = db::Tx::begin(*conn);
  auto& dbh = tx->db();
  for (int i = 0; i < kUsers; ++i)
    db::exec(dbh, "INSERT INTO users (id, username, password_hash, created_at) VALUES ($1, $2, 'x', $3)", users[i],
             i == 0 ? std::string("owner") : fmt::format("user{}", i), kT);
  std::string folder = new_uuid();
  s.folder_id = folder;
  db::exec(dbh, "INSERT INTO folders (id, name, created_at, updated_at) VALUES ($1, 'F', $2, $2)", folder, kT);
  db::Stmt grant_st(dbh,
                    "INSERT INTO page_user_access (page_id, user_id, access_level, created_at, updated_at) "
                    "VALUES ($1, $2, 'read', $3, $3)");
  int page_no = 0;
  db::Stmt page_st(dbh,
                   "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) "
                   "VALUES ($1, $2, $3, $4, $5, $5)");
  db::Stmt widget_st(dbh,
                     "INSERT INTO widgets (id, page_id, name, widget_type, created_at, updated_at) "
                     "VALUES ($1, $2, $3, 'text', $4, $4)");
  db::Stmt text_st(dbh, "INSERT INTO texts (widget_id, content, created_at, updated_at) VALUES ($1, $2, $3, $3)");
  std::string page_id;
  for (int i = 0; i < texts; ++i) {
    if (i % per_page == 0) {
      page_id = new_uuid();
      // Pages go round the users; each grants a third of its pages to the next user.
      int creator = page_no % kUsers;
      page_st.bind_all(page_id, folder, fmt::format("Page {}", i / per_page), users[creator], std::string(kT));
      page_st.run();
      sqlite3_reset(page_st.raw());
      if (creator == 0 && s.page_id.empty()) s.page_id = page_id;
      if (page_no % 3 == 0) {
        grant_st.bind_all(page_id, users[(creator + 1) % kUsers], std::string(kT));
        grant_st.run();
        sqlite3_reset(grant_st.raw());
      }
      if (page_no % 17 == 0)
        db::exec(dbh, "UPDATE pages SET visibility = 'public' WHERE id = $1", page_id);
      ++page_no;
    }
    std::string wid = new_uuid();
    widget_st.bind_all(wid, page_id, fmt::format("Text {}", i), std::string(kT));
    widget_st.run();
    sqlite3_reset(widget_st.raw());
    std::string content;
    int n = 180 + static_cast<int>(rng() % 41);
    for (int k = 0; k < n; ++k) {
      int r = static_cast<int>(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin());
      if (r >= kVocabulary) r = kVocabulary - 1;
      if (k) content += ' ';
      content += words[r];
    }
    // Five texts, on pages of the searching user.
    if (i % (texts / 5) == 0) content += std::string(" ") + kRareWord;
    text_st.bind_all(wid, content, std::string(kT));
    text_st.run();
    sqlite3_reset(text_st.raw());
  }
  (void)tx->commit();
  std::cout << fmt::format("seeded {} texts on {} pages of {} users in {:.1f} s\n", texts, page_no, kUsers,
                           std::chrono::duration<double>(Clock::now() - t0).count());
  return s;
}

std::string url_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c)) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

struct Client {
  boost::asio::io_context io;
  beast::tcp_stream stream{io};
  std::string token;
  unsigned short port;

  Client(unsigned short p, std::string t) : token(std::move(t)), port(p) {
    stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  // One GET on the kept-alive connection; returns the body size. The server closes connections
  // idle for more than 75 s (as while the direct-SQL phase runs), so a closed one is reopened.
  size_t get(const std::string& target) {
    try {
      return get_once(target);
    } catch (const boost::system::system_error&) {
      beast::error_code ec;
      stream.socket().close(ec);
      stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
      return get_once(target);
    }
  }
  size_t get_once(const std::string& target) {
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, fmt::format("127.0.0.1:{}", port));
    req.set(bhttp::field::authorization, "Bearer " + token);
    req.keep_alive(true);
    bhttp::write(stream, req);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buf, res);
    if (res.result_int() != 200) throw std::runtime_error(fmt::format("{}: {}", res.result_int(), res.body()));
    return res.body().size();
  }
};

struct Figures {
  double p50, p99;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(std::ceil(q * ms.size())) - 1)]; };
  return {at(0.50), at(0.99)};
}

template <typename F>
void time_into(std::vector<double>& ms, F& run) {
  auto t0 = Clock::now();
  run();
  ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
}

template <typename F>
Figures measure(int iterations, F&& run) {
  run();  // warm the caches
  std::vector<double> ms;
  for (int i = 0; i < iterations; ++i) time_into(ms, run);
  return figures(std::move(ms));
}

constexpr int kRounds = 10;

// A figure and its floor taken in alternating rounds, so a busy machine slows both alike.
template <typename F, typename G>
std::pair<Figures, Figures> measure_with_floor(int iterations, F&& run, G&& floor) {
  run();
  floor();
  std::vector<double> a, b;
  const int per_round = std::max(1, iterations / kRounds);
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < per_round; ++i) time_into(a, run);
    for (int i = 0; i < per_round; ++i) time_into(b, floor);
  }
  return {figures(std::move(a)), figures(std::move(b))};
}

// The bare ranked full-text query, stepped to the end on its own connection.
size_t direct(SQLite::Database& dbh, const std::string& text) {
  db::Stmt st(dbh, "SELECT rowid FROM texts_fts WHERE texts_fts MATCH $1 ORDER BY rank LIMIT 20");
  st.bind(1, search_detail::fts_phrase(text));
  size_t rows = 0;
  while (st.step()) ++rows;
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  int texts = argc > 1 ? std::atoi(argv[1]) : 100000;
  int iterations = argc > 2 ? std::atoi(argv[2]) : 200;
  int per_page = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
  fs::path root = fs::temp_directory_path() / ("drelva-search-bench-" + new_uuid());
  fs::create_directories(root / "data");
  fs::create_directories(root / "config");

  auto b = bench::bench_backend(root);

  std::jthread task([b](std::stop_token st) {
    auto r = serve_backend(*b, st, 0);
    if (!r) std::cerr << r.error().message() << std::endl;
  });
  while (b->bound_port.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  int rc = 0;
  try {
    auto state = current_workspace_state(*b);
    auto seeded = seed(*state->db, texts, per_page);
    {
      // Opens of the seeded file: the derived schema is checked against its sources each time.
      // Beside them FTS5's own integrity check of the name index, which the open leaves out.
      auto reopen = measure(20, [&] {
        auto again = db::open_workspace_db(state->db->path());
        if (!again) throw std::runtime_error(again.error().message());
      });
      SQLite::Database checker(state->db->path().string(), SQLite::OPEN_READWRITE);
      auto integrity = measure(5, [&] {
        checker.exec("INSERT INTO name_trigrams (name_trigrams) VALUES ('integrity-check')");
      });
      std::cout << fmt::format(
          "reopening the seeded workspace: p50 {:.1f} ms, p99 {:.1f} ms; FTS5's integrity check of the name index "
          "alone: p50 {:.1f} ms\n",
          reopen.p50, reopen.p99, integrity.p50);
    }
    auto token = create_token("bench-secret", seeded.owner_id, "owner", std::nullopt);
    if (!token) throw std::runtime_error("no token");
    Client client(b->bound_port.load(), *token);
    SQLite::Database own(state->db->path().string(), SQLite::OPEN_READWRITE);

    std::cout << fmt::format("{} texts, {} iterations, limit 20\n", texts, iterations);
    std::cout << fmt::format("{:<8} {:>12} {:>12} {:>12} {:>12} {:>8} {:>8}  {}\n", "word", "route p50", "route p99",
                             "bare p50", "bare p99", "p50 x", "p99 x", "goal");
    for (auto [label, w] : {std::pair{"common", word(0)}, std::pair{"rare", std::string(kRareWord)}}) {
      std::string target = "/api/search/texts?q=" + url_encode(w);
      auto [route, sql] = measure_with_floor(
          iterations, [&] { return client.get(target); }, [&] { return direct(own, w); });
      const bool common = label == std::string_view("common");
      const bool meets = common ? route.p50 <= 2 * sql.p50 && route.p99 <= 3 * sql.p99 : route.p50 < 5;
      std::cout << fmt::format("{:<8} {:>9.2f} ms {:>9.2f} ms {:>9.2f} ms {:>9.2f} ms {:>8.2f} {:>8.2f}  {}: {}\n", label,
                               route.p50, route.p99, sql.p50, sql.p99, route.p50 / sql.p50, route.p99 / sql.p99,
                               common ? "p50 <= 2x, p99 <= 3x" : "p50 < 5 ms", meets ? "meets" : "MISSES");
    }

    // The rare word again, each search right after a write of another connection (a page
    // renamed): the name index's counts are checked once per change, so this is the cost of a
    // search whose data changed; the rare row above, of one whose data did not.
    {
      SQLite::Database writer(state->db->path().string(), SQLite::OPEN_READWRITE);
      writer.exec("PRAGMA busy_timeout = 5000");
      const std::string target = "/api/search/texts?q=" + url_encode(kRareWord);
      std::vector<double> ms;
      for (int i = 0; i <= iterations / 2; ++i) {
        db::exec(writer, "UPDATE pages SET name = $1 WHERE id = $2", fmt::format("Page renamed {}", i),
                 seeded.page_id);
        auto run = [&] { return client.get(target); };
        if (i == 0) run();
        else time_into(ms, run);
      }
      auto after_write = figures(std::move(ms));
      std::cout << fmt::format("rare, each after a write: route p50 {:.2f} ms, p99 {:.2f} ms\n", after_write.p50,
                               after_write.p99);
    }

    // The name index cut short by another program, then searched: the rebuild it causes, and the
    // longest a write of another connection waits for the file's write lock meanwhile (a write
    // waiting past its 5 s busy time-out would fail with "database is locked").
    {
      SQLite::Database writer(state->db->path().string(), SQLite::OPEN_READWRITE);
      writer.exec("PRAGMA busy_timeout = 60000");
      const std::int64_t names = own.execAndGet("SELECT count(*) FROM name_trigrams_content").getInt64();
      own.exec(fmt::format("DELETE FROM name_trigrams WHERE rowid IN (SELECT rowid FROM name_trigrams LIMIT {})",
                           names / 2));
      auto agrees = [&] {
        return own.execAndGet("SELECT (SELECT count(*) FROM name_trigrams_content) = (SELECT count(*) FROM pages) + "
                              "(SELECT count(*) FROM widgets) + (SELECT count(*) FROM tags)")
                   .getInt() == 1;
      };
      const auto t0 = Clock::now();
      client.get("/api/search/texts?q=" + url_encode(kRareWord));
      double longest = 0;
      int writes = 0;
      bool whole = false;
      while (Clock::now() - t0 < std::chrono::seconds(120)) {
        const auto w0 = Clock::now();
        db::exec(writer, "UPDATE widgets SET name = $1 WHERE id = (SELECT id FROM widgets ORDER BY rowid LIMIT 1)",
                 fmt::format("Renamed {}", writes++));
        longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - w0).count());
        if (writes % 20 == 0 && agrees()) {
          whole = true;
          break;
        }
      }
      std::cout << fmt::format(
          "index cut short to {} of {} names: {} after {:.1f} s; {} writes meanwhile, the longest waited {:.0f} ms "
          "(goal under 1000 ms: {})\n",
          names - names / 2, names, whole ? "whole again" : "NOT whole again",
          std::chrono::duration<double>(Clock::now() - t0).count(), writes, longest,
          longest < 1000 ? "meets" : "MISSES");
    }

    // One text of ~300 KB holding one word 100,000 times.
    {
      auto conn = state->db->get();
      std::string content;
      content.reserve(100000 * 16);
      for (int i = 0; i < 100000; ++i) content += i ? " z9" : "z9";
      std::string wid = new_uuid();
      db::exec(conn->db(),
               "INSERT INTO widgets (id, page_id, name, widget_type, created_at, updated_at) "
               "VALUES ($1, $2, 'Long', 'text', $3, $3)",
               wid, seeded.page_id, std::string(kT));
      db::exec(conn->db(), "INSERT INTO texts (widget_id, content, created_at, updated_at) VALUES ($1, $2, $3, $3)",
               wid, content, std::string(kT));
      std::cout << fmt::format("one text of {} KB holding \"{}\" 100,000 times:\n", content.size() / 1024,
                               kRepeatedWord);
    }
    int long_iterations = std::max(5, iterations / 20);
    auto text_route = measure(long_iterations, [&] { return client.get(std::string("/api/search/texts?q=") + kRepeatedWord); });
    auto advanced_route =
        measure(long_iterations, [&] { return client.get(std::string("/api/search/advanced?q=") + kRepeatedWord); });
    ojson args = {{"query", kRepeatedWord}};
    auto mcp_tool = measure(long_iterations, [&] {
      auto r = mcp::tool_search(*state, seeded.owner_id, args);
      if (!r) throw std::runtime_error(r.error().message());
      return r->size();
    });
    for (auto [label, f] : {std::pair{"text route", text_route}, std::pair{"advanced route", advanced_route},
                            std::pair{"mcp search tool", mcp_tool}})
      std::cout << fmt::format("  {:<16} p50 {:>8.2f} ms  p99 {:>8.2f} ms  (goal p50 < 100 ms: {})\n", label, f.p50,
                               f.p99, f.p50 < 100 ? "meets" : "MISSES");
  } catch (const std::exception& e) {
    std::cerr << "benchmark failed: " << e.what() << std::endl;
    rc = 1;
  }
  task.request_stop();
  task.join();
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
