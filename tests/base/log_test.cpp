/*
 * Sets the log filter from one spec after another and asks whether a message of a given level and
 * target would pass it.
 */
#include <gtest/gtest.h>

#include "base/log.h"

using namespace drelva;

TEST(LogFilter, Directives) {
  using L = log::Level;
  struct Case {
    const char* spec;
    L level;
    std::string_view target;
    bool enabled;
  };
  const Case cases[] = {
      {"", L::Error, log::kRoot, true},
      {"", L::Warn, log::kRoot, false},
      {"bogus=loud,,=", L::Warn, log::kRoot, false},
      {"info", L::Info, log::kWorkspaces, true},
      {"info", L::Debug, log::kWorkspaces, false},
      {"ts_drelva_lib=debug", L::Debug, log::kWorkspaces, true},
      {"ts_drelva_lib=debug", L::Trace, log::kRoot, false},
      {"ts_drelva_lib", L::Trace, log::kSync, true},
      {"warn,ts_drelva_lib::sync=trace", L::Trace, log::kSync, true},
      {"warn,ts_drelva_lib::sync=trace", L::Info, log::kWorkspaces, false},
      {"ts_drelva_lib::sync=trace", L::Error, log::kWorkspaces, false},
      {"ts_drelva=debug", L::Debug, log::kRoot, false},  // a prefix of a name is not its module
  };
  for (const auto& c : cases) {
    // The same process-wide filter is set again for each row, so a directive left over from the
    // row before would show up as a wrong answer here.
    log::init(c.spec, true);
    EXPECT_EQ(log::enabled(c.level, c.target), c.enabled) << c.spec << " " << c.target;
  }
  // Leaves the empty spec in force for tests that run later in the same process.
  log::init("", true);
}
