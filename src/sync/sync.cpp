#include "sync/sync.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "cloud/client.h"
#include "cloud/sessions.h"
#include "db/pool.h"
#include "db/query.h"
#include "base/log.h"
#include "net/http_client.h"
#include "net/http_status.h"
#include "domain/records.h"
#include "domain/state.h"
#include "sync/book.h"
#include "util/ids.h"
#include "util/time.h"
#include "domain/widgets.h"

namespace drelva::sync {

namespace {

using Scope = SyncError::Scope;

constexpr const char* kNotConfigured = "cloud sync isn't configured";
constexpr const char* kNotConnected = "not connected to the cloud server - log out and back in to reconnect";

// ---- one sync operation per page ----

std::mutex g_lock_mutex;
std::condition_variable g_lock_cv;
std::set<std::string> g_busy_pages;

class PageLock {
 public:
  PageLock(const AppState& st, std::string_view page_id) : key_(st.db->path().string() + '\n' + std::string(page_id)) {
    std::unique_lock lock(g_lock_mutex);
    g_lock_cv.wait(lock, [&] { return !g_busy_pages.contains(key_); });
    g_busy_pages.insert(key_);
  }
  ~PageLock() {
    {
      std::lock_guard lock(g_lock_mutex);
      g_busy_pages.erase(key_);
    }
    g_lock_cv.notify_all();
  }
  PageLock(const PageLock&) = delete;
  PageLock& operator=(const PageLock&) = delete;

