#pragma once
// The managed Ollama server: its files under the data folder's `ollama/`, the download and
// unpacking of the release build, starting `ollama serve` on a private loopback port, and
// telling whether it is installed and running.
//
//   ollama/bin/ollama   the server; a regular file there means installed
//   ollama/lib/ollama/  its libraries (Linux builds)
//   ollama/models/      the model store (OLLAMA_MODELS)
//
// Everything that can take long (the download, the start probe) runs on the caller's thread, so
// routes call these from a thread of their own, never from a server worker. One process-wide
// lock (`OllamaProcess::install_mutex`) serialises install and start, so two starts at once spawn
// one child and two installs do not unpack over each other; the slot's own mutex is held only for
// a check, an insertion or a removal. The child runs in a process group of its own: stopping it
// kills the group, so the model runners the server starts end with it.
//
// The download is checked against the release's `sha256sum.txt` before anything is unpacked;
// the unpacking (ai/ollama_unpack.h) goes into a staging folder that takes the install's place
// only when complete, and nothing in the archive can write or point outside `ollama/`.
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "ai/ollama_unpack.h"

namespace drelva {
struct AppState;
}

namespace drelva::ai {

using Outcome = std::expected<void, std::string>;

// Port of the managed server: DRELVA_OLLAMA_PORT, else 11435 (not Ollama's usual 11434).
unsigned short ollama_port();
// "http://127.0.0.1:{port}".
std::string ollama_base_url();

std::filesystem::path ollama_bin_dir(const AppState& state);
std::filesystem::path ollama_binary_path(const AppState& state);
std::filesystem::path ollama_models_dir(const AppState& state);

// `ollama/bin` is a folder and `ollama/bin/ollama` a regular file (neither is a link).
bool ollama_installed(const AppState& state);
// A child started by this application is alive; an ended one is reaped and forgotten.
bool ollama_running(const AppState& state);

// Starts the installed server and waits until it answers /api/tags (any status).
Outcome start_ollama(const AppState& state);
// Installs the server when missing, then makes sure it runs. A stop request ends the download
// and the start probe early.
Outcome ensure_ollama(const AppState& state, std::stop_token stop = {});
// Kills the child's process group and reaps it; "failed to stop Ollama: {}" when the kill fails.
Outcome stop_ollama(const AppState& state);

// How the release archive is laid out: the Linux build holds bin/ollama and lib/ollama/ and
// unpacks into `ollama/`; the macOS build holds `ollama` at its top and unpacks into `ollama/bin`.
enum class ArchiveLayout { Linux, MacOs };

// The release archive of the machine this runs on, or nullopt on a processor with no build.
struct ReleaseBuild {
  std::string archive;  // file name on the release host
  ArchiveLayout layout;
};
std::optional<ReleaseBuild> release_build_for_this_machine();

// Unpacks the archive file (gzip- or zstd-compressed tar) into the folder its layout names under
// `ollama_dir`, then checks and prepares the binary and the models folder. A failure leaves
// nothing that counts as installed. `limits` is for tests.
Outcome extract_ollama_archive(const std::filesystem::path& archive_file, const std::filesystem::path& ollama_dir,
                               ArchiveLayout layout, const UnpackLimits& limits = {});

}  // namespace drelva::ai
