#include "internal/allocator.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// gperftools' C interface, declared weak: the symbols resolve only in a
// binary that links tcmalloc, and stay null everywhere else.
extern "C" {
int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));
int MallocExtension_SetNumericProperty(const char* property, size_t value) __attribute__((weak));
void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));
void MallocExtension_MarkThreadIdle(void) __attribute__((weak));
void MallocExtension_MarkThreadBusy(void) __attribute__((weak));
}

namespace korvalin::allocator {

namespace {

// Written once at start-up, before the tasks that read it.
Options& Settings() {
  static Options options;
  return options;
}

size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

bool AllZero(const unsigned char* page, size_t size) {
  const auto* words = reinterpret_cast<const uint64_t*>(page);
  for (size_t i = 0; i < size / sizeof(uint64_t); ++i) {
    if (words[i] != 0) return false;
  }
  return true;
}

// A file of /proc/self, whole; empty when it cannot be read.
std::string ReadProcFile(const char* path) {
  std::string out;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The process's threads; 0 when unknown.
int ThreadCount() {
  std::string status = ReadProcFile("/proc/self/status");
  size_t at = status.find("\nThreads:");
  return at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 9);
}

// The private anonymous writable mappings: the heap, the bss of the binary
// and its libraries, tcmalloc's own. Not the main thread's stack, which is
// in use, nor a reservation as large as a sanitizer's shadow.
std::vector<std::pair<uintptr_t, uintptr_t>> AnonymousMappings() {
  constexpr uintptr_t kLargest = uintptr_t{1} << 30;
  std::vector<std::pair<uintptr_t, uintptr_t>> out;
  std::string maps = ReadProcFile("/proc/self/maps");
  std::string_view rest = maps;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // "start-end perms offset dev inode [path]"
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < line.size() && fields.size() < 6;) {
      if (line[i] == ' ') {
        ++i;
        continue;
      }
      size_t j = fields.size() == 5 ? line.size() : line.find(' ', i);
      if (j == std::string_view::npos) j = line.size();
      fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() < 5 || fields[1] != "rw-p" || fields[4] != "0") continue;
    if (fields.size() == 6 && fields[5] != "[heap]") continue;
    size_t dash = fields[0].find('-');
    if (dash == std::string_view::npos) continue;
    uintptr_t lo = std::strtoull(std::string(fields[0].substr(0, dash)).c_str(), nullptr, 16);
    uintptr_t hi = std::strtoull(std::string(fields[0].substr(dash + 1)).c_str(), nullptr, 16);
    if (hi > lo && hi - lo <= kLargest) out.emplace_back(lo, hi);
  }
  return out;
}

}  // namespace

void Configure(const Options& options) {
  Settings() = options;
  if (options.ThreadCacheBytes > 0) {
    SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", options.ThreadCacheBytes);
  }
}

void ReleaseAfterFree(size_t bytes) {
  if (bytes >= Settings().ReleaseAfterFreeOf) ReleaseFreeMemory();
}

bool IsTcmalloc() {
  // The C library's malloc also answers nothing here, so ask for a property
  // only tcmalloc has.
  return NumericProperty("tcmalloc.max_total_thread_cache_bytes").has_value();
}

std::optional<size_t> NumericProperty(const char* name) {
  if (MallocExtension_GetNumericProperty == nullptr) return std::nullopt;
  size_t value = 0;
  if (MallocExtension_GetNumericProperty(name, &value) == 0) return std::nullopt;
  return value;
}

bool SetNumericProperty(const char* name, size_t value) {
  if (MallocExtension_SetNumericProperty == nullptr) return false;
  return MallocExtension_SetNumericProperty(name, value) != 0;
}

void ReleaseFreeMemory() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) MallocExtension_ReleaseFreeMemory();
}

size_t ReleaseZeroPagesIn(void* begin, size_t length) {
  const size_t page = PageSize();
  auto* base = static_cast<unsigned char*>(begin);
  size_t released = 0;
  // On the stack: nothing is written to the memory looked at between the
  // look at a page and its drop.
  constexpr size_t kChunkPages = 256;
  unsigned char resident[kChunkPages];
  for (size_t offset = 0; offset + page <= length; offset += kChunkPages * page) {
    const size_t pages = std::min(kChunkPages, (length - offset) / page);
    unsigned char* chunk = base + offset;
    if (mincore(chunk, pages * page, resident) != 0) continue;
    size_t run = 0;  // zero pages just before page i
    for (size_t i = 0; i <= pages; ++i) {
      // Only resident pages are read: reading the others would fault them in.
      if (i < pages && (resident[i] & 1) != 0 && AllZero(chunk + i * page, page)) {
        ++run;
        continue;
      }
      if (run > 0 && madvise(chunk + (i - run) * page, run * page, MADV_DONTNEED) == 0) released += run * page;
      run = 0;
    }
  }
  return released;
}

size_t ReleaseZeroPages() {
  if (!IsTcmalloc() || ThreadCount() != 1) return 0;
  size_t released = 0;
  for (auto [lo, hi] : AnonymousMappings()) released += ReleaseZeroPagesIn(reinterpret_cast<void*>(lo), hi - lo);
  return released;
}

void MarkThreadIdle() {
  if (MallocExtension_MarkThreadIdle != nullptr) MallocExtension_MarkThreadIdle();
}

void MarkThreadBusy() {
  if (MallocExtension_MarkThreadBusy != nullptr) MallocExtension_MarkThreadBusy();
}

}  // namespace korvalin::allocator
