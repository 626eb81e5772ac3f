#pragma once
// The desktop commands that manage workspaces and work across them. They answer Result like the
// rest of the code; the dispatcher (commands.cpp) turns an error into the command's text once.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/backend.h"
#include "base/error.h"
#include "util/json.h"

namespace drelva {

namespace db {
class Pool;
}

using CommandResult = Result<ojson>;

CommandResult list_workspaces(Backend& backend);
CommandResult create_workspace(Backend& backend, std::string_view name);
CommandResult rename_workspace(Backend& backend, std::string_view id, std::string_view name);
CommandResult switch_workspace(Backend& backend, std::string_view id);
CommandResult delete_workspace(Backend& backend, std::string_view id);

// A pool of any registered workspace: the active one's own, or a freshly opened one.
Result<std::shared_ptr<db::Pool>> open_workspace_pool(Backend& backend, std::string_view id);
// The user a token names in the workspace of `pool` (the guest without a token).
Result<std::string> verify_target_session(const db::Pool& pool, std::string_view secret,
                                          const std::optional<std::string>& token);
Status ensure_not_demo(Backend& backend, std::string_view id);
inline constexpr const char* kDemoReadOnlyMessage =
    "This demo is read only - copy what you need to one of your own workspaces (Copy, then Paste there).";

CommandResult carry_session(Backend& backend, std::string_view token);
CommandResult list_workspace_folders(Backend& backend, std::string_view id);

struct CopySource {
  std::optional<std::string> token;
  std::optional<std::string> source_workspace_id;
  std::string workspace_id;
  std::optional<std::string> target_token;
};
CommandResult copy_page_to_workspace(Backend& backend, const CopySource& source, std::string_view page_id,
                                     std::string_view folder_id);
CommandResult copy_folder_to_workspace(Backend& backend, const CopySource& source, std::string_view folder_id,
                                       const std::optional<std::string>& parent_id);
CommandResult copy_widget_to_workspace(Backend& backend, const CopySource& source, std::string_view widget_id,
                                       std::string_view page_id);

}  // namespace drelva
