// sync_load: a load tool for /sync over real HTTP on loopback. It starts the
// sync test server (syncapi_test_server) as a separate process and drives it
// with its own small HTTP client:
//
//   latency   one client long-polls; the time from the publication of each
//             of N room events (taken by the server just before it writes
//             the output message to the log) to the client's full /sync
//             answer holding it, p50/p99;
//   initial   the complete sync of a user in 100 rooms of 100 events each;
//   idle      P idle long-pollers (one connection each, connected in
//             batches of 500), the server's threads, open files and RSS, and
//             the wake latency of one poller at a time woken by a to-device
//             message;
//   send      the real node (korvalin-launcher, rate limiting off): S sender
//             clients PUT N m.room.message events in all into one room, or
//             each into a room of its own, while one more client, a member
//             of every room, long-polls /sync; events/s, and the time from
//             just before each PUT is written to the /sync answer holding
//             that event, p50/p99. The node's stores are SQLite files in a
//             new directory under KORVALIN_BENCH_DIR (else ./bench-work), or
//             all in the PostgreSQL database --db names (a new one for each
//             run: one --rooms value each).
//   room      the real node as above: W users each hold a long-polling
//             /sync (one connection each) in one room while one more user
//             sends M messages into it one at a time, each once every
//             waiter has had the one before (users and room made first,
//             then the node started again over its stores, so what the
//             set-up left in memory is not counted); per message, the time from
//             just before its PUT to the first waiter's answer holding it
//             and to the last one's, p50/p99; the node's RSS and threads
//             while they wait, after the messages and at the peak during
//             them; answers without a new message; and whether every
//             waiter had every message. Users are registered with bcrypt
//             cost 4, which only the set-up sees. With --state DIR the
//             stores and the users' tokens stay in DIR/W for later runs,
//             which start from them (a set-up of 10,000 takes minutes).
//             A node whose RSS passes --rss-limit MiB (default 6144) is
//             killed and the run ends there.
//   idle-node the entry point's binary (korvalin-demo-yggdrasil) started in
//             a new folder: its RSS, threads and open files once it has
//             answered /versions and rested for --settle seconds.
//
// Usage: sync_load [--server PATH] [--node PATH] [--demo PATH]
//                  [--scenario latency,initial,idle,send,room,idle-node]
//                  [--events N] [--pollers 1000,10000] [--wakes N]
//                  [--senders S] [--rooms 1,10] [--rate EVENTS_PER_S]
//                  [--waiters 1000,10000] [--messages M] [--readers R]
//                  [--state DIR] [--rss-limit MIB] [--settle SECONDS] [--db DSN]
//                  [--server-log FILE]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchdir.h"
#include "bench/freeport.h"

namespace bj = boost::json;

