#pragma once
// The sync server's wire: the records read from its replies (strictly: a listed member missing
// or of another JSON type makes the whole reply unreadable), the bodies sent (every member
// present, in a fixed order), and a `Wire` that keeps one connection for all of its calls (one
// per push or pull; a sync tick keeps one per user for all of that user's pages).
//
//   sync::Wire wire(base, token);
//   auto page = TRY(wire.get_page(rid));        // RemotePage, or the call's failure
//
// A failure says how far it reaches (`SyncError::Scope`): a connection that could not be made
// stops the whole tick, a 401 stops that user's pages, anything else only this page; a call
// aborted because sync is stopping ends the tick and is recorded nowhere.
// Server-chosen ids go into paths as one percent-encoded segment; one that is empty, "." or
// "..", or longer than 1,024 bytes, makes its reply unreadable.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"
#include "util/json.h"

namespace drelva::sync {

struct SyncError {
  enum class Scope { Page, User, Tick, Stopped };
  std::string text;
  Scope scope = Scope::Page;

  SyncError() = default;
  SyncError(std::string t, Scope s = Scope::Page) : text(std::move(t)), scope(s) {}
  // A database or other application failure: its own text, this page only.
  SyncError(const AppError& e) : text(e.message()) {}
  // No reply: a connection that could not be made stops the whole tick.
  SyncError(const net::TransportError& e) : text(e.message), scope(scope_of(e.kind)) {}

  static Scope scope_of(net::TransportError::Kind kind) {
    if (kind == net::TransportError::Kind::Connect) return Scope::Tick;
    if (kind == net::TransportError::Kind::Aborted) return Scope::Stopped;
    return Scope::Page;
  }
};

template <typename T>
using SyncResult = std::expected<T, SyncError>;
using SyncStatus = std::expected<void, SyncError>;

inline std::unexpected<SyncError> sync_fail(std::string text, SyncError::Scope scope = SyncError::Scope::Page) {
  return std::unexpected(SyncError{std::move(text), scope});
}

struct RemotePage {
  std::string name;
  std::optional<std::string> color;
  std::optional<std::string> icon;
};

struct RemoteWidget {
  std::string id;
  std::string name;
  std::string widget_type;
  std::int64_t order_index = 0;
  std::int64_t column_span = 0;
  std::int64_t row_span = 0;
  std::optional<std::int64_t> column_offset;
  std::optional<std::string> data;
  std::string updated_at;
};

struct RemoteText {
  std::string content;
  std::optional<std::string> content_json;
  std::string updated_at;
  std::optional<std::string> yjs_state;
};

// Readers of reply bodies; the error is the reader's text.
SyncResult<RemotePage> read_remote_page(std::string_view body);
SyncResult<std::vector<RemoteWidget>> read_remote_widgets(std::string_view body);
SyncResult<RemoteText> read_remote_text(std::string_view body);
SyncResult<std::string> read_remote_id(std::string_view body);

// Bodies sent.
ojson new_folder_body();
ojson new_page_body(const std::string& name, const std::optional<std::string>& color,
                    const std::optional<std::string>& icon);
ojson page_name_body(const std::string& name);
ojson page_appearance_body(const std::optional<std::string>& color, const std::optional<std::string>& icon);
ojson new_widget_body(const std::string& name, const std::string& widget_type, std::int64_t column_span,
                      std::int64_t row_span, std::optional<std::int64_t> column_offset, std::int64_t order_index);
ojson widget_data_body(const std::string& data);
ojson widget_text_body(const std::string& content, const std::optional<std::string>& content_json);

// The limit of every sync call: 15 s, or DRELVA_CLOUD_TIMEOUT_MS.
std::chrono::milliseconds sync_timeout();

// What GET /folders/{fid} says about a candidate folder.
enum class FolderCheck { Use, Gone, Skip };

class Wire {
 public:
  // `stop` aborts the call in flight and fails every later one (the sync loop stopping).
  Wire(std::string base_url, std::string token, std::stop_token stop = {});

  // GET /pages/{rid} before a push: whether the remote page is gone (403/404); any other status
  // counts as present.
  SyncResult<bool> page_gone(const std::string& rid);
  // GET /folders/{fid}: whether a candidate folder can hold a new page.
  SyncResult<FolderCheck> check_folder(const std::string& fid);
  // POST /folders: a new folder's id.
  SyncResult<std::string> create_folder();
  // POST /folders/{fid}/pages: the new page id, or nullopt when the folder is gone.
  SyncResult<std::optional<std::string>> create_page(const std::string& fid, const std::string& name,
                                                     const std::optional<std::string>& color,
                                                     const std::optional<std::string>& icon);
  // GET /pages/{rid}/widgets right after creating the page (failures ignored: an empty list).
  std::vector<RemoteWidget> list_new_page_widgets(const std::string& rid);
  // DELETE /widgets/{wid}: true when deleted or already gone. `counted` false ignores every failure.
  SyncResult<bool> delete_widget(const std::string& wid, bool counted);
  // PUT /pages/{rid} (name) and PUT /pages/{rid}/appearance (colour and icon).
  SyncStatus put_name(const std::string& rid, const std::string& name);
  SyncStatus put_appearance(const std::string& rid, const std::optional<std::string>& color,
                            const std::optional<std::string>& icon);
  // POST /pages/{rid}/widgets: the new widget's id.
  SyncResult<std::string> create_widget(const std::string& rid, const std::string& name,
                                        const std::string& widget_type, std::int64_t column_span,
                                        std::int64_t row_span, std::optional<std::int64_t> column_offset,
                                        std::int64_t order_index);
  // PUT /widgets/{wid}/data and PUT /widgets/{wid}/text: Gone when the widget is gone there
  // (403/404; the push then fails too).
  enum class Put { Done, Gone };
  SyncResult<Put> put_data(const std::string& wid, const std::string& widget_name, const std::string& data);
  SyncResult<Put> put_text(const std::string& wid, const std::string& widget_name, const std::string& content,
                           const std::optional<std::string>& content_json);
  // GET /pages/{rid} of a pull: the page, or nullopt when gone.
  SyncResult<std::optional<RemotePage>> get_page(const std::string& rid);
  // GET /pages/{rid}/widgets of a pull.
  SyncResult<std::vector<RemoteWidget>> list_widgets(const std::string& rid);
  // GET /widgets/{wid}/text: nullopt when the text cannot be had (no reply, or a reply that is
  // not a text; the status is not tested).
  SyncResult<std::optional<RemoteText>> get_text(const std::string& wid);

 private:
  net::SendResult call(const char* method, const std::string& path, const std::optional<ojson>& body);

  std::string base_;
  std::string token_;
  std::chrono::milliseconds timeout_;
  std::stop_token stop_;
  net::Client client_;
};

}  // namespace drelva::sync
