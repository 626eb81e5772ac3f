/*
 * Rethrows the current exception to find its type and returns its message.
 */
#include "util/exception.h"

#include <exception>

namespace drelva {

std::string exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace drelva
