// Text search over a large workspace: 100,000 texts of about 200 words (Zipf-distributed
// vocabulary) on 10,000 pages. Measures GET /api/search/texts through the real server on one
// keep-alive connection against the same statement run directly on the same database file in
// the same process, for a common word (in nearly every text) and a rare one (in 10 texts).
// Prints p50 and p99 of each. Goal: the route within 1.5 times the direct SQL, and under 30 ms
// at p50.
//
//   bench_search_bench [texts=100000] [iterations=200]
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

#include "activation.h"
#include "auth/tokens.h"
#include "backend.h"
#include "db/query.h"
#include "search.h"
#include "secrets.h"
#include "state.h"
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

struct Seeded {
  std::string owner_id;
};

Seeded seed(db::Pool& pool, int texts) {
  auto t0 = Clock::now();
  std::mt19937 rng(42);
  // Zipf (s = 1) over the vocabulary through its cumulative weights.
  std::vector<double> cdf(kVocabulary);
  double sum = 0;
  for (int i = 0; i < kVocabulary; ++i) cdf[i] = (sum += 1.0 / (i + 1));
  std::uniform_real_distribution<double> u(0, sum);
  std::vector<std::string> words(kVocabulary);
  for (int i = 0; i < kVocabulary; ++i) words[i] = word(i);

  Seeded s{new_uuid()};
  auto conn = pool.get();
  auto tx = db::Tx::begin(*conn);
  auto& dbh = tx->db();
  db::exec(dbh, "INSERT INTO users (id, username, password_hash, created_at) VALUES ($1, 'owner', 'x', $2)",
           s.owner_id, kT);
  std::string folder = new_uuid();
  db::exec(dbh, "INSERT INTO folders (id, name, created_at, updated_at) VALUES ($1, 'F', $2, $2)", folder, kT);
  const int per_page = 10;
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
      page_st.bind_all(page_id, folder, fmt::format("Page {}", i / per_page), s.owner_id, std::string(kT));
      page_st.run();
      sqlite3_reset(page_st.raw());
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
    if (i % (texts / 10) == 7) content += std::string(" ") + kRareWord;
    text_st.bind_all(wid, content, std::string(kT));
    text_st.run();
    sqlite3_reset(text_st.raw());
  }
  (void)tx->commit();
  std::cout << fmt::format("seeded {} texts in {:.1f} s\n", texts,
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

template <typename F>
Figures measure(int iterations, F&& run) {
  run();  // warm the caches
  std::vector<double> ms;
  for (int i = 0; i < iterations; ++i) {
    auto t0 = Clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(std::ceil(q * ms.size())) - 1)]; };
  return {at(0.50), at(0.99)};
}

// The statement the route runs, with the same bindings, stepped to the end on its own connection.
size_t direct(SQLite::Database& dbh, const std::string& user, const std::string& text) {
  db::Stmt st(dbh, search_detail::text_search_statement(false));
  st.bind(1, search_detail::fts_phrase(text));
  st.bind(2, user);
  st.bind(3, search_detail::like_pattern(text));
  st.bind(4, static_cast<std::int64_t>(20));
  st.bind(5, static_cast<std::int64_t>(0));
  size_t rows = 0;
  while (st.step()) {
    auto r = st.row();
    auto snippet = r.opt_text("snippet");
    rows += snippet ? 1 : 0;
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  int texts = argc > 1 ? std::atoi(argv[1]) : 100000;
  int iterations = argc > 2 ? std::atoi(argv[2]) : 200;
  fs::path root = fs::temp_directory_path() / ("drelva-search-bench-" + new_uuid());
  fs::create_directories(root / "data");
  fs::create_directories(root / "config");

  auto b = std::make_shared<Backend>();
  b->data_dir = root / "data";
  b->config_dir = root / "config";
  b->ollama_dir = b->data_dir / "ollama";
  b->ollama_process = std::make_shared<OllamaProcess>();
  b->dictation = std::make_shared<DictationState>();
  auto secrets = std::make_shared<Secrets>();
  secrets->jwt_secret = "bench-secret";
  secrets->api_key_secret = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
  b->secrets = secrets;
  b->registry = default_registry();
  (void)save_registry(b->registry, b->data_dir);

  std::jthread task([b](std::stop_token st) {
    auto r = serve_backend(*b, st, 0);
    if (!r) std::cerr << r.error() << std::endl;
  });
  while (b->bound_port.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  int rc = 0;
  try {
    auto state = current_workspace_state(*b);
    auto seeded = seed(*state->db, texts);
    auto token = create_token("bench-secret", seeded.owner_id, "owner", std::nullopt);
    if (!token) throw std::runtime_error("no token");
    Client client(b->bound_port.load(), *token);
    SQLite::Database own(state->db->path().string(), SQLite::OPEN_READWRITE);

    std::cout << fmt::format("{} texts, {} iterations, limit 20\n", texts, iterations);
    std::cout << fmt::format("{:<8} {:>12} {:>12} {:>12} {:>12} {:>8}\n", "word", "route p50", "route p99",
                             "sql p50", "sql p99", "ratio");
    for (auto [label, w] : {std::pair{"common", word(0)}, std::pair{"rare", std::string(kRareWord)}}) {
      std::string target = "/api/search/texts?q=" + url_encode(w);
      auto route = measure(iterations, [&] { return client.get(target); });
      auto sql = measure(iterations, [&] { return direct(own, seeded.owner_id, w); });
      std::cout << fmt::format("{:<8} {:>9.2f} ms {:>9.2f} ms {:>9.2f} ms {:>9.2f} ms {:>8.2f}\n", label, route.p50,
                               route.p99, sql.p50, sql.p99, route.p50 / sql.p50);
    }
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
