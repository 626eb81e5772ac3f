#include "ai/chat.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <sqlite3.h>

#include "ai/ollama_manager.h"
#include "ai/ollama_models.h"
#include "db/query.h"
#include "domain/responses.h"
#include "domain/state.h"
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

// The exchanges waiting to be stored, and whether one sender is storing a group right now. Each
// waiter is woken on its own: when its result is in, or when it is first in line to lead.
struct Waiting {
  const db::Pool* pool;
  const Exchange* exchange;
  std::optional<Status> result;
  std::condition_variable cv;
};

class GroupCommit {
 public:
  Status store(const AppState& st, const Exchange& e) {
    Waiting me{st.db.get(), &e, std::nullopt, {}};
    std::unique_lock lock(mu_);
    queue_.push_back(&me);
    for (;;) {
      if (me.result) return std::move(*me.result);
      if (!writing_) {
        lead(lock, st, me.pool);
        continue;
      }
      me.cv.wait(lock);
    }
  }

 private:
  // Takes every waiting exchange of this database and stores them; the others wait meanwhile.
  void lead(std::unique_lock<std::mutex>& lock, const AppState& st, const db::Pool* pool) {
    writing_ = true;
    std::vector<Waiting*> group;
    std::vector<const Exchange*> exchanges;
    for (auto it = queue_.begin(); it != queue_.end();) {
      if ((*it)->pool != pool) {
        ++it;
        continue;
      }
      group.push_back(*it);
      exchanges.push_back((*it)->exchange);
      it = queue_.erase(it);
    }
    lock.unlock();
    std::vector<Status> results;
    try {
      results = store_exchanges(st, exchanges);
    } catch (const std::exception& e) {
      results.assign(group.size(), fail(AppError::database(e.what())));
    }
    lock.lock();
    for (size_t i = 0; i < group.size(); ++i) {
      group[i]->result = std::move(results[i]);
      group[i]->cv.notify_one();
    }
    writing_ = false;
    if (!queue_.empty()) queue_.front()->cv.notify_one();  // the next group's leader
  }

  std::mutex mu_;
  std::deque<Waiting*> queue_;  // each entry lives on its sender's stack until its result is set
  bool writing_ = false;
};

GroupCommit& group_commit() {
  static GroupCommit g;
  return g;
}

// One exchange under its own savepoint. `undone` is false when the savepoint could not be rolled
// back: the transaction then holds part of it and must not be committed.
Status store_one(SQLite::Database& db, const Exchange& e, bool& undone) {
  undone = true;
  TRY(db::exec(db, "SAVEPOINT exchange"));
  auto stored = [&]() -> Status {
    TRY(insert_message(db, e.user));
    TRY(insert_message(db, e.reply));
    TRY(db::exec(db, "RELEASE exchange"));
    return {};
  }();
  if (!stored) undone = db::exec(db, "ROLLBACK TO exchange") && db::exec(db, "RELEASE exchange");
  return stored;
}

// Appends one stored message to what the model is sent. The Anthropic and Gemini APIs refuse
// empty turns (one empty answer would break the chat) and want the roles to alternate.
void add_turn(std::vector<ProviderMessage>& out, std::string_view role, std::string_view content) {
  if (is_blank(content)) return;
  if (!out.empty() && out.back().role == role) {
    out.back().content += "\n\n";
    out.back().content += content;
  } else {
    out.push_back(ProviderMessage{std::string(role), std::string(content)});
  }
}

// The session's history as provider_history makes it, read straight from the rows: only role and
// content, by column position, with no record per message (a long chat is read on every send).
Result<std::vector<ProviderMessage>> provider_history_on(SQLite::Database& db, std::string_view session_id) {
  try {
    db::Stmt st(db, "SELECT role, content FROM ai_chat_messages WHERE session_id = $1 ORDER BY created_at, rowid");
    st.bind(1, session_id);
    std::vector<ProviderMessage> out;
    auto column = [&](int i) {
      auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), i));
      return std::string_view(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(st.raw(), i)));
    };
    while (st.step()) add_turn(out, column(0), column(1));
    return out;
  } catch (const std::exception& e) {
    return fail(db::error_from(e));
  }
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
    TRY_MAP(ensure_ollama(st), AppError::bad_request);
    TRY_MAP(warm_model(st, *model), AppError::bad_request);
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

std::vector<Status> store_exchanges(const AppState& st, const std::vector<const Exchange*>& exchanges) {
  auto all = [&](const AppError& e) { return std::vector<Status>(exchanges.size(), fail(e)); };
  auto conn = st.db->get();
  if (!conn) return all(conn.error());
  auto tx = db::Tx::begin(*conn);
  if (!tx) return all(tx.error());
  std::vector<Status> results;
  results.reserve(exchanges.size());
  for (const Exchange* e : exchanges) {
    bool undone = true;
    results.push_back(store_one(tx->db(), *e, undone));
    if (!undone) return all(results.back().error());  // the transaction rolls back
  }
  if (auto committed = tx->commit(); !committed)
    for (auto& r : results)
      if (r) r = fail(committed.error());
  return results;
}

Status store_exchange(const AppState& st, const Exchange& exchange) { return group_commit().store(st, exchange); }

std::vector<ProviderMessage> provider_history(const std::vector<AiChatMessage>& history) {
  std::vector<ProviderMessage> out;
  out.reserve(history.size());
  for (const auto& m : history) add_turn(out, m.role, m.content);
  return out;
}

Result<ojson> send_message(const AppState& st, std::string_view widget_id, std::string_view user_id,
                           const std::string& content, std::stop_token stop) {
  TRY(check_content(content));
  ChatSession session;
  std::vector<ProviderMessage> history;
  {
    // No connection is held while the model answers.
    auto conn = TRY(st.db->get());
    session = TRY(session_on(conn.db(), widget_id));
    history = TRY(provider_history_on(conn.db(), session.id));
  }
  auto asked_at = std::chrono::system_clock::now();
  AiChatMessage user{new_uuid(), session.id, "user", content, format_time(asked_at)};
  add_turn(history, user.role, user.content);
  auto answer = TRY(generate_reply(st, user_id, session.mode, session.provider, session.model, history, stop));
  AiChatMessage reply{new_uuid(), session.id, "assistant", std::move(answer),
                      format_time(std::max(asked_at, std::chrono::system_clock::now()))};
  Exchange exchange{std::move(user), std::move(reply)};
  TRY(store_exchange(st, exchange));
  ojson o = ojson::object();
  o["user_message"] = to_json(exchange.user);
  o["assistant_message"] = to_json(exchange.reply);
  return o;
}

}  // namespace drelva::ai
