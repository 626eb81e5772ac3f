#include "sync/sync.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/ranges.h>

#include "cloud/client.h"
#include "cloud/sessions.h"
#include "db/pool.h"
#include "db/query.h"
#include "base/log.h"
#include "net/http_client.h"
#include "net/http_status.h"
#include "domain/records.h"
#include "domain/state.h"
#include "domain/sync_book.h"
#include "util/crypto.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/utf8.h"
#include "util/time.h"
#include "domain/widgets.h"

namespace drelva::sync {

namespace {

using Scope = SyncError::Scope;

constexpr const char* kNotConfigured = "cloud sync isn't configured";
constexpr const char* kNotConnected = "not connected to the cloud server - log out and back in to reconnect";

// ---- one sync operation per page ----

// Pushes and pulls talk to the server outside any transaction, so only this lock keeps two of
// them on one page apart (two first pushes would each create the page there).
std::mutex g_lock_mutex;
std::condition_variable g_lock_cv;
std::set<std::string> g_busy_pages;
std::size_t g_lock_waiters = 0;

class PageLock {
 public:
  PageLock(const AppState& st, std::string_view page_id) : key_(st.db->path().string() + '\n' + std::string(page_id)) {
    std::unique_lock lock(g_lock_mutex);
    if (g_busy_pages.contains(key_)) {
      ++g_lock_waiters;
      g_lock_cv.wait(lock, [&] { return !g_busy_pages.contains(key_); });
      --g_lock_waiters;
    }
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

std::mutex g_limits_mutex;
PullLimits g_limits;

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
  auto page = TRY(db::query_opt(db, "SELECT * FROM pages WHERE id = ?1", read_page, page_id));
  if (!page) return sync_fail("page not found");
  return std::move(*page);
}

// Whether a remote JSON value is nested deeper than this device stores (what an export carries).
bool too_deep(const std::optional<std::string>& json) { return json && !check_stored_json_depth(*json, "data"); }

// The part of the page's `sync_error` that only a pull sets: a push keeps it.
bool is_pull_notice(const std::optional<std::string>& error) {
  const std::string depth_part = fmt::format(" nested deeper than {} levels, the most sync stores: ", kMaxStoredJsonDepth);
  return error && (*error == page_full_notice(pull_limits().per_page) || error->find(depth_part) != std::string::npos);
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
  std::optional<std::string> text_words;  // the server's words as last read or sent (save_text_seen)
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

// What the pull of a tick hands on to the push that follows it.
struct PullNews {
  // Widget records left for the push to write with its own commit (see finish_pull).
  PendingSeen seen;
  // Remote widgets whose text the pull just read: their upload goes out over words seen.
  std::set<std::string> texts_read;
  // Local widgets whose data changed here and on the server: this device's value goes out.
  std::set<std::string> data_overridden;
};

// What the words of a text are compared by: this device's own upload moves the server's time but
// leaves these. Empty when they can't be taken.
std::optional<std::string> words_of(const std::string& content, const std::optional<std::string>& content_json) {
  using namespace std::string_view_literals;
  auto digest = content_json ? sha256_hex({content, "\0j"sv, *content_json}) : sha256_hex({content, "\0n"sv});
  if (digest.empty()) return std::nullopt;
  return digest;
}

// Notes the server's words of the widget's text as this device now knows them.
Status note_text_words(SQLite::Database& db, LocalWidget& l, const std::optional<std::string>& words) {
  if (!words || l.text_words == words) return {};
  TRY(save_text_seen(db, l.w.id, *words));
  l.text_words = words;
  return {};
}

// Whether a remote object may have changed since the time on record. Remote times are compared
// only with remote times: with none on record (or one that does not parse), it may have.
bool remote_moved(const std::optional<std::string>& recorded, const std::optional<std::string>& now) {
  return !recorded || !now || *recorded != *now;
}

// Whether the server's text changed since this device last read or sent it: its time moved and
// its words are not the ones on record (none on record: the time alone tells).
bool remote_text_moved(const LocalWidget& l, const std::optional<std::string>& now,
                       const std::optional<std::string>& words) {
  return remote_moved(l.seen.text_remote_updated_at, now) && (!l.text_words || !words || *l.text_words != *words);
}

// The words of a text kept as a version of the widget before other words replace them; not
// when the newest version already holds them. The author is not known: texts do not record who
// wrote them, and the server's words come from another device.
Status keep_version(SQLite::Database& db, const std::string& widget_id, const std::string& content,
                    const std::optional<std::string>& content_json) {
  auto newest = TRY(db::query_opt(
      db, "SELECT content, content_json FROM text_versions WHERE widget_id = ?1 ORDER BY created_at DESC, rowid DESC LIMIT 1",
      [](const db::Row& r) { return std::pair{r.text("content"), r.opt_text("content_json")}; }, widget_id));
  if (newest && newest->first == content && newest->second == content_json) return {};
  const std::string now = now_rfc3339();
  TRY(db::exec(db,
               "INSERT INTO text_versions (id, widget_id, author_id, content, content_json, created_at, updated_at) "
               "VALUES (?1, ?2, NULL, ?3, ?4, ?5, ?6)",
               new_uuid(), widget_id, content, content_json, now, now));
  return {};
}

void log_data_override(const std::string& widget_id) {
  log::info(log::kSync, "a change of the data of widget {} on the cloud server was overridden by this device's",
            widget_id);
}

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
  return db::query_all(
      db,
      fmt::format("SELECT w.*, t.updated_at AS text_updated_at, s.widget_id AS seen_id, {}, tw.words AS text_words "
                  "FROM widgets w LEFT JOIN texts t ON t.widget_id = w.id "
                  "LEFT JOIN sync_widget_seen s ON s.widget_id = w.id "
                  "LEFT JOIN sync_text_seen tw ON tw.widget_id = w.id WHERE w.page_id = ?1 ORDER BY w.order_index",
                  kWidgetSeenColumns),
      [](const db::Row& r) {
        LocalWidget l;
        l.w = widget_from_row(r);
        l.text_updated_at = r.opt_text("text_updated_at");
        l.has_seen = !r.is_null("seen_id");
        if (l.has_seen) l.stored = l.seen = widget_seen_from_row(r);
        l.text_words = r.opt_text("text_words");
        return l;
      },
      page_id);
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
  if (!TRY(recorded_deletions(db, page.id)).empty()) return true;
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
    auto candidates = TRY(db::query_all(
        db, "SELECT DISTINCT remote_folder_id FROM pages WHERE remote_folder_id IS NOT NULL",
        [](const db::Row& r) { return r.text("remote_folder_id"); }));
    std::optional<std::string> folder;
    for (const auto& fid : candidates) {
      auto check = TRY(wire.check_folder(fid));
      if (check == FolderCheck::Use) {
        folder = fid;
        break;
      }
      if (check == FolderCheck::Gone) TRY(clear_remote_folder(db, fid));
    }
    if (!folder) folder = TRY(wire.create_folder());
    auto rid = TRY(wire.create_page(*folder, page.name, page.color, page.icon));
    if (rid) return std::pair{*rid, *folder};
    TRY(clear_remote_folder(db, *folder));
  }
  return sync_fail("couldn't create the page on the cloud server (its folder there keeps disappearing)");
}

SyncStatus push_widgets(Wire& wire, SQLite::Database& db, const std::string& rid, std::vector<LocalWidget>& locals,
                        const std::optional<std::string>& last_synced_at, const PullNews* pulled);

// `pulled`: what the pull of the same tick handed on (see pull_locked); none for a push of its
// own, which then reads what it is about to overwrite.
SyncStatus push_locked(const AppState& st, Wire& wire, const std::string& page_id, bool skip_existence_check,
                       const PullNews* pulled = nullptr) {
  auto conn = TRY(st.db->get());
  auto& db = conn.db();
  TRY(ensure_book(db));
  // The sync time is taken before anything is read: a save that lands during the push is newer.
  const std::string started = now_rfc3339();
  Page page = TRY(read_page_row(db, page_id));

  if (page.remote_page_id && !skip_existence_check && TRY(wire.page_gone(*page.remote_page_id))) {
    TRY(clear_ids(db, page_id));
    page = TRY(read_page_row(db, page_id));
  }

  bool first = false;
  if (!page.remote_page_id) {
    first = true;
    // Ids left from an earlier remote copy would make the new page lack those widgets.
    TRY(clear_ids(db, page_id));
    auto [rid, fid] = TRY(create_remote_page(wire, db, page));
    // Stored at once: a push that fails later must not create a second remote page on retry.
    TRY(db::exec(db, "UPDATE pages SET remote_page_id = ?1, remote_folder_id = ?2 WHERE id = ?3", rid, fid,
                     page_id));
    page.remote_page_id = rid;
    page.remote_folder_id = fid;
    page.last_synced_at.reset();
    for (const auto& w : wire.list_new_page_widgets(rid)) (void)wire.delete_widget(w.id, false);
  }
  const std::string rid = *page.remote_page_id;

  for (const auto& wid : TRY(recorded_deletions(db, page_id))) {
    TRY(wire.delete_widget(wid, true));
    TRY(forget_deletion(db, page_id, wid));
  }

  // What the server now has of the page's name and appearance is recorded with the upload times
  // below (one commit). A call that fails before that leaves the earlier record, so the next push
  // sends the same values again, which changes nothing there.
  PageSeen seen = TRY(load_page_seen(db, page_id));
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
      if (auto it = pulled->seen.find(l.w.id); it != pulled->seen.end()) l.seen = it->second;
  // Upload times are recorded together at the end (one commit), also when a later call fails, so
  // what went out is not sent again.
  auto record_uploads = [&]() -> Status {
    auto tx = TRY(db::Tx::begin(db));
    TRY(save_seen());
    for (auto& l : locals) TRY(persist_seen(db, l));
    return tx.commit();
  };
  auto uploaded = push_widgets(wire, db, rid, locals, page.last_synced_at, first ? nullptr : pulled);
  if (!uploaded) {
    (void)record_uploads();
    return uploaded;
  }
  auto tx = TRY(db::Tx::begin(db));
  TRY(save_seen());
  for (auto& l : locals) TRY(persist_seen(db, l));
  // A push learns nothing about the page bound or the server's copies: the pull's notice stays.
  const std::string pull_notice =
      is_pull_notice(page.sync_error) ? *page.sync_error : page_full_notice(pull_limits().per_page);
  TRY(db::exec(db,
                   "UPDATE pages SET remote_page_id = ?1, remote_folder_id = COALESCE(?2, remote_folder_id), "
                   "last_synced_at = ?3, sync_error = CASE WHEN sync_error = ?5 THEN sync_error END WHERE id = ?4",
                   rid, page.remote_folder_id, started, page_id, pull_notice));
  TRY(tx.commit());
  return {};
}

// A push that no pull of the same tick preceded has not seen the server's widgets: before an
// upload overrides a widget's data there, the page's list shows whether it changed (read once).
class RemoteListing {
 public:
  RemoteListing(Wire& wire, const std::string& rid) : wire_(wire), rid_(rid) {}
  SyncResult<const RemoteWidget*> find(const std::string& wid) {
    if (!by_id_) {
      by_id_.emplace();
      for (auto& rw : TRY(wire_.list_widgets(rid_))) {
        auto id = rw.id;
        by_id_->insert_or_assign(std::move(id), std::move(rw));
      }
    }
    auto it = by_id_->find(wid);
    return it == by_id_->end() ? nullptr : &it->second;
  }

