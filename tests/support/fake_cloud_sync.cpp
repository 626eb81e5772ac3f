/*
 * Keeps a small workspace of folders, pages, widgets and texts in memory and serves it over HTTP.
 * A request goes through handle(), which measures it, then handle_counted(), which applies
 * injected faults and checks the login or token, then route(), which reads or changes the data.
 * Tests change the same maps directly, as if another client had, so one mutex guards them and
 * functions ending in _locked expect it to be held. page_widgets_ and page_orders_ index the
 * widgets by page and must change together with widgets_. Edits are stamped by tick_locked(), so
 * each is later than the one before.
 */
#include "support/fake_cloud_sync.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace drelva::test {

namespace {

// Drops the query and the leading '/', then cuts at each '/': "/pages/p-3/widgets?x=1" gives
// pages, p-3, widgets. A trailing '/' adds an empty last segment, so such a path does not match
// the route without it. Decoding comes after the cut, so an escaped %2F stays inside its segment;
// unlike in a query, '+' is left alone.
std::vector<std::string> split_path(const std::string& target, bool decode) {
  std::string path = target.substr(0, target.find('?'));
  std::vector<std::string> out;
  std::size_t i = 1;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (decode) {
      std::string d;
      for (std::size_t k = 0; k < seg.size(); ++k) {
        if (seg[k] == '%' && k + 2 < seg.size()) {
          d.push_back(static_cast<char>(std::stoi(seg.substr(k + 1, 2), nullptr, 16)));
          k += 2;
        } else {
          d.push_back(seg[k]);
        }
      }
      seg = d;
    }
    out.push_back(seg);
    i = j + 1;
  }
  return out;
}

StubResponse json_reply(int status, const ojson& body) {
  StubResponse r;
  r.status = status;
  r.body = body.dump();
  return r;
}
StubResponse error_reply(int status, const char* text) { return json_reply(status, ojson{{"error", text}}); }

// An unset value is sent as an explicit null, so the member is present either way.
ojson opt(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

// The form used in a page's widget list. It leaves out the text and text_updated_at, which only
// the widget's text route returns.
ojson widget_json(const FakeCloudSync::Widget& w) {
  ojson o = ojson::object();
  o["id"] = w.id;
  o["page_id"] = w.page_id;
  o["name"] = w.name;
  o["widget_type"] = w.widget_type;
  o["order_index"] = w.order_index;
  o["column_span"] = w.column_span;
  o["row_span"] = w.row_span;
  o["column_offset"] = w.column_offset ? ojson(*w.column_offset) : ojson(nullptr);
  o["data"] = opt(w.data);
  o["updated_at"] = w.updated_at;
  return o;
}

// Kinds whose widgets start with an empty text, so reading it succeeds before anyone has written
// one.
bool text_kind(const std::string& k) { return k == "text" || k == "richtext"; }

}  // namespace

// The handler holds this pointer, so the object has to stay at one address while the stub runs.
FakeCloudSync::FakeCloudSync() : stub_([this](const StubRequest& r) { return handle(r); }) {}

// Needs neither a password nor an account added first; the token is accepted until
// revoke_tokens().
std::string FakeCloudSync::issue_token(const std::string& username) {
  std::lock_guard lock(mutex_);
  std::string token = fmt::format("cloud-token-{}-{}", username, next_++);
  tokens_[token] = username;
  return token;
}

void FakeCloudSync::add_account(const std::string& username, const std::string& password) {
  std::lock_guard lock(mutex_);
  accounts_[username] = password;
}

// Accounts stay, so a client that gets 401 afterwards can log in again for a new token.
void FakeCloudSync::revoke_tokens() {
  std::lock_guard lock(mutex_);
  tokens_.clear();
}

// Applies to ids made from now on; existing folders, pages and widgets keep theirs.
void FakeCloudSync::set_id_prefix(const std::string& prefix) {
  std::lock_guard lock(mutex_);
  prefix_ = prefix;
}

