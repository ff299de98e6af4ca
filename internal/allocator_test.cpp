#include "internal/allocator.h"

#include <gtest/gtest.h>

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
}

}  // namespace
}  // namespace korvalin::allocator