 private:
  std::string key_;
};

struct Session {
  std::string base;
  std::string token;
};

SyncResult<Session> session_for(const AppState& st, const std::string& user_id) {
  auto base = cloud::base_url(st);
  if (!base) return sync_fail(kNotConfigured);
  auto token = cloud::cloud_token_of(st, user_id);
  if (!token) return sync_fail(kNotConnected);
  return Session{*base, *token};
}

SyncResult<Page> read_page_row(SQLite::Database& db, const std::string& page_id) {
  auto page = db::query_opt(db, "SELECT * FROM pages WHERE id = ?1", read_page, page_id);
  if (!page) return sync_fail(page.error().message());
  if (!*page) return sync_fail("page not found");
  return std::move(**page);
}

// A remote time in this application's own format; nullopt when it does not parse.
std::optional<std::string> own_time(const std::string& remote) {
  auto tp = parse_rfc3339(remote);
  if (!tp) return std::nullopt;
  return format_time(*tp);
}

// A local widget of the page being synced, with its text's time and its bookkeeping.
struct LocalWidget {
  Widget w;
  std::optional<std::string> text_updated_at;  // no texts row: none
  WidgetSeen seen;
  bool has_seen = false;
  WidgetSeen stored;  // as in the table: unchanged bookkeeping is not written again
  bool dropped = false;  // its remote copy is gone: no bookkeeping until it is created again
};

// Writes the widget's bookkeeping when it changed (each write is a commit of its own).
Status persist_seen(SQLite::Database& db, LocalWidget& l) {
  if (l.dropped || (l.has_seen && l.seen == l.stored)) return {};
  TRY(save_widget_seen(db, l.w.id, l.seen));
  l.stored = l.seen;
  l.has_seen = true;
  return {};
}

// Widget records a pull is to write, by local widget id; written together at its end.
using PendingSeen = std::map<std::string, WidgetSeen>;

// Notes a pull's record of the widget for writing. Newer remote times alone (the echo of this
// device's own uploads, whose replies carry no time) are not written when a remote time is
// already on record: the next pull then finds the remote time differing again, compares the
// values and, as they are equal, takes nothing, so nothing is lost, and a tick that changes
// nothing makes no disk write. With no remote time on record one is always written, since a
// remote time is never compared with a local one once a record exists.
void note_pulled_seen(PendingSeen& pending, const LocalWidget& l) {
  if (l.has_seen) {
    WidgetSeen known = l.seen;
    if (l.stored.remote_updated_at) known.remote_updated_at = l.stored.remote_updated_at;
    if (l.stored.text_remote_updated_at) known.text_remote_updated_at = l.stored.text_remote_updated_at;
    if (known == l.stored) return;
  }
  pending[l.w.id] = l.seen;
}

SyncResult<std::vector<LocalWidget>> local_widgets(SQLite::Database& db, const std::string& page_id) {
  auto rows = db::query_all(
      db,
      "SELECT w.*, t.updated_at AS text_updated_at, s.widget_id AS seen_id FROM widgets w "
      "LEFT JOIN texts t ON t.widget_id = w.id LEFT JOIN sync_widget_seen s ON s.widget_id = w.id "
      "WHERE w.page_id = ?1 ORDER BY w.order_index",
      [](const db::Row& r) {
        LocalWidget l;
        l.w = widget_from_row(r);
        l.text_updated_at = r.opt_text("text_updated_at");
        l.has_seen = !r.is_null("seen_id");
        return l;
      },
      page_id);
  if (!rows) return sync_fail(rows.error().message());
  for (auto& l : *rows)
    if (l.has_seen) l.stored = l.seen = TRY(db_(load_widget_seen(db, l.w.id)));
  return std::move(*rows);
}

bool widget_changed(const LocalWidget& l, const std::optional<std::string>& last_synced_at) {
  return changed_locally(l.seen.local_updated_at, l.w.updated_at, last_synced_at);
}
bool text_changed(const LocalWidget& l, const std::optional<std::string>& last_synced_at) {
  return l.text_updated_at && changed_locally(l.seen.text_local_updated_at, *l.text_updated_at, last_synced_at);
}

// Whether the page holds anything this device has not sent yet.
SyncResult<bool> needs_push(SQLite::Database& db, const Page& page) {
  if (!page.remote_page_id || !page.last_synced_at) return true;
  if (page.updated_at > *page.last_synced_at) return true;
  if (!TRY(db_(recorded_deletions(db, page.id))).empty()) return true;
  for (const auto& l : TRY(local_widgets(db, page.id))) {
    if (!l.w.remote_widget_id) return true;
    if (widget_changed(l, page.last_synced_at) || text_changed(l, page.last_synced_at)) return true;
  }
  return false;
}

// Touches only rows that hold something to forget: a page that never synced costs no write.
Status clear_ids(SQLite::Database& db, std::string_view page_id) {
  TRY(ensure_book(db));
  TRY(db::exec(db,
               "UPDATE pages SET remote_page_id = NULL, remote_folder_id = NULL, last_synced_at = NULL WHERE id = ?1 "
               "AND (remote_page_id IS NOT NULL OR remote_folder_id IS NOT NULL OR last_synced_at IS NOT NULL)",
               page_id));
  TRY(db::exec(db, "UPDATE widgets SET remote_widget_id = NULL WHERE page_id = ?1 AND remote_widget_id IS NOT NULL",
               page_id));
  TRY(db::exec(db, "DELETE FROM sync_widget_seen WHERE widget_id IN (SELECT id FROM widgets WHERE page_id = ?1)",
               page_id));
  TRY(db::exec(db, "DELETE FROM sync_widget_deletions WHERE page_id = ?1", page_id));
  TRY(db::exec(db, "DELETE FROM sync_page_seen WHERE page_id = ?1", page_id));
  return {};
}

// ---- push ----

// Makes the remote page (folder search, at most two attempts) and returns its id and folder.
SyncResult<std::pair<std::string, std::string>> create_remote_page(Wire& wire, SQLite::Database& db, const Page& page) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto candidates = TRY(db_(db::query_all(
        db, "SELECT DISTINCT remote_folder_id FROM pages WHERE remote_folder_id IS NOT NULL",
        [](const db::Row& r) { return r.text("remote_folder_id"); })));
    std::optional<std::string> folder;
    for (const auto& fid : candidates) {
      auto check = TRY(wire.check_folder(fid));
      if (check == FolderCheck::Use) {
        folder = fid;
        break;
      }
      if (check == FolderCheck::Gone) TRY(db_(clear_remote_folder(db, fid)));
    }
    if (!folder) folder = TRY(wire.create_folder());
    auto rid = TRY(wire.create_page(*folder, page.name, page.color, page.icon));
    if (rid) return std::pair{*rid, *folder};
    TRY(db_(clear_remote_folder(db, *folder)));
  }
  return sync_fail("couldn't create the page on the cloud server (its folder there keeps disappearing)");
}

SyncStatus push_widgets(Wire& wire, SQLite::Database& db, const std::string& rid, std::vector<LocalWidget>& locals,
                        const std::optional<std::string>& last_synced_at);

