/*
 * Builds the HTTP router of a workspace from a constant table that pairs a method and path with an
 * access level and a handler. build_router walks the table in order, adds the rows that have a
 * handler, runs the optional hook left by set_extra_routes, then sets the extra origins and logs
 * the route count. The hook and its mutex are the only mutable globals here and are shared by the
 * whole process, so a hook must be set before the router it should affect is built. Rows hold
 * plain function pointers, which is why handlers are wrapped by the http::answer template.
 */
#include "routes/mod.h"

#include <mutex>

#include "base/log.h"
#include "mcp/clients.h"
#include "mcp/server.h"
#include "mcp/settings.h"
#include "mcp/tokens.h"
#include "routes/ai_chat.h"
#include "routes/auth.h"
#include "routes/cloud_auth.h"
#include "routes/comments.h"
#include "routes/dictation.h"
#include "routes/documents.h"
#include "routes/folders.h"
#include "routes/guest.h"
#include "routes/page_access.h"
#include "routes/page_details.h"
#include "routes/page_sharing.h"
#include "routes/pages.h"
#include "routes/screenshot.h"
#include "routes/search.h"
#include "routes/sync.h"
#include "routes/tags.h"
#include "routes/teams.h"
#include "routes/templates.h"
#include "routes/texts.h"
#include "routes/users.h"
#include "routes/web_search.h"
#include "routes/widget_details.h"
#include "routes/widgets.h"
#include "routes/workspace_stats.h"
#include "domain/state.h"

