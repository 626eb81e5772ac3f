/*
 * Speaks the sync server's HTTP API: it builds JSON bodies, sends them with the user's bearer
 * token and turns replies into records or a SyncError. Each Wire method goes through call(), then
 * sorts the status, then hands a body it needs to a reader. The readers go through parse() and
 * Fields, which keeps the first problem found, so a record is returned only when all its members
 * were read well. Statuses 403 and 404 often become an ordinary result instead of an error, and a
 * 401 widens the error to the user.
 */
#include "sync/wire.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "net/http_status.h"
#include "util/utf8.h"

namespace drelva::sync {

namespace {

using Scope = SyncError::Scope;

// Reads members of one reply object; the first problem is the reader's text.
class Fields {
 public:
  // Keeps a reference to `o`, so the parsed object must outlive the reader. A reply that is not an
  // object sets the problem here, and the member reads that follow then do nothing.
  explicit Fields(const ojson& o, std::string what) : o_(o), what_(std::move(what)) {
    if (!o_.is_object()) problem_ = fmt::format("the cloud server's {} is not a JSON object", what_);
  }
  // The empty string returned on a problem is a filler, not a value: callers read all members
  // first and test problem() before using the record.
  std::string str(const char* name) {
    const ojson* v = find(name);
    if (!v) return {};
    if (!v->is_string()) return wrong(name, "a string"), std::string();
    return v->get<std::string>();
  }
  // A missing member and a JSON null both give nullopt without a problem; only another type, such
  // as a number, is one.
  std::optional<std::string> opt_str(const char* name) {
    const ojson* v = find(name, true);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return wrong(name, "a string"), std::nullopt;
    return v->get<std::string>();
  }
  // A number written with a fraction, such as 2.0, is not an integer here and makes the reply
  // unreadable.
  std::int64_t int64(const char* name) {
    const ojson* v = find(name);
    if (!v) return 0;
    if (!v->is_number_integer()) return wrong(name, "an integer"), 0;
    return v->get<std::int64_t>();
  }
  std::optional<std::int64_t> opt_int64(const char* name) {
    const ojson* v = find(name, true);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_number_integer()) return wrong(name, "an integer"), std::nullopt;
    return v->get<std::int64_t>();
  }
  const std::optional<std::string>& problem() const { return problem_; }

 private:
  // Once a problem is set nothing more is looked up, so the text reported names the first bad
  // member and later ones can't replace it.
  const ojson* find(const char* name, bool optional = false) {
    if (problem_) return nullptr;
    auto it = o_.find(name);
    if (it == o_.end()) {
      if (!optional) problem_ = fmt::format("the cloud server's {} lacks `{}`", what_, name);
      return nullptr;
    }
    return &*it;
  }
  void wrong(const char* name, const char* type) {
    if (!problem_) problem_ = fmt::format("the cloud server's {} has `{}` that is not {}", what_, name, type);
  }
  const ojson& o_;
  std::string what_;
  std::optional<std::string> problem_;
};

SyncResult<ojson> parse(std::string_view body) {
  auto parsed = parse_ojson_strict(body);
  if (!parsed) return sync_fail("the cloud server's reply is not valid JSON: " + parsed.error().plain);
  return std::move(*parsed);
}

// An id the server chose travels as one path segment and is stored: one that a URL layer would
// read as a dot segment, or that is empty or huge, is refused with the whole reply.
constexpr std::size_t kMaxRemoteIdBytes = 1024;
// Bounds how much of a refused id is quoted, so a huge one can't flood the error text.
constexpr std::size_t kShownIdChars = 64;

// Refusing happens before the id reaches a path or the caller. The quoted part is cut between
// whole UTF-8 sequences, not at a byte count: for an id of 600 two-byte characters (1,200 bytes)
// the loop stops after 64 of them, with `cut` at 128.
SyncResult<std::string> usable_id(std::string id) {
  if (!id.empty() && id != "." && id != ".." && id.size() <= kMaxRemoteIdBytes) return id;
  std::size_t cut = 0;
  for (std::size_t chars = 0; cut < id.size() && chars < kShownIdChars; ++chars)
    cut += utf8_sequence_at(id, cut).length;
  std::string shown;
  append_json_string(shown, std::string_view(id).substr(0, std::min(cut, id.size())));
  return sync_fail("the cloud server answered an id that can't be used: " + shown);
}

// Only column_offset and data may be missing or null. The problem test comes before usable_id
// because a missing id reads as an empty string and would otherwise be reported as an unusable id.
SyncResult<RemoteWidget> widget_of(const ojson& o) {
  Fields f(o, "widget");
  RemoteWidget w;
  w.id = f.str("id");
  w.name = f.str("name");
  w.widget_type = f.str("widget_type");
  w.order_index = f.int64("order_index");
  w.column_span = f.int64("column_span");
  w.row_span = f.int64("row_span");
  w.column_offset = f.opt_int64("column_offset");
  w.data = f.opt_str("data");
  w.updated_at = f.str("updated_at");
  if (f.problem()) return sync_fail(*f.problem());
  w.id = TRY(usable_id(std::move(w.id)));
  return w;
}

// A 401 concerns the token, which all of the user's pages share, so its scope is User; a 404 or
// 500 stays with the page.
SyncError refused(fmt::format_string<std::string> text, long status) {
  return {fmt::format(text, status_text(status)), status == 401 ? Scope::User : Scope::Page};
}

// As refused(), with the widget's name put before the status in the text.
SyncError refused_widget(fmt::format_string<const std::string&, std::string> text, const std::string& name,
                         long status) {
  return {fmt::format(text, name, status_text(status)), status == 401 ? Scope::User : Scope::Page};
}

// Both statuses mean that this user can't reach the object. Methods that don't ask this, such as
// put_name and list_widgets, report them as plain failures.
bool gone(long status) { return status == 403 || status == 404; }

}  // namespace

