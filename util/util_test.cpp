/*
 * Exercises the helpers through vectors. The adapter refers to the caller's vector, so the tests
 * read results back from the vector itself; Unique alone leaves its size unchanged, while
 * SortAndUniqueVector also shrinks it.
 */
#include "util/util.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace korvalin::util {
namespace {

TEST(RandomStringTest, LengthAndAlphabet) {
  EXPECT_EQ(RandomString(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string s = RandomString(12);
    ASSERT_EQ(s.size(), 12u);
    // The cast keeps a negative char out of isalnum, where it would be undefined behaviour.
    for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Elements compared by key only, so the test can tell which of equal
// elements was kept.
struct Item {
  int key;
  int tag;
};
struct ByKey {
  bool operator()(const Item& a, const Item& b) const { return a.key < b.key; }
};

// ByKey ignores the tag, so finding tags 1 and 4 at the front shows that the last item of each run
// survived.
TEST(UniqueTest, KeepsLastOfEachRun) {
  std::vector<Item> v{{1, 0}, {1, 1}, {2, 2}, {3, 3}, {3, 4}};
  VectorSortable<Item, ByKey> s(v);
  ASSERT_EQ(Unique(s), 3u);
  EXPECT_EQ(v[0].key, 1);
  EXPECT_EQ(v[0].tag, 1);
  EXPECT_EQ(v[1].key, 2);
  EXPECT_EQ(v[2].key, 3);
  EXPECT_EQ(v[2].tag, 4);

  // Empty input must return before the n - 1 in Unique can wrap round.
  std::vector<int> empty, one{7};
  VectorSortable<int> se(empty), so(one);
  EXPECT_EQ(Unique(se), 0u);
  EXPECT_EQ(Unique(so), 1u);
}

TEST(UniqueTest, UnsortedIsAProgrammingError) {
  std::vector<int> v{2, 1};
  VectorSortable<int> s(v);
  try {
    Unique(s);
    FAIL() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "util: the input to Unique() must be sorted");
  }
}

TEST(SortAndUniqueTest, SortsThenDeduplicates) {
  // Nine values, with 3, 5 and 9 repeated, shrink to five.
  std::vector<int> v{5, 3, 9, 3, 1, 5, 5, 0, 9};
  SortAndUniqueVector(v);
  EXPECT_EQ(v, (std::vector<int>{0, 1, 3, 5, 9}));
  std::vector<std::string> s{"b", "a", "b"};
  SortAndUniqueVector(s);
  EXPECT_EQ(s, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace korvalin::util