namespace drelva {

namespace routes {
namespace {

using http::Access;

// Every route of the API in registration order: the account routes, then the resources in
// nesting order, then the MCP routes. Attach a handler by replacing its nullptr.
constexpr RouteRow kRoutes[] = {
    {"POST", "/api/auth/login", Access::Public, http::answer<login_handler>},
    {"POST", "/api/auth/register", Access::Public, http::answer<register_handler>},
    {"POST", "/api/auth/guest", Access::Public, http::answer<guest_handler>},
    {"POST", "/api/auth/logout", Access::SignedIn, http::answer<logout_handler>},
    {"POST", "/api/auth/change-password", Access::SignedIn, http::answer<change_password_handler>},
    {"POST", "/api/auth/renew", Access::SignedIn, http::answer<renew_handler>},
    {"GET", "/api/guest-content", Access::SignedIn, http::answer<get_guest_content>},
    {"PUT", "/api/guest-content/show", Access::SignedIn, http::answer<set_show_guest_pages>},
    {"POST", "/api/auth/verify-email", Access::Public, http::answer<verify_email_handler>},
    {"POST", "/api/auth/resend-verification", Access::Public, http::answer<resend_verification_handler>},
    {"POST", "/api/auth/login-code/request", Access::Public, http::answer<login_code_request_handler>},
    {"POST", "/api/auth/login-code/verify", Access::Public, http::answer<login_code_verify_handler>},
    {"POST", "/api/auth/password-reset/request", Access::Public, http::answer<password_reset_request_handler>},
    {"POST", "/api/auth/password-reset/confirm", Access::Public, http::answer<password_reset_confirm_handler>},
    {"GET", "/api/auth/google/config", Access::Public, http::answer<google_config_handler>},
    {"POST", "/api/auth/google/desktop-begin", Access::Public, http::answer<google_desktop_begin_handler>},
    {"GET", "/api/auth/google/desktop-complete", Access::Public, http::answer<google_desktop_complete_handler>},
    {"GET", "/api/auth/google/desktop-poll", Access::Public, http::answer<google_desktop_poll_handler>},
    {"GET", "/api/users", Access::SignedIn, http::answer<list_users>},
    {"POST", "/api/users", Access::SignedIn, http::answer<create_user>},
    {"GET", "/api/users/:id", Access::SignedIn, http::answer<get_user>},
    {"PUT", "/api/users/:id", Access::SignedIn, http::answer<update_user>},
    {"DELETE", "/api/users/:id", Access::SignedIn, http::answer<delete_user>},
    {"GET", "/api/users/me/api-keys", Access::SignedIn, http::answer<list_api_keys_route>},
    {"PUT", "/api/users/me/api-keys/:provider", Access::SignedIn, http::answer<set_api_key_route>},
    {"DELETE", "/api/users/me/api-keys/:provider", Access::SignedIn, http::answer<delete_api_key_route>},
    {"GET", "/api/documents", Access::SignedIn, http::answer<list_documents>},
    {"POST", "/api/documents", Access::SignedIn, http::answer<create_document>},
    {"GET", "/api/documents/:id", Access::SignedIn, http::answer<get_document>},
    {"PUT", "/api/documents/:id", Access::SignedIn, http::answer<update_document>},
    {"DELETE", "/api/documents/:id", Access::SignedIn, http::answer<delete_document>},
    {"GET", "/api/folders/tree", Access::SignedIn, http::answer<get_folder_tree>},
    {"POST", "/api/folders", Access::SignedIn, http::answer<create_folder>},
    {"GET", "/api/folders/:id", Access::SignedIn, http::answer<get_folder>},
    {"PUT", "/api/folders/:id", Access::SignedIn, http::answer<update_folder>},
    {"DELETE", "/api/folders/:id", Access::SignedIn, http::answer<delete_folder>},
    {"POST", "/api/folders/:id/duplicate", Access::SignedIn, http::answer<duplicate_folder>},
    {"GET", "/api/folders/:id/pages", Access::SignedIn, http::answer<list_folder_pages>},
    {"POST", "/api/folders/:id/pages", Access::SignedIn, http::answer<create_page>},
    {"GET", "/api/pages/:id", Access::SignedIn, http::answer<get_page>},
    {"PUT", "/api/pages/:id", Access::SignedIn, http::answer<rename_page>},
    {"DELETE", "/api/pages/:id", Access::SignedIn, http::answer<delete_page>},
    {"PATCH", "/api/pages/:id/move", Access::SignedIn, http::answer<move_page>},
    {"POST", "/api/pages/:id/duplicate", Access::SignedIn, http::answer<duplicate_page_route>},
    {"PUT", "/api/pages/:id/visibility", Access::SignedIn, http::answer<set_page_visibility>},
    {"PUT", "/api/pages/:id/read-only", Access::SignedIn, http::answer<set_page_read_only>},
    {"PUT", "/api/pages/:id/shared", Access::SignedIn, http::answer<set_page_shared>},
    {"PUT", "/api/pages/:id/appearance", Access::SignedIn, http::answer<set_page_appearance>},
    {"GET", "/api/pages/:id/widgets", Access::SignedIn, http::answer<list_page_widgets>},
    {"POST", "/api/pages/:id/widgets", Access::SignedIn, http::answer<create_widget>},
    {"PUT", "/api/pages/:id/widgets/layout", Access::SignedIn, http::answer<update_widget_layout>},
    {"GET", "/api/pages/:id/access", Access::SignedIn, http::answer<get_page_access>},
    {"PUT", "/api/pages/:id/access/users/:user_id", Access::SignedIn, http::answer<grant_user_access>},
    {"DELETE", "/api/pages/:id/access/users/:user_id", Access::SignedIn, http::answer<revoke_user_access>},
    {"PUT", "/api/pages/:id/access/teams/:team_id", Access::SignedIn, http::answer<grant_team_access>},
    {"DELETE", "/api/pages/:id/access/teams/:team_id", Access::SignedIn, http::answer<revoke_team_access>},
    {"GET", "/api/pages/:id/details", Access::SignedIn, http::answer<get_page_details>},
    {"POST", "/api/pages/:id/details/clear", Access::SignedIn, http::answer<clear_page_details>},
    {"PUT", "/api/pages/:id/rating", Access::SignedIn, http::answer<rate_page>},
    {"DELETE", "/api/pages/:id/rating", Access::SignedIn, http::answer<unrate_page>},
    {"GET", "/api/pages/:id/tags", Access::SignedIn, http::answer<get_page_tags>},
    {"POST", "/api/pages/:id/tags", Access::SignedIn, http::answer<attach_page_tag>},
    {"DELETE", "/api/pages/:id/tags/:tag_id", Access::SignedIn, http::answer<detach_page_tag>},
    {"GET", "/api/pages/:id/comments", Access::SignedIn, http::answer<list_page_comments>},
    {"POST", "/api/pages/:id/comments", Access::SignedIn, http::answer<add_page_comment>},
    {"GET", "/api/widgets/:id", Access::SignedIn, http::answer<get_widget>},
    {"PUT", "/api/widgets/:id", Access::SignedIn, http::answer<rename_widget>},
    {"DELETE", "/api/widgets/:id", Access::SignedIn, http::answer<delete_widget>},
    {"PUT", "/api/widgets/:id/data", Access::SignedIn, http::answer<update_widget_data_route>},
    {"POST", "/api/widgets/:id/duplicate", Access::SignedIn, http::answer<duplicate_widget_route>},
    {"PATCH", "/api/widgets/:id/move", Access::SignedIn, http::answer<move_widget>},
    {"POST", "/api/widgets/:id/screenshot", Access::SignedIn, http::answer<capture_widget_screenshot>},
    {"PUT", "/api/widgets/:id/background-color", Access::SignedIn, http::answer<update_widget_background_color>},
    {"PUT", "/api/widgets/:id/read-only", Access::SignedIn, http::answer<update_widget_read_only>},
    {"GET", "/api/widgets/:id/text", Access::SignedIn, http::answer<get_widget_text>},
    {"PUT", "/api/widgets/:id/text", Access::SignedIn, http::answer<put_widget_text>},
    {"GET", "/api/widgets/:id/text/versions", Access::SignedIn, http::answer<list_widget_text_versions>},
    {"POST", "/api/widgets/:id/text/versions/:version_id/restore", Access::SignedIn, http::answer<restore_widget_text_version>},
    {"GET", "/api/widgets/:id/ai-chat", Access::SignedIn, http::answer<get_ai_chat>},
    {"PUT", "/api/widgets/:id/ai-chat/settings", Access::SignedIn, http::answer<update_ai_chat_settings>},
    {"POST", "/api/widgets/:id/ai-chat/messages", Access::SignedIn, http::answer<send_ai_chat_message>},
    {"POST", "/api/widgets/:id/ai-chat/feed", Access::SignedIn, http::answer<feed_ai_chat_message>},
    {"GET", "/api/widgets/:id/details", Access::SignedIn, http::answer<get_widget_details>},
    {"POST", "/api/widgets/:id/details/clear", Access::SignedIn, http::answer<clear_widget_details>},
    {"PUT", "/api/widgets/:id/rating", Access::SignedIn, http::answer<rate_widget>},
    {"DELETE", "/api/widgets/:id/rating", Access::SignedIn, http::answer<unrate_widget>},
    {"GET", "/api/widgets/:id/tags", Access::SignedIn, http::answer<list_widget_tags_route>},
    {"POST", "/api/widgets/:id/tags", Access::SignedIn, http::answer<attach_widget_tag>},
    {"DELETE", "/api/widgets/:id/tags/:tag_id", Access::SignedIn, http::answer<detach_widget_tag>},
    {"GET", "/api/widgets/:id/comments", Access::SignedIn, http::answer<list_widget_comments>},
    {"POST", "/api/widgets/:id/comments", Access::SignedIn, http::answer<create_widget_comment>},
    {"PUT", "/api/comments/:id", Access::SignedIn, http::answer<update_comment>},
    {"DELETE", "/api/comments/:id", Access::SignedIn, http::answer<delete_comment>},
    {"GET", "/api/tags", Access::SignedIn, http::answer<list_tags>},
    {"POST", "/api/tags", Access::SignedIn, http::answer<create_tag>},
    {"GET", "/api/tags/usage", Access::SignedIn, http::answer<tag_usage>},
    {"PUT", "/api/tags/:id", Access::SignedIn, http::answer<rename_tag>},
    {"DELETE", "/api/tags/:id", Access::SignedIn, http::answer<delete_tag>},
    {"GET", "/api/teams", Access::SignedIn, http::answer<list_teams>},
    {"POST", "/api/teams", Access::SignedIn, http::answer<create_team>},
    {"GET", "/api/teams/:id", Access::SignedIn, http::answer<get_team>},
    {"PUT", "/api/teams/:id", Access::SignedIn, http::answer<update_team>},
    {"DELETE", "/api/teams/:id", Access::SignedIn, http::answer<delete_team>},
    {"POST", "/api/teams/:id/members", Access::SignedIn, http::answer<add_team_member>},
    {"DELETE", "/api/teams/:id/members/:user_id", Access::SignedIn, http::answer<remove_team_member>},
    {"GET", "/api/search/texts", Access::SignedIn, http::answer<search_texts_route>},
    {"GET", "/api/search/advanced", Access::SignedIn, http::answer<search_advanced_route>},
    {"GET", "/api/search/web", Access::SignedIn, http::answer<web_search_route>},
    {"GET", "/api/templates", Access::SignedIn, http::answer<list_templates>},
    {"POST", "/api/templates", Access::SignedIn, http::answer<create_template>},
    {"DELETE", "/api/templates/:id", Access::SignedIn, http::answer<delete_template>},
    {"GET", "/api/workspace/stats", Access::SignedIn, http::answer<workspace_stats_route>},
    {"GET", "/api/ai-chat/ollama/status", Access::SignedIn, http::answer<ollama_status_route>},
    {"POST", "/api/ai-chat/ollama/start", Access::SignedIn, http::answer<ollama_start_route>},
    {"POST", "/api/ai-chat/ollama/stop", Access::SignedIn, http::answer<ollama_stop_route>},
    {"GET", "/api/ai-chat/ollama/models", Access::SignedIn, http::answer<ollama_models_route>},
    {"POST", "/api/ai-chat/ollama/pull", Access::SignedIn, http::answer<ollama_pull_route>},
    {"GET", "/api/ai-chat/ollama/pull/progress", Access::SignedIn, http::answer<ollama_progress_route>},
    {"POST", "/api/ai-chat/ollama/models/delete", Access::SignedIn, http::answer<ollama_delete_route>},
    {"GET", "/api/dictation/status", Access::SignedIn, http::answer<dictation_status>},
    {"POST", "/api/dictation/models/:id/download", Access::SignedIn, http::answer<download_speech_model>},
    {"DELETE", "/api/dictation/models/:id", Access::SignedIn, http::answer<delete_speech_model>},
    {"GET", "/api/dictation/download/progress", Access::SignedIn, http::answer<speech_download_progress>},
    {"POST", "/api/dictation/transcribe", Access::SignedIn, http::answer<transcribe_clip_route>},
    {"GET", "/api/dictation/session", Access::SignedIn, http::answer<dictation_session>},
    {"POST", "/api/dictation/session/start", Access::SignedIn, http::answer<start_dictation_session>},
    {"POST", "/api/dictation/session/stop", Access::SignedIn, http::answer<stop_dictation_session>},
    {"POST", "/api/sync/reconnect", Access::SignedIn, http::answer<sync_reconnect_handler>},
    {"POST", "/mcp", Access::Public, http::answer<mcp::mcp_post_handler>},
    {"GET", "/mcp", Access::Public, http::answer<mcp::mcp_method_not_allowed_handler>},
    {"DELETE", "/mcp", Access::Public, http::answer<mcp::mcp_method_not_allowed_handler>},
    {"GET", "/api/mcp/connections", Access::SignedIn, http::answer<mcp::list_connections_handler>},
    {"DELETE", "/api/mcp/connections/:id", Access::SignedIn, http::answer<mcp::revoke_connection_handler>},
    {"POST", "/api/mcp/tokens", Access::SignedIn, http::answer<mcp::create_token_handler>},
    {"GET", "/api/mcp/settings", Access::SignedIn, http::answer<mcp::get_settings_handler>},
    {"PUT", "/api/mcp/settings", Access::SignedIn, http::answer<mcp::put_settings_handler>},
    {"GET", "/api/mcp/clients", Access::SignedIn, http::answer<mcp::list_clients_handler>},
    {"POST", "/api/mcp/clients/:id", Access::SignedIn, http::answer<mcp::setup_client_handler>},
    {"DELETE", "/api/mcp/clients/:id", Access::SignedIn, http::answer<mcp::remove_client_handler>},
};

// Guards extra_routes, which one thread may replace while another builds a router. It is a plain
// std::mutex, so a thread that already holds it must not lock it again; that limits what a hook
// may call.
std::mutex extra_mutex;
// One hook for the whole process, not one for each workspace: every router built while it is set
// gets its routes. A default-constructed std::function is empty and tests false, so without a call
// to set_extra_routes the routers hold the table's routes alone.
ExtraRoutes extra_routes;

}  // namespace

// The span refers to the constant array itself and copies nothing. The array has static storage,
// so the span stays valid for the life of the program. It shows the table as written: a row with a
// null handler would still appear here although build_router skips it, and routes added by the
// hook do not appear. Code that compares this span with a router has to allow for both. Where two
// rows of one method fit the same path, as /api/folders/tree and /api/folders/:id do for GET, the
// literal one is listed first; keep that order when adding rows.
std::span<const RouteRow> route_table() { return kRoutes; }

// Replaces the current hook and does not add to it: after setting A and then B, the next router
// gets only B's routes. Passing an empty function removes the hook. Routers that already exist are
// left as they are, because the hook is read only while build_router runs. The hook stays set
// until the next call, so a test that installs one has to clear it again if later routers should
// be built without it.
void set_extra_routes(ExtraRoutes extra) {
  // Assigning a std::function while another thread tests or calls it would be a data race. The
  // lock also makes this call wait while a router being built is still running the old hook.
  std::lock_guard lock(extra_mutex);
  // The parameter is the function's own copy, so it can be moved from. This avoids a second copy
  // of the callable and whatever it captured.
  extra_routes = std::move(extra);
}

}  // namespace routes

// Each call makes a new router, and nothing is cached between calls. The router is filled
// completely before it is returned, so the caller never sees one with only part of its routes. The
// pointer is to a const AppState, so neither the router nor the hook can replace a member of the
// state through it. The table is the same for every workspace; the state passed in is what ties
// the handlers to one of them.
std::shared_ptr<http::Router> build_router(std::shared_ptr<const AppState> state) {
  // The state is copied into the router and not moved, because the hook below receives the same
  // pointer. A move here could leave the hook with a null state.
  auto router = std::make_shared<http::Router>(state);
  // Rows are added in table order. A null handler is skipped because calling a null function
  // pointer is undefined behaviour; with three rows of which one is null, add runs twice and the
  // third path stays unregistered. The access level travels with its row, and SignedIn is what
  // runs the authentication step. The document, folder and page handlers read ctx.user() without a
  // check of their own, so their rows must stay SignedIn.
  for (const auto& row : routes::route_table())
    if (row.handler) router->add(row.method, row.path, row.access, row.handler);
  {
    // Held for the test and the call together, so the hook cannot be replaced between them or
    // destroyed while it runs. Two routers built at once therefore run the hook one after the
    // other. A hook must not call set_extra_routes or build_router on the same thread, since both
    // lock this mutex. The braces end the lock before the origins are read and the log line is
    // written, which do not need it.
    std::lock_guard lock(routes::extra_mutex);
    // Runs after the table so that the extra routes come last in registration order. The test is
    // needed because calling an empty std::function throws std::bad_function_call. The hook gets
    // the router by reference and adds its routes straight to it; it must not keep that reference
    // beyond the router's life. If it throws, the lock is released on the way out and build_router
    // returns no router.
    if (routes::extra_routes) routes::extra_routes(*router, state);
  }
  // Worked out once for each build. Nothing here repeats it, so an existing router does not pick
  // up a later change of the environment; a new one has to be built.
  router->set_extra_origins(http::allowed_origins_from_env());
  // The count is taken from the router and not from the size of the table, as null rows are left
  // out and the hook may have added routes. It has to follow both steps to include them.
  log::debug(log::kRoutes, "workspace router built with {} routes", router->route_count());
  return router;
}

}  // namespace drelva
