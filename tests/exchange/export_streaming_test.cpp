// An export through the real executable is written as it is made: a chain of 250 folders whose
// innermost page holds one code widget of a flat array of 1,048,543 zeros (2 MiB stored) makes a
// file of about 1 GB, each zero on a line of its own indented at the record's depth, and the
// application's memory stays far below that, saved with --out and printed alike.
#include <fcntl.h>
#include <sys/wait.h>

#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/pool.h"
#include "db/query.h"
#include "domain/folder_walk.h"
#include "support/command_desk.h"
#include "support/running_app.h"
#include "support/tool_skip.h"
#include "exchange/workspace_file.h"
#include "util/fs.h"
#include "util/json.h"

namespace drelva::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kZeros = 1'048'543;  // one 2 MiB data body's worth
constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kMostPeak = 400 * kMiB;

// Starts the process's peak afresh from what it holds now.
void reset_peak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

// An export file of the chain, the innermost folder's page holding the zeros.
std::string chain_file(std::size_t zeros) {
  std::string text = R"({"format":"drelva-workspace","version":1,"name":"Chain","exported_at":"","folders":[)";
  for (std::size_t level = 1; level < kMaxFolderDepth; ++level) text += fmt::format(R"({{"name":"F{}","folders":[)", level);
  text += fmt::format(R"({{"name":"F{}","folders":[],"pages":[{{"name":"P","widgets":[)", kMaxFolderDepth);
  text += R"({"name":"zeros","widget_type":"code","data":[)";
  for (std::size_t i = 0; i < zeros; ++i) text += i ? ",0" : "0";
  text += "]}]}]}";
  for (std::size_t level = 1; level < kMaxFolderDepth; ++level) text += R"(],"pages":[]})";
  text += "]}";
  return text;
}

std::size_t size_of(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  return ec ? 0 : static_cast<std::size_t>(size);
}

// Compares the next `expected.size()` bytes of `in` with `expected`.
bool next_bytes_are(std::ifstream& in, std::string_view expected, std::string& buffer) {
  buffer.resize(expected.size());
  in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  return static_cast<std::size_t>(in.gcount()) == expected.size() && buffer == expected;
}

// `big` is `small` (the same chain with two zeros) with the zeros' line repeated: the same
// records, the same indentation, only the name and time lines may differ.
void expect_same_layout(const fs::path& big, const std::string& small, std::size_t zeros) {
  constexpr std::string_view kData = "\"data\": [\n";
  const std::size_t data_at = small.find(kData);
  ASSERT_NE(data_at, std::string::npos) << small.substr(0, 2000);
  const std::size_t element_at = data_at + kData.size();
  const std::size_t element_end = small.find(",\n", element_at);
  ASSERT_NE(element_end, std::string::npos);
  const std::string element = small.substr(element_at, element_end - element_at);  // its indentation and "0"
  const std::string second = element + "\n";
  ASSERT_EQ(small.compare(element_end + 2, second.size(), second), 0);
  const std::string head = small.substr(0, element_at);
  const std::string tail = small.substr(element_end + 2 + second.size());

  std::ifstream in(big, std::ios::binary);
  ASSERT_TRUE(in);
  std::string got(head.size() + 4096, '\0');
  in.read(got.data(), static_cast<std::streamsize>(got.size()));
  got.resize(static_cast<std::size_t>(in.gcount()));
  const std::size_t big_data_at = got.find(kData);
  ASSERT_NE(big_data_at, std::string::npos);
  const std::string big_head = got.substr(0, big_data_at + kData.size());
  EXPECT_EQ(without_name_and_time(big_head), without_name_and_time(head));
  in.clear();
  in.seekg(static_cast<std::streamoff>(big_head.size()));

  // The zeros but the last, read in blocks of whole lines.
  const std::string line = element + ",\n";
  const std::size_t lines_per_block = kMiB / line.size() + 1;
  std::string block;
  for (std::size_t i = 0; i < lines_per_block; ++i) block += line;
  std::string buffer;
  std::size_t left = zeros - 1;
  while (left > 0) {
    const std::size_t lines = std::min(left, lines_per_block);
    ASSERT_TRUE(next_bytes_are(in, std::string_view(block).substr(0, lines * line.size()), buffer))
        << "within the zeros, " << left << " lines before their end";
    left -= lines;
  }
  ASSERT_TRUE(next_bytes_are(in, second + tail, buffer));
  EXPECT_EQ(in.peek(), std::ifstream::traits_type::eof());
  EXPECT_EQ(size_of(big), big_head.size() + (zeros - 1) * line.size() + second.size() + tail.size());
}

// The text as a JSON string without its quotes; ASCII text (as these files are, names too)
// escapes piece by piece as it would whole.
std::string escaped(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out.substr(1, out.size() - 2);
}

// `printed` is the JSON string of `file`'s text and a new line, but for the time of the export.
void expect_printed_as_json(const fs::path& printed, const fs::path& file) {
  std::ifstream text(file, std::ios::binary), shown(printed, std::ios::binary);
  ASSERT_TRUE(text && shown);
  constexpr std::size_t kHead = 4096;
  std::string text_head(kHead, '\0'), shown_head(2 * kHead, '\0');
  text.read(text_head.data(), static_cast<std::streamsize>(text_head.size()));
  shown.read(shown_head.data(), static_cast<std::streamsize>(shown_head.size()));
  const std::size_t time_at = text_head.find("\n  \"exported_at\": ");
  ASSERT_NE(time_at, std::string::npos);
  const std::size_t text_rest = text_head.find('\n', time_at + 1) + 1;
  const std::string before_time = fmt::format("\"{}", escaped(text_head.substr(0, time_at)));
  ASSERT_EQ(shown_head.substr(0, before_time.size()), before_time);
  const std::size_t shown_rest = shown_head.find("\\n", before_time.size() + 2) + 2;
  text.clear();
  text.seekg(static_cast<std::streamoff>(text_rest));
  shown.clear();
  shown.seekg(static_cast<std::streamoff>(shown_rest));
  std::string buffer, piece(kMiB, '\0');
  while (text.read(piece.data(), static_cast<std::streamsize>(piece.size())) || text.gcount() > 0)
    ASSERT_TRUE(next_bytes_are(shown, escaped(std::string_view(piece.data(), static_cast<std::size_t>(text.gcount()))),
                               buffer));
  ASSERT_TRUE(next_bytes_are(shown, "\"\n", buffer));
  EXPECT_EQ(shown.peek(), std::ifstream::traits_type::eof());
}

