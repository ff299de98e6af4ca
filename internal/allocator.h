#pragma once
// The one place that tunes the allocator. The binaries allocate with
// tcmalloc (linked through internal/pprof); tests, benchmarks without it and
// the sanitizer builds use the C library's malloc, where every call here
// does nothing, so any layer may call these without linking tcmalloc.

#include <cstddef>
#include <optional>

namespace korvalin::allocator {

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

// A thread about to block for long gives its cache back (MarkThreadIdle)
// and takes a new one when it next allocates; MarkThreadBusy is only a hint.
void MarkThreadIdle();
void MarkThreadBusy();

// The most all threads' caches hold together, for a process with a thread
// per connection: the busy ones share it, the waiting ones hold none (they
// mark themselves idle). The node's entry points set it at start.
inline constexpr size_t kThreadCacheBytes = 16u << 20;
// Sets "tcmalloc.max_total_thread_cache_bytes" to kThreadCacheBytes; false
// without tcmalloc.
bool BoundThreadCaches();

}  // namespace korvalin::allocator
