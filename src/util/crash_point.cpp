#include "util/crash_point.h"

#include <csignal>
#include <cstdlib>
#include <string>

namespace drelva {

void crash_point(std::string_view name) {
  static const std::string wanted = [] {
    const char* value = std::getenv("DRELVA_TEST_CRASH_AT");
    return std::string(value ? value : "");
  }();
  if (!wanted.empty() && wanted == name) std::raise(SIGKILL);
}

}  // namespace drelva
