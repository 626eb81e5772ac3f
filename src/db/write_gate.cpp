/*
 * Serializes writers to one database file within the process by a re-entrant, owner-tracked gate.
 * `for_file` gives callers the shared gate, `enter` or `try_enter` takes it, and each successful
 * entry needs one `leave` on the same thread. Owner, depth and the blocked flag change only under
 * the gate's mutex, and waiters are woken when the gate empties or the flag flips. `GateHold` ties
 * the leave to a scope.
 */
#include "db/write_gate.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <unordered_map>

namespace drelva::db {

namespace {

thread_local const std::stop_token* t_stop = nullptr;

// Never destroyed: a handler a stop left running may still reach for it while the process ends.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<WriteGate>> gates;
};
Registry& registry() {
  static auto* instance = new Registry;
  return *instance;
}

// Resolves links and relative parts so that different spellings of one path share a gate; if that
// fails, the absolute path is normalized by text alone.
std::string key_of(const std::filesystem::path& file) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(file, ec);
  if (ec) canonical = std::filesystem::absolute(file, ec).lexically_normal();
  return canonical.string();
}

// What a wait watches on a thread with no stop scope: a token that never stops.
const std::stop_token& thread_stop() {
  static const std::stop_token never;
  return t_stop ? *t_stop : never;
}

}  // namespace

std::shared_ptr<WriteGate> WriteGate::for_file(const std::filesystem::path& file) {
  const std::string key = key_of(file);
  auto& gates = registry();
  std::lock_guard lock(gates.mutex);
  // The map holds weak pointers, so a gate lives only as long as its users; dead entries are swept
  // here. Lookup and creation share one lock, so two callers cannot create two gates for a file.
  std::erase_if(gates.gates, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = gates.gates[key];
  auto gate = slot.lock();
  if (!gate) {
    gate = std::make_shared<WriteGate>();
    slot = gate;
  }
  return gate;
}

WriteGate::Entry WriteGate::enter(std::chrono::milliseconds limit, std::chrono::steady_clock::duration* spent) {
  const auto self = std::this_thread::get_id();
  const std::stop_token& stop = thread_stop();
  std::unique_lock lock(mutex_);
  if (depth_ > 0 && owner_ == self) {
    ++depth_;
    return Entry::Entered;
  }
  // Only the time the thread inside spends blocked by another program counts against `limit`.
  std::chrono::steady_clock::duration left = limit;
  while (depth_ > 0) {
    if (stop.stop_requested()) return Entry::Stopped;
    if (!blocked_) {
      // No deadline while the holder is making progress; a change of the blocked flag ends this
      // wait so that the loop can start counting.
      cv_.wait(lock, stop, [&] { return depth_ == 0 || blocked_; });
      continue;
    }
    if (left <= std::chrono::steady_clock::duration::zero()) return Entry::Busy;
    const auto since = std::chrono::steady_clock::now();
    cv_.wait_for(lock, stop, left, [&] { return depth_ == 0 || !blocked_; });
    // The remainder carries over between blocked spells, even under different holders. With a
    // limit of 5000 ms, 20 s behind a working holder and 2 s behind a blocked one leave 3000 ms,
    // and `spent` becomes 2000 ms.
    left -= std::chrono::steady_clock::now() - since;
  }
  owner_ = self;
  depth_ = 1;
  blocked_ = false;
  if (spent) *spent = std::chrono::steady_clock::duration(limit) - std::max(left, decltype(left)::zero());
  return Entry::Entered;
}

bool WriteGate::try_enter() {
  const auto self = std::this_thread::get_id();
  std::lock_guard lock(mutex_);
  if (depth_ > 0 && owner_ != self) return false;
  owner_ = self;
  ++depth_;
  return true;
}

void WriteGate::leave() {
  {
    std::lock_guard lock(mutex_);
    // Only the outermost leave frees the gate.
    if (depth_ == 0 || --depth_ > 0) return;
    owner_ = {};
    blocked_ = false;
  }
  // Wakes all, since some waiters only watch for the gate to empty and would not take the turn.
  cv_.notify_all();
}

bool WriteGate::held_by_this_thread() const {
  std::lock_guard lock(mutex_);
  return depth_ > 0 && owner_ == std::this_thread::get_id();
}

void WriteGate::set_blocked(bool blocked) {
  {
    std::lock_guard lock(mutex_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id() || blocked_ == blocked) return;
    blocked_ = blocked;
  }
  cv_.notify_all();
}

WriteGate::Wait WriteGate::wait_while_held_elsewhere() const {
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  auto free = [&] { return depth_ == 0 || owner_ == self; };
  if (free()) return Wait::None;
  // The wait returns the predicate's value, so false means the stop came while the gate was still
  // held.
  if (!cv_.wait(lock, thread_stop(), free)) return Wait::Stopped;
  return Wait::Waited;
}

// Only the token's address is kept, so the token must outlive the scope. Restoring the previous
// pointer lets scopes nest.
WriteGate::StopScope::StopScope(const std::stop_token& stop) : previous_(t_stop) { t_stop = &stop; }
WriteGate::StopScope::~StopScope() { t_stop = previous_; }

GateHold& GateHold::operator=(GateHold&& other) noexcept {
  if (this != &other) {
    // Leaves the turn already held before taking over the other; the source's pointer is then
    // nulled so that the turn is left once.
    release();
    gate_ = other.gate_;
    entry_ = other.entry_;
    other.gate_ = nullptr;
  }
  return *this;
}

void GateHold::lock_settled() noexcept {
  if (gate_) gate_->set_blocked(false);
}

void GateHold::release() noexcept {
  if (gate_) gate_->leave();
  gate_ = nullptr;
}

}  // namespace drelva::db
