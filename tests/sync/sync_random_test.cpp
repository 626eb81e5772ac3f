// Two devices and the fake server driven by random steps from fixed seeds: edits of texts and
// data, renames, moves, deletes and new widgets on either device, ticks, the server going down and
// up, its clock jumping. After every step: no words a device held when one of its ticks began
// have vanished from both devices (unless a user replaced or deleted them), and no widget changed
// on a device since its last successful push was deleted or overwritten. At the end, with the
// server up and two rounds of ticks, both devices hold the same widgets, texts and data. A failing
// seed prints its steps.
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sync/sync_devices.h"

namespace drelva::test {
namespace {

using namespace std::chrono_literals;
using Held = SyncDevice::Held;

bool has_text(const Held& h) { return h.widget_type == "richtext" || h.widget_type == "text"; }

class RandomRun {
 public:
  explicit RandomRun(unsigned seed) : rng_(seed), d_(cloud_) {}

  // The failure, or nothing.
  std::optional<std::string> run(int steps) {
    for (int i = 0; i < steps; ++i) {
      step(i);
      if (auto bad = check()) return bad;
    }
    cloud_.clear_faults();
    log_.push_back("server up; two rounds of ticks");
    for (int round = 0; round < 2; ++round)
      for (int dev = 0; dev < 2; ++dev) {
        tick(dev);
        if (auto bad = check()) return bad;
      }
    return converged();
  }
  std::string steps() const {
    std::string out;
    for (std::size_t i = 0; i < log_.size(); ++i) out += fmt::format("  {}: {}\n", i, log_[i]);
    return out;
  }

 private:
  // What a device must not lose: words it held when a tick began.
  struct Obligation {
    int dev;
    std::string content, widget;
  };
  // A widget's values changed on a device and not yet on the server.
  struct Pending {
    std::optional<std::string> data, text;
  };

  SyncDevice& dev(int d) { return d == 0 ? d_.a() : d_.b(); }
  static const char* name(int d) { return d == 0 ? "A" : "B"; }
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  template <typename Pred>
  std::optional<Held> pick_widget(int d, Pred pred) {
    std::vector<Held> fit;
    for (auto& h : dev(d).widgets())
      if (pred(h)) fit.push_back(std::move(h));
    if (fit.empty()) return std::nullopt;
    return fit[pick(fit.size())];
  }
  void note_remote_ids(int d) {
    for (const auto& h : dev(d).widgets())
      if (h.remote_id) rids_[d][h.id].insert(*h.remote_id);
  }

  void tick(int d) {
    for (const auto& h : dev(d).widgets()) {
      if (has_text(h) && h.text) obligations_.push_back({d, *h.text, h.id});
    }
    note_remote_ids(d);
    log_.push_back(fmt::format("tick {}", name(d)));
    dev(d).tick();
    note_remote_ids(d);
    // Pushed: the server holds this device's values.
    for (auto it = pending_[d].begin(); it != pending_[d].end();) {
      auto h = dev(d).widget(it->first);
      auto there = h && h->remote_id ? cloud_.widget(*h->remote_id) : std::nullopt;
      if (there && it->second.data && there->data == it->second.data) it->second.data.reset();
      if (there && it->second.text && there->content == it->second.text) it->second.text.reset();
      it = !it->second.data && !it->second.text ? pending_[d].erase(it) : std::next(it);
    }
  }

  void step(int i) {
    const int d = static_cast<int>(pick(2));
    const std::string mark = fmt::format("{}{}", name(d), i);
    const int kind = static_cast<int>(pick(100));
    const auto count = dev(d).widgets().size();
    if (kind < 20) {
      auto h = pick_widget(d, [](const Held& w) { return has_text(w) && w.text; });
      if (!h) return add(d, mark);
      // The words this device replaces by its own save may vanish.
      std::erase_if(obligations_, [&](const Obligation& o) { return o.dev == d && o.content == *h->text; });
      log_.push_back(fmt::format("{} saves text '{}' into {}", name(d), mark, h->id));
      dev(d).save_text(h->id, mark);
      pending_[d][h->id].text = mark;
    } else if (kind < 32) {
      auto h = pick_widget(d, [](const Held& w) { return w.widget_type == "code"; });
      if (!h) return add(d, mark);
      const std::string data = fmt::format(R"({{"code":"{}"}})", mark);
      log_.push_back(fmt::format("{} sets data {} on {}", name(d), data, h->id));
      dev(d).set_data(h->id, data);
      pending_[d][h->id].data = data;
    } else if (kind < 37) {
      auto h = pick_widget(d, [](const Held&) { return true; });
      if (!h) return add(d, mark);
      log_.push_back(fmt::format("{} renames {} to {}", name(d), h->id, mark));
      dev(d).rename(h->id, mark);
    } else if (kind < 41) {
      auto h = pick_widget(d, [](const Held&) { return true; });
      if (!h) return add(d, mark);
      const std::string target = h->page_id == d_.pages[0] ? d_.pages[1] : d_.pages[0];
      log_.push_back(fmt::format("{} moves {} to page {}", name(d), h->id, target));
      // The other device's copy goes with the remote one.
      if (h->remote_id) moved_by_[d].insert(*h->remote_id);
      dev(d).move(h->id, target);
    } else if (kind < 45 || (kind < 50 && count > 12)) {
      auto h = pick_widget(d, [](const Held&) { return true; });
      if (!h) return add(d, mark);
      log_.push_back(fmt::format("{} deletes {}", name(d), h->id));
      if (h->remote_id) deleted_remote_.insert(*h->remote_id);
      deleted_local_[d].insert(h->id);
      pending_[d].erase(h->id);
      dev(d).remove(h->id);
    } else if (kind < 50) {
      add(d, mark);
    } else if (kind < 68) {
      tick(0);
    } else if (kind < 86) {
      tick(1);
    } else if (kind < 93) {
      down_ = !down_;
      log_.push_back(down_ ? "server down" : "server up");
      if (down_) cloud_.fault("*", "**", FakeCloudSync::Fault{.status = 500});
      else cloud_.clear_faults();
    } else {
      const std::chrono::milliseconds offsets[] = {0ms, 1h, -24h, 90s};
      auto offset = offsets[pick(4)];
      log_.push_back(fmt::format("server clock offset {} ms", offset.count()));
      cloud_.set_clock_offset(offset);
    }
  }

