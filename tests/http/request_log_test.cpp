// The started application: it announces its port, answers on it, and the request log shows
// paths and query keys but never query values or header values.
#include <csignal>
#include <regex>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/test_server.h"

namespace drelva::test {
namespace {

// Runs the built program as a child process in a temporary home, learns its port from its output,
// sends one request with marker strings in the query and the bearer header, and searches the log
// for them. The order matters: the port line must appear before the request, and the process must
// have ended before the log is read for good.
TEST(RequestLog, WritesPathAndQueryKeysOnly) {
  TempDir home;
  std::map<std::string, std::string> env{
      {"HOME", home.path().string()},
      {"XDG_DATA_HOME", (home.path() / "d").string()},
      {"XDG_CONFIG_HOME", (home.path() / "c").string()},
      {"DRELVA_PORT", "0"},
      {"RUST_LOG", "info,ts_drelva_lib::server=debug"},
      {"NO_COLOR", "1"},
  };
  ChildProcess app({DRELVA_BIN}, env, home.path());
  ASSERT_TRUE(app.wait_for_output("listening on 127.0.0.1:")) << app.stdout_text() << app.stderr_text();
  std::smatch m;
  std::string out = app.stdout_text();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("ts-drelva backend listening on 127\\.0\\.0\\.1:([0-9]+)")));
  auto port = static_cast<unsigned short>(std::stoi(m[1]));
  // Port 0 in the environment asks the system for a free port, so the announced number has to be
  // the real one.
  ASSERT_NE(port, 0);

  auto r = http_request(port, "GET", "/api/search/texts?q=SECRETQUERY&token=SECRETTOKEN", "",
                        {{"Authorization", "Bearer SECRETBEARER"}});
  ASSERT_NE(r.status, 0);
  // The client can have its answer before this line is written, so the test waits for it before
  // stopping the process.
  ASSERT_TRUE(app.wait_for_output("finished processing request"));
  app.signal(SIGTERM);
  app.wait();
  std::string log = app.stdout_text();
  EXPECT_NE(log.find("started processing request method=GET path=/api/search/texts query_keys=[q,token]"),
            std::string::npos)
      << log;
  // The test does not care which status the request gets, just that the log and the client agree
  // on it.
  EXPECT_NE(log.find("status=" + std::to_string(r.status)), std::string::npos) << log;
  for (const char* secret : {"SECRETQUERY", "SECRETTOKEN", "SECRETBEARER"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace drelva::test
