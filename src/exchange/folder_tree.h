#pragma once
// A workspace database to and from the export file's records.
//
//   auto file = TRY(read_folder_tree(pool, user_id, std::nullopt, "My workspace"));
//   TRY(insert_workspace_tree(pool, file.folders, parent_id, creator_id, /*pages_read_only=*/false));
//
// The export keeps every folder of the tree and the pages the user may read (read from the access
// view in one statement); a failing access check fails the export with that error instead of
// silently leaving pages out. The folder walk stops at a parent cycle. Stored JSON (`data`,
// `content_json`) is copied as its text, never parsed; the writer re-indents it.
//
// The import writes everything in one BEGIN IMMEDIATE transaction with statements prepared once
// and reused for every row, so a large file costs one pass and a refused row leaves nothing
// behind. Every row gets fresh ids and the one timestamp of the call; pages are private and
// unshared; names of folders and pages are trimmed ("Folder", "Page" when nothing is left),
// widget names are kept as they are; spans are clamped; texts are written only for text and
// rich-text widgets (Markdown first); an AI-chat widget gets a fresh empty chat session.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "exchange/workspace_file.h"

namespace drelva {
namespace db {
class Pool;
}

namespace exchange {

inline constexpr const char* kFolderGoneMessage = "That folder no longer exists.";

// The whole workspace (no root) or one folder with everything below it, as the user sees it.
// NotFound "That folder no longer exists." when `root_folder_id` names no folder.
Result<WorkspaceFile> read_folder_tree(const db::Pool& pool, std::string_view user_id,
                                       const std::optional<std::string>& root_folder_id, std::string name);

// The same tree written as the export file's text (serialize_workspace_file's bytes), each
// widget straight from its row: no records of widgets or copies of their texts.
Result<std::string> export_folder_tree(const db::Pool& pool, std::string_view user_id,
                                       const std::optional<std::string>& root_folder_id, std::string name);

// The same text handed to `sink` in pieces as it is written (write_workspace_file), never whole:
// a refusal found before the first piece hands on nothing.
Status write_folder_tree(const db::Pool& pool, std::string_view user_id, const std::optional<std::string>& root_folder_id,
                         std::string name, const ExportSink& sink);

// Inserts the folders (under `parent_id`, or at the top level) with everything below them.
// NotFound "That folder no longer exists." when `parent_id` names no folder.
// A refused widget row gives "\"{widget}\" on \"{page}\": {database error}".
Status insert_workspace_tree(const db::Pool& pool, const std::vector<FolderFile>& folders,
                             const std::optional<std::string>& parent_id, std::string_view creator_id,
                             bool pages_read_only);

}  // namespace exchange
}  // namespace drelva