// `pulled`: widget records the pull of the same tick handed on (see pull_locked).
SyncStatus push_locked(const AppState& st, Wire& wire, const std::string& page_id, bool skip_existence_check,
                       const PendingSeen* pulled = nullptr) {
  auto conn = TRY(db_(st.db->get()));
  auto& db = conn.db();
  TRY(db_(ensure_book(db)));
  // The sync time is taken before anything is read: a save that lands during the push is newer.
  const std::string started = now_rfc3339();
  Page page = TRY(read_page_row(db, page_id));

  if (page.remote_page_id && !skip_existence_check && TRY(wire.page_gone(*page.remote_page_id))) {
    TRY(db_(clear_ids(db, page_id)));
    page = TRY(read_page_row(db, page_id));
  }

  bool first = false;
  if (!page.remote_page_id) {
    first = true;
    // Ids left from an earlier remote copy would make the new page lack those widgets.
    TRY(db_(clear_ids(db, page_id)));
    auto [rid, fid] = TRY(create_remote_page(wire, db, page));
    // Stored at once: a push that fails later must not create a second remote page on retry.
    TRY(db_(db::exec(db, "UPDATE pages SET remote_page_id = ?1, remote_folder_id = ?2 WHERE id = ?3", rid, fid,
                     page_id)));
    page.remote_page_id = rid;
    page.remote_folder_id = fid;
    page.last_synced_at.reset();
    for (const auto& w : wire.list_new_page_widgets(rid)) (void)wire.delete_widget(w.id, false);
  }
  const std::string rid = *page.remote_page_id;

  for (const auto& wid : TRY(db_(recorded_deletions(db, page_id)))) {
    TRY(wire.delete_widget(wid, true));
    TRY(db_(forget_deletion(db, page_id, wid)));
  }

  // What the server now has of the page's name and appearance is recorded with the upload times
  // below (one commit). A call that fails before that leaves the earlier record, so the next push
  // sends the same values again, which changes nothing there.
  PageSeen seen = TRY(db_(load_page_seen(db, page_id)));
  const PageSeen stored_seen = seen;
  auto save_seen = [&]() -> Status {
    if (seen == stored_seen) return {};
    return save_page_seen(db, page_id, seen);
  };
  if (first || seen.name != page.name) {
    TRY(wire.put_name(rid, page.name));
    seen.name = page.name;
  }
  if (first || !seen.appearance_known || seen.color != page.color || seen.icon != page.icon) {
    if (auto sent = wire.put_appearance(rid, page.color, page.icon); !sent) {
      (void)save_seen();
      return sent;
    }
    seen.appearance_known = true;
    seen.color = page.color;
    seen.icon = page.icon;
  }

  auto locals = TRY(local_widgets(db, page_id));
  if (pulled && !first)
    for (auto& l : locals)
      if (auto it = pulled->find(l.w.id); it != pulled->end()) l.seen = it->second;
  // Upload times are recorded together at the end (one commit), also when a later call fails, so
  // what went out is not sent again.
  auto record_uploads = [&]() -> Status {
    auto tx = TRY(db::Tx::begin(db));
    TRY(save_seen());
    for (auto& l : locals) TRY(persist_seen(db, l));
    return tx.commit();
  };
  auto uploaded = push_widgets(wire, db, rid, locals, page.last_synced_at);
  if (!uploaded) {
    (void)record_uploads();
    return uploaded;
  }
  auto tx = TRY(db_(db::Tx::begin(db)));
  TRY(db_(save_seen()));
  for (auto& l : locals) TRY(db_(persist_seen(db, l)));
  TRY(db_(db::exec(db,
                   "UPDATE pages SET remote_page_id = ?1, remote_folder_id = COALESCE(?2, remote_folder_id), "
                   "last_synced_at = ?3, sync_error = NULL WHERE id = ?4",
                   rid, page.remote_folder_id, started, page_id)));
  TRY(db_(tx.commit()));
  return {};
}