void FakeCloudSync::set_clock_offset(std::chrono::milliseconds offset) {
  std::lock_guard lock(mutex_);
  offset_ = offset;
  // Forgets the last stamp so that a clock set back takes effect at once. Otherwise tick_locked()
  // would hold to the old, later time and go on from there a millisecond at a time.
  last_tick_ = std::chrono::sys_time<std::chrono::milliseconds>::min();
}

// Rules are tried in the order they were added and the first match wins, so a later rule for the
// same requests takes over once the earlier one has used up its times. A negative count never runs
// out.
void FakeCloudSync::fault(const std::string& method, const std::string& pattern, Fault f, int times) {
  std::lock_guard lock(mutex_);
  faults_.push_back({method, pattern, std::move(f), times});
}

void FakeCloudSync::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::vector<FakeCloudSync::Page> FakeCloudSync::pages() const {
  std::lock_guard lock(mutex_);
  std::vector<Page> out;
  for (const auto& [_, p] : pages_) out.push_back(p);
  return out;
}

std::vector<FakeCloudSync::Folder> FakeCloudSync::folders() const {
  std::lock_guard lock(mutex_);
  std::vector<Folder> out;
  for (const auto& [_, f] : folders_) out.push_back(f);
  return out;
}

std::optional<FakeCloudSync::Page> FakeCloudSync::page(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = pages_.find(id);
  if (it == pages_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeCloudSync::Widget> FakeCloudSync::widgets_of(const std::string& page_id) const {
  std::lock_guard lock(mutex_);
  std::vector<Widget> out;
  for (const auto* w : widgets_of_locked(page_id)) out.push_back(*w);
  return out;
}

std::optional<FakeCloudSync::Widget> FakeCloudSync::widget(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = widgets_.find(id);
  if (it == widgets_.end()) return std::nullopt;
  return it->second;
}

void FakeCloudSync::rename_page(const std::string& id, const std::string& name) {
  std::lock_guard lock(mutex_);
  // at() throws std::out_of_range for an unknown id, here and in the other edits below, so a
  // mistake in a test does not pass unnoticed. The delete functions ignore unknown ids.
  auto& p = pages_.at(id);
  p.name = name;
  p.updated_at = tick_locked();
}

void FakeCloudSync::set_appearance(const std::string& id, std::optional<std::string> color,
                                   std::optional<std::string> icon) {
  std::lock_guard lock(mutex_);
  auto& p = pages_.at(id);
  p.color = std::move(color);
  p.icon = std::move(icon);
  p.updated_at = tick_locked();
}

std::string FakeCloudSync::add_widget(const std::string& page_id, const std::string& name,
                                      const std::string& widget_type, std::optional<std::string> data) {
  std::lock_guard lock(mutex_);
  auto& w = new_widget_locked(page_id, name, widget_type);
  w.data = std::move(data);
  // The id is copied while the lock is held; the reference w must not be used beyond it.
  return w.id;
}

void FakeCloudSync::edit_widget(const std::string& id, const std::string& name, std::optional<std::string> data) {
  std::lock_guard lock(mutex_);
  auto& w = widgets_.at(id);
  w.name = name;
  w.data = std::move(data);
  w.updated_at = tick_locked();
}

void FakeCloudSync::resize_widget(const std::string& id, std::int64_t column_span, std::int64_t row_span) {
  std::lock_guard lock(mutex_);
  auto& w = widgets_.at(id);
  w.column_span = column_span;
  w.row_span = row_span;
  w.updated_at = tick_locked();
}

void FakeCloudSync::edit_text(const std::string& id, const std::string& content,
                              std::optional<std::string> content_json) {
  std::lock_guard lock(mutex_);
  auto& w = widgets_.at(id);
  w.content = content;
  w.content_json = std::move(content_json);
  // Stamps the text alone. The widget's own updated_at stays, so a text edit does not show in the
  // page's widget list.
  w.text_updated_at = tick_locked();
}

void FakeCloudSync::delete_widget(const std::string& id) {
  std::lock_guard lock(mutex_);
  erase_widget_locked(id);
}

void FakeCloudSync::delete_page(const std::string& id) {
  std::lock_guard lock(mutex_);
  pages_.erase(id);
  // The widgets can be erased directly because both per-page indexes go as a whole; taking each
  // order out one by one would gain nothing.
  if (auto it = page_widgets_.find(id); it != page_widgets_.end()) {
    for (const auto& wid : it->second) widgets_.erase(wid);
    page_widgets_.erase(it);
  }
  page_orders_.erase(id);
}

void FakeCloudSync::delete_folder(const std::string& id) {
  std::lock_guard lock(mutex_);
  folders_.erase(id);
}

// mark is a position in the stub's list of requests, normally its length at an earlier moment. If
// GET, PUT and a login came after it, only the PUT is returned; a mark at or past the end gives
// nothing.
std::vector<StubRequest> FakeCloudSync::writes_since(std::size_t mark) const {
  auto all = stub_.requests();
  std::vector<StubRequest> out;
  for (std::size_t i = mark; i < all.size(); ++i)
    if (all[i].method != "GET" && all[i].target != "/auth/login") out.push_back(all[i]);
  return out;
}

// The counter is shared by all kinds of id and by tokens, so numbers have gaps within a kind but
// no two ids made under one prefix are equal: prefix "a-", kind "w" and counter 7 give a-w-7.
std::string FakeCloudSync::next_id_locked(const char* kind) { return fmt::format("{}{}-{}", prefix_, kind, next_++); }

std::string FakeCloudSync::tick_locked() {
  using namespace std::chrono;
  // In milliseconds and written by hand: a server clock centuries off lies outside the system
  // clock's nanoseconds (1677-2262).
  auto now = floor<milliseconds>(system_clock::now()) + offset_;
  // Keeps stamps strictly increasing when two changes fall in one millisecond: after ...05.005 a
  // second change at the same instant gets ...05.006. Without it the two edits would carry the
  // same updated_at and could not be told apart.
  if (now <= last_tick_) now = last_tick_ + milliseconds(1);
  last_tick_ = now;
  // floor, not a truncating cast: for times before 1970 the day must lie at or before the moment,
  // so that the time of day is not negative.
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> tod{now - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

FakeCloudSync::Widget& FakeCloudSync::new_widget_locked(const std::string& page_id, const std::string& name,
                                                       const std::string& widget_type) {
  Widget w;
  w.id = next_id_locked("w");
  w.page_id = page_id;
  w.name = name;
  w.widget_type = widget_type;
  w.updated_at = tick_locked();
  // Having content, even empty, is what lets GET text answer 200; for other kinds it stays unset
  // and gives 404 until a text is written.
  if (text_kind(widget_type)) {
    w.content = "";
    w.text_updated_at = w.updated_at;
  }
  // After the page's last widget (the largest order is found from the end of the order index).
  auto& ids = page_widgets_[page_id];
  const auto& orders = page_orders_[page_id];
  // One past the largest order on the page, not the number of widgets: orders 0, 1 and 5 give 6,
  // and an empty page gives 0.
  w.order_index = orders.empty() ? 0 : *orders.rbegin() + 1;
  page_orders_[page_id].insert(w.order_index);
  // Copied before w is moved into the map, since the id is both the index entry and the map key.
  auto id = w.id;
  ids.insert(id);
  return widgets_[id] = std::move(w);
}

// Looks up the ids of one page, then sorts by order_index; the stable sort leaves widgets with
// equal orders in the order of the index. at() relies on the index naming no widget that has been
// erased.
std::vector<const FakeCloudSync::Widget*> FakeCloudSync::widgets_of_locked(const std::string& page_id) const {
  std::vector<const Widget*> list;
  if (auto it = page_widgets_.find(page_id); it != page_widgets_.end())
    for (const auto& wid : it->second) list.push_back(&widgets_.at(wid));
  std::stable_sort(list.begin(), list.end(),
                   [](const Widget* a, const Widget* b) { return a->order_index < b->order_index; });
  return list;
}

// Moves the widget's entry in page_orders_ along with its order_index; setting order_index alone
// would spoil the next "last plus one". With nullopt the entry is only removed, for a widget about
// to be erased.
void FakeCloudSync::set_order_locked(Widget& w, std::optional<std::int64_t> order) {
  auto& orders = page_orders_[w.page_id];
  if (auto it = orders.find(w.order_index); it != orders.end()) orders.erase(it);
  if (!order) return;
  w.order_index = *order;
  orders.insert(*order);
}

void FakeCloudSync::erase_widget_locked(const std::string& id) {
  auto it = widgets_.find(id);
  if (it == widgets_.end()) return;
  if (auto p = page_widgets_.find(it->second.page_id); p != page_widgets_.end()) p->second.erase(id);
  set_order_locked(it->second, std::nullopt);
  // Must come last: id may be a reference to the id inside this very widget, as in the DELETE
  // route, and the iterator is used by the lines above.
  widgets_.erase(it);
}

FakeCloudSync::Stats FakeCloudSync::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

StubResponse FakeCloudSync::handle(const StubRequest& r) {
  // Answered ahead of the counting, the faults and the token check, so reading the figures does
  // not change them.
  if (r.target == "/__stats") {
    auto s = stats();
    ojson o = ojson::object();
    for (const auto& [m, n] : s.by_method) o[m] = n;
    o["body_bytes"] = s.body_bytes;
    o["handle_ns"] = s.handle_ns;
    return json_reply(200, o);
  }
  auto started = std::chrono::steady_clock::now();
  // Called without the lock, because handle_counted() and route() take it themselves. The time
  // measured includes a fault's callback and delay.
  auto out = handle_counted(r);
  std::lock_guard lock(mutex_);
  ++stats_.by_method[r.method];
  stats_.body_bytes += static_cast<std::int64_t>(r.body.size());
  stats_.handle_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  return out;
}

StubResponse FakeCloudSync::handle_counted(const StubRequest& r) {
  // Left undecoded, like the patterns it is compared with.
  auto raw = split_path(r.target, false);
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mutex_);
    for (auto& rule : faults_) {
      // A rule with times 0 is spent and stays in the list without effect.
      if (rule.times == 0 || (rule.method != "*" && rule.method != r.method)) continue;
      if (rule.pattern != "**") {
        auto pat = split_path(rule.pattern, false);
        if (pat.size() != raw.size()) continue;
        bool match = true;
        for (std::size_t i = 0; i < pat.size() && match; ++i) match = pat[i] == "*" || pat[i] == raw[i];
        if (!match) continue;
      }
      if (rule.times > 0) --rule.times;
      // Copied so that it can be carried out after the lock is released.
      fault = rule.fault;
      break;
    }
  }
  // Runs without the lock, so the callback may call this object's public methods, for example to
  // edit a widget just before the request is handled. The delay below likewise does not hold up
  // other requests.
  if (fault && fault->before) fault->before();
  if (fault && fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
  // A status ends the request here, before the login and token checks, so logins can be made to
  // fail too. With status 0 the request goes on to its normal answer after the callback and the
  // delay.
  if (fault && fault->status) {
    if (fault->body) {
      StubResponse out;
      out.status = fault->status;
      out.body = *fault->body;
      return out;
    }
    return error_reply(fault->status, "injected failure");
  }
  // A request without a body is passed on as null, which the is_object() checks in route() refuse
  // where a body is needed.
  ojson body = nullptr;
  if (!r.body.empty()) {
    try {
      body = ojson::parse(r.body);
    } catch (...) {
      return error_reply(400, "body is not JSON");
    }
  }
  auto seg = split_path(r.target, true);
  if (r.method == "POST" && r.target == "/auth/login") {
    std::lock_guard lock(mutex_);
    auto user = body.value("username", std::string());
    auto it = accounts_.find(user);
    if (it == accounts_.end() || it->second != body.value("password", std::string()))
      return error_reply(401, "invalid credentials");
    // Made in place, not with issue_token(), which would take the lock already held here.
    std::string token = fmt::format("cloud-token-{}-{}", user, next_++);
    tokens_[token] = user;
    return json_reply(200, ojson{{"token", token}});
  }
  {
    // This block ends before route() is called, since route() locks the mutex again.
    std::lock_guard lock(mutex_);
    auto auth = r.headers.find("authorization");
    if (auth == r.headers.end() || auth->second.rfind("Bearer ", 0) != 0 || !tokens_.contains(auth->second.substr(7)))
      return error_reply(401, "unauthorized");
  }
  return route(r, seg, body);
}

// Runs under one lock from lookup to reply, so a test's edits fall between requests, not inside
// one. Combinations of path and method that no branch handles drop through to the 404 at the end.
StubResponse FakeCloudSync::route(const StubRequest& r, const std::vector<std::string>& seg, const ojson& body) {
  std::lock_guard lock(mutex_);
  const std::string& m = r.method;
  // Tells three cases apart. The outer optional is empty when the member is missing or neither
  // null nor a string, which callers answer with 422; the inner one is empty for null, which
  // clears the value. So {"color":null,"icon":"star"} clears the color and sets the icon, while
  // {"icon":"star"} is refused.
  auto str_or_null = [&](const char* k) -> std::optional<std::optional<std::string>> {
    if (!body.is_object() || !body.contains(k)) return std::nullopt;
    if (body[k].is_null()) return std::optional<std::string>();
    if (!body[k].is_string()) return std::nullopt;
    return std::optional<std::string>(body[k].get<std::string>());
  };
  auto bad = [] { return error_reply(422, "bad body"); };
  const std::size_t n = seg.size();
  if (n >= 1 && seg[0] == "folders") {
    if (n == 1 && m == "POST") {
      // parent_id has to be present, though its value is not kept.
      if (!body.is_object() || !body["name"].is_string() || !body.contains("parent_id")) return bad();
      Folder f{next_id_locked("f"), body["name"].get<std::string>()};
      folders_[f.id] = f;
      return json_reply(201, ojson{{"id", f.id}});
    }
    if (n == 2 && m == "GET") {
      auto it = folders_.find(seg[1]);
      if (it == folders_.end()) return error_reply(404, "folder not found");
      return json_reply(200, ojson{{"id", it->second.id}, {"name", it->second.name}});
    }
    if (n == 3 && seg[2] == "pages" && m == "POST") {
      if (!folders_.contains(seg[1])) return error_reply(404, "folder not found");
      auto color = str_or_null("color"), icon = str_or_null("icon");
      if (!body.is_object() || !body["name"].is_string() || !color || !icon) return bad();
      Page p{next_id_locked("p"), seg[1], body["name"].get<std::string>(), *color, *icon, tick_locked()};
      pages_[p.id] = p;
      // A new page is never empty: it starts with this widget at order 0, so a client that wants
      // an exact copy has to deal with it.
      new_widget_locked(p.id, "Welcome", "richtext");
      return json_reply(201, ojson{{"id", p.id}});
    }
  }
  if (n >= 2 && seg[0] == "pages") {
    // Looked up ahead of the method and body, so an unknown page gives 404 even when the body is
    // wrong too.
    auto it = pages_.find(seg[1]);
    if (it == pages_.end()) return error_reply(404, "page not found");
    Page& p = it->second;
    if (n == 2 && m == "GET") {
      ojson o = ojson::object();
      o["id"] = p.id;
      o["name"] = p.name;
      o["color"] = opt(p.color);
      o["icon"] = opt(p.icon);
      o["updated_at"] = p.updated_at;
      return json_reply(200, o);
    }
    if (n == 2 && m == "PUT") {
      if (!body.is_object() || !body["name"].is_string()) return bad();
      p.name = body["name"].get<std::string>();
      p.updated_at = tick_locked();
      return json_reply(200, ojson{{"ok", true}});
    }
    if (n == 3 && seg[2] == "appearance" && m == "PUT") {
      auto color = str_or_null("color"), icon = str_or_null("icon");
      if (!color || !icon) return bad();
      p.color = *color;
      p.icon = *icon;
      p.updated_at = tick_locked();
      return json_reply(200, ojson{{"ok", true}});
    }
    if (n == 3 && seg[2] == "widgets" && m == "GET") {
      ojson arr = ojson::array();
      // Widget changes stamp the widget and not the page, so a client has to read this list to
      // notice them.
      for (const auto* w : widgets_of_locked(p.id)) arr.push_back(widget_json(*w));
      return json_reply(200, arr);
    }
    if (n == 3 && seg[2] == "widgets" && m == "POST") {
      if (!body.is_object() || !body["name"].is_string() || !body["widget_type"].is_string() ||
          !body["column_span"].is_number_integer() || !body["row_span"].is_number_integer() ||
          !body["order_index"].is_number_integer() || !body.contains("column_offset"))
        return bad();
      auto& w = new_widget_locked(p.id, body["name"].get<std::string>(), body["widget_type"].get<std::string>());
      w.column_span = body["column_span"].get<std::int64_t>();
      w.row_span = body["row_span"].get<std::int64_t>();
      // The widget was first placed last; this swaps in the order asked for. On a page with only
      // the welcome widget at 0 it got 1; if the body says 4, entry 1 is replaced by 4 and the
      // next default is 5.
      set_order_locked(w, body["order_index"].get<std::int64_t>());
      // The member must be present, but a value that is not an integer, such as null, leaves the
      // offset as the new widget had it.
      if (body["column_offset"].is_number_integer()) w.column_offset = body["column_offset"].get<std::int64_t>();
      return json_reply(201, ojson{{"id", w.id}});
    }
  }
  if (n >= 2 && seg[0] == "widgets") {
    auto it = widgets_.find(seg[1]);
    if (it == widgets_.end()) return error_reply(404, "widget not found");
    Widget& w = it->second;
    if (n == 2 && m == "DELETE") {
      erase_widget_locked(w.id);
      return json_reply(200, ojson{{"deleted", true}});
    }
    if (n == 3 && seg[2] == "data" && m == "PUT") {
      if (!body.is_object() || !body["data"].is_string()) return bad();
      w.data = body["data"].get<std::string>();
      w.updated_at = tick_locked();
      return json_reply(200, ojson{{"ok", true}});
    }
    if (n == 3 && seg[2] == "text" && m == "PUT") {
      auto cj = str_or_null("content_json");
      // yjs_update is required but not stored; reading the text returns yjs_state as null.
      if (!body.is_object() || !body["content"].is_string() || !cj || !body.contains("yjs_update")) return bad();
      w.content = body["content"].get<std::string>();
      w.content_json = *cj;
      // As in edit_text(), only the text's own stamp moves, while the data route above stamps
      // updated_at.
      w.text_updated_at = tick_locked();
      return json_reply(200, ojson{{"ok", true}});
    }
    if (n == 3 && seg[2] == "text" && m == "GET") {
      if (!w.content) return error_reply(404, "text not found");
      ojson o = ojson::object();
      o["content"] = *w.content;
      o["content_json"] = opt(w.content_json);
      o["updated_at"] = w.text_updated_at;
      o["yjs_state"] = nullptr;
      return json_reply(200, o);
    }
  }
  return error_reply(404, "no such route");
}

}  // namespace drelva::test
