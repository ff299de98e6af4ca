#include "internal/allocator.h"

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

void MarkThreadIdle() {
  if (MallocExtension_MarkThreadIdle != nullptr) MallocExtension_MarkThreadIdle();
}

void MarkThreadBusy() {
  if (MallocExtension_MarkThreadBusy != nullptr) MallocExtension_MarkThreadBusy();
}

}  // namespace korvalin::allocator