SyncStatus push_widgets(Wire& wire, SQLite::Database& db, const std::string& rid, std::vector<LocalWidget>& locals,
                        const std::optional<std::string>& last_synced_at) {
  for (auto& l : locals) {
    const Widget& w = l.w;
    bool created = false;
    std::string wid;
    if (!w.remote_widget_id) {
      wid = TRY(wire.create_widget(rid, w.name, w.widget_type, w.column_span, w.row_span, w.column_offset,
                                   w.order_index));
      // The id and its record in one commit, at once: a retry must not create the widget twice.
      auto tx = TRY(db_(db::Tx::begin(db)));
      TRY(db_(db::exec(db, "UPDATE widgets SET remote_widget_id = ?1 WHERE id = ?2", wid, w.id)));
      l.seen = WidgetSeen{};
      l.seen.name = w.name;
      l.seen.order_index = w.order_index;
      l.seen.column_span = w.column_span;
      l.seen.row_span = w.row_span;
      l.seen.column_offset = w.column_offset;
      TRY(db_(persist_seen(db, l)));
      TRY(db_(tx.commit()));
      created = true;
    } else {
      wid = *w.remote_widget_id;
    }

    auto gone_there = [&](const SyncError& e) -> SyncStatus {
      // The next push creates it anew.
      TRY(db_(db::exec(db, "UPDATE widgets SET remote_widget_id = NULL WHERE id = ?1", w.id)));
      TRY(db_(drop_widget_seen(db, w.id)));
      l.dropped = true;
      return std::unexpected(e);
    };

    if (created || widget_changed(l, last_synced_at)) {
      if (w.data && TRY(wire.put_data(wid, w.name, *w.data)) == Wire::Put::Gone)
        return gone_there({fmt::format("couldn't send the data of widget '{}' to the cloud server ({})", w.name,
                                       status_text(404)),
                           Scope::Page});
      l.seen.local_updated_at = w.updated_at;
    }
    if (is_text_kind(w.widget_type) && l.text_updated_at && (created || text_changed(l, last_synced_at))) {
      auto text = db::query_opt(db, "SELECT * FROM texts WHERE widget_id = ?1", read_text, w.id);
      if (text && *text) {
        if (TRY(wire.put_text(wid, w.name, (*text)->content, (*text)->content_json)) == Wire::Put::Gone)
          return gone_there({fmt::format("couldn't send the text of widget '{}' to the cloud server ({})", w.name,
                                         status_text(404)),
                             Scope::Page});
        l.seen.text_local_updated_at = (*text)->updated_at;
      }
    }
  }
  return {};
}

// ---- pull ----

// The server's words, kept as a version before this device's text overrides them.
Status keep_remote_version(SQLite::Database& db, const std::string& widget_id, const RemoteText& remote) {
  auto newest = TRY(db::query_opt(
      db, "SELECT content, content_json FROM text_versions WHERE widget_id = ?1 ORDER BY created_at DESC, rowid DESC LIMIT 1",
      [](const db::Row& r) { return std::pair{r.text("content"), r.opt_text("content_json")}; }, widget_id));
  if (newest && newest->first == remote.content && newest->second == remote.content_json) return {};
  const std::string now = now_rfc3339();
  TRY(db::exec(db,
               "INSERT INTO text_versions (id, widget_id, author_id, content, content_json, created_at, updated_at) "
               "VALUES (?1, ?2, NULL, ?3, ?4, ?5, ?6)",
               new_uuid(), widget_id, remote.content, remote.content_json, now, now));
  return {};
}

// Writes a pulled text: conditional on the row's time as read (none: inserted when missing).
SyncResult<bool> write_text(SQLite::Database& db, const std::string& widget_id, const RemoteText& remote,
                            const std::string& time, const std::optional<std::string>& read_time) {
  if (read_time) {
    auto n = TRY(db_(db::exec(db,
                              "UPDATE texts SET content = ?1, content_json = ?2, yjs_state = NULL, updated_at = ?3 "
                              "WHERE widget_id = ?4 AND updated_at = ?5",
                              remote.content, remote.content_json, time, widget_id, *read_time)));
    return n == 1;
  }
  auto n = TRY(db_(db::exec(db,
                            "INSERT OR IGNORE INTO texts (widget_id, content, content_json, created_at, updated_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5)",
                            widget_id, remote.content, remote.content_json, time, time)));
  return n == 1;
}

SyncStatus pull_text(SQLite::Database& db, const std::optional<RemoteText>& remote, LocalWidget& l, bool created,
                     const std::optional<std::string>& last_synced_at, PendingSeen& pending) {
  if (!remote) return {};
  auto rtime = own_time(remote->updated_at);
  if (!rtime) {
    log::warn(log::kSync, "text of widget {} has an unreadable time on the cloud server; left alone", l.w.id);
    return {};
  }
  auto local = TRY(db_(db::query_opt(db, "SELECT * FROM texts WHERE widget_id = ?1", read_text, l.w.id)));
  WidgetSeen& seen = l.seen;
  if (created || !local) {
    if (TRY(write_text(db, l.w.id, *remote, *rtime, std::nullopt))) seen.text_local_updated_at = *rtime;
  } else if (changed_locally(seen.text_local_updated_at, local->updated_at, last_synced_at)) {
    if (local->content != remote->content || local->content_json != remote->content_json)
      TRY(db_(keep_remote_version(db, l.w.id, *remote)));
  } else if (changed_remotely(seen.text_remote_updated_at, *rtime, local->updated_at)) {
    if (local->content == remote->content && local->content_json == remote->content_json) {
      seen.text_local_updated_at = local->updated_at;  // same words: keep the row and its Yjs state
    } else if (TRY(write_text(db, l.w.id, *remote, *rtime, local->updated_at))) {
      seen.text_local_updated_at = *rtime;
    }
  }
  seen.text_remote_updated_at = *rtime;
  note_pulled_seen(pending, l);
  return {};
}

