// Every environment variable the source reads is in a settings table: the user's in the README,
// those only the tests and benchmarks read in docs/development.md.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

using namespace drelva;
namespace fs = std::filesystem;

namespace {

const fs::path kSource = DRELVA_SOURCE_DIR;

// The names a table row of `file` holds in backticks.
std::set<std::string> table_names(const fs::path& file) {
  std::set<std::string> names;
  std::istringstream in(test::read_text(file));
  const std::regex quoted("`([A-Z][A-Z0-9_]*)`");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("|")) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), quoted), end; it != end; ++it) names.insert((*it)[1]);
  }
  return names;
}

}  // namespace

TEST(SettingsTables, NameEveryVariableTheSourceReads) {
  struct Scan {
    std::vector<fs::path> folders;
    std::regex read;  // the name is the first group that matched
  };
  // The application's code: a getenv of a literal, or a literal shaped like a variable (read
  // through a helper). The tests' and benchmarks' code: their getenv calls. The scripts: the
  // variables they give a default.
  const Scan scans[] = {
      {{"src"}, std::regex(R"re(getenv\("([A-Za-z_0-9]+)"\)|"([A-Z][A-Z0-9]*_[A-Z0-9_]+)")re")},
      {{"tests", "bench", "fuzz"}, std::regex(R"re(getenv\("([A-Za-z_0-9]+)"\))re")},
      {{"scripts", ".ci"}, std::regex(R"re(\$\{([A-Z][A-Z0-9_]*):?-)re")},
  };
  std::set<std::string> used;
  for (const auto& scan : scans) {
    for (const auto& folder : scan.folders) {
      for (const auto& entry : fs::recursive_directory_iterator(kSource / folder)) {
        if (!entry.is_regular_file() || entry.path().string().find("/corpus/") != std::string::npos) continue;
        auto text = test::read_text(entry.path());
        for (std::sregex_iterator it(text.begin(), text.end(), scan.read), end; it != end; ++it)
          used.insert((*it)[1].matched ? (*it)[1] : (*it)[2]);
      }
    }
  }
  for (const char* sure : {"DRELVA_PORT", "DRELVA_WRITE_BASELINE", "CMAKE_BUILD_PARALLEL_LEVEL"})
    ASSERT_TRUE(used.count(sure)) << "the scan missed " << sure;
  auto listed = table_names(kSource / "README.md");
  listed.merge(table_names(kSource / "docs" / "development.md"));
  for (const auto& name : used)
    EXPECT_TRUE(listed.count(name)) << name << " is in no table of README.md or docs/development.md";
}
