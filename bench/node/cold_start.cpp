// cold_start: time from exec of the node binary to its first 200 answer of
// GET /_matrix/client/versions, in a new working folder each run (every
// store made from nothing), then once more in each folder (a restart over
// existing stores).
//
//   cold_start -binary PATH [-dir BASE] [-runs N] [-- ARGS...]
//
// BASE (default ./bench-work) holds the working folders; ARGS go to the
// binary after "-port P". Prints each run and the medians in milliseconds.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/freeport.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// True once the port answers GET /versions with 200.
bool Answers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const char req[] = "GET /_matrix/client/versions HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    if (send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req - 1)) {
      char buf[64] = {};
      ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
      ok = n > 12 && std::strncmp(buf + 9, "200", 3) == 0;
    }
  }
  close(fd);
  return ok;
}

// Milliseconds from exec to the first 200; -1 if none within a minute.
double Run(const std::string& binary, const std::string& dir, const std::vector<std::string>& extra) {
  int port = korvalin::bench::FreeLoopbackPort();
  std::vector<std::string> args = {binary, "-port", std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::string log = dir + "/node.log";
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  double ms = -1;
  while (Clock::now() - start < std::chrono::minutes(1)) {
    if (Answers(port)) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      std::fprintf(stderr, "the node exited before answering; see %s\n", log.c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  kill(pid, SIGTERM);
  int st;
  waitpid(pid, &st, 0);
  return ms;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary, base = "bench-work";
  int runs = 10;
  std::vector<std::string> extra;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--") {
      extra.assign(argv + i + 1, argv + argc);
      break;
    }
    if (i + 1 >= argc) break;
    if (flag == "-binary") {
      binary = argv[++i];
    } else if (flag == "-dir") {
      base = argv[++i];
    } else if (flag == "-runs") {
      runs = std::stoi(argv[++i]);
    }
  }
  if (binary.empty()) {
    std::fprintf(stderr, "usage: %s -binary PATH [-dir BASE] [-runs N] [-- ARGS...]\n", argv[0]);
    return 2;
  }
  binary = std::filesystem::absolute(binary).string();
  std::filesystem::create_directories(base);
  std::vector<double> cold, warm;
  for (int i = 0; i < runs; ++i) {
    std::string tmpl = base + "/cold-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    std::string dir = std::filesystem::absolute(tmpl).string();
    double c = Run(binary, dir, extra);
    double w = Run(binary, dir, extra);
    std::printf("run %d: new folder %.1f ms, restart %.1f ms\n", i + 1, c, w);
    cold.push_back(c);
    warm.push_back(w);
    std::filesystem::remove_all(dir);
  }
  std::printf("median: new folder %.1f ms, restart %.1f ms\n", Median(cold), Median(warm));
  return 0;
}