namespace {

int64_t nowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Thrown, not exit(): the server process is stopped on the way out.
[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// ---------------------------------------------------------------------------
// A small HTTP/1.1 client: one keep-alive connection, Content-Length bodies.

int connectTo(const std::string& host, int port, bool nonBlocking = false) {
  int fd = socket(AF_INET, SOCK_STREAM | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) die("socket");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) die("connect");
  return fd;
}

std::string requestText(const std::string& method, const std::string& target, const std::string& token,
                        const std::string& body) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  if (!body.empty() || method == "POST") {
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

// The length of a complete response at the start of buf, or 0.
size_t completeResponse(const std::string& buf, int* status, std::string* body) {
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::string head = buf.substr(0, end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t len = 0;
  size_t cl = head.find("\r\ncontent-length:");
  if (cl != std::string::npos) len = std::stoul(head.substr(cl + 17));
  if (buf.size() < end + 4 + len) return 0;
  if (status) *status = std::stoi(buf.substr(9, 3));
  if (body) *body = buf.substr(end + 4, len);
  return end + 4 + len;
}

class Client {
 public:
  Client(std::string host, int port) : host_(std::move(host)), port_(port) { fd_ = connectTo(host_, port_); }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::pair<int, std::string> Do(const std::string& method, const std::string& target, const std::string& token = "",
                                 const std::string& body = "") {
    std::string req = requestText(method, target, token, body);
    for (size_t off = 0; off < req.size();) {
      ssize_t n = write(fd_, req.data() + off, req.size() - off);
      if (n <= 0) die("write");
      off += static_cast<size_t>(n);
    }
    int status = 0;
    std::string out;
    for (;;) {
      if (size_t used = completeResponse(buf_, &status, &out)) {
        buf_.erase(0, used);
        return {status, out};
      }
      char tmp[65536];
      ssize_t n = read(fd_, tmp, sizeof tmp);
      if (n == 0) throw std::runtime_error("the server closed the connection");
      if (n < 0) die("read");
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  bj::value JSON(const std::string& method, const std::string& target, const std::string& token = "",
                 const std::string& body = "") {
    auto [status, text] = Do(method, target, token, body);
    if (status != 200) throw std::runtime_error(method + " " + target + ": " + std::to_string(status) + " " + text);
    return bj::parse(text);
  }
  bj::value Control(const std::string& path, const bj::value& body) {
    return JSON("POST", "/_test/" + path, "", bj::serialize(body));
  }

 private:
  std::string host_;
  int port_;
  int fd_ = -1;
  std::string buf_;
};

// ---------------------------------------------------------------------------
// The server process.

// A process that prints where it listens as its first line on standard
// output: "listening on HOST:PORT" (the sync test server) or a JSON object
// whose "client" is HOST:PORT (the launcher).
struct ServerProcess {
  pid_t pid = -1;
  std::string host;
  int port = 0;

  ServerProcess() = default;  // pid set by the caller
  ServerProcess(const std::vector<std::string>& args, const std::string& dir, const std::string& logFile) {
    int out[2];
    if (pipe(out) != 0) die("pipe");
    pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      int log = open(logFile.empty() ? "/dev/null" : logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log, STDERR_FILENO);  // the server's own log
      close(out[0]);
      if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    std::string address;
    if (line.rfind("listening on ", 0) == 0) {
      address = line.substr(line.rfind(' ') + 1);
    } else if (!line.empty() && line[0] == '{') {
      boost::system::error_code ec;
      bj::value v = bj::parse(line, ec);
      if (!ec && v.is_object() && v.as_object().contains("client")) address = v.at("client").as_string();
    }
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      throw std::runtime_error("the server did not start: " + line);
    }
    host = address.substr(0, colon);
    port = std::stoi(address.substr(colon + 1));
  }
  // SIGTERM, then SIGKILL when the server has not gone within 10 s (it
  // may wait for requests still in flight).
  ~ServerProcess() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int st = 0;
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid, &st, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  // VmRSS and VmHWM in KiB, and the number of threads.
  std::map<std::string, long> Status() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::map<std::string, long> out;
    std::string key;
    while (f >> key) {
      long v = 0;
      if (key == "VmRSS:" || key == "VmHWM:" || key == "Threads:") {
        f >> v;
        out[key.substr(0, key.size() - 1)] = v;
      }
      std::string rest;
      std::getline(f, rest);
    }
    long fds = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++fds;
    }
    out["FDs"] = fds;
    return out;
  }
};

struct Stats {
  double p50, p90, p99, max, mean;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
  double sum = 0;
  for (double x : v) sum += x;
  return {at(0.50), at(0.90), at(0.99), v.back(), sum / static_cast<double>(v.size())};
}

void print(const std::string& what, const Stats& s, const char* unit = "ms") {
  std::printf("%-52s p50 %8.3f %s  p90 %8.3f  p99 %8.3f  max %8.3f  mean %8.3f\n", what.c_str(), s.p50, unit, s.p90,
              s.p99, s.max, s.mean);
}

std::vector<std::string> timelineIDs(const bj::value& sync, const std::string& room) {
  std::vector<std::string> out;
  const auto* join = sync.at("rooms").at("join").as_object().if_contains(room);
  if (!join) return out;
  for (const auto& e : join->at("timeline").at("events").as_array()) out.emplace_back(e.at("event_id").as_string());
  return out;
}

// ---------------------------------------------------------------------------
// Scenarios.

void latency(const ServerProcess& srv, int events) {
  Client control(srv.host, srv.port);
  control.Control("users", bj::object{{"users", bj::array{"alice", "bob"}}});
  const std::string room = "!latency:test";
  control.Control("room",
                  bj::object{{"room_id", room}, {"creator", "@alice:test"}, {"members", bj::array{"@bob:test"}}});
  Client syncer(srv.host, srv.port);
  std::string since = std::string(syncer.JSON("GET", "/_matrix/client/r0/sync", "bob-0").at("next_batch").as_string());
  std::map<std::string, int64_t> received;
  for (int i = 0; i < events; ++i) {
    std::string wanted;
    auto waiting = std::async(std::launch::async, [&] {
      for (;;) {
        bj::value s = syncer.JSON("GET", "/_matrix/client/r0/sync?timeout=30000&since=" + since, "bob-0");
        int64_t at = nowNanos();
        since = std::string(s.at("next_batch").as_string());
        auto ids = timelineIDs(s, room);
        if (ids.empty()) continue;
        for (const auto& id : ids) received[id] = at;
        return;
      }
    });
    // Let the long-poll reach its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    control.Control("messages", bj::object{{"room_id", room}, {"sender", "@alice:test"}, {"wait", false}});
    waiting.get();
  }
  bj::value published = control.JSON("GET", "/_test/published");
  std::vector<double> ms;
  for (const auto& [id, at] : received) {
    if (const auto* p = published.as_object().if_contains(id))
      ms.push_back(static_cast<double>(at - p->as_int64()) / 1e6);
  }
  print("publication -> /sync answer (" + std::to_string(ms.size()) + " events)", stats(ms));
}

void initial(const ServerProcess& srv, int rooms, int eventsPerRoom, int runs) {
  Client control(srv.host, srv.port);
  control.Control("users", bj::object{{"users", bj::array{"carol", "dave"}}});
  for (int r = 0; r < rooms; ++r) {
    const std::string room = "!initial" + std::to_string(r) + ":test";
    control.Control("room",
                    bj::object{{"room_id", room}, {"creator", "@dave:test"}, {"members", bj::array{"@carol:test"}}});
    control.Control("messages", bj::object{{"room_id", room}, {"sender", "@dave:test"}, {"count", eventsPerRoom - 3}});
  }
  std::cerr << "initial: rooms ready" << std::endl;
  Client c(srv.host, srv.port);
  std::vector<double> ms;
  size_t bytes = 0;
  double first = 0;
  for (int i = 0; i <= runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto [status, body] = c.Do("GET", "/_matrix/client/r0/sync", "carol-0");
    double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (status != 200) throw std::runtime_error("initial sync: " + std::to_string(status));
    bytes = body.size();
    size_t joined = bj::parse(body).at("rooms").at("join").as_object().size();
    if (static_cast<int>(joined) != rooms)
      throw std::runtime_error("initial sync: " + std::to_string(joined) + " rooms");
    if (i == 0) {
      first = took;
    } else {
      ms.push_back(took);
    }
  }
  std::printf("initial sync, %d rooms x %d events: first %.1f ms, answer %zu bytes\n", rooms, eventsPerRoom, first,
              bytes);
  print("initial sync (" + std::to_string(runs) + " runs after the first)", stats(ms));
}

// The server's gauge of /sync requests waiting to be woken.
long waitingRequests(Client& control) {
  auto [status, text] = control.Do("GET", "/_test/metrics");
  const std::string name = "korvalin_syncapi_waiting_sync_requests ";
  size_t at = text.find("\n" + name);
  if (status != 200 || at == std::string::npos) return -1;
  return std::lround(std::stod(text.substr(at + 1 + name.size())));
}

struct Poller {
  int fd = -1;
  std::string buf;
  std::string since;
};

constexpr size_t kPollerBatch = 500;

void idle(const ServerProcess& srv, int pollers, int wakes) {
  Client control(srv.host, srv.port);
  const std::string user = "idle" + std::to_string(pollers);
  control.Control("users", bj::object{{"users", bj::array{bj::value(user)}}, {"devices", pollers}});
  std::string since =
      std::string(control.JSON("GET", "/_matrix/client/r0/sync", user + "-0").at("next_batch").as_string());
  auto before = srv.Status();

  int ep = epoll_create1(0);
  std::vector<Poller> ps(static_cast<size_t>(pollers));
  auto send = [&](size_t i) {
    std::string req = requestText("GET", "/_matrix/client/r0/sync?timeout=3600000&since=" + ps[i].since,
                                  user + "-" + std::to_string(i), "");
    for (size_t off = 0; off < req.size();) {
      ssize_t n = write(ps[i].fd, req.data() + off, req.size() - off);
      if (n < 0 && errno == EAGAIN) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      if (n <= 0) die("write");
      off += static_cast<size_t>(n);
    }
  };
  // In batches, each waiting before the next connects: a burst of
  // thousands of first requests at once measures the arrival, not holding.
  auto start = std::chrono::steady_clock::now();
  std::vector<epoll_event> evs(1024);
  for (size_t first = 0; first < ps.size(); first += kPollerBatch) {
    const size_t end = std::min(ps.size(), first + kPollerBatch);
    for (size_t i = first; i < end; ++i) {
      ps[i].fd = connectTo(srv.host, srv.port, true);
      ps[i].since = since;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT;
      ev.data.u64 = i;
      epoll_ctl(ep, EPOLL_CTL_ADD, ps[i].fd, &ev);
    }
    // Connected sockets become writable: send each its long-poll.
    for (size_t sent = first; sent < end;) {
      int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 10000);
      if (n <= 0) throw std::runtime_error("connecting the pollers timed out");
      for (int k = 0; k < n; ++k) {
        size_t i = evs[k].data.u64;
        if (!(evs[k].events & EPOLLOUT)) continue;
        send(i);
        ++sent;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_MOD, ps[i].fd, &ev);
      }
    }
    while (waitingRequests(control) < static_cast<int>(end)) {
      if (std::chrono::steady_clock::now() - start > std::chrono::minutes(5)) {
        throw std::runtime_error("only " + std::to_string(waitingRequests(control)) + " pollers wait");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The first sync of each device starts a last-seen update of its own:
  // measure once those have finished and the thread count is steady.
  long lastThreads = -1;
  for (auto steadySince = std::chrono::steady_clock::now();;) {
    long threads = srv.Status()["Threads"];
    if (threads != lastThreads) {
      lastThreads = threads;
      steadySince = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - steadySince > std::chrono::seconds(2)) {
      break;
    }
    if (std::chrono::steady_clock::now() - start > std::chrono::minutes(8)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto waiting = srv.Status();

  std::vector<double> ms;
  int spurious = 0;
  for (int w = 0; w < wakes; ++w) {
    size_t target = (static_cast<size_t>(w) * 7919u) % ps.size();
    const std::string key = "wake" + std::to_string(pollers) + "-" + std::to_string(w);
    control.Control("todevice", bj::object{{"user_id", "@" + user + ":test"},
                                           {"device_id", "D" + std::to_string(target)},
                                           {"sender", "@bench:test"},
                                           {"type", "m.bench"},
                                           {"content", bj::object{{"w", w}}},
                                           {"key", key},
                                           {"wait", false}});
    int64_t at = 0;
    while (at == 0) {
      int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 60000);
      if (n <= 0) throw std::runtime_error("a woken poller did not answer");
      for (int k = 0; k < n; ++k) {
        size_t i = evs[k].data.u64;
        char tmp[65536];
        ssize_t r = read(ps[i].fd, tmp, sizeof tmp);
        if (r <= 0) continue;
        ps[i].buf.append(tmp, static_cast<size_t>(r));
        int status = 0;
        std::string body;
        if (size_t used = completeResponse(ps[i].buf, &status, &body)) {
          int64_t got = nowNanos();
          ps[i].buf.erase(0, used);
          ps[i].since = std::string(bj::parse(body).at("next_batch").as_string());
          if (i == target) {
            at = got;
          } else if (++spurious <= 3) {
            std::cerr << "poller " << i << " answered " << status << ": " << body.substr(0, 400) << "\n";
          }
          send(i);  // waits again
        }
      }
    }
    bj::value published = control.JSON("GET", "/_test/published");
    ms.push_back(static_cast<double>(at - published.at(key).as_int64()) / 1e6);
  }
  for (auto& p : ps) close(p.fd);
  close(ep);
  std::printf(
      "%d idle long-pollers: server threads %ld -> %ld, open files %ld -> %ld, RSS %.1f MiB -> %.1f MiB "
      "(peak %.1f MiB), %.1f KiB per poller; other pollers woken: %d\n",
      pollers, before["Threads"], waiting["Threads"], before["FDs"], waiting["FDs"],
      static_cast<double>(before["VmRSS"]) / 1024.0, static_cast<double>(waiting["VmRSS"]) / 1024.0,
      static_cast<double>(waiting["VmHWM"]) / 1024.0, static_cast<double>(waiting["VmRSS"] - before["VmRSS"]) / pollers,
      spurious);
  print("  wake one poller by a to-device message (" + std::to_string(wakes) + ")", stats(ms));
}

std::string urlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The launcher's configuration: the entry point's (msc2836 on) but rate
// limiting off (every sender would be throttled otherwise); with a DSN,
// every store in that database. cheapHashes: passwords hashed at bcrypt's
// lowest cost, for a set-up of thousands of users.
std::string nodeConfig(const std::string& dsn, bool cheapHashes = false) {
  std::string y = "client_api: {rate_limiting: {enabled: false}}\n";
  if (cheapHashes) y += "user_api: {bcrypt_cost: 4}\n";
  if (dsn.empty()) return y + "mscs: {mscs: [msc2836]}\n";
  const std::string db = "{connection_string: \"" + dsn + "\"}";
  return y + "global: {kafka: {use_tolvane: true, tolvane_database: " + db + "}}\n" +
         "app_service_api: {database: " + db + "}\n" + "user_api: {account_database: " + db +
         ", device_database: " + db + "}\n" + "room_server: {database: " + db + "}\n" + "sync_api: {database: " + db +
         "}\n" + "key_server: {database: " + db + "}\n" + "media_api: {database: " + db + "}\n" +
         "federation_sender: {database: " + db + "}\n" + "signing_key_server: {database: " + db + "}\n" +
         "mscs: {mscs: [msc2836], database: " + db + "}\n";
}

std::string registerUser(Client& c, const std::string& name) {
  bj::value r = c.JSON(
      "POST", "/_matrix/client/r0/register", "",
      bj::serialize(bj::object{
          {"username", name}, {"password", "sync-load-password"}, {"auth", bj::object{{"type", "m.login.dummy"}}}}));
  return std::string(r.at("access_token").as_string());
}

// rate > 0: the senders together start rate PUTs a second (each on its own
// schedule, at once when behind it) instead of one after another's answer.
void sendLoad(const ServerProcess& node, int senders, int rooms, int events, double rate) {
  if (senders < 1 || rooms < 1 || rooms > senders) throw std::runtime_error("send: want 1 <= rooms <= senders");
  Client setup(node.host, node.port);
  // Unique names: a PostgreSQL database may hold an earlier run's users.
  const std::string prefix = "load" + std::to_string(getpid()) + "r" + std::to_string(rooms);
  std::vector<std::string> tokens;
  for (int i = 0; i < senders; ++i) tokens.push_back(registerUser(setup, prefix + "s" + std::to_string(i)));
  const std::string readerToken = registerUser(setup, prefix + "reader");
  // Room j is sender j's; sender i sends into room i % rooms.
  std::vector<std::string> roomIDs;
  for (int j = 0; j < rooms; ++j) {
    bj::value r = setup.JSON("POST", "/_matrix/client/r0/createRoom", tokens[static_cast<size_t>(j)],
                             R"({"preset":"public_chat"})");
    roomIDs.emplace_back(r.at("room_id").as_string());
  }
  auto join = [&](const std::string& token, const std::string& room) {
    setup.JSON("POST", "/_matrix/client/r0/join/" + urlEncode(room), token, "{}");
  };
  for (int i = rooms; i < senders; ++i) join(tokens[static_cast<size_t>(i)], roomIDs[static_cast<size_t>(i % rooms)]);
  for (const auto& room : roomIDs) join(readerToken, room);

  // Every event in one answer: the default of 20 a room would leave gaps.
  const std::string sync = "/_matrix/client/r0/sync?filter=" + urlEncode(R"({"room":{"timeline":{"limit":1000}}})");
  Client reader(node.host, node.port);
  std::string since = std::string(reader.JSON("GET", sync, readerToken).at("next_batch").as_string());

  const int perSender = std::max(1, events / senders);
  const size_t total = static_cast<size_t>(perSender) * static_cast<size_t>(senders);
  std::vector<int64_t> sentAt(total, 0);
  std::vector<double> putMs(total, 0);
  std::map<std::string, int64_t> received;  // body -> when the answer holding it was read
  int answers = 0, limited = 0;
  std::atomic<bool> stop{false};
  std::atomic<size_t> seen{0};
  auto syncUntil = [&] {
    while (!stop && received.size() < total) {
      bj::value s = reader.JSON("GET", sync + "&timeout=1000&since=" + since, readerToken);
      int64_t at = nowNanos();
      ++answers;
      since = std::string(s.at("next_batch").as_string());
      const auto* join = s.as_object().if_contains("rooms");
      if (join) join = join->as_object().if_contains("join");
      if (!join) continue;
      for (const auto& [id, room] : join->as_object()) {
        const auto& timeline = room.at("timeline").as_object();
        if (const auto* l = timeline.if_contains("limited"); l && l->is_bool() && l->as_bool()) ++limited;
        for (const auto& e : timeline.at("events").as_array()) {
          if (e.at("type").as_string() != "m.room.message") continue;
          if (const auto* body = e.at("content").as_object().if_contains("body"); body && body->is_string()) {
            received.emplace(std::string(body->as_string()), at);
          }
        }
      }
      seen = received.size();
    }
  };
  std::exception_ptr syncFailed;
  std::thread syncer([&] {
    try {
      syncUntil();
    } catch (...) {
      syncFailed = std::current_exception();
      stop = true;
    }
  });

  std::promise<void> go;
  std::chrono::steady_clock::time_point start;  // set before go
  std::shared_future<void> ready = go.get_future().share();
  std::vector<std::future<void>> done;
  for (int i = 0; i < senders; ++i) {
    done.push_back(std::async(std::launch::async, [&, i] {
      Client c(node.host, node.port);
      const std::string& token = tokens[static_cast<size_t>(i)];
      const std::string base =
          "/_matrix/client/r0/rooms/" + urlEncode(roomIDs[static_cast<size_t>(i % rooms)]) + "/send/m.room.message/";
      ready.wait();
      for (int k = 0; k < perSender; ++k) {
        const size_t n = static_cast<size_t>(i) * static_cast<size_t>(perSender) + static_cast<size_t>(k);
        if (rate > 0) {
          std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                    std::chrono::duration<double>((k * senders + i) / rate)));
        }
        const std::string body = bj::serialize(bj::object{{"msgtype", "m.text"}, {"body", "m" + std::to_string(n)}});
        sentAt[n] = nowNanos();
        auto [status, text] = c.Do("PUT", base + "t" + std::to_string(k), token, body);
        putMs[n] = static_cast<double>(nowNanos() - sentAt[n]) / 1e6;
        if (status != 200) throw std::runtime_error("PUT send: " + std::to_string(status) + " " + text);
      }
    }));
  }
  start = std::chrono::steady_clock::now();
  go.set_value();
  std::exception_ptr failed;
  for (auto& d : done) {
    try {
      d.get();
    } catch (...) {
      failed = std::current_exception();
    }
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The last events reach the reader shortly after; give up after 30 s.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !failed && !stop && seen < total && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;  // the syncer stops after its current long-poll (1 s at most)
  syncer.join();
  if (failed) std::rethrow_exception(failed);
  if (syncFailed) std::rethrow_exception(syncFailed);

  std::vector<double> latency, afterAnswer;
  for (size_t n = 0; n < total; ++n) {
    auto it = received.find("m" + std::to_string(n));
    if (it == received.end()) continue;
    latency.push_back(static_cast<double>(it->second - sentAt[n]) / 1e6);
    afterAnswer.push_back(latency.back() - putMs[n]);
  }
  std::string paced = rate > 0 ? ", paced at " + std::to_string(std::lround(rate)) + "/s" : "";
  std::printf("%d senders into %d room(s)%s, %zu messages: %.1f events/s (%.2f s); %d /sync answers, %d limited\n",
              senders, rooms, paced.c_str(), total, static_cast<double>(total) / took, took, answers, limited);
  print("  PUT /send answer", stats(putMs));
  if (latency.empty()) throw std::runtime_error("the reader saw none of the messages");
  print("  send -> reader's /sync answer (" + std::to_string(latency.size()) + " seen)", stats(latency));
  // Negative where the reader had the event before its sender had the answer.
  print("  PUT answer -> reader's /sync answer", stats(afterAnswer));
}

// ---------------------------------------------------------------------------
// The node itself: N users long-poll /sync in one room of korvalin-launcher
// (the node the entry point builds, tcmalloc linked, rate limiting off)
// while one more user sends M messages into it, each once every waiter has
// had the one before.

// fn(client, i) for every i in [0, n), spread over threads, each thread on
// a connection of its own.
void parallel(const ServerProcess& node, int n, int threads, const std::function<void(Client&, int)>& fn) {
  std::atomic<int> next{0};
  std::vector<std::future<void>> done;
  for (int t = 0; t < threads; ++t) {
    done.push_back(std::async(std::launch::async, [&] {
      Client c(node.host, node.port);
      for (int i = next++; i < n; i = next++) fn(c, i);
    }));
  }
  for (auto& d : done) d.get();
}

void writeAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      continue;
    }
    if (n <= 0) die("write");
    off += static_cast<size_t>(n);
  }
}

