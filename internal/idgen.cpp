#include "internal/idgen.h"

#include <array>
#include <atomic>

#include "internal/crypto.h"

namespace korvalin::ids {
namespace {

uint64_t SplitMix64(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Read from the kernel once per process; each thread's generator starts
// from it and a number of its own, so no two threads share a sequence.
uint64_t ProcessSeed() {
  static const uint64_t seed = crypto::RandomUint64();
  return seed;
}

// xoshiro256**.
class Generator {
 public:
  Generator() {
    static std::atomic<uint64_t> threads{0};
    uint64_t x = ProcessSeed() ^ (threads.fetch_add(1, std::memory_order_relaxed) * 0xd1b54a32d192ed03ULL);
    for (auto& w : s_) w = SplitMix64(x);
  }
  uint64_t Next() {
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<uint64_t, 4> s_;
};

Generator& ThreadGenerator() {
  thread_local Generator g;
  return g;
}

}  // namespace

uint64_t RandomUint64() { return ThreadGenerator().Next(); }

std::string RandomID(size_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  Generator& g = ThreadGenerator();
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // Ten 6-bit draws per word; 62 and 63 are dropped, so every symbol is
    // equally likely.
    uint64_t w = g.Next();
    for (int i = 0; i < 10 && out.size() < n; ++i, w >>= 6) {
      unsigned v = static_cast<unsigned>(w & 63);
      if (v < 62) out.push_back(kAlphabet[v]);
    }
  }
  return out;
}

std::string RandomHex(size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  Generator& g = ThreadGenerator();
  std::string out(2 * n, '\0');
  uint64_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i % 8 == 0) w = g.Next();
    unsigned b = static_cast<unsigned>(w & 0xff);
    w >>= 8;
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 15];
  }
  return out;
}

}  // namespace korvalin::ids