TEST(ExportStreaming, AGigabyteExportTakesLittleOfTheApplicationsMemory) {
  auto drelva = unsanitized_drelva();
  if (!drelva)
    SKIP_WITHOUT_TOOL(kNoUnsanitizedDrelva);
  RunningApp app;
  app.executable = *drelva;
  app.start();
  const fs::path home = app.home.path();
  auto import = [&](const std::string& name, std::size_t zeros) {
    write_text(home / name, chain_file(zeros));
    auto imported = app.invoke({"import_workspace", "--arg-file", "text=" + (home / name).string()});
    ASSERT_EQ(imported.status, 0) << imported.err;
    fs::remove(home / name);
  };

  // The layout, from the same chain with two zeros.
  import("small.json", 2);
  auto small = app.invoke({"export_workspace", "--out", (home / "small-out.json").string()});
  ASSERT_EQ(small.status, 0) << small.err;
  const std::string small_text = read_text(home / "small-out.json");

  import("big.json", kZeros);
  const fs::path saved = home / "big-out.json";
  auto written = app.invoke({"export_workspace", "--out", saved.string()});
  ASSERT_EQ(written.status, 0) << written.err;
  const std::size_t size = size_of(saved);
  EXPECT_GT(size, std::size_t{1000} * 1000 * 1000);
  const std::size_t saving_peak = status_bytes(app.process->pid(), "VmHWM");
  EXPECT_LT(saving_peak, kMostPeak) << "file " << size;
  EXPECT_LT(saving_peak, size / 3) << "file " << size;
  expect_same_layout(saved, small_text, kZeros);

  // Printed: the reply carries the text as it is made, and invoke prints it as a JSON string.
  const fs::path printed = home / "printed.json";
  reset_peak(app.process->pid());
  {
    UniqueFd out(::open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(out);
    ChildProcess invoke({DRELVA_BIN, "invoke", "export_workspace"}, app.env(), home, out.get());
    auto status = invoke.wait(std::chrono::minutes(10));
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << invoke.stderr_text();
  }
  const std::size_t printing_peak = status_bytes(app.process->pid(), "VmHWM");
  EXPECT_LT(printing_peak, kMostPeak) << "file " << size;
  EXPECT_LT(printing_peak, size / 3) << "file " << size;
  expect_printed_as_json(printed, saved);
  fs::remove(printed);
  fs::remove(saved);
}

// A widget that fails the export once a piece of it went out: the saved file stays as it was,
// the printed text stops and invoke says why, as the command's own failure.
TEST(ExportStreaming, AnExportThatFailsPartWayLeavesTheFileAndSaysWhy) {
  RunningApp app;
  app.start();
  const fs::path home = app.home.path();
  // Page "A" comes first and fills more than a piece; page "B" holds what fails.
  const std::string file =
      R"({"format":"drelva-workspace","version":1,"folders":[{"name":"F","pages":[)"
      R"({"name":"A","widgets":[{"name":"long","widget_type":"code","data":{"s":")" +
      std::string(2 * exchange::kExportPiece, 'x') +
      R"("}}]},{"name":"B","widgets":[{"name":"deep","widget_type":"code","data":[]}]}]}]})";
  write_text(home / "in.json", file);
  auto imported = app.invoke({"import_folder", "--arg-file", "text=" + (home / "in.json").string()});
  ASSERT_EQ(imported.status, 0) << imported.err;
  {
    // Stored by another program, deeper than an export carries.
    auto pool = db::Pool::open(app.data() / "data.db");
    ASSERT_TRUE(pool);
    auto conn = (*pool)->get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(db::exec(conn->db(), "UPDATE widgets SET data = $1 WHERE name = 'deep'",
                         std::string(128, '[') + std::string(128, ']')));
  }
  const std::string why = "Couldn't export the widget 'deep' on the page 'B': its data is nested deeper than 127 levels.\n";

  const fs::path saved = home / "saved.json";
  write_text(saved, "as it was");
  auto to_file = app.invoke({"export_workspace", "--out", saved.string()});
  EXPECT_EQ(to_file.status, 1);
  EXPECT_EQ(to_file.err, why);
  EXPECT_TRUE(read_text(saved) == "as it was");
  EXPECT_EQ(folders_in(home).count("saved.json"), 1u);
  for (const auto& name : folders_in(home)) EXPECT_FALSE(name.starts_with("saved.json.tmp-")) << name;

  auto printed = app.invoke({"export_workspace"});
  EXPECT_EQ(printed.status, 1);
  EXPECT_EQ(printed.err, why);
  // What went out before the failure was printed as it came.
  EXPECT_TRUE(printed.out.starts_with(R"("{\n  \"format\": \"drelva-workspace\")")) << printed.out.substr(0, 200);
  EXPECT_GT(printed.out.size(), 2 * exchange::kExportPiece);
}

}  // namespace
}  // namespace drelva::test