// The text of a JSON string member of body ("next_batch"), or "".
std::string stringMember(const std::string& body, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  size_t at = body.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return body.substr(at, body.find('"', at) - at);
}

struct RoomWaiter {
  int fd = -1;
  std::string token;
  std::string since;
  std::string buf;
  std::vector<uint8_t> got;  // per message: seen in an answer
};

// What the waiters' readers share with the sender.
struct RoomTally {
  explicit RoomTally(int messages) : firstAt(messages), lastAt(messages), count(messages) {
    for (int k = 0; k < messages; ++k) {
      firstAt[k] = INT64_MAX;
      lastAt[k] = 0;
      count[k] = 0;
    }
  }
  std::vector<std::atomic<int64_t>> firstAt, lastAt;  // when the first and last waiter had message k
  std::vector<std::atomic<int>> count;                // waiters that had message k
  std::atomic<long> answers{0}, empty{0}, limited{0}, failed{0};
  std::atomic<bool> stop{false};
};

// The bodies of one run's messages: "syncload-<pid>-<k>". A run over an
// earlier run's stores must not count that run's messages, nor have its
// transaction IDs taken for repeats.
const std::string& roomMarker() {
  static const std::string m = "syncload-" + std::to_string(getpid()) + "-";
  return m;
}

// One reader thread: reads the answers of its waiters, counts the messages
// in each and sends the next long-poll at once.
void readWaiters(std::vector<RoomWaiter*> mine, const std::string& filter, RoomTally& tally) {
  int ep = epoll_create1(0);
  for (size_t i = 0; i < mine.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, mine[i]->fd, &ev);
  }
  std::vector<epoll_event> evs(256);
  char tmp[65536];
  while (!tally.stop) {
    int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
    for (int e = 0; e < n; ++e) {
      RoomWaiter& w = *mine[evs[e].data.u64];
      for (;;) {
        ssize_t r = read(w.fd, tmp, sizeof tmp);
        if (r <= 0) break;
        w.buf.append(tmp, static_cast<size_t>(r));
      }
      int status = 0;
      std::string body;
      size_t used = completeResponse(w.buf, &status, &body);
      if (used == 0) continue;
      const int64_t at = nowNanos();
      w.buf.erase(0, used);
      ++tally.answers;
      if (status != 200) {
        if (++tally.failed <= 3) std::cerr << "waiter answered " << status << ": " << body.substr(0, 300) << "\n";
        continue;  // not polled again
      }
      bool any = false;
      const std::string marker = "\"" + roomMarker();
      for (size_t p = body.find(marker); p != std::string::npos; p = body.find(marker, p + 1)) {
        const size_t k = std::strtoul(body.c_str() + p + marker.size(), nullptr, 10);
        if (k >= w.got.size() || w.got[k]) continue;
        w.got[k] = 1;
        any = true;
        ++tally.count[k];
        int64_t first = tally.firstAt[k];
        while (at < first && !tally.firstAt[k].compare_exchange_weak(first, at)) {
        }
        int64_t last = tally.lastAt[k];
        while (at > last && !tally.lastAt[k].compare_exchange_weak(last, at)) {
        }
      }
      if (!any && ++tally.empty <= 3) {
        std::cerr << "answer without a new message, since " << w.since << ": " << body.substr(0, 400) << "\n";
      }
      if (body.find("\"limited\":true") != std::string::npos) ++tally.limited;
      w.since = stringMember(body, "next_batch");
      writeAll(w.fd, requestText("GET", "/_matrix/client/r0/sync?timeout=600000&filter=" + filter + "&since=" + w.since,
                                 w.token, ""));
    }
  }
  close(ep);
}

