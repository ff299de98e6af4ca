#pragma once
// Small helpers used across the server: random identifiers and in-place
// de-duplication of sorted data.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace korvalin::util {

// n letters and digits from the CSPRNG. Fit for secrets (session IDs,
// nonces) as well as identifiers.
std::string RandomString(size_t n);

// A sequence as the de-duplication sees it.
class Sortable {
 public:
  virtual ~Sortable() = default;
  virtual size_t Len() const = 0;
  virtual bool Less(size_t i, size_t j) const = 0;
  virtual void Swap(size_t i, size_t j) = 0;
};

// Moves one element of each run of equal elements (the last of the run) to
// the front, in order, and returns their count. Throws std::logic_error
// "util: the input to Unique() must be sorted" on unsorted data.
size_t Unique(Sortable& data);
// Sorts (unstable) and then Unique.
size_t SortAndUnique(Sortable& data);

// The same over a vector, which is left with the distinct elements only.
template <class T, class Cmp = std::less<>>
class VectorSortable : public Sortable {
 public:
  explicit VectorSortable(std::vector<T>& v, Cmp less = {}) : v_(v), less_(less) {}
  size_t Len() const override { return v_.size(); }
  bool Less(size_t i, size_t j) const override { return less_(v_[i], v_[j]); }
  void Swap(size_t i, size_t j) override { std::swap(v_[i], v_[j]); }

 private:
  std::vector<T>& v_;
  Cmp less_;
};

template <class T, class Cmp = std::less<>>
void SortAndUniqueVector(std::vector<T>& v, Cmp less = {}) {
  VectorSortable<T, Cmp> s(v, less);
  v.resize(SortAndUnique(s));
}

}  // namespace korvalin::util
