#include "dictation/download.h"

#include <fmt/format.h>

#include "dictation/state.h"

namespace drelva::dictation {

Result<DownloadProgress> start_download(DictationState& state, const SpeechModel& model) {
  (void)state;
  (void)model;
  return fail(AppError::internal("speech model downloads aren't built yet"));
}

std::optional<std::string> expected_sha1(const SpeechModel&) { return std::nullopt; }

}  // namespace drelva::dictation
