// A 1 MB Markdown document converted to the rich-text document, and the same
// input through @lexical/markdown's $convertFromMarkdownString in node (when
// node and the pinned packages of tests/oracle/lexical are installed); and a
// stored document back to Markdown beside the editor's $convertToMarkdownString.
// Goal: at least ten times faster than the editor's own converter, each way.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/markdown.h"
#include "mcp/richtext.h"

// Times the Markdown and rich-text converters on one generated document, first as registered
// benchmarks, then as plain medians printed beside the figures of a node child process. The input
// texts are built once, on first use, and kept for the whole run, so each has to be requested
// before a clock starts or its construction would count as conversion time. Node receives its
// input as a temporary file and answers with JSON in another. When that answer can't be had, the
// C++ figures are still printed, without a speed-up.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Deterministic mix of every construct, about `bytes` long.
std::string make_document(std::size_t bytes) {
  std::string out;
  // The size is checked only between sections, so the text ends up to one section past the target.
  // The extra 4096 bytes hold that overshoot without another reallocation.
  out.reserve(bytes + 4096);
  for (int section = 0; out.size() < bytes; ++section) {
    const std::string n = std::to_string(section);
    out += "# Section " + n + "\n\n";
    out += "Some **bold text " + n + "**, some *italic*, a `code span`, ~~struck~~ words and a "
           "[link to page " + n + "](https://example.com/pages/" + n + ").\n";
    // The paired dollars make a formula, while the lone one before 5 has no partner and has to
    // survive as text.
    out += "A second line of the same paragraph with an inline formula $x_" + n +
           "^2$ and a price of $5 that stays text.\n\n";
    out += "## Items\n\n";
    for (int k = 0; k < 4; ++k) {
      out += "- bullet entry " + std::to_string(k) + " with **mark**\n";
      out += "  - nested entry under " + std::to_string(k) + "\n";
    }
    out += "\n1. first step\n2. second step with _emphasis_\n3. third step\n\n";
    out += "- [ ] open task " + n + "\n- [x] done task " + n + "\n\n";
    out += "> A quoted line with *style*\n> and its continuation\n\n";
    out += "```cpp\nint main() {\n    return " + n + ";\n}\n```\n\n";
    out += "$$\n\\sum_{i=0}^{" + n + "} i\n$$\n\n";
    out += "---\n\n";
    out += "Closing paragraph of section " + n + " with snake_case_names and plain text that runs "
           "on for a while to look like real prose in a document.\n\n";
  }
  return out;
}

const std::string& document() {
  // 1 << 20 is 1,048,576 bytes, the least length of the text.
  static const std::string doc = make_document(1 << 20);
  return doc;
}

void BM_MarkdownToLexicalRich(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto result = drelva::mcp::markdown_to_lexical(doc, true);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_MarkdownToLexicalRich)->Unit(benchmark::kMillisecond);

void BM_MarkdownToLexicalPlain(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto result = drelva::mcp::markdown_to_lexical(doc, false);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_MarkdownToLexicalPlain)->Unit(benchmark::kMillisecond);