SyncResult<LocalWidget> insert_pulled_widget(SQLite::Database& db, const std::string& page_id, const RemoteWidget& rw,
                                             const std::string& rtime, const std::string& now) {
  LocalWidget l;
  l.w.id = new_uuid();
  l.w.page_id = page_id;
  l.w.name = rw.name;
  l.w.widget_type = rw.widget_type;
  l.w.order_index = rw.order_index;
  l.w.column_span = rw.column_span;
  l.w.row_span = rw.row_span;
  l.w.column_offset = rw.column_offset;
  l.w.data = rw.data;
  l.w.remote_widget_id = rw.id;
  l.w.created_at = l.w.updated_at = now;
  TRY(db_(db::exec(db,
                   "INSERT INTO widgets (id, page_id, name, widget_type, order_index, column_span, row_span, "
                   "column_offset, data, remote_widget_id, created_at, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                   l.w.id, page_id, rw.name, rw.widget_type, rw.order_index, rw.column_span, rw.row_span,
                   rw.column_offset, rw.data, rw.id, now, now)));
  if (rw.widget_type == "aichat")
    TRY(db_(db::exec(db,
                     "INSERT INTO ai_chat_sessions (id, widget_id, mode, provider, model, created_at, updated_at) "
                     "VALUES (?1, ?2, 'byok', NULL, NULL, ?3, ?4)",
                     new_uuid(), l.w.id, now, now)));
  l.seen.name = rw.name;
  l.seen.order_index = rw.order_index;
  l.seen.column_span = rw.column_span;
  l.seen.row_span = rw.row_span;
  l.seen.column_offset = rw.column_offset;
  l.seen.remote_updated_at = rtime;
  l.seen.local_updated_at = now;
  TRY(db_(save_widget_seen(db, l.w.id, l.seen)));
  l.stored = l.seen;
  l.has_seen = true;
  return l;
}

// A found widget that did not change here takes the server's values; name and layout only where
// the server's differ from those it had when this device last saw it (its own data uploads move
// the server's time without changing them).
SyncStatus update_pulled_widget(SQLite::Database& db, LocalWidget& l, const RemoteWidget& rw, const std::string& rtime,
                                const std::optional<std::string>& last_synced_at, PendingSeen& pending) {
  WidgetSeen& seen = l.seen;
  const Widget& w = l.w;
  if (!widget_changed(l, last_synced_at) && changed_remotely(seen.remote_updated_at, rtime, w.updated_at)) {
    Widget next = w;
    next.data = rw.data;
    if (!seen.name || *seen.name != rw.name) next.name = rw.name;
    bool layout_moved = !seen.name || seen.order_index != rw.order_index || seen.column_span != rw.column_span ||
                        seen.row_span != rw.row_span || seen.column_offset != rw.column_offset;
    if (layout_moved) {
      next.order_index = rw.order_index;
      next.column_span = rw.column_span;
      next.row_span = rw.row_span;
      next.column_offset = rw.column_offset;
    }
    bool same = next.name == w.name && next.data == w.data && next.order_index == w.order_index &&
                next.column_span == w.column_span && next.row_span == w.row_span &&
                next.column_offset == w.column_offset;
    if (same) {
      seen.local_updated_at = w.updated_at;
    } else {
      auto n = TRY(db_(db::exec(db,
                                "UPDATE widgets SET name = ?1, order_index = ?2, column_span = ?3, row_span = ?4, "
                                "column_offset = ?5, data = ?6, updated_at = ?7 WHERE id = ?8 AND updated_at = ?9",
                                next.name, next.order_index, next.column_span, next.row_span, next.column_offset,
                                next.data, rtime, w.id, w.updated_at)));
      if (n == 1) {
        seen.local_updated_at = rtime;
        l.w = next;
        l.w.updated_at = rtime;
      }
    }
  }
  seen.name = rw.name;
  seen.order_index = rw.order_index;
  seen.column_span = rw.column_span;
  seen.row_span = rw.row_span;
  seen.column_offset = rw.column_offset;
  seen.remote_updated_at = rtime;
  note_pulled_seen(pending, l);
  return {};
}

