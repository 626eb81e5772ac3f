#pragma once
// The chat of an `aichat` widget: its session (mode, provider, model) and its history. The
// routes of routes/ai_chat call these, one operation per route.
//
// A send stores its user message and the reply in one transaction, after the reply arrived, so a
// failure anywhere stores neither and no user message stands without its reply. The history
// reads in (created_at, rowid) order and the reply's time is never earlier than its message's.
//
// Sends whose replies arrive together are stored together (a group commit): one of them writes
// every waiting pair in one transaction, each pair under its own savepoint, and all return once
// that transaction is committed. One commit (one fsync) then serves many sends instead of each
// send queueing for the write lock behind the others' commits.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_providers.h"
#include "base/error.h"
#include "domain/permissions.h"
#include "domain/records.h"
#include "util/json.h"

namespace drelva {
struct AppState;
}

namespace drelva::ai {

inline constexpr const char* kSessionNotFoundMessage = "ai chat session not found";

struct ChatSession {
  std::string id;
  std::string mode;
  std::optional<std::string> provider;
  std::optional<std::string> model;
};


// The widget's session; NotFound "ai chat session not found".
Result<ChatSession> find_session(const AppState& st, std::string_view widget_id);

// {mode, provider, model, messages} of the widget's session.
Result<ojson> load_ai_chat_session(const AppState& st, std::string_view widget_id);

// Changes the settings and answers the session as load_ai_chat_session does.
Result<ojson> update_settings(const AppState& st, std::string_view widget_id, const std::string& mode,
                              const std::optional<std::string>& provider, const std::optional<std::string>& model);

// Appends a user message without asking the model; {message}.
Result<ojson> feed_message(const AppState& st, std::string_view widget_id, const std::string& content);

// What a send hands to the model: the history with empty messages left out and neighbours of one
// role joined by a blank line. The stored history is not changed.
std::vector<ProviderMessage> provider_history(const std::vector<AiChatMessage>& history);

// One send's two messages, stored together or not at all.
struct Exchange {
  AiChatMessage user, reply;
};

// Stores the exchanges in one transaction, each under its own savepoint: an exchange that fails
// leaves neither of its messages and the others stored. One Status per exchange, in order; a
// failed begin or commit fails every one.
std::vector<Status> store_exchanges(const AppState& st, const std::vector<const Exchange*>& exchanges);

// Stores one exchange together with the others waiting at the same time (the group commit);
// returns once its transaction is committed.
Status store_exchange(const AppState& st, const Exchange& exchange);

// The whole send (after the access check): reads the session and history, asks the model,
// stores both messages; {user_message, assistant_message}. Runs on a waiting thread.
Result<ojson> send_message(const AppState& st, std::string_view widget_id, std::string_view user_id,
                           const std::string& content, std::stop_token stop = {});

// "content is required" for content that is empty after trimming.
Status check_content(std::string_view content);

}  // namespace drelva::ai
