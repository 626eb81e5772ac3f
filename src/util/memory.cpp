#include "util/memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace drelva {

namespace {
std::atomic<bool> trimming{false};
std::atomic<bool> again{false};
std::atomic<void*> reserve{nullptr};
std::atomic<std::size_t> values_built{0};
std::atomic<std::size_t> give_backs{0};

// The jobs between their start and done(); the idle level (0 until the first job starts); the
// result of the last trim while jobs overlapped (0 once they no longer do).
std::atomic<int> jobs_running{0};
std::atomic<std::size_t> idle_level{0};
std::atomic<std::size_t> overlapping_trim_level{0};

// The number at `text` and the position past it (the fields of statm are decimal, space
// separated).
std::size_t read_number(const char*& text) {
  std::size_t value = 0;
  while (*text == ' ') ++text;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<std::size_t>(*text - '0');
  return value;
}
}  // namespace

void note_values_built(std::size_t bytes) noexcept { values_built.fetch_add(bytes, std::memory_order_relaxed); }

std::size_t values_built_total() noexcept { return values_built.load(std::memory_order_relaxed); }

std::size_t give_back_count() noexcept { return give_backs.load(std::memory_order_relaxed); }

void tune_allocator() {
#if defined(__GLIBC__)
  // glibc's own starting bound; setting it keeps it there.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes));
#endif
  hold_memory_reserve();
  std::set_new_handler(+[] {
    release_memory_reserve();
    throw std::bad_alloc();
  });
}

void give_back_memory() {
  give_backs.fetch_add(1, std::memory_order_relaxed);
#if defined(__GLIBC__)
  // One thread trims at a time; a call meanwhile leaves `again` for it, so what was freed
  // before that call is handed back by one more round.
  again = true;
  while (again) {
    if (trimming.exchange(true)) return;
    while (again.exchange(false)) ::malloc_trim(0);
    trimming = false;
  }
#endif
}

std::size_t anonymous_resident_bytes() noexcept {
  // Opened once; each read starts over at offset 0, which makes the kernel write it anew.
  static const int statm = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (statm < 0) return 0;
  char text[128];
  const ssize_t n = ::pread(statm, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  // size resident shared text lib data dirty, in pages; shared is what files back.
  const char* at = text;
  read_number(at);
  const std::size_t resident = read_number(at);
  const std::size_t shared = read_number(at);
  return resident > shared ? (resident - shared) * page : 0;
}

JobMemory::JobMemory(ResidentMeasure resident) noexcept
    : resident_(resident), start_(resident()), values_at_start_(values_built_total()) {
  jobs_running.fetch_add(1, std::memory_order_acq_rel);
  std::size_t unset = 0;
  idle_level.compare_exchange_strong(unset, start_, std::memory_order_relaxed);
}

JobMemory::~JobMemory() {
  // A job that ended without done() (it ran out, or was never run) runs no longer.
  if (running_) jobs_running.fetch_sub(1, std::memory_order_acq_rel);
  hold_memory_reserve();
}

void JobMemory::done() noexcept {
  if (!running_) return;
  running_ = false;
  const std::size_t now = resident_();
  const std::size_t built = values_built_total() - values_at_start_;
  const bool last = jobs_running.fetch_sub(1, std::memory_order_acq_rel) == 1;
  std::size_t level = idle_level.load(std::memory_order_relaxed);
  if (!last) level = std::max(level, overlapping_trim_level.load(std::memory_order_relaxed));
  const bool trim = built >= kGiveBackAfterGrowth || now >= start_ + kGiveBackAfterGrowth ||
                    now >= level + kGiveBackAfterGrowth;
  if (trim) give_back_memory();
  const std::size_t after = trim ? resident_() : now;
  if (last) {
    // Idle: what a trim left is the new level (what stays is in use); without one, the level
    // moves only down, so memory left behind a little at a time is trimmed once it adds up.
    idle_level.store(trim ? after : std::min(level, after), std::memory_order_relaxed);
    overlapping_trim_level.store(0, std::memory_order_relaxed);
  } else if (trim) {
    overlapping_trim_level.store(after, std::memory_order_relaxed);
  }
}

void release_memory_reserve() noexcept { std::free(reserve.exchange(nullptr)); }

void hold_memory_reserve() noexcept {
  if (reserve.load(std::memory_order_relaxed)) return;
  void* block = std::malloc(kMemoryReserveBytes);
  if (!block) return;
  // Touched, so that what it frees is memory the process had, not only address space.
  std::memset(block, 0, kMemoryReserveBytes);
  void* none = nullptr;
  if (!reserve.compare_exchange_strong(none, block)) std::free(block);
}

}  // namespace drelva
