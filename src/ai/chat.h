#pragma once
// The chat of an `aichat` widget: its session (mode, provider, model) and its history. The
// routes of routes/ai_chat call these, one operation per route.
//
// A send stores its user message and the reply in one transaction, after the reply arrived, so a
// failure anywhere stores neither and no user message stands without its reply. The history
// reads in (created_at, rowid) order and the reply's time is never earlier than its message's.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_providers.h"
#include "error.h"
#include "permissions.h"
#include "records.h"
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

// The whole send (after the access check): reads the session and history, asks the model,
// stores both messages; {user_message, assistant_message}. Runs on a waiting thread.
Result<ojson> send_message(const AppState& st, std::string_view widget_id, std::string_view user_id,
                           const std::string& content, std::stop_token stop = {});

// "content is required" for content that is empty after trimming.
Status check_content(std::string_view content);

}  // namespace drelva::ai
