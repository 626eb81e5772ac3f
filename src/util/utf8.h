#pragma once
// Lossy UTF-8 decoding, as a browser's TextDecoder reads a picked file: every maximal invalid
// subsequence becomes one U+FFFD. Valid text comes back unchanged (one scan, no copy decisions
// per byte beyond the check).
#include <string>
#include <string_view>

namespace drelva {

std::string utf8_lossy(std::string_view bytes);

}  // namespace drelva