// The name is required, while colour and icon may be missing or null.
SyncResult<RemotePage> read_remote_page(std::string_view body) {
  auto o = TRY(parse(body));
  Fields f(o, "page");
  RemotePage p;
  p.name = f.str("name");
  p.color = f.opt_str("color");
  p.icon = f.opt_str("icon");
  if (f.problem()) return sync_fail(*f.problem());
  return p;
}

// One unreadable widget fails the whole list, so a caller never takes a partial list for the
// complete one. An empty array is a valid, empty list.
SyncResult<std::vector<RemoteWidget>> read_remote_widgets(std::string_view body) {
  auto o = TRY(parse(body));
  if (!o.is_array()) return sync_fail("the cloud server's widget list is not a JSON array");
  std::vector<RemoteWidget> out;
  out.reserve(o.size());
  for (const auto& item : o) out.push_back(TRY(widget_of(item)));
  return out;
}

// A text needs content and updated_at; content_json and yjs_state may be missing or null.
SyncResult<RemoteText> read_remote_text(std::string_view body) {
  auto o = TRY(parse(body));
  Fields f(o, "text");
  RemoteText t;
  t.content = f.str("content");
  t.content_json = f.opt_str("content_json");
  t.updated_at = f.str("updated_at");
  t.yjs_state = f.opt_str("yjs_state");
  if (f.problem()) return sync_fail(*f.problem());
  return t;
}

// Used for the replies to creating a folder, page or widget; members other than `id` are ignored.
SyncResult<std::string> read_remote_id(std::string_view body) {
  auto o = TRY(parse(body));
  Fields f(o, "reply");
  std::string id = f.str("id");
  if (f.problem()) return sync_fail(*f.problem());
  return usable_id(std::move(id));
}

namespace {
// Absent values are sent as an explicit null, which keeps the member in the body.
ojson opt(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }
}  // namespace

ojson new_folder_body() {
  ojson o = ojson::object();
  o["name"] = "Synced from Drelva Desktop";
  o["parent_id"] = nullptr;
  return o;
}

ojson new_page_body(const std::string& name, const std::optional<std::string>& color,
                    const std::optional<std::string>& icon) {
  ojson o = ojson::object();
  o["name"] = name;
  o["color"] = opt(color);
  o["icon"] = opt(icon);
  return o;
}

ojson page_name_body(const std::string& name) {
  ojson o = ojson::object();
  o["name"] = name;
  return o;
}

ojson page_appearance_body(const std::optional<std::string>& color, const std::optional<std::string>& icon) {
  ojson o = ojson::object();
  o["color"] = opt(color);
  o["icon"] = opt(icon);
  return o;
}

// The order of the assignments is the order of the members sent. An absent column_offset goes out
// as null, which keeps it distinct from an offset of 0.
ojson new_widget_body(const std::string& name, const std::string& widget_type, std::int64_t column_span,
                      std::int64_t row_span, std::optional<std::int64_t> column_offset, std::int64_t order_index) {
  ojson o = ojson::object();
  o["name"] = name;
  o["widget_type"] = widget_type;
  o["column_span"] = column_span;
  o["row_span"] = row_span;
  o["column_offset"] = column_offset ? ojson(*column_offset) : ojson(nullptr);
  o["order_index"] = order_index;
  return o;
}