// `handed_on`: a push of the page follows in the same tick. When the pull changed nothing but
// widget records, it leaves them there for the push to write with its own commit (one commit per
// page instead of two); lost to a crash, the next pull learns the same again.
SyncStatus pull_locked(const AppState& st, Wire& wire, const std::string& page_id, PendingSeen* handed_on = nullptr) {
  auto conn = TRY(db_(st.db->get()));
  auto& db = conn.db();
  const std::string started = now_rfc3339();
  Page page = TRY(read_page_row(db, page_id));
  if (!page.remote_page_id) return {};
  TRY(db_(ensure_book(db)));
  // Unsent local changes keep the page's last sync time where it is, so the push still sees them.
  const bool dirty = TRY(needs_push(db, page));

  auto remote_page = TRY(wire.get_page(*page.remote_page_id));
  if (!remote_page) {
    TRY(db_(clear_ids(db, page_id)));
    return {};
  }
  auto remote_widgets = TRY(wire.list_widgets(*page.remote_page_id));
  std::map<std::string, std::optional<RemoteText>> remote_texts;
  for (const auto& rw : remote_widgets)
    if (is_text_kind(rw.widget_type)) remote_texts[rw.id] = TRY(wire.get_text(rw.id));

  // Every local write of the pull in one transaction, after the last request: one commit per
  // page, and no network wait while the write lock is held.
  auto tx = TRY(db_(db::Tx::begin(db)));
  const int changes_before = db.getTotalChanges();
  auto locals = TRY(local_widgets(db, page_id));
  std::map<std::string, std::size_t> by_remote_id;
  for (std::size_t i = 0; i < locals.size(); ++i)
    if (locals[i].w.remote_widget_id) by_remote_id[*locals[i].w.remote_widget_id] = i;
  auto deleted_list = TRY(db_(recorded_deletions(db, page_id)));
  std::set<std::string> deleted(deleted_list.begin(), deleted_list.end());
  std::set<std::string> listed;
  PendingSeen pending;

  for (const auto& rw : remote_widgets) {
    listed.insert(rw.id);
    if (deleted.contains(rw.id)) continue;
    auto rtime = own_time(rw.updated_at);
    if (!rtime) {
      log::warn(log::kSync, "widget {} on the cloud server has an unreadable time; left alone", rw.id);
      continue;
    }
    auto found = by_remote_id.find(rw.id);
    bool created = false;
    LocalWidget* l = nullptr;
    LocalWidget fresh;
    if (found == by_remote_id.end()) {
      if (!is_widget_type(rw.widget_type)) {
        log::warn(log::kSync, "widget {} on the cloud server has the unknown kind '{}'; skipped", rw.id, rw.widget_type);
        continue;
      }
      fresh = TRY(insert_pulled_widget(db, page_id, rw, *rtime, started));
      l = &fresh;
      created = true;
    } else {
      l = &locals[found->second];
      TRY(update_pulled_widget(db, *l, rw, *rtime, page.last_synced_at, pending));
    }
    if (is_text_kind(rw.widget_type) && is_text_kind(l->w.widget_type))
      TRY(pull_text(db, remote_texts[rw.id], *l, created, page.last_synced_at, pending));
  }

  // Widgets the server no longer lists: deleted here unless changed here (then created anew).
  for (const auto& l : locals) {
    if (!l.w.remote_widget_id || listed.contains(*l.w.remote_widget_id)) continue;
    if (widget_changed(l, page.last_synced_at) || text_changed(l, page.last_synced_at)) {
      TRY(db_(db::exec(db, "UPDATE widgets SET remote_widget_id = NULL WHERE id = ?1 AND updated_at = ?2", l.w.id,
                       l.w.updated_at)));
      TRY(db_(drop_widget_seen(db, l.w.id)));
    } else {
      auto n = TRY(db_(db::exec(db, "DELETE FROM widgets WHERE id = ?1 AND updated_at = ?2", l.w.id, l.w.updated_at)));
      if (n == 0) TRY(db_(db::exec(db, "UPDATE widgets SET remote_widget_id = NULL WHERE id = ?1", l.w.id)));
    }
  }

  // Name, then colour and icon together: taken when the server's differ from what it had when
  // this device last saw them and the local ones still equal that record; with no record, only
  // when the page row did not change here. The test is in the UPDATE, so a rename saved
  // meanwhile is kept.
  PageSeen seen = TRY(db_(load_page_seen(db, page_id)));
  const PageSeen stored_seen = seen;
  const bool row_changed = !page.last_synced_at || page.updated_at > *page.last_synced_at;
  if (seen.name) {
    if (remote_page->name != *seen.name)
      TRY(db_(db::exec(db, "UPDATE pages SET name = ?1, updated_at = ?2 WHERE id = ?3 AND name = ?4",
                       remote_page->name, started, page_id, *seen.name)));
  } else if (!row_changed && remote_page->name != page.name) {
    TRY(db_(db::exec(db, "UPDATE pages SET name = ?1, updated_at = ?2 WHERE id = ?3 AND updated_at = ?4",
                     remote_page->name, started, page_id, page.updated_at)));
  }
  if (seen.appearance_known) {
    if (remote_page->color != seen.color || remote_page->icon != seen.icon)
      TRY(db_(db::exec(db,
                       "UPDATE pages SET color = ?1, icon = ?2, updated_at = ?3 WHERE id = ?4 "
                       "AND color IS ?5 AND icon IS ?6",
                       remote_page->color, remote_page->icon, started, page_id, seen.color, seen.icon)));
  } else if (!row_changed && (remote_page->color != page.color || remote_page->icon != page.icon)) {
    TRY(db_(db::exec(db,
                     "UPDATE pages SET color = ?1, icon = ?2, updated_at = ?3 WHERE id = ?4 AND updated_at IN (?5, ?3)",
                     remote_page->color, remote_page->icon, started, page_id, page.updated_at)));
  }
  seen.name = remote_page->name;
  seen.appearance_known = true;
  seen.color = remote_page->color;
  seen.icon = remote_page->icon;
  if (seen != stored_seen) TRY(db_(save_page_seen(db, page_id, seen)));

  if (handed_on && dirty && db.getTotalChanges() == changes_before) {
    *handed_on = std::move(pending);
  } else {
    for (const auto& [widget_id, record] : pending) TRY(db_(save_widget_seen(db, widget_id, record)));
  }

  // A pull that found nothing new writes nothing: the stored sync time then still marks a state
  // both sides hold, and an idle tick costs no disk write per page.
  const bool quiet = !dirty && !page.sync_error && db.getTotalChanges() == changes_before;
  if (dirty)
    TRY(db_(db::exec(db, "UPDATE pages SET sync_error = NULL WHERE id = ?1 AND sync_error IS NOT NULL", page_id)));
  else if (!quiet)
    TRY(db_(db::exec(db, "UPDATE pages SET last_synced_at = ?1, sync_error = NULL WHERE id = ?2", started, page_id)));
  TRY(db_(tx.commit()));
  return {};
}

