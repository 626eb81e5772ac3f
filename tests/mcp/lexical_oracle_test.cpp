// The editor itself as the outside check: documents we write must load into
// a headless editor and come back unchanged, and documents the editor writes
// must read back as the expected Markdown. Needs node and the pinned packages
// in tests/oracle/lexical (installed by scripts/oracles.d/lexical.sh).

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "mcp/markdown.h"
#include "mcp/richtext.h"
#include "support/process.h"
#include "support/tool_skip.h"

// POSIX leaves this declaration to the program. The spawn below passes it on, so the child runs
// with the test's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using drelva::mcp::Json;

// Built from a source path fixed at compile time, so the tests find the scripts whatever directory
// they are started in.
fs::path oracle_dir() { return fs::path(DRELVA_SOURCE_DIR) / "tests" / "oracle" / "lexical"; }

bool node_available() { return drelva::test::find_on_path("node").has_value(); }

// A fresh directory that is deleted with its contents when the object goes. The path stays empty
// if the directory could not be made; the fixture checks for that before a test body runs.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so it needs a mutable string, and the
    // path is kept only once the call has succeeded.
    std::string pattern = (fs::temp_directory_path() / "drelva-lexical-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs `node editor.mjs ARGS...` in the oracle folder; its standard output,
// or nothing when it could not run or exited with an error.
std::optional<std::string> run_editor(const std::vector<std::string>& args, const fs::path& out_file) {
  // This vector owns the characters that argv points to. It must be complete before the pointers
  // are taken, because growing it could move the strings and leave them dangling.
  std::vector<std::string> argv_store{"node", (oracle_dir() / "editor.mjs").string()};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child performs these actions in the order they were added. The output file is opened
  // before the change of directory, so a relative path would still mean the caller's directory.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, oracle_dir().c_str());
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  // A signal can interrupt the wait. Without the retry, status would still be 0, which reads as a
  // clean exit, and the file would be read while the child was still writing it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  // Output goes through a file read after the exit, so a long reply cannot block the child as a
  // full pipe would.
  std::ifstream in(out_file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// GoogleTest builds a new fixture for each test, so the tests never share a directory or see each
// other's files.
class LexicalOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(oracle_dir() / "node_modules" / "@lexical" / "headless"))
      SKIP_WITHOUT_TOOL("editor packages not installed (scripts/oracles.d/lexical.sh)");
    if (!node_available()) SKIP_WITHOUT_TOOL("node not found");
    // A fatal failure in SetUp keeps the test body from running, so no test writes below an empty
    // path.
    ASSERT_FALSE(dir_.path().empty());
  }
  TempDir dir_;
};

// One input per construct and the edge cases around them.
const char* const kMarkdownCorpus[] = {
    "",
    "# Title",
    "#Title\n\n####### Seven",
    "###### Six **bold**",
    "a\nb",
    "a\n\nb",
    "**bold** plain *it*",
    "**a *b* c**",
    "***w***",
    "a*b and snake_case_name",
    "costs $5 and $10",
    "\\$x$",
    "x $a^2$ y and $$b$$ inline",
    "~~gone~~ `code` **`bold code`**",
    "_under_ score",
    "[text](http://e.x) and [**bold link**](https://a.b/c?d=e)",
    "[](u)",
    "```rust\nfn a() {}\n    indented\n```",
    "```\nunclosed\n\nfence",
    "```\n```",
    "$$\nx^2\n$$",
    "$$a+b$$",
    "$$\nx^2",
    "---\n\n***\n\n___",
    "- - -",
    "> a\n> b",
    ">> nested\n> **q**",
    "1. a\n2. b",
    "3) c",
    "- [ ] a\n- [x] b",
    "- a\n  - b\n- c",
    "- a\n  - [x] b\n  - [ ] c\n- d",
    "1. a\n   1. b\n      - c\n2. d",
    "- a\n1. b",
    "- a\n  continued",
    "\t- tab\n- top",
    "- a\n    - skipped level\n  - c",
    "para\n- list\n# head\n> quote\n```\ncode\n```\n$$\nf\n$$\n---\nend",
    "line one  \nline two\r\nline three",
    "unicode: caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC",
};

// Sends the whole corpus, converted in both modes, through one editor process and expects one
// verdict per document.
TEST_F(LexicalOracle, EditorLoadsEveryDocumentWeWrite) {
  Json cases = Json::array();
  for (const bool rich : {true, false}) {
    int index = 0;
    for (const char* markdown : kMarkdownCorpus) {
      Json entry = Json::object();
      // The name carries the mode, the position and the Markdown itself, because it is all that a
      // failure message has to identify the input.
      entry["name"] = std::string(rich ? "rich " : "plain ") + std::to_string(index++) + ": " + markdown;
      entry["document"] = drelva::mcp::markdown_to_lexical(markdown, rich).content_json;
      cases.push_back(std::move(entry));
    }
  }
  const fs::path input = dir_.path() / "cases.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the editor opens it.
  std::ofstream(input, std::ios::binary) << cases.dump();
  const auto output = run_editor({"roundtrip", input.string()}, dir_.path() / "out.txt");
  ASSERT_TRUE(output.has_value()) << "the editor script failed";
  std::stringstream lines(*output);
  std::string line;
  std::size_t seen = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const Json result = Json::parse(line);
    ++seen;
    // The streamed message is evaluated only on failure, so the error member is not touched for a
    // document that passed.
    EXPECT_TRUE(result["ok"].get<bool>()) << result["name"].get<std::string>() << "\n  "
                                          << result["error"].get<std::string>();
  }
  // Guards against a script that exits cleanly after reporting only some of the cases, which the
  // loop alone would accept.
  EXPECT_EQ(seen, cases.size());
}

// The opposite direction: the editor script supplies the documents and our reader turns them into
// Markdown.
TEST_F(LexicalOracle, DocumentsTheEditorWritesReadBackAsMarkdown) {
  const auto output = run_editor({"documents"}, dir_.path() / "docs.json");
  ASSERT_TRUE(output.has_value()) << "the editor script failed";
  const Json documents = Json::parse(*output);
  // Keyed by the names the script uses. In the numbered entry the list starts at 3 and the nested
  // bullet takes no number, so the entries around it read 3, 4 and 5.
  const std::pair<const char*, const char*> expected[] = {
      {"marks", "plain **bold** ***~~all~~*** `code` under"},
      {"blank_bold", "a   "},
      {"headings", "# H1\n\n### H3\n\n###### H6"},
      {"quote", "> one\n> *two*"},
      {"code", "```python\ndef f():\n\treturn 1\n```"},
      {"link", "see [**site**](https://example.com/a)"},
      {"numbered", "3. a\n4. b\n  - c\n5. d more"},
      {"check", "- [x] done\n- [ ] open"},
      {"rule", "above\n\n---\n\nbelow"},
      {"equations", "$$\nx^2\n$$\n\ninline $y$ and $$z$$"},
      {"empty_paragraphs", ""},
      {"markdown_characters", "a * b # c _ d"},
  };
  for (const auto& [name, markdown] : expected) {
    SCOPED_TRACE(name);
    // Must stop the test here, because indexing a const JSON object with a key it lacks is not
    // allowed.
    ASSERT_TRUE(documents.contains(name));
    EXPECT_EQ(drelva::mcp::lexical_json_to_markdown(documents[name].dump()), markdown);
  }
  // A document added to the script without an expectation here fails the test instead of going
  // unnoticed.
  EXPECT_EQ(documents.size(), std::size(expected));
}

}  // namespace
