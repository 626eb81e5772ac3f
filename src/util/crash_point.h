#pragma once
// Test-only: DRELVA_TEST_CRASH_AT=NAME makes the process kill itself with SIGKILL when it
// reaches the point called NAME, so a test can end it at an exact step (an import between two
// of its writes) instead of racing a timer. Unset, a point costs one comparison.
#include <string_view>

namespace drelva {

void crash_point(std::string_view name);

}  // namespace drelva
