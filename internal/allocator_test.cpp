#include "internal/allocator.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace korvalin::allocator {
namespace {

// Without tcmalloc linked (as here) every knob is a harmless no-op.
TEST(AllocatorTest, DoesNothingWithoutTcmalloc) {
  EXPECT_FALSE(IsTcmalloc());
  EXPECT_FALSE(NumericProperty("generic.current_allocated_bytes").has_value());
  EXPECT_FALSE(SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", 1 << 20));
  ReleaseFreeMemory();
  Configure({.ReleaseAfterFreeOf = 1});
  ReleaseAfterFree(1 << 20);
  Configure({});
  MarkThreadIdle();
  MarkThreadBusy();
  EXPECT_EQ(ReleaseZeroPages(), 0u);
}

// Only the resident pages that hold nothing but zeros go; every page reads
// as before, and one never touched is not faulted in by the look.
TEST(AllocatorTest, ReleaseZeroPagesInDropsOnlyZeroPages) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  constexpr size_t kPages = 6;
  void* mapped = mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* p = static_cast<unsigned char*>(mapped);
  // 0: data; 1, 2: zeros written; 3: a single byte at its end; 4: zeros; 5: never touched.
  std::memset(p, 0x5a, page);
  std::memset(p + page, 0, 2 * page);
  p[4 * page - 1] = 1;
  std::memset(p + 4 * page, 0, page);

  EXPECT_EQ(ReleaseZeroPagesIn(p, kPages * page), 3 * page);

  std::vector<unsigned char> resident(kPages);
  ASSERT_EQ(mincore(p, kPages * page, resident.data()), 0);
  const std::vector<bool> want{true, false, false, true, false, false};
  for (size_t i = 0; i < kPages; ++i) EXPECT_EQ((resident[i] & 1) != 0, want[i]) << "page " << i;
  for (size_t i = 0; i < page; ++i) ASSERT_EQ(p[i], 0x5a);
  for (size_t i = page; i < kPages * page; ++i) ASSERT_EQ(p[i], i == 4 * page - 1 ? 1 : 0) << "byte " << i;
  munmap(mapped, kPages * page);
}

}  // namespace
}  // namespace korvalin::allocator
