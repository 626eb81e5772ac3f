#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace drelva {

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
std::string base64_encode(const std::vector<unsigned char>& bytes);
// Strict: length a multiple of 4, canonical padding, zero unused bits, no white space.
std::expected<std::vector<unsigned char>, std::string> base64_decode(std::string_view text);

// URL-safe alphabet without padding (tokens).
std::string base64url_encode(std::string_view bytes);
std::expected<std::string, std::string> base64url_decode(std::string_view text);

}  // namespace drelva