// Resets the peak RSS the kernel reports (VmHWM) to the current RSS.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The users and the room, made on a node of their own: what the set-up
// leaves in memory is not what the waiters hold.
struct RoomSetup {
  std::vector<std::string> tokens;  // the waiters'
  std::string senderToken, room;
};

RoomSetup roomSetup(const ServerProcess& node, int waiters) {
  const auto setupStart = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - setupStart).count(); };
  RoomSetup out;
  out.tokens.resize(static_cast<size_t>(waiters));
  parallel(node, waiters + 1, 16, [&](Client& c, int i) {
    std::string token = registerUser(c, i == waiters ? "sender" : "w" + std::to_string(i));
    if (i == waiters) {
      out.senderToken = token;
    } else {
      out.tokens[static_cast<size_t>(i)] = token;
    }
  });
  std::cerr << "room: " << waiters + 1 << " users registered (" << elapsed() << " s)" << std::endl;
  Client sender(node.host, node.port);
  out.room =
      std::string(sender.JSON("POST", "/_matrix/client/r0/createRoom", out.senderToken, R"({"preset":"public_chat"})")
                      .at("room_id")
                      .as_string());
  parallel(node, waiters, 8, [&](Client& c, int i) {
    c.JSON("POST", "/_matrix/client/r0/join/" + urlEncode(out.room), out.tokens[static_cast<size_t>(i)], "{}");
  });
  std::cerr << "room: " << waiters << " waiters joined (" << elapsed() << " s)" << std::endl;
  return out;
}