template <typename F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return sync_fail(e.what());
  } catch (...) {
    return sync_fail("unexpected failure");
  }
}

// ---- background first pushes ----

// Each runs one push and ends; whatever still runs at exit is stopped and joined here.
struct Pushes {
  std::mutex mutex;
  std::list<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> running;
  ~Pushes() {
    std::lock_guard lock(mutex);
    running.clear();
  }
};
Pushes g_pushes;

}  // namespace

SyncStatus push_page(const AppState& st, const std::string& user_id, const std::string& page_id,
                     bool skip_existence_check) {
  PageLock lock(st, page_id);
  return guarded([&]() -> SyncStatus {
    auto session = TRY(session_for(st, user_id));
    Wire wire(session.base, session.token);
    return push_locked(st, wire, page_id, skip_existence_check);
  });
}

SyncStatus pull_page(const AppState& st, const std::string& user_id, const std::string& page_id) {
  return guarded([&]() -> SyncStatus {
    auto session = TRY(session_for(st, user_id));
    Wire wire(session.base, session.token);
    return pull_locked(st, wire, page_id);
  });
}

Status clear_page_remote_ids(SQLite::Database& db, std::string_view page_id) { return clear_ids(db, page_id); }

Status clear_remote_folder(SQLite::Database& db, std::string_view folder_id) {
  TRY(db::exec(db, "UPDATE pages SET remote_folder_id = NULL WHERE remote_folder_id = ?1", folder_id));
  return {};
}

