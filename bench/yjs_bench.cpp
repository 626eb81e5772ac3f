// Merge of Yjs updates: this library against Y.mergeUpdates (node, npm yjs
// from the test oracle) on the same generated editing sessions. Prints both
// figures side by side. Sessions are generated once into a cache folder in
// the temporary directory (the 100,000-operation one takes about a minute).

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "yjs/merge.h"

// Generated sessions are stored as files of length-prefixed updates; read_bundle loads them for
// the C++ merges, while node is given the same file paths. Each scenario adds a row with the best
// C++ time and whatever text node printed, and the closing table works out a ratio where that text
// is a number. All node runs share one log file, which has to be read before the next run
// truncates it. A failed generation or merge ends the process, while a failed node timing only
// shows up in its row.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Runs a program found through PATH with its standard output sent to out_file, and waits for it.
// The result is the exit code, or -1 when the program couldn't be started or didn't exit normally,
// for instance when a signal killed it.
int run(const std::vector<std::string>& args, const fs::path& out_file) {
  std::vector<char*> argv;
  // argv only borrows the characters of args, which therefore has to stay unchanged until the
  // spawn call returns.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    if (waitpid(pid, &st, 0) == pid && WIFEXITED(st)) status = WEXITSTATUS(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  return status;
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<Bytes> read_bundle(const fs::path& p) {
  const std::string buf = slurp(p);
  std::vector<Bytes> out;
  size_t pos = 0;
  // Each record is a 4-byte little-endian length and then that many bytes. The inner loop starts
  // at the highest byte: 2C 01 00 00 gives 0x012C, so 300 bytes follow.
  while (pos + 4 <= buf.size()) {
    uint32_t len = 0;
    for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<uint8_t>(buf[pos + i]);
    pos += 4;
    // A record cut off by the end of the file is dropped, and the complete ones before it are
    // kept.
    if (pos + len > buf.size()) break;
    out.emplace_back(buf.begin() + static_cast<ptrdiff_t>(pos), buf.begin() + static_cast<ptrdiff_t>(pos + len));
    pos += len;
  }
  return out;
}

// Takes the fastest run rather than the mean, so that a run slowed by other work on the machine
// doesn't count.
double best_ms(const std::function<void()>& f, int runs = 3) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

Bytes merge_or_die(const std::vector<Bytes>& in) {
  auto m = drelva::yjs::merge_updates(in);
  if (!m) {
    std::fprintf(stderr, "merge failed: %s\n", m.error().c_str());
    std::exit(1);
  }
  return std::move(*m);
}

// This is a high-water mark for the whole life of the process, so a later reading is never below
// an earlier one.
long peak_rss_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main() {
  const fs::path oracle = fs::path(DRELVA_SOURCE_DIR) / "tests" / "oracle" / "yjs";
  const fs::path node_script = fs::path(DRELVA_SOURCE_DIR) / "bench" / "yjs_bench.js";
  // Without the oracle there is nothing to compare with; the exit code stays 0, so this doesn't
  // count as a failure.
  if (!fs::exists(oracle / "node_modules" / "yjs")) {
    std::printf("yjs oracle not installed: run scripts/oracles.d/yjs.sh\n");
    return 0;
  }
  const fs::path cache = fs::temp_directory_path() / "drelva-yjs-bench";
  fs::create_directories(cache);
  const fs::path log = cache / "node.out";

  auto generate = [&](const std::string& name, const std::vector<std::string>& params) {
    const fs::path file = cache / (name + ".bin");
    // A cached file is reused only while it is newer than the generator script. The parameters
    // aren't compared, so a changed parameter list needs a new name or an emptied cache.
    if (fs::exists(file) && fs::last_write_time(file) > fs::last_write_time(oracle / "gen_sessions.js")) return file;
    std::vector<std::string> args{"node", (oracle / "gen_sessions.js").string(), file.string()};
    args.insert(args.end(), params.begin(), params.end());
    if (run(args, log) != 0) {
      std::fprintf(stderr, "session generation failed: %s\n", slurp(log).c_str());
      std::exit(1);
    }
    return file;
  };

  std::printf("generating sessions in %s ...\n", cache.c_str());
  std::vector<fs::path> small;
  for (int seed = 1; seed <= 20; ++seed) {
    // Read in the same order as the long document's parameters, this is 3 clients x 20 bursts x 3
    // operations, or 180 operations, with the seed making each session different.
    small.push_back(generate("small-" + std::to_string(seed), {std::to_string(seed), "3", "20", "3", "mixed"}));
  }
  // 2 clients x 5,000 bursts x 10 operations = 100,000 operations.
  const fs::path long_doc = generate("long-100k", {"5", "2", "5000", "10", "long"});

  std::vector<std::vector<Bytes>> small_sets;
  size_t small_bytes = 0, small_updates = 0;
  for (const auto& f : small) {
    small_sets.push_back(read_bundle(f));
    for (const auto& u : small_sets.back()) small_bytes += u.size();
    small_updates += small_sets.back().size();
  }
  const auto long_set = read_bundle(long_doc);
  size_t long_bytes = 0;
  for (const auto& u : long_set) long_bytes += u.size();

  auto node_ms = [&](const std::string& scenario, const std::vector<fs::path>& files) {
    std::vector<std::string> args{"node", node_script.string(), oracle.string(), scenario};
    for (const auto& f : files) args.push_back(f.string());
    // The failure text takes the place of a figure; the table prints it as it is because it
    // doesn't begin with a number.
    if (run(args, log) != 0) return std::string("failed: ") + slurp(log);
    std::string out = slurp(log);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  };

  struct Row {
    std::string name;
    double cpp;
    std::string yjs;
  };
  std::vector<Row> rows;

  rows.push_back({"20 small sessions, " + std::to_string(small_updates) + " updates, " +
                      std::to_string(small_bytes / 1024) + " KiB: merge each session",
                  best_ms([&] {
                    for (const auto& s : small_sets) merge_or_die(s);
                  }),
                  node_ms("all", small)});

  // Read after the inputs are loaded and the small merges are done, so that growth up to rss_after
  // comes from merging the long document.
  const long rss_before = peak_rss_kb();
  Bytes long_state;
  const double long_all = best_ms([&] { long_state = merge_or_die(long_set); });
  const long rss_after = peak_rss_kb();
  rows.push_back({"long document, 100,000 ops in " + std::to_string(long_set.size()) + " updates, " +
                      std::to_string(long_bytes / 1024) + " KiB: merge all",
                  long_all, node_ms("all", {long_doc})});

  // A text save: the stored state merged with one new update, 100 times.
  const std::vector<Bytes> head(long_set.begin(), long_set.end() - 100);
  // Merged outside the timed function, so only the 100 saves are measured. The set needs at least
  // 100 updates for the iterator arithmetic to stay in range.
  const Bytes base = merge_or_die(head);
  rows.push_back({"long document: 100 saves, each stored state + 1 update",
                  best_ms([&] {
                    // Each timed run starts again from the same base; without this copy the second
                    // run would merge updates the state already holds.
                    Bytes state = base;
                    for (auto it = long_set.end() - 100; it != long_set.end(); ++it) {
                      state = merge_or_die({state, *it});
                    }
                  }),
                  node_ms("save", {long_doc})});

  std::printf("\n%-78s %12s %12s %8s\n", "scenario", "C++ ms", "yjs ms", "ratio");
  for (const auto& r : rows) {
    double y = 0;
    const bool numeric = std::sscanf(r.yjs.c_str(), "%lf", &y) == 1;
    if (numeric) {
      // The ratio is yjs time over C++ time: 30 ms against 10 ms prints 3.0x, so above 1 means
      // this library was faster.
      std::printf("%-78s %12.2f %12.2f %7.1fx\n", r.name.c_str(), r.cpp, y, y / r.cpp);
    } else {
      std::printf("%-78s %12.2f %12s\n", r.name.c_str(), r.cpp, r.yjs.c_str());
    }
  }
  std::printf("\nlong document: input %zu KiB, merged state %zu KiB, peak RSS %ld -> %ld KiB\n",
              long_bytes / 1024, long_state.size() / 1024, rss_before, rss_after);
  return 0;
}
