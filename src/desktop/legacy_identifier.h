#pragma once
#include <filesystem>
#include <utility>
#include <vector>

namespace drelva {

// Moves the files of the application's earlier identifier over to the current one, once: an
// item moves only when the old path exists and the new one does not. Never stops start-up.
void move_legacy_data();

// The same, over explicit folder pairs (old, new); exposed for tests.
void move_legacy_items(const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& items);

}  // namespace drelva