// A set-up kept in dir ("room.json") by an earlier run, if any.
std::optional<RoomSetup> loadRoomSetup(const std::string& dir) {
  std::ifstream in(dir + "/room.json");
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bj::value v = bj::parse(text);
  RoomSetup out;
  for (const auto& t : v.at("tokens").as_array()) out.tokens.emplace_back(t.as_string());
  out.senderToken = std::string(v.at("sender").as_string());
  out.room = std::string(v.at("room").as_string());
  return out;
}

void saveRoomSetup(const std::string& dir, const RoomSetup& setup) {
  bj::array tokens;
  for (const auto& t : setup.tokens) tokens.emplace_back(t);
  std::ofstream(dir + "/room.json") << bj::serialize(
      bj::object{{"tokens", std::move(tokens)}, {"sender", setup.senderToken}, {"room", setup.room}});
}

// Runs a function on the way out of a scope.
struct ScopeExit {
  std::function<void()> fn;
  ~ScopeExit() { fn(); }
};

void roomLoad(const ServerProcess& node, const RoomSetup& setup, int messages, int readers, long rssLimitMiB) {
  const auto setupStart = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - setupStart).count(); };
  const int waiters = static_cast<int>(setup.tokens.size());
  const std::string& senderToken = setup.senderToken;
  const std::string& room = setup.room;
  std::vector<RoomWaiter> ws(static_cast<size_t>(waiters));
  for (size_t i = 0; i < ws.size(); ++i) ws[i].token = setup.tokens[i];
  Client sender(node.host, node.port);
  // Every message in one answer. The waiters start where the sender's
  // syncs stop finding anything new.
  const std::string filter = urlEncode(R"({"room":{"timeline":{"limit":1000}}})");
  std::string since = std::string(
      sender.JSON("GET", "/_matrix/client/r0/sync?filter=" + filter, senderToken).at("next_batch").as_string());
  for (;;) {
    std::string next = std::string(
        sender.JSON("GET", "/_matrix/client/r0/sync?timeout=1000&filter=" + filter + "&since=" + since, senderToken)
            .at("next_batch")
            .as_string());
    if (next == since) break;
    since = next;
  }

  const auto before = node.Status();
  const long threadsBefore = before.at("Threads"), filesBefore = before.at("FDs");
  for (size_t first = 0; first < ws.size(); first += kPollerBatch) {
    const size_t end = std::min(ws.size(), first + kPollerBatch);
    for (size_t i = first; i < end; ++i) {
      RoomWaiter& w = ws[i];
      w.fd = connectTo(node.host, node.port);
      w.since = since;
      w.got.assign(static_cast<size_t>(messages), 0);
      writeAll(w.fd, requestText("GET", "/_matrix/client/r0/sync?timeout=600000&filter=" + filter + "&since=" + since,
                                 w.token, ""));
      fcntl(w.fd, F_SETFL, fcntl(w.fd, F_GETFL) | O_NONBLOCK);
    }
    // Wait for the batch's connections before the next connects: each has
    // a thread of its own (a node whose waiting requests hold a thread) or
    // at least a socket (one whose waiting requests hold none).
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);;) {
      auto now = node.Status();
      if (now["Threads"] >= threadsBefore + static_cast<long>(end) ||
          now["FDs"] >= filesBefore + static_cast<long>(end)) {
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the waiters' connections stalled");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The first sync of each device starts a last-seen update of its own:
  // measure once the thread and file counts have been steady for 2 s.
  std::pair<long, long> lastThreads{-1, -1};
  for (auto steadySince = std::chrono::steady_clock::now();;) {
    auto now = node.Status();
    std::pair<long, long> threads{now["Threads"], now["FDs"]};
    if (threads != lastThreads) {
      lastThreads = threads;
      steadySince = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - steadySince > std::chrono::seconds(2)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto waiting = node.Status();
  std::cerr << "room: " << waiters << " waiters wait (" << elapsed() << " s)" << std::endl;

  RoomTally tally(messages);
  // Stopped and joined on every way out.
  struct Readers {
    RoomTally& tally;
    std::vector<std::thread> threads;
    ~Readers() {
      tally.stop = true;
      for (auto& t : threads) t.join();
    }
  } readerThreads{tally, {}};
  for (int r = 0; r < readers; ++r) {
    std::vector<RoomWaiter*> mine;
    for (size_t i = static_cast<size_t>(r); i < ws.size(); i += static_cast<size_t>(readers)) mine.push_back(&ws[i]);
    readerThreads.threads.emplace_back([mine, &filter, &tally] { readWaiters(mine, filter, tally); });
  }
  resetPeak(node.pid);
  // A node that grows past rssLimit is stopped before it takes the
  // machine's memory (the baseline grew past 20 GiB with 10,000 waiters).
  std::atomic<bool> overLimit{false}, watching{true};
  std::thread watcher([&] {
    while (watching) {
      long rss = node.Status()["VmRSS"];
      if (rss > rssLimitMiB * 1024) {
        overLimit = true;
        kill(node.pid, SIGKILL);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  ScopeExit stopWatching{[&] {
    watching = false;
    watcher.join();
  }};
  const std::string base = "/_matrix/client/r0/rooms/" + urlEncode(room) + "/send/m.room.message/";
  std::vector<double> first, all, put;
  int incomplete = 0, sent = 0;
  for (int k = 0; k < messages; ++k) {
    const std::string body =
        bj::serialize(bj::object{{"msgtype", "m.text"}, {"body", roomMarker() + std::to_string(k)}});
    const int64_t sentAt = nowNanos();
    if (overLimit) break;
    int status = 0;
    std::string text;
    try {
      std::tie(status, text) = sender.Do("PUT", base + roomMarker() + std::to_string(k), senderToken, body);
    } catch (const std::exception&) {
      if (overLimit) break;
      throw;
    }
    put.push_back(static_cast<double>(nowNanos() - sentAt) / 1e6);
    if (status != 200) throw std::runtime_error("PUT send: " + std::to_string(status) + " " + text);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (tally.count[static_cast<size_t>(k)] < waiters && std::chrono::steady_clock::now() < deadline && !overLimit) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (overLimit) break;
    if (tally.failed > 0) throw std::runtime_error("a waiter's /sync failed");
    ++sent;
    if (tally.count[static_cast<size_t>(k)] < waiters) {
      // Who is late, and whether an answer of theirs waits in the tool.
      std::string late;
      int shown = 0;
      for (size_t i = 0; i < ws.size() && shown < 3; ++i) {
        if (ws[i].got[static_cast<size_t>(k)]) continue;
        late += " #" + std::to_string(i) + " (" + std::to_string(ws[i].buf.size()) + " bytes unread)";
        ++shown;
      }
      std::cerr << "message " << k << ": " << waiters - tally.count[static_cast<size_t>(k)]
                << " waiters without it after 60 s:" << late << std::endl;
      ++incomplete;
    }
    if (tally.count[static_cast<size_t>(k)] > 0) {
      first.push_back(static_cast<double>(tally.firstAt[static_cast<size_t>(k)] - sentAt) / 1e6);
      all.push_back(static_cast<double>(tally.lastAt[static_cast<size_t>(k)] - sentAt) / 1e6);
    }
  }
  auto after = node.Status();
  // Messages that passed their 60 s still count when they come, within two
  // minutes more; answers still on their way (empty ones after a wake)
  // come in meanwhile.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       !overLimit && std::chrono::steady_clock::now() < deadline;) {
    bool all = true;
    for (int k = 0; k < sent && all; ++k) all = tally.count[static_cast<size_t>(k)] >= waiters;
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  tally.stop = true;
  for (auto& t : readerThreads.threads) t.join();
  readerThreads.threads.clear();
  for (auto& w : ws) close(w.fd);

  long missing = 0;
  for (const auto& w : ws) {
    for (int k = 0; k < sent; ++k) missing += w.got[static_cast<size_t>(k)] == 0;
  }
  auto mib = [](long kib) { return static_cast<double>(kib) / 1024.0; };
  if (overLimit) {
    std::printf(
        "%d waiters in one room: node threads %ld -> %ld waiting; RSS waiting %.1f MiB; STOPPED during message %d "
        "of %d, past %ld MiB of RSS\n",
        waiters, threadsBefore, waiting["Threads"], mib(waiting["VmRSS"]), sent + 1, messages, rssLimitMiB);
  } else {
    std::printf(
        "%d waiters in one room, %d messages: node threads %ld -> %ld waiting; RSS waiting %.1f MiB, after %.1f "
        "MiB, peak during the messages %.1f MiB (peak before them %.1f MiB)\n",
        waiters, messages, threadsBefore, waiting["Threads"], mib(waiting["VmRSS"]), mib(after["VmRSS"]),
        mib(after["VmHWM"]), mib(waiting["VmHWM"]));
  }
  std::printf(
      "  answers %ld, without a new message %ld, limited %ld, failed %ld; every waiter had each of the %d messages "
      "sent: %s (%ld missing two minutes after the last, %d messages not reaching every waiter within 60 s)\n",
      tally.answers.load(), tally.empty.load(), tally.limited.load(), tally.failed.load(), sent,
      missing == 0 ? "yes" : "NO", missing, incomplete);
  if (!put.empty()) print("  PUT /send answer", stats(put));
  if (!first.empty()) {
    print("  send -> first waiter's answer", stats(first));
    print("  send -> every waiter answered", stats(all));
  }
}

// ---------------------------------------------------------------------------
// The entry point's binary at rest: started in a new folder, measured once
// it answers /versions and has been quiet for a few seconds.

void idleNode(const std::string& demo, int settleSeconds) {
  korvalin::bench::BenchDir dir("idle_node");
  const int port = korvalin::bench::FreeLoopbackPort();
  const std::string log = dir.File("node.log");
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    const std::string p = std::to_string(port);
    execl(demo.c_str(), demo.c_str(), "-name", "idle", "-port", p.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ServerProcess proc;  // for Status() and the stop
  proc.pid = pid;
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    try {
      Client c("127.0.0.1", port);
      up = c.Do("GET", "/_matrix/client/versions").first == 200;
    } catch (const std::exception&) {
    }
  }
  if (!up) throw std::runtime_error("the node did not answer /versions");
  std::this_thread::sleep_for(std::chrono::seconds(settleSeconds));
  auto s = proc.Status();
  std::ifstream in(log);
  std::string line;
  int links = 0;
  while (std::getline(in, line)) links += line.find("yggconn: linked") != std::string::npos;
  std::printf(
      "idle node (%s), %d s after its first answer: RSS %.1f MiB (peak %.1f MiB), %ld threads, %ld open files, "
      "%d overlay links\n",
      demo.c_str(), settleSeconds, static_cast<double>(s["VmRSS"]) / 1024.0, static_cast<double>(s["VmHWM"]) / 1024.0,
      s["Threads"], s["FDs"], links);
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string item; std::getline(ss, item, ',');) out.push_back(item);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server = SYNC_TEST_SERVER;
  std::string launcher = KORVALIN_LAUNCHER;
  std::string demo = KORVALIN_DEMO;
  std::string waiters = "1000";
  std::string state;  // where the room scenario keeps its set-up
  int messages = 200, readers = 4, settle = 5;
  long rssLimit = 6144;  // MiB
  std::string scenarios = "latency,initial,idle";
  int events = 1000, wakes = 200, senders = 10;
  double rate = 0;
  std::string pollers = "1000", rooms = "1,10";
  std::string dsn;  // the sync database; a file in the server's own directory when empty
  std::string serverLog;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--server") server = value;
    if (flag == "--node") launcher = value;
    if (flag == "--demo") demo = value;
    if (flag == "--waiters") waiters = value;
    if (flag == "--messages") messages = std::stoi(value);
    if (flag == "--readers") readers = std::stoi(value);
    if (flag == "--settle") settle = std::stoi(value);
    if (flag == "--state") state = value;
    if (flag == "--rss-limit") rssLimit = std::stol(value);
    if (flag == "--senders") senders = std::stoi(value);
    if (flag == "--rooms") rooms = value;
    if (flag == "--rate") rate = std::stod(value);
    if (flag == "--scenario") scenarios = value;
    if (flag == "--events") events = std::stoi(value);
    if (flag == "--pollers") pollers = value;
    if (flag == "--wakes") wakes = std::stoi(value);
    if (flag == "--db") dsn = value;
    if (flag == "--server-log") serverLog = value;
  }
  signal(SIGPIPE, SIG_IGN);
  // Every poller holds a connection at both ends; the server inherits the
  // limit and raises its own to it. Above the hard limit only where allowed.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    rlimit wanted{std::max<rlim_t>(lim.rlim_max, 65536), std::max<rlim_t>(lim.rlim_max, 65536)};
    if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
      lim.rlim_cur = lim.rlim_max;
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    getrlimit(RLIMIT_NOFILE, &lim);
    std::printf("open-file limit %lu\n", static_cast<unsigned long>(lim.rlim_cur));
  }
  try {
    for (const auto& s : split(scenarios)) {
      if (s == "send") {
        for (const auto& r : split(rooms)) {
          korvalin::bench::BenchDir dir("sync_load");  // outlives the node
          { std::ofstream(dir.File("node.yaml")) << nodeConfig(dsn); }
          ServerProcess node({launcher, "-config", "node.yaml", "-name", "load", "-port", "0"}, dir.path(), serverLog);
          sendLoad(node, senders, std::stoi(r), events, rate);
        }
        continue;
      }
      if (s == "room") {
        for (const auto& w : split(waiters)) {
          if (!dsn.empty()) throw std::runtime_error("room: SQLite files only");
          std::optional<korvalin::bench::BenchDir> temp;
          std::string dir = state.empty() ? "" : state + "/" + w;
          if (dir.empty()) dir = temp.emplace("sync_load").path();
          std::filesystem::create_directories(dir);
          { std::ofstream(dir + "/node.yaml") << nodeConfig("", true); }
          const std::vector<std::string> args{launcher, "-config", "node.yaml", "-name", "load", "-port", "0"};
          std::optional<RoomSetup> setup = loadRoomSetup(dir);
          if (!setup) {
            ServerProcess node(args, dir, serverLog);
            setup = roomSetup(node, std::stoi(w));
            saveRoomSetup(dir, *setup);
          }
          ServerProcess node(args, dir, serverLog);  // again, over the same stores
          roomLoad(node, *setup, messages, readers, rssLimit);
        }
        continue;
      }
      if (s == "idle-node") {
        idleNode(demo, settle);
        continue;
      }
      std::vector<std::string> args{server};
      if (!dsn.empty()) args.insert(args.end(), {"-db", dsn});
      ServerProcess srv(args, "", serverLog);  // a fresh server for each scenario
      if (s == "latency") latency(srv, events);
      if (s == "initial") initial(srv, 100, 100, 20);
      if (s == "idle") {
        for (const auto& p : split(pollers)) idle(srv, std::stoi(p), wakes);
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "sync_load: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
