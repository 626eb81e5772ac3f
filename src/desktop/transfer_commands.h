#pragma once
// The export and import desktop commands, and the new-workspace-from-file operation the demos
// reuse. Every failure is one user-facing text (AppError::command_message). What they do inside a
// workspace's database is exchange/transfer.h; here are the open workspace, the sign-in and the
// registry.
//
// The registry lock is held only for the name checks, the append and the reply, never across
// database work. The free name is searched again under the lock at the append, so two imports
// at once never register one name. The workspace is built under workspaces/.importing-ID and
// renamed into place under the registry lock just before the entry is saved (desktop/workspaces.h
// says how a start cleans up after a crash); a failed import removes the folder it made, and
// nothing else.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/backend.h"
#include "exchange/workspace_file.h"

namespace drelva {

inline constexpr const char* kNotOpenMessage = "The workspace isn't open yet.";
inline constexpr const char* kImportedWorkspaceName = "Imported workspace";

// A new workspace holding `folders`, registered under a free form of `name` and activated.
// `demo` marks it as that demo's workspace with read-only pages. Returns the registry reply.
Result<ojson> import_workspace_file(Backend& backend, std::string_view name,
                                    const std::vector<exchange::FolderFile>& folders,
                                    const std::optional<std::string>& demo);

// The commands: an export answers the file's text as a JSON string, or with `output` hands it
// there as it is written and answers null (platform::TextOutput); import_workspace the registry
// reply; import_folder null.
Result<ojson> export_workspace(Backend& backend, const std::optional<std::string>& token,
                               platform::TextOutput* output = nullptr);
Result<ojson> export_folder(Backend& backend, const std::optional<std::string>& token, std::string_view folder_id,
                            platform::TextOutput* output = nullptr);
Result<ojson> import_workspace(Backend& backend, std::string_view text);
Result<ojson> import_folder(Backend& backend, const std::optional<std::string>& token, std::string_view text,
                            const std::optional<std::string>& parent_id);

}  // namespace drelva
