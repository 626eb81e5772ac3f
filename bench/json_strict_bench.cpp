// The strict JSON reader of outside input (request bodies, sync and provider replies) on a text
// of many small objects, beside one string of the same size: the floor of reading that many
// bytes. An array of 160,000 objects in 1.9 MiB is a request body under the 2 MiB cap.
// Goal (printed beside the figure): the objects at most 3 times the string's time.
// Run: build-rel/bench_json_strict_bench (Release build). Prints objects per second and the ratio.
#include <fmt/format.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/json.h"

namespace {

constexpr int kObjects = 160000;
constexpr double kGoalRatio = 3.0;

const std::string& objects_text() {
  static const std::string text = [] {
    std::string out = "[";
    for (int i = 0; i < kObjects; ++i) {
      if (i) out += ',';
      out += "{\"i\":" + std::to_string(i) + "}";
    }
    out += "]";
    return out;
  }();
  return text;
}

// One JSON string of the same length as the objects' text.
const std::string& string_text() {
  static const std::string text = fmt::format("\"{}\"", std::string(objects_text().size() - 2, 'x'));
  return text;
}

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
  }
}

void BM_StrictObjects(benchmark::State& state) {
  const std::string& text = objects_text();
  for (auto _ : state) {
    auto parsed = drelva::parse_ojson_strict(text);
    require(parsed && parsed->size() == kObjects, "the objects did not read");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictObjects)->Unit(benchmark::kMillisecond);

void BM_StrictOneString(benchmark::State& state) {
  const std::string& text = string_text();
  for (auto _ : state) {
    auto parsed = drelva::parse_ojson_strict(text);
    require(parsed && parsed->is_string(), "the string did not read");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictOneString)->Unit(benchmark::kMillisecond);

template <typename F>
double median_ms(int runs, F&& read) {
  std::vector<double> times;
  for (int k = 0; k < runs; ++k) {
    const auto start = std::chrono::steady_clock::now();
    read();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Objects and string alternate, so a busy moment of the machine falls on both.
void print_goal() {
  constexpr int kRounds = 15;
  std::vector<double> objects, strings;
  for (int round = 0; round < kRounds; ++round) {
    objects.push_back(median_ms(1, [] { benchmark::DoNotOptimize(drelva::parse_ojson_strict(objects_text())); }));
    strings.push_back(median_ms(1, [] { benchmark::DoNotOptimize(drelva::parse_ojson_strict(string_text())); }));
  }
  std::sort(objects.begin(), objects.end());
  std::sort(strings.begin(), strings.end());
  const double object_ms = objects[kRounds / 2];
  const double string_ms = strings[kRounds / 2];
  const double ratio = object_ms / string_ms;
  std::printf("\nStrict JSON, %d objects in %zu bytes (median of %d rounds):\n", kObjects, objects_text().size(),
              kRounds);
  std::printf("  objects:                 %8.2f ms  (%.0f objects per second)\n", object_ms,
              kObjects / (object_ms / 1000.0));
  std::printf("  one string of that size: %8.2f ms\n", string_ms);
  std::printf("  ratio: %.2fx (goal: at most %.0fx) %s\n", ratio, kGoalRatio, ratio <= kGoalRatio ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_goal();
  return 0;
}
