#pragma once
// What a caught exception says, for the catch-all handlers around threads and outside
// libraries: they log or report the text instead of letting the exception cross the boundary.
#include <string>

namespace drelva {

// The message of the exception being handled; call it only inside a catch block. Anything that
// is not a std::exception reads "unknown exception".
std::string exception_text();

}  // namespace drelva
