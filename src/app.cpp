/*
 * Program entry that ignores its arguments and returns zero at once.
 */
#include "app.h"

#include <string_view>

namespace drelva {

int entry(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return 0;
}

}  // namespace drelva
