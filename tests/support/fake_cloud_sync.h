#pragma once
// A stateful stand-in for the cloud sync server on 127.0.0.1 (on StubServer), speaking its JSON
// wire: POST /auth/login, folders, pages (each new page comes with one widget of its own, as the
// real server's do), widgets, widget data and texts, all in memory. Ids are its own and not UUIDs
// (a settable prefix checks the path encoding); `updated_at` moves on every write by its own
// clock, written with "Z", with a settable offset to play a server clock ahead or behind. Unknown
// tokens get 401. Faults are injected per method and path pattern ("*" matches one segment).
//
//   FakeCloudSync cloud;
//   auto token = cloud.issue_token("ann");
//   cloud.fault("PUT", "/widgets/*/data", {.status = 500}, 1);   // the next data upload fails
//   cloud.edit_text(wid, "from elsewhere");                        // another client's edit
//   auto writes = cloud.writes_since(mark);                        // PUT, POST, DELETE after a mark
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/stub_server.h"
#include "util/json.h"

namespace drelva::test {

class FakeCloudSync {
 public:
  struct Folder {
    std::string id, name;
  };
  struct Page {
    std::string id, folder_id, name;
    std::optional<std::string> color, icon;
    std::string updated_at;
  };
  struct Widget {
    std::string id, page_id, name, widget_type;
    std::int64_t order_index = 0, column_span = 4, row_span = 2;
    std::optional<std::int64_t> column_offset;
    std::optional<std::string> data;
    std::string updated_at;
    // The text of text kinds.
    std::optional<std::string> content, content_json;
    std::string text_updated_at;
  };
  // A fault: the status and body given instead of the real reply (a status alone sends a JSON
  // error body), or the real reply after `delay_ms` (a delay past the time limit is no reply).
  // `before` runs on the server's thread before anything is answered: a local change that lands
  // while a sync call waits for this reply.
  struct Fault {
    int status = 0;
    std::optional<std::string> body = std::nullopt;
    int delay_ms = 0;
    std::function<void()> before = {};
  };

  FakeCloudSync();
  std::string url() const { return stub_.url(); }

  std::string issue_token(const std::string& username);
  void add_account(const std::string& username, const std::string& password);
  void revoke_tokens();

  void set_id_prefix(const std::string& prefix);
  void set_clock_offset(std::chrono::milliseconds offset);

  // `times` replies (-1: always) for requests of `method` ("*": any) to paths matching `pattern`
  // ("**": any path; `fault("*", "**", {.status = 500})` plays a server that is down).
  void fault(const std::string& method, const std::string& pattern, Fault f, int times = -1);
  void clear_faults();

  // Objects as the server holds them.
  std::vector<Page> pages() const;
  std::vector<Folder> folders() const;
  std::optional<Page> page(const std::string& id) const;
  std::vector<Widget> widgets_of(const std::string& page_id) const;
  std::optional<Widget> widget(const std::string& id) const;

  // Edits as another client makes them (each moves updated_at).
  void rename_page(const std::string& id, const std::string& name);
  void set_appearance(const std::string& id, std::optional<std::string> color, std::optional<std::string> icon);
  std::string add_widget(const std::string& page_id, const std::string& name, const std::string& widget_type,
                         std::optional<std::string> data = std::nullopt);
  void edit_widget(const std::string& id, const std::string& name, std::optional<std::string> data);
  void resize_widget(const std::string& id, std::int64_t column_span, std::int64_t row_span);
  void edit_text(const std::string& id, const std::string& content, std::optional<std::string> content_json = std::nullopt);
  void delete_widget(const std::string& id);
  void delete_page(const std::string& id);
  void delete_folder(const std::string& id);

  std::vector<StubRequest> requests() const { return stub_.requests(); }
  std::size_t request_count() const { return stub_.requests().size(); }
  // PUT, POST and DELETE requests (auth excluded) after the first `mark` requests.
  std::vector<StubRequest> writes_since(std::size_t mark) const;

  // Counters for benchmarks (also served unauthenticated as GET /__stats): requests by method,
  // request body bytes and the time spent handling them.
  struct Stats {
    std::map<std::string, std::int64_t> by_method;
    std::int64_t body_bytes = 0;
    std::int64_t handle_ns = 0;
  };
  Stats stats() const;

 private:
  struct FaultRule {
    std::string method, pattern;
    Fault fault;
    int times;
  };
  StubResponse handle(const StubRequest& r);
  StubResponse handle_counted(const StubRequest& r);
  StubResponse route(const StubRequest& r, const std::vector<std::string>& seg, const ojson& body);
  std::string next_id_locked(const char* kind);
  std::string tick_locked();
  Widget& new_widget_locked(const std::string& page_id, const std::string& name, const std::string& widget_type);
  // The page's widgets by order (ties by id), found through the per-page index.
  std::vector<const Widget*> widgets_of_locked(const std::string& page_id) const;
  void erase_widget_locked(const std::string& id);
  // Moves the widget's order in its page's order index (nullopt: takes it out).
  void set_order_locked(Widget& w, std::optional<std::int64_t> order);

  mutable std::mutex mutex_;
  std::map<std::string, std::string> tokens_;    // token -> user
  std::map<std::string, std::string> accounts_;  // user -> password
  std::map<std::string, Folder> folders_;
  std::map<std::string, Page> pages_;
  std::map<std::string, Widget> widgets_;
  // page id -> its widgets' ids: a page's calls cost the same however many pages the fake holds.
  std::map<std::string, std::set<std::string>> page_widgets_;
  // page id -> its widgets' orders: a new widget goes after the last without a scan.
  std::map<std::string, std::multiset<std::int64_t>> page_orders_;
  std::vector<FaultRule> faults_;
  std::string prefix_;
  std::chrono::milliseconds offset_{0};
  std::chrono::sys_time<std::chrono::milliseconds> last_tick_ = std::chrono::sys_time<std::chrono::milliseconds>::min();
  int next_ = 1;
  Stats stats_;
  StubServer stub_;
};

}  // namespace drelva::test
