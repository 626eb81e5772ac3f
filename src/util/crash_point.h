#pragma once
// Test-only: DRELVA_TEST_CRASH_AT=NAME makes the process kill itself with SIGKILL when it
// reaches the point called NAME, so a test can end it at an exact step (an import between two
// of its writes) instead of racing a timer. Unset, a point costs one comparison.
#include <string_view>

namespace drelva {

void crash_point(std::string_view name);

// Test-only: DRELVA_TEST_HOLD_AT=NAME:PATH makes the thread that reaches the point NAME write an
// empty file PATH.held and wait there until a file PATH exists, so a test can act while the
// process is at an exact step (a saved file written but not yet put in place). Unset, a point
// costs one comparison.
void hold_point(std::string_view name);

}  // namespace drelva