 private:
  Wire& wire_;
  const std::string& rid_;
  std::optional<std::map<std::string, RemoteWidget>> by_id_;
};

// Before this device's data of a widget that exists there goes out: logs when it overrides a
// change made there.
SyncStatus check_data_before_upload(RemoteListing& listing, const LocalWidget& l, const std::string& wid,
                                    const PullNews* pulled) {
  if (pulled) {
    if (pulled->data_overridden.contains(l.w.id)) log_data_override(l.w.id);
    return {};
  }
  const RemoteWidget* rw = TRY(listing.find(wid));
  if (rw && rw->data != l.w.data && remote_moved(l.seen.remote_updated_at, own_time(rw->updated_at)))
    log_data_override(l.w.id);
  return {};
}

// Before this device's text of a widget that exists there goes out over words it has not seen:
// reads them, and when they changed there, keeps them as a version (as the pull does in a
// conflict). No upload goes out over words that could not be read.
//
// A document the pull refused as too deep is the one this upload would drop without a trace:
// its plain words are kept as the version, without the document this device cannot store.
SyncStatus settle_text_before_upload(Wire& wire, SQLite::Database& db, LocalWidget& l, const std::string& wid,
                                     const Text& text) {
  auto remote = TRY(wire.get_text(wid));
  if (!remote)
    return sync_fail(fmt::format("couldn't read the text of widget '{}' on the cloud server before sending it", l.w.name));
  auto rtime = own_time(remote->updated_at);
  const auto words = words_of(remote->content, remote->content_json);
  if ((remote->content != text.content || remote->content_json != text.content_json) &&
      remote_text_moved(l, rtime, words)) {
    if (too_deep(remote->content_json)) {
      log::warn(log::kSync,
                "the cloud server's text of widget {} is nested deeper than {} levels; this device's replaces it, "
                "and its words are kept as a version without their formatting",
                l.w.id, kMaxStoredJsonDepth);
      TRY(keep_version(db, l.w.id, remote->content, std::nullopt));
    } else {
      TRY(keep_version(db, l.w.id, remote->content, remote->content_json));
    }
  }
  if (rtime) l.seen.text_remote_updated_at = *rtime;
  return note_text_words(db, l, words);
}

SyncStatus push_widgets(Wire& wire, SQLite::Database& db, const std::string& rid, std::vector<LocalWidget>& locals,
                        const std::optional<std::string>& last_synced_at, const PullNews* pulled) {
  RemoteListing listing(wire, rid);
  for (auto& l : locals) {
    const Widget& w = l.w;
    bool created = false;
    std::string wid;
    if (!w.remote_widget_id) {
      wid = TRY(wire.create_widget(rid, w.name, w.widget_type, w.column_span, w.row_span, w.column_offset,
                                   w.order_index));
      // The id and its record in one commit, at once: a retry must not create the widget twice.
      auto tx = TRY(db::Tx::begin(db));
      TRY(db::exec(db, "UPDATE widgets SET remote_widget_id = ?1 WHERE id = ?2", wid, w.id));
      l.seen = WidgetSeen{};
      l.seen.name = w.name;
      l.seen.order_index = w.order_index;
      l.seen.column_span = w.column_span;
      l.seen.row_span = w.row_span;
      l.seen.column_offset = w.column_offset;
      TRY(persist_seen(db, l));
      TRY(tx.commit());
      created = true;
    } else {
      wid = *w.remote_widget_id;
    }

    auto gone_there = [&](const SyncError& e) -> SyncStatus {
      // The next push creates it anew.
      TRY(db::exec(db, "UPDATE widgets SET remote_widget_id = NULL WHERE id = ?1", w.id));
      TRY(drop_widget_seen(db, w.id));
      l.dropped = true;
      return std::unexpected(e);
    };

    if (created || widget_changed(l, last_synced_at)) {
      if (w.data && !created) TRY(check_data_before_upload(listing, l, wid, pulled));
      if (w.data && TRY(wire.put_data(wid, w.name, *w.data)) == Wire::Put::Gone)
        return gone_there({fmt::format("couldn't send the data of widget '{}' to the cloud server ({})", w.name,
                                       status_text(404)),
                           Scope::Page});
      l.seen.local_updated_at = w.updated_at;
    }
    if (is_text_kind(w.widget_type) && l.text_updated_at && (created || text_changed(l, last_synced_at))) {
      auto text = db::query_opt(db, "SELECT * FROM texts WHERE widget_id = ?1", read_text, w.id);
      if (text && *text) {
        if (!created && !(pulled && pulled->texts_read.contains(wid)))
          TRY(settle_text_before_upload(wire, db, l, wid, **text));
        if (TRY(wire.put_text(wid, w.name, (*text)->content, (*text)->content_json)) == Wire::Put::Gone)
          return gone_there({fmt::format("couldn't send the text of widget '{}' to the cloud server ({})", w.name,
                                         status_text(404)),
                             Scope::Page});
        l.seen.text_local_updated_at = (*text)->updated_at;
        TRY(note_text_words(db, l, words_of((*text)->content, (*text)->content_json)));
      }
    }
  }
  return {};
}

// ---- pull ----

// What the server holds of one page, read before any local write.
struct RemoteCopy {
  RemotePage page;
  std::vector<RemoteWidget> widgets;
  std::map<std::string, std::optional<RemoteText>> texts;  // text kinds taken, by remote widget id
  std::set<std::string> left;  // new widgets past the limits, not taken by this pull
  std::size_t fresh = 0;       // new widgets listed
  bool page_full = false;      // some are left out because the page reached its bound
};

// The remote page with its widgets and the texts of those this pull takes (no text is read for
// a widget left out); nullopt when the page is gone there. `known`: the remote ids this page
// already has here or deleted here; `on_page`: the widgets it holds here.
SyncResult<std::optional<RemoteCopy>> fetch_remote(Wire& wire, const std::string& page_id, const std::string& rid,
                                                   const std::set<std::string>& known, std::size_t on_page) {
  auto page = TRY(wire.get_page(rid));
  if (!page) return std::nullopt;
  const PullLimits limits = pull_limits();
  const std::size_t page_room = on_page < limits.per_page ? limits.per_page - on_page : 0;
  const std::size_t room = std::min(limits.new_per_pull, page_room);
  RemoteCopy copy{std::move(*page), TRY(wire.list_widgets(rid)), {}, {}};
  for (const auto& rw : copy.widgets) {
    if (!known.contains(rw.id) && is_widget_type(rw.widget_type) && ++copy.fresh > room) {
      copy.left.insert(rw.id);
      continue;
    }
    if (is_text_kind(rw.widget_type)) copy.texts[rw.id] = TRY(wire.get_text(rw.id));
  }
  // Left out for the page's bound only when it, not the cap per pull, is what stops this pull.
  copy.page_full = copy.fresh > page_room && page_room <= limits.new_per_pull;
  if (!copy.left.empty() && !copy.page_full)
    log::warn(log::kSync, "the cloud server lists {} new widgets on page {}; this pull takes {}, the rest come later",
              copy.fresh, page_id, room);
  return copy;
}

SyncResult<std::size_t> widgets_on_page(SQLite::Database& db, const std::string& page_id) {
  auto n = TRY(db::query_one(db, "SELECT COUNT(*) AS n FROM widgets WHERE page_id = ?1",
                             [](const db::Row& r) { return r.i64("n"); }, page_id));
  return static_cast<std::size_t>(n);
}

// The remote ids a pull of the page will find here (on the page or recorded as deleted).
SyncResult<std::set<std::string>> known_remote_ids(SQLite::Database& db, const std::string& page_id) {
  auto rows = TRY(db::query_all(
      db,
      "SELECT remote_widget_id AS id FROM widgets WHERE page_id = ?1 AND remote_widget_id IS NOT NULL "
      "UNION SELECT remote_widget_id AS id FROM sync_widget_deletions WHERE page_id = ?1",
      [](const db::Row& r) { return r.text("id"); }, page_id));
  return std::set<std::string>(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

// The local side of a pull, read inside its transaction.
struct PullState {
  SQLite::Database& db;
  const Page& page;
  const std::string& started;
  std::vector<LocalWidget> locals;
  std::map<std::string, std::size_t> by_remote_id;  // index into `locals`
  std::set<std::string> deleted;                    // remote ids deleted here, not yet there
  PendingSeen pending;
  std::set<std::string> texts_read;       // see PullNews
  std::set<std::string> data_overridden;  // see PullNews
  // Remote widgets not taken as they are nested too deep: the widget's name, its remote id and
  // what is ("data" or "text").
  struct Refused {
    std::string name, remote_id, what;
  };
  std::vector<Refused> too_deep;
};

SyncResult<PullState> read_local_side(SQLite::Database& db, const Page& page, const std::string& started) {
  PullState s{db, page, started, TRY(local_widgets(db, page.id)), {}, {}, {}, {}, {}, {}};
  for (std::size_t i = 0; i < s.locals.size(); ++i)
    if (s.locals[i].w.remote_widget_id) s.by_remote_id[*s.locals[i].w.remote_widget_id] = i;
  for (auto& rid : TRY(recorded_deletions(db, page.id))) s.deleted.insert(std::move(rid));
  return s;
}


// Writes a pulled text: conditional on the row's time as read (none: inserted when missing).
SyncResult<bool> write_text(SQLite::Database& db, const std::string& widget_id, const RemoteText& remote,
                            const std::string& time, const std::optional<std::string>& read_time) {
  if (read_time) {
    auto n = TRY(db::exec(db,
                              "UPDATE texts SET content = ?1, content_json = ?2, yjs_state = NULL, updated_at = ?3 "
                              "WHERE widget_id = ?4 AND updated_at = ?5",
                              remote.content, remote.content_json, time, widget_id, *read_time));
    return n == 1;
  }
  auto n = TRY(db::exec(db,
                            "INSERT OR IGNORE INTO texts (widget_id, content, content_json, created_at, updated_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5)",
                            widget_id, remote.content, remote.content_json, time, time));
  return n == 1;
}

// A pulled text. Words this device replaces are first kept as a version, whatever the reason the
// server's are taken: a concurrent edit that another device's upload overwrote there is then
// still here.
SyncStatus pull_text(PullState& s, const std::optional<RemoteText>& remote, LocalWidget& l, bool created) {
  if (!remote) return {};
  auto rtime = own_time(remote->updated_at);
  if (!rtime) {
    log::warn(log::kSync, "text of widget {} has an unreadable time on the cloud server; left alone", l.w.id);
    return {};
  }
  if (too_deep(remote->content_json)) {
    s.too_deep.push_back({l.w.name, l.w.remote_widget_id.value_or(""), "text"});
    return {};
  }
  auto& db = s.db;
  if (l.w.remote_widget_id) s.texts_read.insert(*l.w.remote_widget_id);
  auto local = TRY(db::query_opt(db, "SELECT * FROM texts WHERE widget_id = ?1", read_text, l.w.id));
  const bool same_words = local && local->content == remote->content && local->content_json == remote->content_json;
  const auto words = words_of(remote->content, remote->content_json);
  // Read before the time on record moves below.
  const bool moved_there = remote_text_moved(l, *rtime, words);
  WidgetSeen& seen = l.seen;
  if (created || !local) {
    if (TRY(write_text(db, l.w.id, *remote, *rtime, std::nullopt))) seen.text_local_updated_at = *rtime;
  } else if (changed_locally(seen.text_local_updated_at, local->updated_at, s.page.last_synced_at)) {
    // Words there that only this device's own upload put there need no keeping.
    if (!same_words && moved_there) TRY(keep_version(db, l.w.id, remote->content, remote->content_json));
  } else if (changed_remotely(seen.text_remote_updated_at, *rtime, local->updated_at)) {
    if (same_words) {
      seen.text_local_updated_at = local->updated_at;  // same words: keep the row and its Yjs state
    } else {
      TRY(keep_version(db, l.w.id, local->content, local->content_json));
      if (TRY(write_text(db, l.w.id, *remote, *rtime, local->updated_at))) seen.text_local_updated_at = *rtime;
    }
  }
  seen.text_remote_updated_at = *rtime;
  note_pulled_seen(s.pending, l);
  return note_text_words(db, l, words);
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
  TRY(db::exec(db,
                   "INSERT INTO widgets (id, page_id, name, widget_type, order_index, column_span, row_span, "
                   "column_offset, data, remote_widget_id, created_at, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                   l.w.id, page_id, rw.name, rw.widget_type, rw.order_index, rw.column_span, rw.row_span,
                   rw.column_offset, rw.data, rw.id, now, now));
  if (rw.widget_type == "aichat")
    TRY(db::exec(db,
                     "INSERT INTO ai_chat_sessions (id, widget_id, mode, provider, model, created_at, updated_at) "
                     "VALUES (?1, ?2, 'byok', NULL, NULL, ?3, ?4)",
                     new_uuid(), l.w.id, now, now));
  l.seen.name = rw.name;
  l.seen.order_index = rw.order_index;
  l.seen.column_span = rw.column_span;
  l.seen.row_span = rw.row_span;
  l.seen.column_offset = rw.column_offset;
  l.seen.remote_updated_at = rtime;
  l.seen.local_updated_at = now;
  TRY(save_widget_seen(db, l.w.id, l.seen));
  l.stored = l.seen;
  l.has_seen = true;
  return l;
}

// A found widget that did not change here takes the server's values; name and layout only where
// the server's differ from those it had when this device last saw it (its own data uploads move
// the server's time without changing them).
// A widget changed on both sides keeps this device's values (its data is then noted for the log
// of the push that sends it).
SyncStatus update_pulled_widget(PullState& s, LocalWidget& l, const RemoteWidget& rw, const std::string& rtime) {
  auto& db = s.db;
  WidgetSeen& seen = l.seen;
  const Widget& w = l.w;
  const bool moved_there = changed_remotely(seen.remote_updated_at, rtime, w.updated_at);
  if (widget_changed(l, s.page.last_synced_at)) {
    if (moved_there && rw.data != w.data) s.data_overridden.insert(w.id);
  } else if (moved_there) {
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
      auto n = TRY(db::exec(db,
                                "UPDATE widgets SET name = ?1, order_index = ?2, column_span = ?3, row_span = ?4, "
                                "column_offset = ?5, data = ?6, updated_at = ?7 WHERE id = ?8 AND updated_at = ?9",
                                next.name, next.order_index, next.column_span, next.row_span, next.column_offset,
                                next.data, rtime, w.id, w.updated_at));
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
  note_pulled_seen(s.pending, l);
  return {};
}

// Each remote widget into the local one it stands for, or a new one; then its text.
SyncStatus merge_widgets(PullState& s, const RemoteCopy& remote) {
  for (const auto& rw : remote.widgets) {
    if (s.deleted.contains(rw.id) || remote.left.contains(rw.id)) continue;
    auto rtime = own_time(rw.updated_at);
    if (!rtime) {
      log::warn(log::kSync, "widget {} on the cloud server has an unreadable time; left alone", rw.id);
      continue;
    }
    auto found = s.by_remote_id.find(rw.id);
    const bool known = found != s.by_remote_id.end();
    if (!known && !is_widget_type(rw.widget_type)) {
      log::warn(log::kSync, "widget {} on the cloud server has the unknown kind '{}'; skipped", rw.id, rw.widget_type);
      continue;
    }
    auto text = remote.texts.find(rw.id);
    // Too deep, the row stays as it was (its record too, so the next pull looks again); a new
    // widget is left out, also for its text alone.
    const bool text_too_deep = text != remote.texts.end() && text->second && too_deep(text->second->content_json);
    if (too_deep(rw.data) || (!known && text_too_deep)) {
      s.too_deep.push_back(
          {known ? s.locals[found->second].w.name : rw.name, rw.id, too_deep(rw.data) ? "data" : "text"});
      continue;
    }
    bool created = false;
    LocalWidget* l = nullptr;
    LocalWidget fresh;
    if (!known) {
      fresh = TRY(insert_pulled_widget(s.db, s.page.id, rw, *rtime, s.started));
      l = &fresh;
      created = true;
    } else {
      l = &s.locals[found->second];
      TRY(update_pulled_widget(s, *l, rw, *rtime));
    }
    if (is_text_kind(rw.widget_type) && is_text_kind(l->w.widget_type) && text != remote.texts.end())
      TRY(pull_text(s, text->second, *l, created));
  }
  return {};
}

// Widgets the server no longer lists: deleted here unless changed here (then created anew).
SyncStatus drop_unlisted(PullState& s, const RemoteCopy& remote) {
  std::set<std::string> listed;
  for (const auto& rw : remote.widgets) listed.insert(rw.id);
  for (const auto& l : s.locals) {
    if (!l.w.remote_widget_id || listed.contains(*l.w.remote_widget_id)) continue;
    if (widget_changed(l, s.page.last_synced_at) || text_changed(l, s.page.last_synced_at)) {
      TRY(db::exec(s.db, "UPDATE widgets SET remote_widget_id = NULL WHERE id = ?1 AND updated_at = ?2", l.w.id,
                   l.w.updated_at));
      TRY(drop_widget_seen(s.db, l.w.id));
    } else {
      auto n = TRY(db::exec(s.db, "DELETE FROM widgets WHERE id = ?1 AND updated_at = ?2", l.w.id, l.w.updated_at));
      if (n == 0) TRY(db::exec(s.db, "UPDATE widgets SET remote_widget_id = NULL WHERE id = ?1", l.w.id));
    }
  }
  return {};
}

// Name, then colour and icon together: taken when the server's differ from what it had when
// this device last saw them and the local ones still equal that record; with no record, only
// when the page row did not change here. The test is in the UPDATE, so a rename saved
// meanwhile is kept.
SyncStatus merge_page(PullState& s, const RemotePage& remote) {
  auto& db = s.db;
  const Page& page = s.page;
  PageSeen seen = TRY(load_page_seen(db, page.id));
  const PageSeen stored_seen = seen;
  const bool row_changed = !page.last_synced_at || page.updated_at > *page.last_synced_at;
  if (seen.name) {
    if (remote.name != *seen.name)
      TRY(db::exec(db, "UPDATE pages SET name = ?1, updated_at = ?2 WHERE id = ?3 AND name = ?4", remote.name,
                   s.started, page.id, *seen.name));
  } else if (!row_changed && remote.name != page.name) {
    TRY(db::exec(db, "UPDATE pages SET name = ?1, updated_at = ?2 WHERE id = ?3 AND updated_at = ?4", remote.name,
                 s.started, page.id, page.updated_at));
  }
  if (seen.appearance_known) {
    if (remote.color != seen.color || remote.icon != seen.icon)
      TRY(db::exec(db,
                   "UPDATE pages SET color = ?1, icon = ?2, updated_at = ?3 WHERE id = ?4 "
                   "AND color IS ?5 AND icon IS ?6",
                   remote.color, remote.icon, s.started, page.id, seen.color, seen.icon));
  } else if (!row_changed && (remote.color != page.color || remote.icon != page.icon)) {
    TRY(db::exec(db,
                 "UPDATE pages SET color = ?1, icon = ?2, updated_at = ?3 WHERE id = ?4 AND updated_at IN (?5, ?3)",
                 remote.color, remote.icon, s.started, page.id, page.updated_at));
  }
  seen.name = remote.name;
  seen.appearance_known = true;
  seen.color = remote.color;
  seen.icon = remote.icon;
  if (seen != stored_seen) TRY(save_page_seen(db, page.id, seen));
  return {};
}

// The widget records learnt, the page's sync time and its `sync_error` (`notice`, or none).
// `dirty`: the page holds unsent local changes, so its sync time stays where it is and the push
// still sees them; their records may be handed on to that push (see pull_locked). A pull that
// found nothing new writes nothing: the stored sync time then still marks a state both sides
// hold, and an idle tick costs no disk write.
SyncStatus finish_pull(PullState& s, bool dirty, int changes_before, PullNews* news,
                       const std::optional<std::string>& notice) {
  auto& db = s.db;
  if (news && dirty && db.getTotalChanges() == changes_before) {
    news->seen = std::move(s.pending);
  } else {
    for (const auto& [widget_id, record] : s.pending) TRY(save_widget_seen(db, widget_id, record));
  }
  const bool quiet = !dirty && s.page.sync_error == notice && db.getTotalChanges() == changes_before;
  if (dirty)
    TRY(db::exec(db, "UPDATE pages SET sync_error = ?1 WHERE id = ?2 AND sync_error IS NOT ?1", notice, s.page.id));
  else if (!quiet)
    TRY(db::exec(db, "UPDATE pages SET last_synced_at = ?1, sync_error = ?2 WHERE id = ?3", s.started, notice,
                 s.page.id));
  return {};
}

// Reads everything from the server first, then writes every local change in one transaction: one
// commit per page, and no network wait while the write lock is held.
//
// `news`: a push of the page follows in the same tick; it learns what the pull saw. When the pull
// changed nothing but widget records, it leaves them there for the push to write with its own
// commit (one commit per page instead of two); lost to a crash, the next pull learns the same
// again.
SyncStatus pull_locked(const AppState& st, Wire& wire, const std::string& page_id, PullNews* news = nullptr) {
  auto conn = TRY(st.db->get());
  auto& db = conn.db();
  const std::string started = now_rfc3339();
  const Page page = TRY(read_page_row(db, page_id));
  if (!page.remote_page_id) return {};
  TRY(ensure_book(db));
  const bool dirty = TRY(needs_push(db, page));

  auto remote = TRY(fetch_remote(wire, page_id, *page.remote_page_id, TRY(known_remote_ids(db, page_id)),
                                 TRY(widgets_on_page(db, page_id))));
  if (!remote) {
    TRY(clear_ids(db, page_id));
    return {};
  }
  const std::size_t bound = pull_limits().per_page;

  // BEGIN IMMEDIATE: from the read of the local widgets and texts below to the commit no other
  // connection writes, so the conditions on their rows in the writes of the merge can never fail;
  // they stay so that a read moved before the transaction still keeps a save that lands meanwhile.
  // The page row is read before the requests: its conditions are what keep such a save.
  auto tx = TRY(db::Tx::begin(db));
  const int changes_before = db.getTotalChanges();
  auto local = TRY(read_local_side(db, page, started));
  TRY(merge_widgets(local, *remote));
  TRY(drop_unlisted(local, *remote));
  TRY(merge_page(local, remote->page));
  std::vector<std::string> parts;
  if (remote->page_full) parts.push_back(page_full_notice(bound));
  if (!local.too_deep.empty()) {
    std::vector<std::string> names;
    for (const auto& refused : local.too_deep) names.push_back(refused.name);
    parts.push_back(too_deep_notice(names));
  }
  std::optional<std::string> notice;
  if (!parts.empty()) notice = fmt::format("{}", fmt::join(parts, "; "));
  TRY(finish_pull(local, dirty, changes_before, news, notice));
  TRY(tx.commit());
  // Each warning once: when the page's error did not say so yet.
  auto said = [&](const std::string& part) {
    return page.sync_error && page.sync_error->find(part) != std::string::npos;
  };
  if (remote->page_full && !said(parts.front()))
    log::warn(log::kSync,
              "page {} has reached {} widgets, the most sync adds to a page; {} new widgets on the cloud server "
              "are left out",
              page_id, bound, remote->left.size());
  if (!local.too_deep.empty() && !said(parts.back()))
    for (const auto& refused : local.too_deep)
      log::warn(log::kSync,
                "the {} of widget '{}' ({}) on page {} is nested deeper than {} levels on the cloud server; not stored",
                refused.what, refused.name, refused.remote_id, page_id, kMaxStoredJsonDepth);
  if (news) {
    news->texts_read = std::move(local.texts_read);
    news->data_overridden = std::move(local.data_overridden);
  }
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

void set_pull_limits(const PullLimits& limits) {
  std::lock_guard lock(g_limits_mutex);
  g_limits = limits;
}

PullLimits pull_limits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits;
}

std::string page_full_notice(std::size_t per_page) {
  return fmt::format(
      "this page has reached {} widgets, the most sync adds to a page: new widgets from the cloud server are left "
      "out until some are deleted",
      with_thousands(per_page));
}

std::string too_deep_notice(const std::vector<std::string>& widget_names) {
  constexpr std::size_t kNamed = 3;
  constexpr std::size_t kNamedCharacters = 60;
  std::vector<std::string> quoted;
  for (std::size_t i = 0; i < widget_names.size() && i < kNamed; ++i)
    quoted.push_back(fmt::format("'{}'", utf8_shortened(widget_names[i], kNamedCharacters)));
  const bool one = widget_names.size() == 1;
  std::string names;
  if (one) {
    names = quoted.front();
  } else if (widget_names.size() <= kNamed) {
    names = fmt::format("{} and {}", fmt::join(quoted.begin(), quoted.end() - 1, ", "), quoted.back());
  } else {
    names = fmt::format("{} and {} more", fmt::join(quoted, ", "), widget_names.size() - kNamed);
  }
  return fmt::format("{} {} on the cloud server {} nested deeper than {} levels, the most sync stores: {} not taken "
                     "until {} there",
                     one ? "widget" : "widgets", names, one ? "is" : "are", kMaxStoredJsonDepth,
                     one ? "it is" : "they are", one ? "it changes" : "they change");
}

std::size_t page_lock_waiters() {
  std::lock_guard lock(g_lock_mutex);
  return g_lock_waiters;
}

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

void sync_tick(const AppState& st, std::stop_token stop) {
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
        it = wires.try_emplace(user, session.base, session.token, stop).first;
      }
      return &it->second;
    };
    auto note = [&](const std::string& user, const SyncError& e) {
      if (e.scope == Scope::Tick) tick_down = e.text;
      if (e.scope == Scope::User) user_down[user] = e.text;
    };
    // Sync stopping is no page's failure: the tick ends, and no call starts after the stop.
    auto stopping = [&](const SyncError* e = nullptr) {
      return (e && e->scope == Scope::Stopped) || stop.stop_requested() || net::outside_calls_aborted();
    };
    for (const auto& [page_id, user_id] : pages) {
      if (stopping()) return;
      if (tick_down) {
        record_sync_error(st, page_id, *tick_down);
        continue;
      }
      if (auto down = user_down.find(user_id); down != user_down.end()) {
        record_sync_error(st, page_id, down->second);
        continue;
      }
      PageLock lock(st, page_id);
      PullNews news;
      auto pulled = guarded([&]() -> SyncStatus {
        auto wire = TRY(wire_of(user_id));
        return pull_locked(st, *wire, page_id, &news);
      });
      if (!pulled && stopping(&pulled.error())) return;
      if (!pulled) {
        log::warn(log::kSync, "sync pull failed for page {}: {}", page_id, pulled.error().text);
        record_sync_error(st, page_id, pulled.error().text);
        note(user_id, pulled.error());
        continue;
      }
      auto due = guarded([&]() -> SyncResult<bool> {
        auto conn = TRY(st.db->get());
        auto page = TRY(read_page_row(conn.db(), page_id));
        return needs_push(conn.db(), page);
      });
      bool push_due = true;
      if (due) push_due = *due;
      if (!push_due) continue;
      if (stopping()) return;
      auto pushed = guarded([&]() -> SyncStatus {
        auto wire = TRY(wire_of(user_id));
        return push_locked(st, *wire, page_id, true, &news);
      });
      if (!pushed && stopping(&pushed.error())) return;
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
          // Aborted by the application's stop: no failure of the page's.
          if (auto r = push_page(*st, user_id, page_id); !r && r.error().scope != Scope::Stopped)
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
