#pragma once
// The AI chat of an `aichat` widget and the user's provider keys. A send waits on the model on a
// thread of the wait pool (ai/wait_pool.h) and answers through a deferred reply, so waiting
// sends never hold the server's workers.
#include "http/handler.h"

namespace drelva::routes {

Result<http::Response> get_ai_chat(http::Ctx& ctx);           // GET  /api/widgets/:id/ai-chat
Result<http::Response> update_ai_chat_settings(http::Ctx& ctx);  // PUT  /api/widgets/:id/ai-chat/settings
Result<http::Response> send_ai_chat_message(http::Ctx& ctx);  // POST /api/widgets/:id/ai-chat/messages
Result<http::Response> feed_ai_chat_message(http::Ctx& ctx);  // POST /api/widgets/:id/ai-chat/feed

Result<http::Response> list_api_keys_route(http::Ctx& ctx);   // GET    /api/users/me/api-keys
Result<http::Response> set_api_key_route(http::Ctx& ctx);     // PUT    /api/users/me/api-keys/:provider
Result<http::Response> delete_api_key_route(http::Ctx& ctx);  // DELETE /api/users/me/api-keys/:provider

// The managed Ollama server and its models. Start, the model list and delete wait on the server
// and reply through a deferred reply; the pull runs as a task of its own.
Result<http::Response> ollama_status_route(http::Ctx& ctx);    // GET  /api/ai-chat/ollama/status
Result<http::Response> ollama_start_route(http::Ctx& ctx);     // POST /api/ai-chat/ollama/start
Result<http::Response> ollama_stop_route(http::Ctx& ctx);      // POST /api/ai-chat/ollama/stop
Result<http::Response> ollama_models_route(http::Ctx& ctx);    // GET  /api/ai-chat/ollama/models
Result<http::Response> ollama_pull_route(http::Ctx& ctx);      // POST /api/ai-chat/ollama/pull
Result<http::Response> ollama_progress_route(http::Ctx& ctx);  // GET  /api/ai-chat/ollama/pull/progress
Result<http::Response> ollama_delete_route(http::Ctx& ctx);    // POST /api/ai-chat/ollama/models/delete

}  // namespace drelva::routes
