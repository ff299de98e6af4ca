// raw_bcrypt: crypt_r alone on N threads for a given time, the baseline of
// the registration figure (bench/node/node_load.sh).
//
//   raw_bcrypt [-threads N] [-seconds S] [-cost C]
//
// Prints "hashes_per_s X": hashes finished by every thread over the
// wall-clock time from the start of the first to the end of the last.

#include <crypt.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  int threads = 16, seconds = 10, cost = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int v = std::stoi(argv[i + 1]);
    if (flag == "-threads") {
      threads = v;
    } else if (flag == "-seconds") {
      seconds = v;
    } else if (flag == "-cost") {
      cost = v;
    } else {
      std::fprintf(stderr, "usage: %s [-threads N] [-seconds S] [-cost C]\n", argv[0]);
      return 2;
    }
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  const char salt[16] = {'k', 'o', 'r', 'v', 'a', 'l', 'i', 'n', 'b', 'e', 'n', 'c', 'h', 's', 'a', 'l'};
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), salt, sizeof salt, setting, sizeof setting)) {
    std::perror("crypt_gensalt_rn");
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  std::atomic<long> done{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      auto data = std::make_unique<crypt_data>();
      long mine = 0;
      while (Clock::now() < until) {
        if (crypt_r("correct horse battery staple", setting, data.get()) == nullptr) break;
        ++mine;
      }
      done += mine;
    });
  }
  for (auto& t : pool) t.join();
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("hashes_per_s %.2f\nhashes %ld\nseconds %.3f\n", static_cast<double>(done.load()) / wall, done.load(),
              wall);
  return 0;
}