void record_sync_error(const AppState& st, std::string_view page_id, std::string_view message) {
  auto conn = st.db->get();
  if (!conn) return;
  (void)db::exec(conn->db(), "UPDATE pages SET sync_error = ?1 WHERE id = ?2", message, page_id);
}

void sync_tick(const AppState& st) {
  try {
    if (!cloud::base_url(st)) return;
    std::vector<std::pair<std::string, std::string>> pages;
    {
      auto conn = st.db->get();
      if (!conn) return;
      auto rows = db::query_all(conn->db(), "SELECT id, COALESCE(synced_by, creator_id) AS user_id FROM pages WHERE shared = 1",
                                [](const db::Row& r) { return std::pair{r.text("id"), r.text("user_id")}; });
      if (!rows) return;
      pages = std::move(*rows);
    }
    std::optional<std::string> tick_down;
    std::map<std::string, std::string> user_down;
    // One connection per user for the whole tick: its pages' pulls and pushes share it.
    std::map<std::string, Wire> wires;
    auto wire_of = [&](const std::string& user) -> SyncResult<Wire*> {
      auto it = wires.find(user);
      if (it == wires.end()) {
        auto session = TRY(session_for(st, user));
        it = wires.try_emplace(user, session.base, session.token).first;
      }
      return &it->second;
    };
    auto note = [&](const std::string& user, const SyncError& e) {
      if (e.scope == Scope::Tick) tick_down = e.text;
      if (e.scope == Scope::User) user_down[user] = e.text;
    };
    for (const auto& [page_id, user_id] : pages) {
      if (tick_down) {
        record_sync_error(st, page_id, *tick_down);
        continue;
      }
      if (auto down = user_down.find(user_id); down != user_down.end()) {
        record_sync_error(st, page_id, down->second);
        continue;
      }
      PageLock lock(st, page_id);
      PendingSeen handed_on;
      auto pulled = guarded([&]() -> SyncStatus {
        auto wire = TRY(wire_of(user_id));
        return pull_locked(st, *wire, page_id, &handed_on);
      });
      if (!pulled) {
        log::warn(log::kSync, "sync pull failed for page {}: {}", page_id, pulled.error().text);
        record_sync_error(st, page_id, pulled.error().text);
        note(user_id, pulled.error());
        continue;
      }
      auto due = guarded([&]() -> SyncResult<bool> {
        auto conn = TRY(db_(st.db->get()));
        auto page = TRY(read_page_row(conn.db(), page_id));
        return needs_push(conn.db(), page);
      });
      bool push_due = true;
      if (due) push_due = *due;
      if (!push_due) continue;
      auto pushed = guarded([&]() -> SyncStatus {
        auto wire = TRY(wire_of(user_id));
        return push_locked(st, *wire, page_id, true, &handed_on);
      });
      if (!pushed) {
        log::warn(log::kSync, "sync push failed for page {}: {}", page_id, pushed.error().text);
        record_sync_error(st, page_id, pushed.error().text);
        note(user_id, pushed.error());
      }
    }
  } catch (const std::exception& e) {
    log::error(log::kSync, "sync tick failed: {}", e.what());
  } catch (...) {
    log::error(log::kSync, "sync tick failed");
  }
}

std::chrono::milliseconds sync_interval() {
  return net::env_milliseconds("DRELVA_SYNC_INTERVAL_MS").value_or(std::chrono::milliseconds(60000));
}

void start_initial_push(std::shared_ptr<const AppState> st, std::string page_id, std::string user_id) {
  std::lock_guard lock(g_pushes.mutex);
  std::erase_if(g_pushes.running, [](const auto& p) { return p.first->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  g_pushes.running.emplace_back(
      done, std::jthread([done, st = std::move(st), page_id = std::move(page_id), user_id = std::move(user_id)] {
        try {
          if (auto r = push_page(*st, user_id, page_id); !r)
            log::warn(log::kSync, "initial sync push for page {} failed: {}", page_id, r.error().text);
        } catch (...) {
          log::error(log::kSync, "initial sync push for page {} failed", page_id);
        }
        done->store(true);
      }));
}

void join_initial_pushes() {
  std::list<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> running;
  {
    std::lock_guard lock(g_pushes.mutex);
    running.swap(g_pushes.running);
  }
  for (auto& [done, t] : running)
    if (t.joinable()) t.join();
}

}  // namespace drelva::sync
