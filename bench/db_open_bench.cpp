// Opening a workspace database: a new file through every migration, and a migrated one again.
// Goals on a developer machine: under 50 ms and under 5 ms.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "db/open.h"
#include "util/ids.h"

namespace {

namespace fs = std::filesystem;

// The name is chosen once per process, so both benchmarks and the clean-up in main get the same
// folder.
fs::path bench_dir() {
  static fs::path dir = fs::temp_directory_path() / ("drelva-bench-" + drelva::new_uuid());
  fs::create_directories(dir);
  return dir;
}

void BM_OpenNewDatabase(benchmark::State& state) {
  for (auto _ : state) {
    // Only the open is timed: making the path, closing the pool and deleting the folder all happen
    // while the clock is paused.
    state.PauseTiming();
    auto dir = bench_dir() / drelva::new_uuid();
    state.ResumeTiming();
    auto pool = drelva::db::open_workspace_db(dir / "data.db");
    if (!pool) state.SkipWithError(pool.error().message().c_str());
    state.PauseTiming();
    // Lets go of the pool before its folder is deleted.
    pool = {};
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenNewDatabase)->Unit(benchmark::kMillisecond);

void BM_ReopenMigratedDatabase(benchmark::State& state) {
  auto file = bench_dir() / "migrated" / "data.db";
  // This untimed first open runs the migrations, so the loop finds a migrated file.
  if (auto p = drelva::db::open_workspace_db(file); !p) state.SkipWithError(p.error().message().c_str());
  for (auto _ : state) {
    // The pool goes out of scope inside the loop, so its release is part of the measured time.
    auto pool = drelva::db::open_workspace_db(file);
    if (!pool) state.SkipWithError(pool.error().message().c_str());
  }
}
BENCHMARK(BM_ReopenMigratedDatabase)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
