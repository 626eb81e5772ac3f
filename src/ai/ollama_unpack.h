#pragma once
// Unpacking the Ollama release archive without letting it reach outside `ollama/`.
//
// The archive is unpacked into a fresh private folder `ollama/.staging-XXXX` with our own writer
// (not libarchive's disk writer): every entry is created with openat() from a descriptor of the
// staging folder, one path component at a time, never through a link (O_NOFOLLOW). Only regular
// files, folders and symbolic links that resolve inside the staging folder are kept; hard links,
// devices, FIFOs, sockets and links pointing out are skipped with a warning. Only when the
// whole archive is in, `bin/ollama` is a regular file and its mode is set does the staging folder
// take the place of the install (the libraries first, `bin` last, so "installed" means finished).
// A staging folder left by a crash is removed at the next install.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace drelva::ai {

enum class ArchiveLayout;

// Bounds on what one archive may cost the disk. Tests pass their own; users cannot set them.
struct UnpackLimits {
  std::uint64_t max_unpacked = 8ull << 30;  // bytes of file data in all
  std::uint64_t min_free = 1ull << 30;      // what the file system must keep free
};

std::expected<void, std::string> unpack_ollama_archive(const std::filesystem::path& archive_file,
                                                       const std::filesystem::path& ollama_dir, ArchiveLayout layout,
                                                       const UnpackLimits& limits);

}  // namespace drelva::ai
