#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace drelva {

namespace fs = std::filesystem;

// Writes `data` to a temporary sibling, fsyncs it and renames it over `target`, then fsyncs the
// folder. `tmp_name` names the sibling (default "<name>.tmp-<random>"); `mode` is the file mode
// the temporary is created with (it keeps it after the rename).
std::expected<void, std::string> atomic_write(const fs::path& target, std::string_view data,
                                              std::optional<std::string> tmp_name = std::nullopt,
                                              unsigned mode = 0644);

std::expected<std::string, std::string> read_file(const fs::path& path);

// Flushes a folder's entries (a rename into it) to disk; best effort.
void sync_folder(const fs::path& folder);

}  // namespace drelva
