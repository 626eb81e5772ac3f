#pragma once
#include <filesystem>
#include <memory>
#include <mutex>

namespace drelva {

// Process-wide dictation state, shared by every workspace so a loaded model survives switches.
struct DictationState {
  std::filesystem::path models_dir;  // "whisper" inside the data folder
  std::mutex mutex;
};
using DictationHandle = std::shared_ptr<DictationState>;

}  // namespace drelva