void BM_LexicalToMarkdown(benchmark::State& state) {
  // Converted outside the loop, so only the way back is timed. The byte rate below counts this
  // JSON, not the Markdown, and can't be compared directly with the two import rates.
  const std::string json = drelva::mcp::markdown_to_lexical(document(), true).content_json;
  for (auto _ : state) {
    auto result = drelva::mcp::lexical_json_to_markdown(json);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_LexicalToMarkdown)->Unit(benchmark::kMillisecond);

// Needs at least one run, since the middle element of an empty list doesn't exist. Nine runs give
// index 4, the fifth fastest; an even count gives the upper of the two middle times.
template <typename F>
double median_ms_of(int runs, F&& convert) {
  std::vector<double> times;
  for (int k = 0; k < runs; ++k) {
    const auto start = std::chrono::steady_clock::now();
    auto result = convert();
    benchmark::DoNotOptimize(result);
    // The clock is read before the result goes out of scope, so freeing it is not counted.
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The stored document for the export comparison: the same document without the nodes the
// benchmark's editor has no class for (equations, rules).
const std::string& export_document() {
  static const std::string json = [] {
    const std::string& markdown = document();
    std::string plain;
    // Drops each rule with its blank line, and every dollar sign, so "$x_7^2$" becomes "x_7^2" and
    // a "$$" block becomes ordinary text. Near the end compare sees fewer than five characters and
    // simply doesn't match.
    for (std::size_t at = 0; at < markdown.size();) {
      if (markdown.compare(at, 5, "---\n\n") == 0) {
        at += 5;
        continue;
      }
      if (markdown[at] != '$') plain += markdown[at];
      ++at;
    }
    return drelva::mcp::markdown_to_lexical(plain, true).content_json;
  }();
  return json;
}

// Runs the node side; its JSON line, or nothing when node or the packages are missing.
std::optional<nlohmann::json> run_node(const fs::path& input, const fs::path& output, const char* mode = "import") {
  const fs::path source(DRELVA_SOURCE_DIR);
  // Tests for the package only; a missing node shows up later, as a failed spawn or a non-zero
  // exit.
  if (!fs::exists(source / "tests/oracle/lexical/node_modules/@lexical/markdown")) return std::nullopt;
  std::vector<std::string> args{"node", (source / "bench/markdown_bench.mjs").string(), input.string(), "5", mode};
  // These pointers lead into the strings of args, which must stay alive and unchanged until the
  // spawn. The list has to end in a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output goes to a file rather than a pipe, so the parent can wait for the exit first and read
  // afterwards without the child blocking on a full pipe.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  // A signal can interrupt the wait, which is then repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  // With false as the last argument, malformed text gives a discarded value instead of an
  // exception. Valid JSON that is not an object fails the contains test.
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("median_ms")) return std::nullopt;
  return parsed;
}

void compare_with_editor() {
  std::string dir_pattern = (fs::temp_directory_path() / "drelva-md-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the path is taken from dir_pattern only after
  // this call.
  if (::mkdtemp(dir_pattern.data()) == nullptr) return;
  const fs::path dir(dir_pattern);
  const fs::path input = dir / "input.md";
  // The temporary stream closes at the end of the statement, so the file is complete before node
  // opens it. This also builds the document before the timing below.
  std::ofstream(input, std::ios::binary) << document();

  const double ours = median_ms_of(9, [] { return drelva::mcp::markdown_to_lexical(document(), true); });
  std::printf("\nMarkdown to rich-text document, %zu bytes of Markdown (median of runs):\n", document().size());
  std::printf("  markdown_to_lexical (C++):                    %10.2f ms\n", ours);
  if (auto theirs = run_node(input, dir / "node.json")) {
    const double ms = (*theirs)["median_ms"].get<double>();
    std::printf("  $convertFromMarkdownString (@lexical/markdown): %8.2f ms\n", ms);
    // Node's own reported median over ours: 500 ms against 25 ms prints 20.0x.
    std::printf("  speed-up: %.1fx (goal: at least 10x)\n", ms / ours);
  } else {
    std::printf("  $convertFromMarkdownString: not run (needs node and scripts/oracles.d/lexical.sh)\n");
  }

  const fs::path stored = dir / "document.json";
  // Writing the file first also fills the cached export text, keeping its import out of the timed
  // runs.
  std::ofstream(stored, std::ios::binary) << export_document();
  const double back = median_ms_of(9, [] { return drelva::mcp::lexical_json_to_markdown(export_document()); });
  std::printf("\nRich-text document to Markdown, %zu bytes of stored JSON (median of runs):\n", export_document().size());
  std::printf("  lexical_json_to_markdown (C++):                 %10.2f ms\n", back);
  if (auto theirs = run_node(stored, dir / "node_export.json", "export")) {
    const double ms = (*theirs)["median_ms"].get<double>();
    std::printf("  $convertToMarkdownString (@lexical/markdown):   %10.2f ms\n", ms);
    std::printf("  speed-up: %.1fx (goal: at least 10x)\n", ms / back);
  } else {
    std::printf("  $convertToMarkdownString: not run (needs node and scripts/oracles.d/lexical.sh)\n");
  }
  // The error_code overload keeps a failed cleanup from throwing after the results are printed.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already taken out the flags it knows, so anything left is a mistake and stops
  // the run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs whichever benchmarks a filter selected.
  compare_with_editor();
  return 0;
}
