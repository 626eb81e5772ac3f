#pragma once
#include <filesystem>

#include "util/json.h"

namespace drelva {

// The overrides in feature-flags.json of the data folder, read afresh on every call; an empty
// object when the file is missing or unusable (problems are logged). Never fails.
ojson feature_flag_overrides(const std::filesystem::path& data_dir);

}  // namespace drelva
