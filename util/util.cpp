/*
 * Forwards random strings to the crypto layer and de-duplicates by swapping, which leaves surplus
 * elements behind the returned count for the caller to drop.
 */
#include "util/util.h"

#include <stdexcept>

#include "internal/crypto.h"

namespace korvalin::util {

std::string RandomString(size_t n) { return crypto::RandomString(n); }

size_t Unique(Sortable& data) {
  size_t n = data.Len();
  // The whole input is checked before the first swap, so a throw leaves the order untouched.
  for (size_t i = 1; i < n; ++i) {
    if (data.Less(i, i - 1)) throw std::logic_error("util: the input to Unique() must be sorted");
  }
  if (n == 0) return 0;
  size_t j = 0;
  for (size_t i = 1; i < n; ++i) {
    // An element is kept when its successor is greater: keys 1, 1, 2 keep index 1 here and index 2
    // after the loop.
    if (data.Less(i - 1, i)) {
      data.Swap(i - 1, j);
      ++j;
    }
  }
  data.Swap(n - 1, j);
  return j + 1;
}

namespace {
// Heap sort through Less and Swap alone.
void SiftDown(Sortable& d, size_t root, size_t end) {
  for (;;) {
    size_t child = 2 * root + 1;
    if (child >= end) return;
    if (child + 1 < end && d.Less(child, child + 1)) ++child;
    if (!d.Less(root, child)) return;
    d.Swap(root, child);
    root = child;
  }
}
}  // namespace

size_t SortAndUnique(Sortable& data) {
  size_t n = data.Len();
  for (size_t i = n / 2; i-- > 0;) SiftDown(data, i, n);
  for (size_t end = n; end > 1; --end) {
    data.Swap(0, end - 1);
    SiftDown(data, 0, end - 1);
  }
  return Unique(data);
}

}  // namespace korvalin::util
