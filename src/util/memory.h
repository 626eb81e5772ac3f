#pragma once
// The process's memory around the jobs it runs (requests, tool calls, desktop commands).
//
// Handing freed memory back: a JSON value of many small nodes is freed into the allocator's
// free lists, which keep it, so without a trim the process stays as large as its largest job
// (or burst of jobs). What a job built is judged by what the process grew, and by what its reads
// built, not by the size of what it read: a small call may build a large value.
//
// Running out: every worker that takes jobs catches std::bad_alloc where it takes the job and
// answers that one caller. The answer itself needs some memory, so a reserve block is held
// back: the catch frees it first, then builds its answer, and the next job takes it again. A
// failed `new` frees it already, before the job unwinds: the JSON library takes a large value
// apart on a stack it allocates in the destructor, which would end the process had it no room.
#include <cstddef>

namespace drelva {

// Blocks of this size or more get their own mapping (tune_allocator): room such a block holds
// and never touches takes no memory.
inline constexpr std::size_t kOwnMappingBytes = 128 * 1024;

// Past this growth of the process, its freed memory is handed back when a job ends: over the
// job itself, or over where the process stood when no job was running. Ordinary jobs grow it by
// a few pages at most; one that built a large value, by that value's size, which stays held
// until a trim. Overlapping jobs share their growth, so no one of them may see it alone.
inline constexpr std::size_t kGiveBackAfterGrowth = std::size_t{8} << 20;

// The reserve freed to answer a job that ran out: room for an error reply and its log line.
// A block of its own mapping, so freeing it hands its address space back at once.
inline constexpr std::size_t kMemoryReserveBytes = 8 * kOwnMappingBytes;

// Called once at start, before the threads (it also sets the new-handler that frees the
// reserve): large blocks (request bodies, command lines, their
// copies) always get their own mapping, returned whole when freed. glibc otherwise raises that
// bound to the largest block freed so far (up to 32 MiB), after which such blocks stay in the
// arenas of the threads that read them, where a trim cannot return all of them. Takes the
// reserve too.
void tune_allocator();

// Returns the allocator's free memory to the system (glibc's malloc_trim; nothing elsewhere).
// Calls that overlap one already running make it run once more instead of waiting for it.
void give_back_memory();

// The process's anonymous resident memory in bytes (what the allocator holds, freed or not),
// read from /proc/self/statm through a descriptor kept open: one system call. 0 where it cannot
// be read.
std::size_t anonymous_resident_bytes() noexcept;

// Frees the reserve (nothing when another failure already has): call it first thing when a
// job ran out of memory, before building its answer.
void release_memory_reserve() noexcept;
// Takes the reserve again when it is not held; nothing when memory is still short (a later
// job tries again).
void hold_memory_reserve() noexcept;

// Counts what a read built at its largest, as the strict JSON reader counts its values (called
// once per read): a second measure of what a job built, which also holds where the process's
// size says nothing (memory reused from an earlier job, or a sanitizer's allocator keeping what
// is freed in quarantine).
void note_values_built(std::size_t bytes) noexcept;
// What reads have noted so far, in all.
std::size_t values_built_total() noexcept;
// How many times give_back_memory was called so far.
std::size_t give_back_count() noexcept;

// How a JobMemory measures the process; anonymous_resident_bytes but in tests.
using ResidentMeasure = std::size_t (*)() noexcept;

// One job's watch: made when the job starts, done() once what it built is freed (before its
// reply goes out), destroyed once the job is answered. Costs two system calls per job.
//
// It hands memory back when, since its start, the process grew by kGiveBackAfterGrowth or reads
// built that much, and also when the process stands that much above its idle level: where it
// stood when the last job to end found no other running (measured after that job's trim). A
// burst of jobs that each grew it a little, beside the others, is trimmed by the one that ends
// it. While jobs keep overlapping, a trim's own result is the level the next one must pass, so a
// process that keeps more in use is not trimmed at every job.
class JobMemory {
 public:
  explicit JobMemory(ResidentMeasure resident = anonymous_resident_bytes) noexcept;
  // Takes the reserve again when a job that ran out used it.
  ~JobMemory();
  JobMemory(const JobMemory&) = delete;
  JobMemory& operator=(const JobMemory&) = delete;
  // Decides on the trim, once; later calls do nothing.
  void done() noexcept;

 private:
  ResidentMeasure resident_;
  std::size_t start_;
  std::size_t values_at_start_;
  bool running_ = true;
};

}  // namespace drelva
