#include "util/memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace drelva {

namespace {
std::atomic<bool> trimming{false};
std::atomic<bool> again{false};
std::atomic<void*> reserve{nullptr};

// The number at `text` and the position past it (the fields of statm are decimal, space
// separated).
std::size_t read_number(const char*& text) {
  std::size_t value = 0;
  while (*text == ' ') ++text;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<std::size_t>(*text - '0');
  return value;
}
}  // namespace

std::atomic<std::size_t> JobMemory::values_built_{0};

void note_values_built(std::size_t bytes) noexcept {
  JobMemory::values_built_.fetch_add(bytes, std::memory_order_relaxed);
}

void tune_allocator() {
#if defined(__GLIBC__)
  // glibc's own starting bound; setting it keeps it there.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes));
#endif
  hold_memory_reserve();
}

void give_back_memory() {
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

void JobMemory::done() noexcept {
  const std::size_t built = values_built_.load(std::memory_order_relaxed) - values_at_start_;
  if (built >= kGiveBackAfterGrowth || anonymous_resident_bytes() >= start_ + kGiveBackAfterGrowth) give_back_memory();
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
