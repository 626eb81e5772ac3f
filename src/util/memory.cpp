#include "util/memory.h"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace drelva {

namespace {
std::atomic<bool> trimming{false};
std::atomic<bool> again{false};
}  // namespace

void tune_allocator() {
#if defined(__GLIBC__)
  // glibc's own starting bound; setting it keeps it there.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes));
#endif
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

}  // namespace drelva
