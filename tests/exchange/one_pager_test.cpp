// One-page documents through the dispatcher, with TMPDIR pointing at a fresh folder and
// DRELVA_OPENER at a script that records what it was asked to open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/commands.h"
#include "exchange/one_pager.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace drelva;
namespace fs = std::filesystem;

namespace {

using test::ScopedEnv;

// Members initialise in declaration order: `tmp` has to come first, since the paths are built from
// it, and `opener` before `program`, which reads it. TMPDIR names a subfolder `t` that is not
// created here, so a test that prepares something inside it must make it first.
struct OnePagers {
  test::TempDir tmp;
  fs::path record = tmp.path() / "opened.txt";
  fs::path opener = tmp.path() / "opener.sh";
  ScopedEnv tmpdir{"TMPDIR", (tmp.path() / "t").string()};
  ScopedEnv program{"DRELVA_OPENER", opener.string()};
  platform::Shell shell;

  // The script appends its first argument as one line per call, so `opened()` can split the record
  // by lines.
  OnePagers() { use_opener("printf '%s\\n' \"$1\" >> '" + record.string() + "'"); }
  // Replaces the whole script, so a test can swap the recorder for another behaviour. The owner's
  // execute bit is needed to run it as a program.
  void use_opener(const std::string& body) {
    test::write_text(opener, "#!/bin/sh\n" + body + "\n");
    fs::permissions(opener, fs::perms::owner_all);
  }
  fs::path folder() const { return tmp.path() / "t" / "drelva-one-pagers"; }
  platform::CommandReply open(const std::string& html, const std::string& title) {
    return invoke_command(shell, "open_html_document", {{"html", html}, {"title", title}});
  }
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::stringstream in(test::read_text(record));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// `lstat` reports on a link itself, not its target. The mask drops the file type, and since `st`
// starts zeroed, a failed call gives 0, which matches neither 0600 nor 0700.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(OnePager, WritesThePrivateFileAndOpensIt) {
  OnePagers o;
  auto reply = o.open("<html><body>Hi ✓</body></html>", "Notes: a/b - c_d");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->is_null());
  auto opened = o.opened();
  ASSERT_EQ(opened.size(), 1u);
  fs::path file = opened[0];
  EXPECT_EQ(file.parent_path(), o.folder());
  // The colon and the slash each become an underscore; a space and eight hex digits follow the
  // title.
  EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex("Notes_ a_b - c_d [0-9a-f]{8}\\.html")))
      << file.filename();
  EXPECT_EQ(test::read_text(file), "<html><body>Hi ✓</body></html>");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(o.folder()), 0700u);

  // The same title again must get a new name and leave the first file's text alone.
  ASSERT_TRUE(o.open("<p>2</p>", "Notes: a/b - c_d"));
  ASSERT_EQ(o.opened().size(), 2u);
  EXPECT_NE(o.opened()[1], opened[0]);
  EXPECT_EQ(test::read_text(opened[0]), "<html><body>Hi ✓</body></html>");
}

TEST(OnePager, CleansTitles) {
  // 200 characters, of which the first 80 stay: 79 times `a` and the `b`.
  const std::string long_title = std::string(79, 'a') + "bcdefgh" + std::string(114, 'z');
  struct Case {
    std::string title, cleaned;
  } cases[] = {
      {"a/b:c d-e_f", "a_b_c d-e_f"},
      {"", "Page"},
      {"    ", "Page"},
      {"  padded  ", "padded"},
      {long_title, std::string(79, 'a') + "b"},
      {"Привет, мир", "Привет_ мир"},
      {"日本語のページ", "日本語のページ"},
      {"Ünïcödé 42 ½ Ⅻ", "Ünïcödé 42 ½ Ⅻ"},
      {"tab\there.", "tab_here_"},
      {"emoji 🙂", "emoji _"},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange::clean_one_pager_title(c.title), c.cleaned) << c.title;
}

TEST(OnePager, SetsALoosenedFolderBackToPrivate) {
  OnePagers o;
  // Made beforehand with an explicit `chmod`, because the umask could narrow the mode given at
  // creation.
  fs::create_directories(o.folder());
  ::chmod(o.folder().c_str(), 0777);
  ASSERT_TRUE(o.open("x", "T"));
  EXPECT_EQ(mode_of(o.folder()), 0700u);
}

TEST(OnePager, WritesNothingIntoALinkOrAnotherUsersFolder) {
  OnePagers o;
  fs::path elsewhere = o.tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(o.folder().parent_path());
  // The link leads to a writable folder, so following it would succeed unnoticed but for the
  // emptiness check.
  fs::create_directory_symlink(elsewhere, o.folder());
  ASSERT_TRUE(o.open("x", "Linked"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::path used = o.opened().at(0);
  EXPECT_TRUE(used.parent_path().filename().string().starts_with("drelva-one-pagers-"));
  EXPECT_EQ(mode_of(used.parent_path()), 0700u);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  // Removes the link itself, not the folder it leads to.
  fs::remove(o.folder());
  fs::create_directories(o.folder());
  ASSERT_EQ(::chown(o.folder().c_str(), 65534, 65534), 0);
  ASSERT_TRUE(o.open("x", "Theirs"));
  EXPECT_TRUE(fs::is_empty(o.folder()));
  // Index 1, as the record still holds the first open.
  EXPECT_NE(fs::path(o.opened().at(1)).parent_path(), o.folder());
}

TEST(OnePager, AFailingOpenerLeavesTheFile) {
  OnePagers o;
  // This script records nothing, so the file is looked for in the folder instead.
  o.use_opener("exit 3");
  auto reply = o.open("<p>kept</p>", "Kept");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("Couldn't open the one-pager: ")) << reply.error();
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(o.folder())) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(test::read_text(files[0]), "<p>kept</p>");
  auto missing = invoke_command(o.shell, "open_html_document", {{"html", "x"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open_html_document needs `title`");
}
