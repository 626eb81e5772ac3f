#pragma once
#include <string>
#include <string_view>

namespace drelva {

// The standard reason phrase of an HTTP status code ("" when unknown).
std::string_view reason_phrase(int status);

// "503 Service Unavailable"; the code alone when it has no standard phrase.
std::string status_text(long status);

}  // namespace drelva
