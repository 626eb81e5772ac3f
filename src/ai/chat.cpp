#include "ai/chat.h"

#include <algorithm>
#include <chrono>

#include "ai/ollama_manager.h"
#include "ai/ollama_models.h"
#include "db/query.h"
#include "responses.h"
#include "state.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace drelva::ai {

namespace {

ChatSession read_session(const db::Row& r) {
  return ChatSession{r.text("id"), r.text("mode"), r.opt_text("provider"), r.opt_text("model")};
}

Result<ChatSession> session_on(SQLite::Database& db, std::string_view widget_id) {
  auto s = TRY(db::query_opt(db, "SELECT id, mode, provider, model FROM ai_chat_sessions WHERE widget_id = $1",
                             read_session, widget_id));
  if (!s) return fail(AppError::not_found(kSessionNotFoundMessage));
  return std::move(*s);
}

Result<std::vector<AiChatMessage>> history_on(SQLite::Database& db, std::string_view session_id) {
  return db::query_all(db, "SELECT * FROM ai_chat_messages WHERE session_id = $1 ORDER BY created_at, rowid",
                       read_ai_chat_message, session_id);
}

Status insert_message(SQLite::Database& db, const AiChatMessage& m) {
  TRY(db::exec(db, "INSERT INTO ai_chat_messages (id, session_id, role, content, created_at) VALUES ($1, $2, $3, $4, $5)",
               m.id, m.session_id, m.role, m.content, m.created_at));
  return {};
}

ojson session_json(const ChatSession& s, const std::vector<AiChatMessage>& history) {
  ojson o = ojson::object();
  o["mode"] = s.mode;
  o["provider"] = s.provider ? ojson(*s.provider) : ojson(nullptr);
  o["model"] = s.model ? ojson(*s.model) : ojson(nullptr);
  ojson messages = ojson::array();
  for (const auto& m : history) messages.push_back(to_json(m));
  o["messages"] = std::move(messages);
  return o;
}

}  // namespace

Result<ChatSession> find_session(const AppState& st, std::string_view widget_id) {
  auto conn = TRY(st.db->get());
  return session_on(conn.db(), widget_id);
}

Result<ojson> load_ai_chat_session(const AppState& st, std::string_view widget_id) {
  auto conn = TRY(st.db->get());
  auto session = TRY(session_on(conn.db(), widget_id));
  auto history = TRY(history_on(conn.db(), session.id));
  return session_json(session, history);
}

Result<ojson> update_settings(const AppState& st, std::string_view widget_id, const std::string& mode,
                              const std::optional<std::string>& provider, const std::optional<std::string>& model) {
  if (mode != "byok" && mode != "local") return fail(AppError::bad_request("mode must be byok or local"));
  // Local mode with a model: the managed server is installed, started and the model loaded
  // before anything is saved.
  if (mode == "local" && model) {
    if (auto ready = ensure_ollama(st); !ready) return fail(AppError::bad_request(ready.error()));
    if (auto warm = warm_model(st, *model); !warm) return fail(AppError::bad_request(warm.error()));
  }
  {
    auto conn = TRY(st.db->get());
    TRY(db::exec(conn.db(),
                 "UPDATE ai_chat_sessions SET mode = $1, provider = $2, model = $3, updated_at = $4 WHERE widget_id = $5",
                 mode, provider, model, now_rfc3339(), widget_id));
  }
  return load_ai_chat_session(st, widget_id);
}

Status check_content(std::string_view content) {
  if (is_blank(content)) return fail(AppError::bad_request("content is required"));
  return {};
}

Result<ojson> feed_message(const AppState& st, std::string_view widget_id, const std::string& content) {
  TRY(check_content(content));
  auto conn = TRY(st.db->get());
  auto session = TRY(session_on(conn.db(), widget_id));
  AiChatMessage m{new_uuid(), session.id, "user", content, now_rfc3339()};
  TRY(insert_message(conn.db(), m));
  ojson o = ojson::object();
  o["message"] = to_json(m);
  return o;
}

std::vector<ProviderMessage> provider_history(const std::vector<AiChatMessage>& history) {
  std::vector<ProviderMessage> out;
  out.reserve(history.size());
  for (const auto& m : history) {
    // The Anthropic and Gemini APIs refuse empty turns: one empty answer would break the chat.
    if (is_blank(m.content)) continue;
    if (!out.empty() && out.back().role == m.role) {
      out.back().content += "\n\n";
      out.back().content += m.content;
    } else {
      out.push_back(ProviderMessage{m.role, m.content});
    }
  }
  return out;
}

Result<ojson> send_message(const AppState& st, std::string_view widget_id, std::string_view user_id,
                           const std::string& content, std::stop_token stop) {
  TRY(check_content(content));
  ChatSession session;
  std::vector<AiChatMessage> history;
  {
    // No connection is held while the model answers.
    auto conn = TRY(st.db->get());
    session = TRY(session_on(conn.db(), widget_id));
    history = TRY(history_on(conn.db(), session.id));
  }
  auto asked_at = std::chrono::system_clock::now();
  AiChatMessage user{new_uuid(), session.id, "user", content, format_time(asked_at)};
  history.push_back(user);
  auto answer = TRY(generate_reply(st, user_id, session.mode, session.provider, session.model,
                                   provider_history(history), stop));
  AiChatMessage reply{new_uuid(), session.id, "assistant", std::move(answer),
                      format_time(std::max(asked_at, std::chrono::system_clock::now()))};
  {
    auto conn = TRY(st.db->get());
    auto tx = TRY(db::Tx::begin(conn));
    TRY(insert_message(tx.db(), user));
    TRY(insert_message(tx.db(), reply));
    TRY(tx.commit());
  }
  ojson o = ojson::object();
  o["user_message"] = to_json(user);
  o["assistant_message"] = to_json(reply);
  return o;
}

}  // namespace drelva::ai
