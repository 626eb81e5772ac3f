#pragma once
// The desktop commands that manage workspaces and work across them.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend.h"
#include "util/json.h"

namespace drelva {

namespace db {
class Pool;
}

using CommandResult = std::expected<ojson, std::string>;

CommandResult list_workspaces(Backend& b);
CommandResult create_workspace(Backend& b, std::string_view name);
CommandResult rename_workspace(Backend& b, std::string_view id, std::string_view name);
CommandResult switch_workspace(Backend& b, std::string_view id);
CommandResult delete_workspace(Backend& b, std::string_view id);

// A pool of any registered workspace: the active one's own, or a freshly opened one.
std::expected<std::shared_ptr<db::Pool>, std::string> open_workspace_pool(Backend& b, std::string_view id);
// The user a token names in the workspace of `pool` (the guest without a token).
std::expected<std::string, std::string> verify_target_session(const db::Pool& pool, std::string_view secret,
                                                              const std::optional<std::string>& token);
std::expected<void, std::string> ensure_not_demo(Backend& b, std::string_view id);
inline constexpr const char* kDemoReadOnlyMessage =
    "This demo is read only - copy what you need to one of your own workspaces (Copy, then Paste there).";

CommandResult carry_session(Backend& b, std::string_view token);
CommandResult list_workspace_folders(Backend& b, std::string_view id);

struct CopySource {
  std::optional<std::string> token;
  std::optional<std::string> source_workspace_id;
  std::string workspace_id;
  std::optional<std::string> target_token;
};
CommandResult copy_page_to_workspace(Backend& b, const CopySource& c, std::string_view page_id,
                                     std::string_view folder_id);
CommandResult copy_folder_to_workspace(Backend& b, const CopySource& c, std::string_view folder_id,
                                       const std::optional<std::string>& parent_id);
CommandResult copy_widget_to_workspace(Backend& b, const CopySource& c, std::string_view widget_id,
                                       std::string_view page_id);

}  // namespace drelva