  void add(int d, const std::string& mark) {
    const char* kinds[] = {"richtext", "text", "code"};
    const char* kind = kinds[pick(3)];
    const std::string& page = d_.pages[pick(2)];
    auto id = dev(d).add(page, kind, mark);
    log_.push_back(fmt::format("{} adds {} {} on page {}", name(d), kind, id, page));
  }

  bool exempt(const Obligation& o) const {
    if (deleted_local_[o.dev].contains(o.widget)) return true;
    auto it = rids_[o.dev].find(o.widget);
    if (it == rids_[o.dev].end()) return false;
    for (const auto& rid : it->second)
      if (deleted_remote_.contains(rid) || moved_by_[1 - o.dev].contains(rid)) return true;
    return false;
  }

  std::optional<std::string> check() {
    std::set<std::string> held;
    std::vector<Held> widgets[2] = {dev(0).widgets(), dev(1).widgets()};
    for (const auto& list : widgets)
      for (const auto& h : list) {
        if (h.text) held.insert(*h.text);
        held.insert(h.versions.begin(), h.versions.end());
      }
    for (const auto& o : obligations_)
      if (!exempt(o) && !held.contains(o.content))
        return fmt::format("the words '{}' that {} held at a tick are on no device", o.content, name(o.dev));
    for (int d = 0; d < 2; ++d)
      for (const auto& [id, p] : pending_[d]) {
        auto h = std::find_if(widgets[d].begin(), widgets[d].end(), [&](const Held& w) { return w.id == id; });
        if (h == widgets[d].end()) return fmt::format("{}'s unsent widget {} was deleted", name(d), id);
        if (p.data && h->data != p.data)
          return fmt::format("{}'s unsent data {} of {} became {}", name(d), *p.data, id, h->data.value_or("NULL"));
        if (p.text && h->text != p.text)
          return fmt::format("{}'s unsent text '{}' of {} became '{}'", name(d), *p.text, id, h->text.value_or("-"));
      }
    return std::nullopt;
  }

  std::optional<std::string> converged() {
    std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> by_remote[2];
    for (int d = 0; d < 2; ++d)
      for (const auto& h : dev(d).widgets()) {
        if (!h.remote_id) return fmt::format("{}'s widget {} has no remote id at the end", name(d), h.id);
        by_remote[d][*h.remote_id] = {h.data, h.text};
      }
    for (const auto& [rid, values] : by_remote[0]) {
      auto other = by_remote[1].find(rid);
      if (other == by_remote[1].end()) return fmt::format("remote widget {} is on A only", rid);
      if (other->second != values)
        return fmt::format("remote widget {} differs: A has '{}'/'{}', B has '{}'/'{}'", rid,
                           values.first.value_or("NULL"), values.second.value_or("-"),
                           other->second.first.value_or("NULL"), other->second.second.value_or("-"));
    }
    if (by_remote[0].size() != by_remote[1].size()) return std::string("B holds widgets A does not");
    return std::nullopt;
  }

  std::mt19937 rng_;
  FakeCloudSync cloud_;
  SyncDevices d_;
  std::vector<std::string> log_;
  std::vector<Obligation> obligations_;
  std::map<std::string, Pending> pending_[2];
  std::map<std::string, std::set<std::string>> rids_[2];  // local widget -> every remote id it had
  std::set<std::string> deleted_remote_;
  std::set<std::string> deleted_local_[2];
  std::set<std::string> moved_by_[2];
  bool down_ = false;
};

TEST(SyncRandomTest, TwoDevicesKeepEveryEditAndConverge) {
  for (unsigned seed : {1u, 2u, 3u}) {
    RandomRun run(seed);
    auto failure = run.run(250);
    if (failure) {
      ADD_FAILURE() << "seed " << seed << ": " << *failure << "\nsteps:\n" << run.steps();
    }
  }
}

}  // namespace
}  // namespace drelva::test
