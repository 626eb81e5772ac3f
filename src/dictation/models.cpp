/*
 * Looks up speech models in a fixed table, works out where their files lie and reports on them as
 * JSON. The disk decides whether a model is present, while download progress comes from a record
 * shared under download_mutex. Deleting goes in a set order: end the download, drop the loaded
 * copy, then remove the file.
 */
#include "dictation/models.h"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "dictation/download.h"
#include "dictation/state.h"

namespace drelva::dictation {
namespace fs = std::filesystem;

namespace {

// speech_model hands out pointers into this table, which lives as long as the process.
constexpr std::array<SpeechModel, 3> kSpeechModels{{
    {"base", "Base", "Fast, good for clear speech in English and other major languages.", "ggml-base.bin", 148},
    {"small", "Small", "More accurate, recommended for Slovenian, Serbian and other smaller languages.",
     "ggml-small.bin", 488},
    {"large-v3-turbo", "Large (turbo)", "Most accurate, needs a recent Mac to keep up while you talk.",
     "ggml-large-v3-turbo-q5_0.bin", 574},
}};

}  // namespace

std::span<const SpeechModel> speech_models() { return kSpeechModels; }

Result<const SpeechModel*> speech_model(std::string_view id) {
  for (const auto& model : kSpeechModels)
    if (model.id == id) return &model;
  return fail(AppError::not_found(fmt::format("unknown speech model: {}", id)));
}

fs::path model_path(const fs::path& models_dir, const SpeechModel& model) { return models_dir / model.file_name; }

fs::path partial_path(const fs::path& models_dir, const SpeechModel& model) {
  // Stays in the model's own folder, so the final rename doesn't have to cross file systems.
  return (models_dir / model.file_name).replace_extension("part");
}

bool is_downloaded(const fs::path& models_dir, const SpeechModel& model) {
  // With an error code passed, a failed check counts as not downloaded instead of throwing.
  std::error_code ec;
  return fs::exists(model_path(models_dir, model), ec);
}

ojson to_json(const DownloadProgress& progress) {
  ojson out = ojson::object();
  out["model"] = progress.model;
  out["completed"] = progress.completed;
  out["total"] = progress.total;
  out["done"] = progress.done;
  out["error"] = progress.error ? ojson(*progress.error) : ojson(nullptr);
  return out;
}

ojson progress_json(DictationState& state) {
  std::lock_guard lock(state.download_mutex);
  return state.download ? to_json(*state.download) : ojson(nullptr);
}

ojson status_json(DictationState& state) {
  ojson models = ojson::array();
  for (const auto& model : kSpeechModels) {
    ojson row = ojson::object();
    row["id"] = model.id;
    row["name"] = model.label;
    row["description"] = model.description;
    row["size_mb"] = model.size_mb;
    row["downloaded"] = is_downloaded(state.models_dir, model);
    models.push_back(std::move(row));
  }
  ojson out = ojson::object();
  out["supported"] = true;
  out["models"] = std::move(models);
  // Takes download_mutex itself, so a caller must not already hold it.
  out["download"] = progress_json(state);
  return out;
}

Status delete_model(DictationState& state, const SpeechModel& model) {
  // First, so the download cannot put the file back after it is removed below.
  cancel_download(state, model);
  {
    std::lock_guard lock(state.model_mutex);
    if (state.loaded_model && state.loaded_model->id == model.id) state.loaded_model.reset();
  }
  std::error_code ec;
  const fs::path path = model_path(state.models_dir, model);
  // symlink_status looks at the link itself, so a link whose target is gone is still removed,
  // though is_downloaded reports it as absent.
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  // A false return without an error means the file vanished since the check, which is also
  // success.
  if (!fs::remove(path, ec) && ec) return fail(AppError::internal(ec.message()));
  return {};
}

}  // namespace drelva::dictation
