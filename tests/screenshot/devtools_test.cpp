// Browser discovery, launch arguments and captures against fixture pages on 127.0.0.1.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "screenshot/devtools.h"
#include "support/temp_dir.h"
#include "screenshot/fixture_pages.h"

namespace drelva::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using screenshot::browser_arguments;
using screenshot::capture_page;
using screenshot::find_browser;

// Parent folders are made on demand, so callers never create them first. The stream is a temporary
// that closes at the end of its statement, and the later chmod sets the exact mode whatever the
// umask left.
fs::path make_file(const fs::path& p, unsigned mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  ::chmod(p.c_str(), mode);
  return p;
}

TEST(FindBrowser, ChromeVariableThenProgramNamesOnPath) {
  TempDir t;
  auto a = t.path() / "a", b = t.path() / "b";
  // Lies outside both PATH folders, so only the first argument of find_browser can lead to it.
  auto own = make_file(t.path() / "my-browser", 0755);
  auto chromium = make_file(a / "chromium", 0755);
  auto stable = make_file(b / "google-chrome-stable", 0755);
  make_file(a / "msedge", 0644);  // not executable: skipped
  std::string path = a.string() + ":" + b.string();

  // The file named by CHROME wins.
  EXPECT_EQ(find_browser(own.string(), path), own);
  // A CHROME that names nothing falls through to PATH, where the program names go in their
  // order (google-chrome-stable before chromium) whatever the folder order.
  EXPECT_EQ(find_browser((t.path() / "missing").string(), path), stable);
  // An empty CHROME value counts as unset and falls through to PATH.
  EXPECT_EQ(find_browser(std::string(), path), stable);
  EXPECT_EQ(find_browser(std::nullopt, a.string()), chromium);
  // A folder is not a program.
  fs::create_directories(t.path() / "c" / "chrome");
  // Folders normally carry execute bits, so a permission test alone would accept one. The search
  // has to pass over c and go on to a.
  EXPECT_EQ(find_browser(std::nullopt, (t.path() / "c").string() + ":" + a.string()), chromium);
  // Empty PATH entries do not mean the current folder.
  auto cwd = fs::current_path();
  // The current folder now holds an executable chromium, so an empty entry read as "." would give
  // a match instead of nullopt.
  fs::current_path(a);
  EXPECT_EQ(find_browser(std::nullopt, std::string("::")), std::nullopt);
  // The current folder belongs to the whole process, so later tests would inherit the change. The
  // check above is an EXPECT, so this line runs even when it fails.
  fs::current_path(cwd);
  EXPECT_EQ(find_browser(std::nullopt, std::nullopt), std::nullopt);
  // The named file exists but has mode 0644, so existence alone is not enough, and a PATH folder
  // that was never created yields nullopt.
  EXPECT_EQ(find_browser((a / "msedge").string(), (t.path() / "empty").string()), std::nullopt);
}

TEST(BrowserArguments, HeadlessFreshProfileAndSandboxUnlessRoot) {
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  for (bool root : {false, true}) {
    auto args = browser_arguments("/tmp/profile-x", 1280, 800, root);
    for (const char* flag : {"--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                             "--disable-component-update", "--disable-sync", "--disable-quic",
                             "--remote-debugging-pipe", "--user-data-dir=/tmp/profile-x", "--window-size=1280,800"})
      EXPECT_TRUE(has(args, flag)) << flag;
    // Comparing with root checks both directions: the flag must be there for root and absent
    // otherwise.
    EXPECT_EQ(has(args, "--no-sandbox"), root);
    // has() matches whole arguments only. The substring search also catches a flag carrying a
    // value, such as --remote-debugging-port=0.
    for (const auto& a : args) {
      EXPECT_EQ(a.find("ignore-certificate-errors"), std::string::npos);
      EXPECT_EQ(a.find("remote-debugging-port"), std::string::npos);
    }
  }
}

// A stand-in browser that records what it was given and quits without a word.
TEST(Launch, ArgumentVectorEnvironmentDescriptorsAndProfile) {
  TempDir t;
  // The space in the name would split the path in two if a shell ever parsed it.
  auto fake = t.path() / "fake browser";
  {
    // The inner scope closes the stream before the launch, because Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream f(fake);
    // The script writes its records beside itself, in t. $$ is the shell's own process id, so the
    // listing shows the descriptors the shell holds. The profile's mode must be recorded here,
    // while the folder still exists.
    f << "#!/bin/sh\n"
         "d=\"$(dirname \"$0\")\"\n"
         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args\"\n"
         "env > \"$d/env\"\n"
         "ls /proc/$$/fd > \"$d/fds\"\n"
         "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) stat -c %a \"${a#--user-data-dir=}\" > \"$d/mode\";; esac; done\n";
  }
  ::chmod(fake.c_str(), 0755);
  auto read = [&](const char* name) {
    std::ifstream f(t.path() / name);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  ::setenv("CHROME", fake.c_str(), 1);
  ::setenv("DRELVA_TOKEN_SECRET", "token-secret-value", 1);
  ::setenv("API_KEY_ENC_SECRET", "key-secret-value", 1);
  // A descriptor of ours without close-on-exec must not reach the browser.
  int stray = ::dup2(::open("/dev/null", O_RDONLY), 77);

  // Kept apart from the script and its records, so that folder_empty sees nothing but what the
  // capture leaves behind.
  auto profiles = t.path() / "profiles";
  fs::create_directories(profiles);
  screenshot::CaptureOptions o;
  o.profile_parent = profiles;
  auto c = capture_page("http://127.0.0.1:9/", o);
  ::unsetenv("CHROME");
  ::unsetenv("DRELVA_TOKEN_SECRET");
  ::unsetenv("API_KEY_ENC_SECRET");
  ::close(stray);

  // The environment and the descriptor are restored before this line, since a failing ASSERT
  // returns at once and would leave them to later tests.
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "the browser closed the connection");
  // Each argument arrives whole (no shell in between); the profile was private and is gone.
  auto args = read("args");
  EXPECT_NE(args.find("--remote-debugging-pipe\n"), std::string::npos) << args;
  EXPECT_NE(args.find("--user-data-dir=" + profiles.string() + "/drelva-browser-"), std::string::npos) << args;
  EXPECT_EQ(read("mode"), "700\n");
  EXPECT_TRUE(folder_empty(profiles));
  auto env = read("env");
  // Both secrets end in "secret-value", so one search covers the two. An env file that was never
  // written would pass here but fail the next check.
  EXPECT_EQ(env.find("secret-value"), std::string::npos);
  EXPECT_NE(env.find("XDG_CONFIG_HOME=" + profiles.string()), std::string::npos);
  std::vector<std::string> fds;
  std::istringstream lines(read("fds"));
  for (std::string l; std::getline(lines, l);) fds.push_back(l);
  // Besides the standard streams, Chrome's pipe mode reads commands on 3 and writes replies on 4.
  // Other numbers are tolerated, since a shell may hold its script open on one; just 77 is ruled
  // out.
  for (const char* fd : {"0", "1", "2", "3", "4"}) EXPECT_NE(std::find(fds.begin(), fds.end(), fd), fds.end()) << fd;
  EXPECT_EQ(std::find(fds.begin(), fds.end(), "77"), fds.end());
}

