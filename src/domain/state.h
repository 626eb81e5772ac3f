#pragma once
// What one open workspace needs at run time. Plain fields are read-only after construction;
// each map sits under its own mutex (members are mutable so handlers holding a const AppState&
// can lock and change them).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/pool.h"
#include "domain/tree_cache.h"
#include "util/json.h"

namespace drelva {

// Process-wide parts every workspace's state carries and the domain never uses: their
// subsystems (ai/ollama_process.h, dictation/state.h), which rank above the domain, define them.
struct OllamaProcess;
struct DictationState;

// A cloud registration waiting for its e-mail code. Lives only in memory.
struct PendingRegistration {
  std::string email;
  std::string username;
  std::string password;
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
};

// A desktop Google sign-in between the browser start and the completion callback.
struct PendingGoogleSignIn {
  std::string status = "pending";  // "pending", "complete", "error"
  std::optional<std::string> token;
  std::optional<std::string> username;
  std::optional<std::string> error;
  std::optional<std::int64_t> remember_days;  // of the start request
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
};

struct AppState {
  std::string workspace_id;
  bool demo = false;
  std::filesystem::path data_dir;
  std::filesystem::path ollama_dir;
  std::shared_ptr<db::Pool> db;
  std::string jwt_secret;
  std::string api_key_secret;
  std::optional<std::string> cloud_base_url;

  // Local user id -> cloud bearer token.
  mutable std::mutex cloud_tokens_mutex;
  mutable std::map<std::string, std::string> cloud_tokens;

  mutable std::mutex pending_registrations_mutex;
  mutable std::map<std::string, PendingRegistration> pending_registrations;

  mutable std::mutex pending_google_sign_ins_mutex;
  mutable std::map<std::string, PendingGoogleSignIn> pending_google_sign_ins;

  std::shared_ptr<OllamaProcess> ollama_process;
  std::shared_ptr<DictationState> dictation;

  // Progress of the running Ollama model pull, empty at activation. The generation counts the
  // pulls started, so a replaced pull knows to stop writing.
  mutable std::mutex ollama_pull_mutex;
  mutable std::optional<ojson> ollama_pull_progress;
  mutable std::uint64_t ollama_pull_generation = 0;

  // Folder tree replies per user, valid while nothing is written (domain/tree_cache.h).
  TreeCache tree_cache;
};

// Stored cloud sessions: the token is kept encrypted under the provider-key secret.
// Loads every row that decrypts; rows that do not decrypt are deleted as expired.
std::map<std::string, std::string> load_cloud_sessions(SQLite::Database& db, std::string_view api_key_secret);
// Inserts or replaces the user's stored session.
Status store_cloud_session(SQLite::Database& db, std::string_view api_key_secret, std::string_view user_id,
                           std::string_view token, std::string_view expires_at);

}  // namespace drelva
