#pragma once
// Handing freed memory back to the system after a large read. A JSON value of many small nodes
// is freed into the allocator's free lists, which keep it: without a trim the process stays as
// large as its largest read.
#include <cstddef>

namespace drelva {

// Past this many bytes of text a read's freed values are handed back.
inline constexpr std::size_t kGiveBackAfter = std::size_t{1} << 20;

// Blocks of this size or more get their own mapping (tune_allocator): room such a block holds
// and never touches takes no memory.
inline constexpr std::size_t kOwnMappingBytes = 128 * 1024;

// Called once at start, before the threads: large blocks (request bodies, command lines, their
// copies) always get their own mapping, returned whole when freed. glibc otherwise raises that
// bound to the largest block freed so far (up to 32 MiB), after which such blocks stay in the
// arenas of the threads that read them, where a trim cannot return all of them.
void tune_allocator();

// Returns the allocator's free memory to the system (glibc's malloc_trim; nothing elsewhere).
// Calls that overlap one already running make it run once more instead of waiting for it.
void give_back_memory();

// give_back_memory() after a read of `text_bytes` of at least kGiveBackAfter, once its values
// are freed.
inline void give_back_after_read(std::size_t text_bytes) {
  if (text_bytes >= kGiveBackAfter) give_back_memory();
}

}  // namespace drelva