ojson widget_data_body(const std::string& data) {
  ojson o = ojson::object();
  o["data"] = data;
  return o;
}

// yjs_update is null in every text sent: a push carries the plain content and, when there is one,
// content_json.
ojson widget_text_body(const std::string& content, const std::optional<std::string>& content_json) {
  ojson o = ojson::object();
  o["content"] = content;
  o["content_json"] = opt(content_json);
  o["yjs_update"] = nullptr;
  return o;
}

// The Wire constructor calls this once, so one Wire keeps the same limit for all its calls.
std::chrono::milliseconds sync_timeout() {
  return net::env_milliseconds("DRELVA_CLOUD_TIMEOUT_MS").value_or(std::chrono::milliseconds(15000));
}

Wire::Wire(std::string base_url, std::string token, std::stop_token stop)
    : base_(std::move(base_url)), token_(std::move(token)), timeout_(sync_timeout()), stop_(std::move(stop)) {}

// Returns whatever status the server gave; only a missing reply is an error here, so each caller
// must judge the status itself. Redirects are not followed, which keeps the bearer token with the
// configured server.
net::SendResult Wire::call(const char* method, const std::string& path, const std::optional<ojson>& body) {
  // Method and path only: the token travels in a header and never reaches a log line.
  log::trace(log::kSync, "cloud {} {}", method, path);
  net::Request req(method, base_ + path);
  req.header("accept", "application/json");
  req.header("authorization", "Bearer " + token_);
  if (body) req.json(*body);
  req.timeout = timeout_;
  req.redirects = net::RedirectRule::None;
  req.stop = stop_;
  return client_.send(req);
}

// A 401 is split off first, since a refused token says nothing about the page. A 500 gives false,
// so a server fault is not mistaken for a deleted page.
SyncResult<bool> Wire::page_gone(const std::string& rid) {
  auto r = TRY(call("GET", "/pages/" + net::path_segment(rid), std::nullopt));
  if (r.status == 401) return std::unexpected(refused("couldn't reach the page on the cloud server ({})", 401));
  return gone(r.status);
}

// Skip covers statuses that settle nothing, such as 500: the folder can't be used now, but it is
// not known to be gone either.
SyncResult<FolderCheck> Wire::check_folder(const std::string& fid) {
  auto r = TRY(call("GET", "/folders/" + net::path_segment(fid), std::nullopt));
  if (r.status == 401)
    return std::unexpected(refused("couldn't reach the page's folder on the cloud server ({})", 401));
  if (r.success()) return FolderCheck::Use;
  if (gone(r.status)) return FolderCheck::Gone;
  return FolderCheck::Skip;
}

SyncResult<std::string> Wire::create_folder() {
  auto r = TRY(call("POST", "/folders", new_folder_body()));
  if (!r.success()) return std::unexpected(refused("couldn't create a folder on the cloud server ({})", r.status));
  return read_remote_id(r.body);
}

// A gone folder is a successful result holding nullopt, so the caller can tell it from a refusal
// such as 500, which is an error. The gone test must therefore come before the success test.
SyncResult<std::optional<std::string>> Wire::create_page(const std::string& fid, const std::string& name,
                                                         const std::optional<std::string>& color,
                                                         const std::optional<std::string>& icon) {
  auto r = TRY(call("POST", "/folders/" + net::path_segment(fid) + "/pages", new_page_body(name, color, icon)));
  if (gone(r.status)) return std::optional<std::string>();
  if (!r.success()) return std::unexpected(refused("couldn't create the page on the cloud server ({})", r.status));
  return TRY(read_remote_id(r.body));
}

// An empty result does not prove that the page has no widgets: no reply, a refusal and an
// unreadable list all end here as well.
std::vector<RemoteWidget> Wire::list_new_page_widgets(const std::string& rid) {
  auto r = call("GET", "/pages/" + net::path_segment(rid) + "/widgets", std::nullopt);
  if (!r || !r->success()) return {};
  return read_remote_widgets(r->body).value_or(std::vector<RemoteWidget>{});
}

// Without `counted` the result always holds a value, false for a failure, even when no reply came.
// With it, a missing reply or a refusal is an error. A 404 counts as deleted in both cases, so
// repeating a delete does no harm.
SyncResult<bool> Wire::delete_widget(const std::string& wid, bool counted) {
  auto r = call("DELETE", "/widgets/" + net::path_segment(wid), std::nullopt);
  if (!counted) return r && (r->success() || gone(r->status));
  auto reply = TRY(std::move(r));
  if (reply.success() || gone(reply.status)) return true;
  return std::unexpected(refused("couldn't delete a widget on the cloud server ({})", reply.status));
}

