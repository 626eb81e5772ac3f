#pragma once
#include <string_view>

namespace drelva {

// The standard reason phrase of an HTTP status code ("" when unknown).
std::string_view reason_phrase(int status);

}  // namespace drelva
