#pragma once
// The workspace export file: five nested records, the writer and the reader.
//
//   auto file = TRY(parse_workspace_export(text));      // one of the four import messages
//   std::string text = TRY(serialize_workspace_file(file));  // two-space pretty JSON, no final newline
//   TRY(write_workspace_file(file, widgets, sink));           // the same text, handed on as it is made
//
// The reader is a JSON reader of its own rather than nlohmann's, because it must say where a
// problem is: a missing field is reported where its object ends, a duplicate, a wrong type or a
// wrong length where the offending key or value starts (line and column from 1, columns in
// characters). It also reads records given as arrays of their member values, applies the null
// rules per member and refuses a repeated record member. It works in one pass, linear in the
// text, and stops at 127 levels of nesting before recursing further, so no input can exhaust
// the stack. Folders have a budget of their own: a chain of kMaxFolderDepth folders (what the
// API lets a workspace hold) reads back, the levels of its records not counted against the 127;
// one more is refused. Integers are signed 64-bit; a fraction, an exponent or an out-of-range
// number where an integer is due is a shape error. A file that is JSON but too deep gets a
// message of its own; values quoted in a message are cut to their first characters.
//
// `data` and `content_json` are free JSON values, held as their JSON text (the reader gives it
// compact, as the database keeps it; the export gives it as stored). They are copied and
// re-indented as text (free_json.h), so numbers keep their exact text, whatever their size. Inside
// them a repeated
// member keeps the last value at the first member's position, as a browser's JSON.parse does.
// They have their own nesting budget of kMaxExportDepth levels wherever they sit in the file, so
// what the export writes always reads back; a deeper value fails the export.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/folder_walk.h"
#include "util/json.h"

namespace drelva::exchange {

inline constexpr const char* kExportFormat = "drelva-workspace";
inline constexpr std::int64_t kExportVersion = 1;
inline constexpr int kMaxExportDepth = kMaxStoredJsonDepth;

inline constexpr const char* kNotJsonMessage = "This file isn't valid JSON.";
inline constexpr const char* kNotExportMessage = "This file isn't a Drelva workspace export.";
inline constexpr const char* kNewerVersionMessage =
    "This workspace was exported by a newer version of Drelva - update the app to import it.";

struct TextFile {
  std::string content;
  std::optional<std::string> content_json;  // JSON text; nullopt for null or absent

  bool operator==(const TextFile&) const = default;
};

struct WidgetFile {
  std::string name;
  std::string widget_type;
  std::int64_t column_span = 3;
  std::int64_t row_span = 3;
  std::optional<std::int64_t> column_offset;
  std::optional<std::string> background_color;
  bool read_only = false;
  std::optional<std::string> data;  // JSON text; nullopt for null or absent
  std::optional<TextFile> text;
  std::optional<std::string> markdown;

  bool operator==(const WidgetFile&) const = default;
};

struct PageFile {
  std::string name;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  std::vector<WidgetFile> widgets;

  bool operator==(const PageFile&) const = default;
};

struct FolderFile {
  std::string name;
  std::optional<std::string> color;
  std::vector<FolderFile> folders;
  std::vector<PageFile> pages;

  bool operator==(const FolderFile&) const = default;
};

struct WorkspaceFile {
  std::string format = kExportFormat;
  std::int64_t version = kExportVersion;
  std::string name;
  std::string exported_at;
  std::vector<FolderFile> folders;

  bool operator==(const WorkspaceFile&) const = default;
};

// The file's text. Stored JSON that isn't JSON is written as null (what the reader would have
// made of it); a value nested deeper than kMaxExportDepth levels fails with
// "Couldn't export the widget 'NAME' on the page 'PAGE': its data is nested deeper than 127
// levels.", a folder chain longer than kMaxFolderDepth with "Couldn't export the folder 'NAME':
// folders are nested deeper than 250 levels." (names cut to their first characters). The
// output's size is reserved from the records' lengths.
Result<std::string> serialize_workspace_file(const WorkspaceFile& file);

// One widget as the export reads it, viewing the row it comes from (nothing copied).
struct WidgetView {
  std::string_view name;
  std::string_view widget_type;
  std::int64_t column_span = 3;
  std::int64_t row_span = 3;
  std::optional<std::int64_t> column_offset;
  std::optional<std::string_view> background_color;
  bool read_only = false;
  std::optional<std::string_view> data;
  bool has_text = false;
  std::string_view content;
  std::optional<std::string_view> content_json;
};

// The same file, with the widgets of every page given by `widgets` (the records' own widgets
// are not written): it calls `emit` once per widget, in order, while the page is being written,
// so an export writes them straight from its rows. `reserve` is reserved up front; after the
// first pages the output is reserved again at their average size per page.
using EmitWidget = std::function<Status(const WidgetView&)>;
using PageWidgets = std::function<Status(const PageFile& page, const EmitWidget& emit)>;
Result<std::string> serialize_workspace_file(const WorkspaceFile& file, const PageWidgets& widgets,
                                             std::size_t reserve);

// The same text handed to `sink` as it is written, in pieces of about kExportPiece bytes (the
// last one shorter), so what the writing holds at once is about a piece and the longest stored
// value, whatever the file's size. The folder chain is checked before anything is handed on, and
// a file shorter than a piece is handed on whole at its end, so a refusal there hands on nothing;
// the sink's own error stops the writing and is answered.
inline constexpr std::size_t kExportPiece = std::size_t{256} * 1024;
using ExportSink = std::function<Status(std::string_view piece)>;
Status write_workspace_file(const WorkspaceFile& file, const PageWidgets& widgets, const ExportSink& sink);

// The file, or AppError::bad_request with one of the four messages (the shape message names
// the problem and where it was met).
Result<WorkspaceFile> parse_workspace_export(std::string_view text);

}  // namespace drelva::exchange
