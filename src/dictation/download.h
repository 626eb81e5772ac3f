#pragma once
// Downloading a speech model from the model host into the models folder, with a progress
// record the interface polls.
//
// One download at a time for the process: the check for a running one and the new record
// happen under the slot's lock, so of two simultaneous requests one starts and the other gets
// 409. The task streams the body in chunks to "<name>.part", counting as it goes, and renames
// the file over the model only when the length matches, the size stays within the catalogue's
// size plus 5 % and the SHA-1 matches the published digest, so the model file is always whole
// and genuine. Deleting the model being downloaded cancels the download (cancel_download): there
// is no other way to cancel one. The host comes from DRELVA_SPEECH_MODEL_BASE_URL: https, or
// plain http to a loopback host (tests); redirects keep to the same rule.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "dictation/models.h"
#include "base/error.h"

namespace drelva {
struct DictationState;
}

namespace drelva::dictation {

// The record the new download starts with; Conflict when one is running.
Result<DownloadProgress> start_download(DictationState& state, const SpeechModel& model);

// When the running download is of `model`: asks it to stop and waits until it has ended, its
// partial file removed and its record done with "the download was cancelled: the model was
// deleted". It ends within about a second (the transfer checks for the stop at least that
// often), and never renames afterwards, so a model deleted after this stays deleted. Nothing when
// no download or another model's runs.
void cancel_download(DictationState& state, const SpeechModel& model);

// The SHA-1 a model file must have: DRELVA_SPEECH_MODEL_CHECKSUMS's entry for its file name when
// that file lists it, else the published digest.
std::optional<std::string> expected_sha1(const SpeechModel& model);

}  // namespace drelva::dictation
