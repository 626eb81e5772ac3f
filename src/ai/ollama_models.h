#pragma once
// Models of the managed Ollama server: the list, the background pull with its progress record,
// deletion and the warm-up that loads a model ahead of use. All go to the server's HTTP API at
// `ollama_base_url()`; all may wait long, so callers run them off the server's worker threads.
//
// The progress record lives in the workspace state (one per workspace). A pull replaces it; a
// generation number kept beside it (not in its JSON) lets an older pull that is still streaming
// notice it was replaced and stop writing, so the newer pull's progress is never touched by it.
// The pull stream is read line by line as it arrives: only the unfinished last line is buffered.
#include <expected>
#include <string>

#include "util/json.h"

namespace drelva {
struct AppState;
}

namespace drelva::ai {

// [{"name", "size"}...] in the server's order; [] when the managed server is not running.
// Errors are the texts of the model list ("couldn't reach local Ollama server ...", ...).
std::expected<ojson, std::string> list_ollama_models(const AppState& state);

// Replaces the progress record with a fresh "starting" one, starts the pull task on a thread of
// its own and returns the fresh record.
ojson start_ollama_pull(const std::shared_ptr<const AppState>& state, const std::string& model);

// A copy of the current progress record, or JSON null before any pull.
ojson ollama_pull_progress(const AppState& state);

// DELETE /api/delete for the model; "Ollama server isn't running" when it is not.
std::expected<void, std::string> delete_ollama_model(const AppState& state, const std::string& model);

// POST /api/generate with keep_alive "30m": the server loads the model. Does not start it.
std::expected<void, std::string> warm_model(const AppState& state, const std::string& model);

// Ends the running pull tasks (each stops at its next piece of the stream) and waits for them;
// called at exit.
void stop_ollama_pulls();

}  // namespace drelva::ai
