#pragma once
// The write gate: one per database file in this process, taken by a connection of our own pools
// before it asks SQLite for the file's write lock (the BEGIN IMMEDIATE of every Tx, every write
// run outside a transaction; db/pool.h). Our writers so queue here, each in its turn however long
// the one inside takes (a folder copy of seconds), instead of meeting SQLite's busy time-out
// behind one another: that time-out is left for a lock held by another program, which fails as
// AppError::busy (db/query.h). Reads never take the gate.
//
//   auto gate = db::WriteGate::for_file(path);   // the same gate for every pool on the file
//   if (gate->enter(limit) != Entry::Entered) ...;
//   ... BEGIN IMMEDIATE ... COMMIT ...
//   gate->leave();
//
// The thread inside may enter again (a write nested in its own transaction goes on). While the
// thread inside waits for a lock another program holds (`set_blocked`), that lock keeps the
// queued writers out as well: each of them then fails as busy once it has waited `limit` of
// that, instead of waiting for every writer before it to time out in turn. A wait ends early
// when the stop token the thread watches (StopScope: the pool's background thread) is requested.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace drelva::db {

class WriteGate {
 public:
  static std::shared_ptr<WriteGate> for_file(const std::filesystem::path& file);

  enum class Entry {
    Entered,
    Stopped,  // the thread's stop came first
    Busy,     // the thread inside waited `limit` for another program's lock while this one waited
  };
  // Waits until no other thread is inside, then enters; `spent` (when given) is set to what the
  // wait used of `limit`, which the thread's own wait for the lock goes on counting.
  Entry enter(std::chrono::milliseconds limit, std::chrono::steady_clock::duration* spent = nullptr);
  // Enters when no other thread is inside; false (not entered) otherwise.
  bool try_enter();
  void leave();
  bool held_by_this_thread() const;

  // Told by the thread inside: it waits for a lock no writer of ours holds (true), or has it.
  void set_blocked(bool blocked);

  enum class Wait { None, Waited, Stopped };
  // Waits while another thread is inside (None: none was), without entering: a lock wait of a
  // write that took no turn, and found the gate taken, waits for its end instead of counting a
  // deadline.
  Wait wait_while_held_elsewhere() const;

  // The stop token the gate's waits on this thread watch while the scope lives.
  class StopScope {
   public:
    explicit StopScope(const std::stop_token& stop);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

   private:
    const std::stop_token* previous_;
  };

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any cv_;
  std::thread::id owner_;
  int depth_ = 0;
  bool blocked_ = false;  // the thread inside waits for another program's lock
};

// A turn at a gate (or none, for a connection opened outside a pool), left when it is destroyed.
class GateHold {
 public:
  GateHold() = default;
  // `entered` gates are left by the hold; a gate not entered is kept only for `entry()`.
  GateHold(WriteGate* gate, WriteGate::Entry entry)
      : gate_(entry == WriteGate::Entry::Entered ? gate : nullptr), entry_(entry) {}
  GateHold(GateHold&& other) noexcept : gate_(other.gate_), entry_(other.entry_) { other.gate_ = nullptr; }
  GateHold& operator=(GateHold&& other) noexcept;
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  ~GateHold() { release(); }

  WriteGate::Entry entry() const { return entry_; }
  // The write lock is taken (or the attempt is over): the writers queued wait for it again.
  void lock_settled() noexcept;
  void release() noexcept;

 private:
  WriteGate* gate_ = nullptr;
  WriteGate::Entry entry_ = WriteGate::Entry::Entered;
};

}  // namespace drelva::db
