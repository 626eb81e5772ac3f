#include "exchange/demos.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "desktop/activation.h"
#include "exchange/transfer_commands.h"
#include "exchange/workspace_file.h"
#include "base/log.h"
#include "net/http_client.h"
#include "net/http_status.h"
#include "net/url.h"
#include "domain/state.h"
#include "util/text.h"
#include "util/utf8.h"

#ifndef DRELVA_DEMOS_INDEX_URL
#error "DRELVA_DEMOS_INDEX_URL comes from the build (CMakeLists.txt)"
#endif

namespace drelva::exchange {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDemosUrlVariable = "DRELVA_DEMOS_URL";
constexpr std::size_t kMaxIndexBytes = 1024 * 1024;

AppError message(std::string text) { return AppError::bad_request(std::move(text)); }

net::Request demo_request(const std::string& url, std::size_t cap) {
  net::Request request(url);
  request.timeout = kDemoRequestTimeout;
  request.max_reply_bytes = cap;
  request.redirects = net::RedirectRule::HttpOrHttps;
  return request;
}

// One lock per demo (and data folder), so two opens of one demo never import it twice. The
// entries go once nobody holds them.
std::shared_ptr<std::mutex> open_lock_for(const Backend& backend, std::string_view id) {
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  std::erase_if(locks, [](const auto& item) { return item.second.expired(); });
  auto& slot = locks[backend.data_dir.string() + '\n' + std::string(id)];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

// The registry reply with the already opened demo workspace `workspace_id` active.
Result<ojson> reopen(Backend& backend, const std::string& workspace_id) {
  TRY(activate_workspace(backend, workspace_id));
  std::lock_guard lock(backend.registry_mutex);
  return registry_to_json(backend.registry);
}

Result<std::string> download_demo(const FetchedDemoList& index, const Demo& demo) {
  auto url = TRY_MAP(net::resolve_url(index.address, demo.file), message);
  auto request = demo_request(url, kMaxDemoBytes);
  // An error page is not read at all: its status is the answer.
  long head_status = 0;
  request.on_head = [&](long status, std::optional<std::uint64_t>) {
    head_status = status;
    return status >= 200 && status <= 299;
  };
  auto reply = net::send(request);
  if (!reply) {
    using Kind = net::TransportError::Kind;
    if (reply.error().kind == Kind::TooLarge) return fail(message(kDemoTooLargeMessage));
    if (reply.error().kind == Kind::Aborted && head_status != 0)
      return fail(message(fmt::format("Couldn't download the demo ({}).", status_text(head_status))));
    return fail(message(fmt::format("Couldn't download the demo: {}", reply.error().message)));
  }
  if (!reply->success())
    return fail(message(fmt::format("Couldn't download the demo ({}).", status_text(reply->status))));
  return std::move(reply->body);
}

// After a failed import: when it got as far as registering the workspace, the entry is taken
// out again (and saved), the workspace before it is opened again if the new one went live, and
// its folder is removed. A failure before the registry step left nothing to undo.
void undo_failed_open(Backend& backend, std::string_view demo_id, const std::string& previous_active) {
  std::string made;
  {
    std::lock_guard lock(backend.registry_mutex);
    const WorkspaceEntry* entry = backend.registry.find_demo(demo_id);
    if (!entry) return;
    made = entry->id;
    backend.registry.remove(made);
    if (backend.registry.active == made) backend.registry.active = previous_active;
    if (auto saved = save_registry(backend.registry, backend.data_dir); !saved)
      log::warn(log::kWorkspaces, "couldn't save the registry after a failed demo open: {}", saved.error().message());
  }
  if (auto state = current_workspace_state(backend); state && state->workspace_id == made) {
    if (auto back = activate_workspace(backend, previous_active); !back)
      log::warn(log::kWorkspaces, "couldn't open workspace {} again: {}", previous_active, back.error().message());
  }
  auto dir = workspace_dir(backend.data_dir, made);
  if (!dir) return;
  std::error_code ec;
  fs::remove_all(*dir, ec);
  if (ec) log::warn(log::kWorkspaces, "couldn't remove {}: {}", dir->string(), ec.message());
}

}  // namespace

std::string_view builtin_demos_url() { return DRELVA_DEMOS_INDEX_URL; }

std::string builtin_demos_domain() { return net::url_host(builtin_demos_url()); }

std::string demos_index_address() {
  const char* value = std::getenv(kDemosUrlVariable);
  std::string_view trimmed = value ? trim_ws(value) : std::string_view();
  return std::string(trimmed.empty() ? builtin_demos_url() : trimmed);
}

Result<FetchedDemoList> fetch_demo_list() {
  auto address = TRY_MAP(net::parse_url(demos_index_address()), message);
  auto reply = net::send(demo_request(address, kMaxIndexBytes));
  if (!reply) {
    using Kind = net::TransportError::Kind;
    // A body that broke off or passed the cap was reached but couldn't be read.
    if (reply.error().kind == Kind::TooLarge || reply.error().kind == Kind::EndedEarly)
      return fail(message(kDemoListUnreadableMessage));
    return fail(message(fmt::format("Couldn't reach {} for the demos - check the internet connection.",
                                    builtin_demos_domain())));
  }
  if (!reply->success())
    return fail(message(fmt::format("The demos aren't available right now ({}).", status_text(reply->status))));
  auto list = demo_list_from_json_text(reply->body);
  if (!list) return fail(message(kDemoListUnreadableMessage));
  return FetchedDemoList{std::move(address), std::move(list->demos)};
}

Result<ojson> list_demos() {
  auto index = TRY(fetch_demo_list());
  ojson out = ojson::array();
  for (const auto& demo : index.demos) out.push_back(demo_to_json(demo));
  return out;
}

Result<ojson> open_demo(Backend& backend, std::string_view id) {
  auto serial = open_lock_for(backend, id);
  std::lock_guard open_lock(*serial);

  std::string previous_active;
  std::optional<std::string> opened_before;
  {
    std::lock_guard lock(backend.registry_mutex);
    previous_active = backend.registry.active;
    if (const WorkspaceEntry* entry = backend.registry.find_demo(id)) opened_before = entry->id;
  }
  if (opened_before) return reopen(backend, *opened_before);

  auto index = TRY(fetch_demo_list());
  const Demo* demo = nullptr;
  for (const auto& candidate : index.demos) {
    if (candidate.id != id) continue;
    demo = &candidate;
    break;
  }
  if (!demo) return fail(message(kDemoGoneMessage));

  auto body = TRY(download_demo(index, *demo));
  auto file = TRY(parse_workspace_export(utf8_lossy(body)));
  body.clear();
  body.shrink_to_fit();

  auto reply = import_workspace_file(backend, "Demo: " + demo->name, file.folders, std::string(id));
  if (!reply) undo_failed_open(backend, id, previous_active);
  return reply;
}

}  // namespace drelva::exchange