// GoogleTest builds a new object for each test, so the recorded requests and the profile folder
// never mix between tests.
class Capture : public ::testing::Test {
 protected:
  StubServer pages{fixture_pages()};
  TempDir profiles{"drelva-profiles-"};

  void SetUp() override { SKIP_WITHOUT_BROWSER(); }

  // The browser is gone and its profile folder removed.
  void expect_cleaned_up() {
    EXPECT_TRUE(folder_empty(profiles.path()));
    // The profile path is part of the browser's --user-data-dir argument, so a process still
    // running with it is found by its command line.
    EXPECT_TRUE(processes_mentioning(profiles.path().string()).empty());
  }
};

TEST_F(Capture, PlainPageGivesViewportPng) {
  auto started = std::chrono::steady_clock::now();
  auto c = capture_page(pages.url("/plain"), generous_options(profiles.path()));
  ASSERT_TRUE(c.has_value()) << c.error();
  auto size = png_size(c->png);
  ASSERT_TRUE(size.has_value());
  // generous_options sets no window size, so this is what a caller gets without asking for one.
  EXPECT_EQ(size->first, 1280u);
  EXPECT_EQ(size->second, 800u);
  EXPECT_FALSE(c->consent_clicked);
  // Without a banner the script polls its 2.5 s and gives up.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2500ms);
  expect_cleaned_up();
}

TEST_F(Capture, ConsentBannerIsDismissedByItsAcceptButton) {
  auto c = capture_page(pages.url("/consent"), generous_options(profiles.path()));
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_TRUE(c->consent_clicked);
  EXPECT_TRUE(png_size(c->png).has_value());
  // The button that also says "accept" but offers settings is left alone.
  EXPECT_TRUE(requested(pages, "/accepted"));
  // The "Manage settings and accept" button comes first in the page and fetches /declined, so
  // taking the first button that says accept would fail here.
  EXPECT_FALSE(requested(pages, "/declined"));
  expect_cleaned_up();
}

TEST_F(Capture, ConsentScriptLooksIntoFramesAndClicksOnlyVisibleAcceptButtonsOfBanners) {
  struct Case {
    const char* page;
    bool clicked;
  } cases[] = {{"/framed", true}, {"/quiet", false}};
  for (const auto& c : cases) {
    // A new server for each case keeps an /accepted request from /framed out of the check for
    // /quiet.
    StubServer site{fixture_pages()};
    auto got = capture_page(site.url(c.page), generous_options(profiles.path()));
    ASSERT_TRUE(got.has_value()) << c.page << ": " << got.error();
    EXPECT_EQ(got->consent_clicked, c.clicked) << c.page;
    // Ties the reported flag to a real click: the accept buttons in /quiet would fetch /accepted
    // if pressed.
    EXPECT_EQ(requested(site, "/accepted"), c.clicked) << c.page;
    EXPECT_FALSE(requested(site, "/declined")) << c.page;
  }
  expect_cleaned_up();
}

TEST_F(Capture, PageThatNeverFinishesLoadingHitsTheNavigationLimit) {
  auto o = generous_options(profiles.path());
  // Shorter than the 5 s the page's image takes and far below the 150 s deadline, so this limit is
  // the one that ends the capture.
  o.navigation_limit = 1500ms;
  auto c = capture_page(pages.url("/stalled"), o);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "navigation timed out");
  expect_cleaned_up();
}

TEST_F(Capture, HardDeadlineKillsTheBrowser) {
  auto o = generous_options(profiles.path());
  // Below both the 5 s image delay and the 90 s navigation limit, so the deadline comes first.
  o.deadline = 3s;
  auto started = std::chrono::steady_clock::now();
  auto c = capture_page(pages.url("/stalled"), o);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "the browser did not finish before the capture deadline");
  // Killed at the deadline, long before the navigation limit.
  EXPECT_LT(took, 30s);
  expect_cleaned_up();
}

TEST_F(Capture, UnreachableAddressReportsTheNetworkError) {
  auto c = capture_page("http://127.0.0.1:" + std::to_string(closed_port()) + "/", generous_options(profiles.path()));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "navigation failed: net::ERR_CONNECTION_REFUSED");
  expect_cleaned_up();
}

}  // namespace
}  // namespace drelva::test
