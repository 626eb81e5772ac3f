#pragma once
// Cloud sync of shared pages: push (local page to the cloud server), pull (the server's changes
// into the local database) and the tick of the sync loop that runs both for every shared page.
//
// No local edit is lost. "Changed locally" is judged against what this device recorded when it
// last pulled or pushed an object (the bookkeeping tables of domain/sync_book.h), never
// by comparing a server time with a local one, so a server clock ahead or behind neither hides
// nor fakes a change. Every write of a pull is conditional on the row still being as the pull
// read it, so a save that lands meanwhile is kept and pushed by the same tick. In a true
// conflict (both sides changed one object) this device's version wins; a kept local text first
// stores the server's words as a text version, and words a pull replaces are first stored as a
// version too. A push that no pull of the same tick preceded reads each text it would overwrite
// (and the page's widget list before data uploads) and settles it the same way. Data has no
// versions: overriding a change made there is logged.
//
// A tick costs what changed: its calls of one user share one connection, a page where nothing
// changed commits nothing, and a changed page commits once (a first push also stores each remote
// id as soon as it is created).
//
// One sync operation per page at a time (a process-wide page lock): the sharing route's first
// push and the loop never create one page twice.
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sync/wire.h"

namespace SQLite {
class Database;
}

namespace drelva {
struct AppState;
}

namespace drelva::sync {

// Pushes one page under the user's cloud session. `skip_existence_check` is for a push that
// follows a successful pull of the page in the same tick.
SyncStatus push_page(const AppState& st, const std::string& user_id, const std::string& page_id,
                     bool skip_existence_check = false);

// Pulls one page. Takes no page lock: callers hold it (sync_tick does).
SyncStatus pull_page(const AppState& st, const std::string& user_id, const std::string& page_id);

// How many widgets pulls bring onto a page: a server that lists a flood of new widgets makes
// neither one pull run without end nor the page grow without bound. Past `per_page` a pull adds
// none, logs a warning when the page reaches it and keeps `page_full_notice` in `sync_error`
// (pushes leave it there) until a pull finds room for everything the server lists.
struct PullLimits {
  std::size_t new_per_pull = 10000;  // new widgets one pull takes; the next pulls take the rest
  std::size_t per_page = 10000;      // widgets on the page (however they came) past which none are added
};
// Process-wide; tests lower them.
void set_pull_limits(const PullLimits& limits);
PullLimits pull_limits();
std::string page_full_notice(std::size_t per_page);

// A remote widget whose data or text is nested deeper than 127 levels (what the export carries)
// is not stored: the local row stays as it was, a new one is left out. The pull logs a warning
// naming the page and the widget when the page's `sync_error` did not say so yet, and keeps
// this notice there (after the page-full one, "; " between; pushes leave it there) until the
// server's copy changes to one within the limit:
// "widget 'NAME' on the cloud server is nested deeper than 127 levels, the most sync stores: it
// is not taken until it changes there" (several: "widgets 'A', 'B' and 'C' ... they are not
// taken until they change there"; past three names "and N more"). A refused text is not lost
// when this device's goes out over it: its plain words are first kept as a text version.
std::string too_deep_notice(const std::vector<std::string>& widget_names);

// Sync operations waiting for a page that another one holds (tests watch for one waiting).
std::size_t page_lock_waiters();

// Forgets the page's remote ids (and every widget's), its sync bookkeeping and its recorded
// deletions, so the next push creates it anew.
Status clear_page_remote_ids(SQLite::Database& db, std::string_view page_id);
// Forgets a cloud folder on every page that pointed at it.
Status clear_remote_folder(SQLite::Database& db, std::string_view folder_id);
// Stores the page's last sync failure; the outcome is dropped.
void record_sync_error(const AppState& st, std::string_view page_id, std::string_view message);

// One round over the shared pages: pull each, then push it when anything local changed.
// Catches everything; does nothing without a cloud address. `stop` aborts the call in flight
// and ends the tick there, recording nothing.
void sync_tick(const AppState& st, std::stop_token stop = {});

// The loop's period: 60 s, or DRELVA_SYNC_INTERVAL_MS.
std::chrono::milliseconds sync_interval();

// The sharing route's first push, on a thread of its own; a failure is only logged.
void start_initial_push(std::shared_ptr<const AppState> st, std::string page_id, std::string user_id);
// Waits until the first pushes started so far have ended.
void join_initial_pushes();

}  // namespace drelva::sync
