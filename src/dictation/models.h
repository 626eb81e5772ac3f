#pragma once
// The catalogue of speech models the application offers, the folder holding their files, the
// progress record of the latest download, and the status reply the interface reads.
//
// A model counts as downloaded when its file exists (through a symbolic link too). Downloads
// write to "<name>.part" and rename it over the model file in one step, so a half-written model
// never counts. The slot, the cache and the operations on them live in download.h,
// transcribe.h and the dictation state.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "util/json.h"

namespace drelva {
struct DictationState;
}

namespace drelva::dictation {

struct SpeechModel {
  std::string_view id;
  std::string_view label;
  std::string_view description;
  std::string_view file_name;
  std::uint32_t size_mb;
};

// The three models, in the order the interface lists them.
std::span<const SpeechModel> speech_models();
// The row whose id equals `id` exactly; NotFound "unknown speech model: {id}" otherwise.
Result<const SpeechModel*> speech_model(std::string_view id);

std::filesystem::path model_path(const std::filesystem::path& models_dir, const SpeechModel& model);
// "ggml-base.bin" -> "ggml-base.part".
std::filesystem::path partial_path(const std::filesystem::path& models_dir, const SpeechModel& model);
bool is_downloaded(const std::filesystem::path& models_dir, const SpeechModel& model);

struct DownloadProgress {
  std::string model;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  bool done = false;
  std::optional<std::string> error;
};
ojson to_json(const DownloadProgress& progress);

// {supported, models: [{id, name, description, size_mb, downloaded}], download}
ojson status_json(DictationState& state);
// The slot's record, or null.
ojson progress_json(DictationState& state);

// Cancels a running download of the model and waits for its end (download.h), drops the model
// from the cache when it is the loaded one (waiting for a running transcription), then removes
// its file when there is one. Internal with the system's text when
// the file cannot be removed.
Status delete_model(DictationState& state, const SpeechModel& model);

}  // namespace drelva::dictation
