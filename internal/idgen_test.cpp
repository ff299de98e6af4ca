/*
 * Checks the length and alphabet of the generated identifiers, and that threads do not produce the
 * same ones.
 */
#include "internal/idgen.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvalin::ids {
namespace {

TEST(IDsTest, LengthAndAlphabet) {
  const std::string kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // RandomID takes at most ten symbols from one 64-bit word, so 11 and 12 need a second word. For
  // 0 both strings are empty and the searches find nothing.
  for (size_t n : {0u, 1u, 10u, 11u, 12u, 64u, 1000u}) {
    std::string id = RandomID(n);
    EXPECT_EQ(id.size(), n);
    EXPECT_EQ(id.find_first_not_of(kAlnum), std::string::npos) << id;
    std::string hex = RandomHex(n);
    EXPECT_EQ(hex.size(), 2 * n);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
  // Every symbol turns up: the six-bit draws cover the whole alphabet.
  std::set<char> seen;
  for (char c : RandomID(20000)) seen.insert(c);
  EXPECT_EQ(seen.size(), kAlnum.size());
}

// Each thread has its own generator; none repeats another's sequence.
TEST(IDsTest, ThreadsDrawDifferentSequences) {
  constexpr int kThreads = 8;
  std::vector<std::string> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The vector has its full size before the threads start and each writes its own slot, so no
    // lock is needed.
    threads.emplace_back([&drawn, t] { drawn[t] = RandomHex(32); });
  }
  for (auto& th : threads) th.join();
  // The main thread's generator counts as well, which makes nine strings to compare.
  drawn.push_back(RandomHex(32));
  EXPECT_EQ(std::set<std::string>(drawn.begin(), drawn.end()).size(), drawn.size());
}

}  // namespace
}  // namespace korvalin::ids
