#pragma once
// The one place that tunes the allocator. The binaries allocate with
// tcmalloc (linked through internal/pprof); tests, benchmarks without it and
// the sanitizer builds use the C library's malloc, where every call here
// does nothing, so any layer may call these without linking tcmalloc.

#include <cstddef>
#include <optional>

namespace korvalin::allocator {

// The process-wide settings, one record of knobs that the entry point
// applies once at start-up (Configure); until then the defaults hold.
struct Options {
  // A free of at least this many bytes at once (a decoded image, say) hands
  // the free pages back to the system at once (ReleaseAfterFree): tcmalloc
  // keeps freed pages for the process and returns them only slowly.
  size_t ReleaseAfterFreeOf = 32 << 20;
  // The most all threads' caches hold together
  // ("tcmalloc.max_total_thread_cache_bytes"), for a process with a thread
  // per connection: the busy ones share it, the waiting ones hold none (they
  // mark themselves idle, MarkThreadIdle). 0 leaves tcmalloc's own.
  size_t ThreadCacheBytes = 16u << 20;
};

void Configure(const Options& options);

// Tells the allocator that bytes were just freed at once; gives the free
// pages back when that is a large free (Options::ReleaseAfterFreeOf).
void ReleaseAfterFree(size_t bytes);

// True when tcmalloc is the process's allocator.
bool IsTcmalloc();

// tcmalloc's numeric properties ("generic.current_allocated_bytes",
// "tcmalloc.max_total_thread_cache_bytes", …); nothing without tcmalloc or
// for a name it does not know.
std::optional<size_t> NumericProperty(const char* name);
// False without tcmalloc or for a name it does not take.
bool SetNumericProperty(const char* name, size_t value);

// Hands the free pages tcmalloc holds back to the system.
void ReleaseFreeMemory();

// Gives back the resident pages of the process's private anonymous memory
// that hold only zeros, and returns their bytes. tcmalloc clears its page
// map before main (a megabyte of the binary's bss, two on the heap), and
// those pages would stay resident for the process's life though almost none
// is written again. A page given back reads as zeros again, so this is sound
// only while no other thread can write one between the look and the drop:
// it does nothing while the process has a second thread (call it first in
// main), nor without tcmalloc.
size_t ReleaseZeroPages();

// The same for [begin, begin + length) of private anonymous memory, which
// no one else writes meanwhile; page-aligned.
size_t ReleaseZeroPagesIn(void* begin, size_t length);

// A thread about to block for long gives its cache back (MarkThreadIdle)
// and takes a new one when it next allocates; MarkThreadBusy is only a hint.
void MarkThreadIdle();
void MarkThreadBusy();

}  // namespace korvalin::allocator