// Sends the name alone; colour and icon have their own call, put_appearance. A page gone by now is
// an error here, with Page scope.
SyncStatus Wire::put_name(const std::string& rid, const std::string& name) {
  auto r = TRY(call("PUT", "/pages/" + net::path_segment(rid), page_name_body(name)));
  if (!r.success()) return std::unexpected(refused("couldn't update the page on the cloud server ({})", r.status));
  return {};
}

SyncStatus Wire::put_appearance(const std::string& rid, const std::optional<std::string>& color,
                                const std::optional<std::string>& icon) {
  auto r = TRY(call("PUT", "/pages/" + net::path_segment(rid) + "/appearance", page_appearance_body(color, icon)));
  if (!r.success())
    return std::unexpected(refused("couldn't update the page's appearance on the cloud server ({})", r.status));
  return {};
}

// The id returned is the server's and is needed to address the widget in later calls. A 404 for
// the page is an error, not a separate result.
SyncResult<std::string> Wire::create_widget(const std::string& rid, const std::string& name,
                                            const std::string& widget_type, std::int64_t column_span,
                                            std::int64_t row_span, std::optional<std::int64_t> column_offset,
                                            std::int64_t order_index) {
  auto r = TRY(call("POST", "/pages/" + net::path_segment(rid) + "/widgets",
                    new_widget_body(name, widget_type, column_span, row_span, column_offset, order_index)));
  if (!r.success())
    return std::unexpected(refused_widget("couldn't create widget '{}' on the cloud server ({})", name, r.status));
  return read_remote_id(r.body);
}

// Gone is a value, not an error, so the caller must look at the result: an expected that holds a
// value does not mean that the data arrived.
SyncResult<Wire::Put> Wire::put_data(const std::string& wid, const std::string& widget_name,
                                     const std::string& data) {
  auto r = TRY(call("PUT", "/widgets/" + net::path_segment(wid) + "/data", widget_data_body(data)));
  if (r.success()) return Put::Done;
  if (gone(r.status)) return Put::Gone;
  return std::unexpected(
      refused_widget("couldn't send the data of widget '{}' to the cloud server ({})", widget_name, r.status));
}

// Statuses are sorted as in put_data, and here too Gone comes back as a value.
SyncResult<Wire::Put> Wire::put_text(const std::string& wid, const std::string& widget_name,
                                     const std::string& content, const std::optional<std::string>& content_json) {
  auto r = TRY(call("PUT", "/widgets/" + net::path_segment(wid) + "/text", widget_text_body(content, content_json)));
  if (r.success()) return Put::Done;
  if (gone(r.status)) return Put::Gone;
  return std::unexpected(
      refused_widget("couldn't send the text of widget '{}' to the cloud server ({})", widget_name, r.status));
}

// Three outcomes: a page, nullopt for 403 or 404, and an error for the rest. A 500 thus never
// looks like a page that was removed.
SyncResult<std::optional<RemotePage>> Wire::get_page(const std::string& rid) {
  auto r = TRY(call("GET", "/pages/" + net::path_segment(rid), std::nullopt));
  if (gone(r.status)) return std::optional<RemotePage>();
  if (!r.success()) return std::unexpected(refused("couldn't reach the page on the cloud server ({})", r.status));
  return TRY(read_remote_page(r.body));
}

// A 404 is an error here instead of an empty list, so a page that vanished after get_page can't
// pass for one without widgets.
SyncResult<std::vector<RemoteWidget>> Wire::list_widgets(const std::string& rid) {
  auto r = TRY(call("GET", "/pages/" + net::path_segment(rid) + "/widgets", std::nullopt));
  if (!r.success()) return std::unexpected(refused("couldn't list widgets from the cloud server ({})", r.status));
  return read_remote_widgets(r.body);
}

// No failure gets out, not even a 401 or an aborted call, so nullopt means "unknown" and not
// "empty text". An error reply such as {"error":"x"} is turned away by the reader because it lacks
// `content`.
SyncResult<std::optional<RemoteText>> Wire::get_text(const std::string& wid) {
  auto r = call("GET", "/widgets/" + net::path_segment(wid) + "/text", std::nullopt);
  if (!r) return std::optional<RemoteText>();
  auto t = read_remote_text(r->body);
  if (!t) return std::optional<RemoteText>();
  return std::optional<RemoteText>(std::move(*t));
}

}  // namespace drelva::sync
