// Dictation speed: the real-time factor of `transcribe` (audio seconds per wall second) on 5 s
// and 30 s spoken clips with 8 threads and a warm model, the resident memory the model adds,
// and the segmentation pass in frames per second (real time is 10 frames per second).
//
// The model is DRELVA_BENCH_WHISPER_MODEL, or else a generated file with the tiny layout and
// zero weights: it times the encoder faithfully but not real decoding, so the output says
// which one ran. Clips are spoken by espeak-ng and cut to length by sox.
//
// Goals with a real tiny model: 25x on 30 s, 10x on 5 s, at most 250 MB resident; segmentation
// above 10,000x real time.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "dictation/segmenter.h"
#include "dictation/state.h"
#include "dictation/transcribe.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace drelva;

bool run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

fs::path work_dir() {
  static fs::path dir = [] {
    auto d = fs::temp_directory_path() / "drelva-dictation-bench";
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::string model_file() {
  static std::string path = [] {
    if (const char* m = std::getenv("DRELVA_BENCH_WHISPER_MODEL"); m && *m) {
      std::cout << "model: " << m << " (DRELVA_BENCH_WHISPER_MODEL)\n";
      return std::string(m);
    }
    auto out = (work_dir() / "ggml-tiny-layout.bin").string();
    if (!fs::exists(out))
      run({"python3", DRELVA_SOURCE_DIR "/scripts/make_speech_model.py", "--layout", "tiny", out});
    std::cout << "model: generated tiny layout with zero weights (times the encoder, not real decoding)\n";
    return out;
  }();
  return path;
}

std::vector<float> clip(int seconds) {
  const auto raw = work_dir() / "speech.wav";
  const auto cut = work_dir() / ("clip-" + std::to_string(seconds) + ".wav");
  std::string text;
  for (int i = 0; i < seconds / 3 + 1; ++i) text += "The garden is quiet in the morning and the river runs to the sea. ";
  if (!run({"espeak-ng", "-v", "en", "-w", raw.string(), text}) ||
      !run({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", cut.string(), "pad", "0", std::to_string(seconds),
            "trim", "0", std::to_string(seconds)})) {
    std::cout << "espeak-ng or sox missing: using a tone\n";
    std::vector<float> tone(static_cast<std::size_t>(seconds) * 16000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.2f * static_cast<float>((i / 20) % 2 ? 1 : -1);
    return tone;
  }
  std::ifstream in(cut, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto data = bytes.find("data");
  std::vector<float> samples;
  for (std::size_t i = data + 8; i + 1 < bytes.size(); i += 2)
    samples.push_back(static_cast<float>(static_cast<std::int16_t>(
                          static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8))) /
                      32768.0f);
  return samples;
}

long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

DictationState& state() {
  static DictationState* s = [] {
    auto* d = new DictationState();
    d->max_inference_threads = 8;
    return d;
  }();
  return *s;
}

void BM_Transcribe(benchmark::State& bench) {
  const int seconds = static_cast<int>(bench.range(0));
  const auto audio = clip(seconds);
  const long before = resident_kb();
  auto warm = dictation::transcribe(state(), "bench", model_file(), audio, std::string("en"), std::nullopt);
  if (!warm) {
    bench.SkipWithError(warm.error().message.c_str());
    return;
  }
  const long after = resident_kb();
  double wall = 0;
  for (auto _ : bench) {
    auto start = std::chrono::steady_clock::now();
    auto text = dictation::transcribe(state(), "bench", model_file(), audio, std::string("en"), std::nullopt);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(text);
  }
  bench.counters["realtime_x"] = seconds * static_cast<double>(bench.iterations()) / wall;
  bench.counters["resident_MB"] = static_cast<double>(resident_kb()) / 1024.0;
  if (seconds == 5) bench.counters["model_added_MB"] = static_cast<double>(after - before) / 1024.0;
}
BENCHMARK(BM_Transcribe)->Arg(5)->Arg(30)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Segmentation(benchmark::State& bench) {
  std::vector<float> audio(60 * 16000);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = ((i / 16000) % 3 == 0) ? 0.0f : 0.1f * ((i / 8) % 2 ? 1 : -1);
  std::size_t frames = 0;
  for (auto _ : bench) {
    dictation::Segmenter segmenter;
    for (std::size_t at = 0; at < audio.size(); at += 480)
      benchmark::DoNotOptimize(segmenter.feed(std::span<const float>(audio).subspan(at, 480)));
    frames += audio.size() / dictation::kFrameSamples;
  }
  bench.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  bench.counters["realtime_x"] = benchmark::Counter(static_cast<double>(frames) / 10.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Segmentation)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
