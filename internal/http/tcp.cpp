#include "internal/http/tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>
#include <unordered_map>

#include "internal/log.h"
#include "internal/task.h"

namespace korvalin::http {

namespace {

std::string ErrnoText(int e) { return std::string(strerror(e)); }

std::string FormatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "";
}

std::string PeerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatAddr(ss);
}

std::string SockName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatAddr(ss);
}

// Sockets block: Read and Write ask for non-blocking calls one by one
// (MSG_DONTWAIT), so that ReadIdle can block in recv().
void SetBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags & O_NONBLOCK) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

int PollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

void Signal(int efd) {
  uint64_t one = 1;
  (void)!::write(efd, &one, sizeof one);
}

// One thread watches every stream that asked to hear of its peer closing.
// Registrations are one-shot and keyed by fd (a stream deregisters before
// its fd is closed, so fds are never confused). The table is sharded so
// that connections busy on different threads rarely share a lock.
class PeerCloseWatcher {
 public:
  static PeerCloseWatcher& Get() {
    static auto* w = new PeerCloseWatcher();  // lives until exit
    return *w;
  }

  void Set(int fd, std::function<void()> cb) {
    Shard& sh = ShardOf(fd);
    std::unique_lock<std::mutex> lock(sh.mu);
    WaitNotFiring(sh, lock, fd);
    Entry& e = sh.entries[fd];
    e.cb = std::move(cb);
    if (e.armed) return;  // still armed from an earlier request: no syscall
    ArmLocked(fd, e);
  }

  // A one-shot callback for the fd turning readable (or hung up).
  bool SetReadable(int fd, std::function<void()> cb) {
    Shard& sh = ShardOf(fd);
    std::unique_lock<std::mutex> lock(sh.mu);
    WaitNotFiring(sh, lock, fd);
    Entry& e = sh.entries[fd];
    e.readable = std::move(cb);
    e.armed = false;  // re-armed below with the readable events
    if (ArmLocked(fd, e)) return true;
    e.readable = nullptr;
    return false;
  }

  // Drops the callback; the fd stays registered (and maybe armed) so that
  // the next Set costs nothing. After Clear returns the callback is not
  // running and never will.
  void Clear(int fd) {
    Shard& sh = ShardOf(fd);
    std::unique_lock<std::mutex> lock(sh.mu);
    auto it = sh.entries.find(fd);
    if (it != sh.entries.end()) it->second.cb = nullptr;
    WaitNotFiring(sh, lock, fd);
  }

  // Before the fd is closed.
  void Remove(int fd) {
    Shard& sh = ShardOf(fd);
    std::unique_lock<std::mutex> lock(sh.mu);
    if (sh.entries.erase(fd) > 0) epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    WaitNotFiring(sh, lock, fd);
  }

 private:
  struct Entry {
    std::function<void()> cb;        // the peer's hang-up
    std::function<void()> readable;  // data or hang-up, one-shot
    bool added = false;              // in the epoll set
    bool armed = false;              // will report the next event asked for
  };
  static constexpr uint32_t kHangUp = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

  // Asks for the events e's callbacks wait on; with mu held.
  bool ArmLocked(int fd, Entry& e) {
    epoll_event ev{};
    ev.events = kHangUp | EPOLLONESHOT | (e.readable ? EPOLLIN : 0u);
    ev.data.fd = fd;
    if (epoll_ctl(ep_, e.added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    e.added = e.armed = true;
    return true;
  }
  struct Shard {
    std::mutex mu;
    std::condition_variable cv;
    std::unordered_map<int, Entry> entries;  // guarded by mu
    int firing = -1;                         // fd whose callback runs; guarded by mu
  };
  static constexpr int kShards = 64;

  PeerCloseWatcher() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) Log().Fatalf("epoll_create1: {}", ErrnoText(errno));
    std::thread t([this] { Run(); });
    thread_id_ = t.get_id();
    t.detach();
  }

  Shard& ShardOf(int fd) { return shards_[static_cast<unsigned>(fd) % kShards]; }

  void WaitNotFiring(Shard& sh, std::unique_lock<std::mutex>& lock, int fd) {
    if (std::this_thread::get_id() == thread_id_) return;  // from inside a callback
    sh.cv.wait(lock, [&] { return sh.firing != fd; });
  }

  void Run() {
    epoll_event evs[64];
    for (;;) {
      int n = epoll_wait(ep_, evs, 64, -1);
      if (n < 0) continue;
      for (int i = 0; i < n; i++) {
        int fd = evs[i].data.fd;
        Shard& sh = ShardOf(fd);
        const bool hung_up = (evs[i].events & kHangUp) != 0;
        std::function<void()> cb, readable;
        {
          std::lock_guard<std::mutex> g(sh.mu);
          auto it = sh.entries.find(fd);
          if (it == sh.entries.end()) continue;
          Entry& e = it->second;
          e.armed = false;  // one-shot
          readable = std::move(e.readable);
          e.readable = nullptr;
          if (hung_up) {
            cb = std::move(e.cb);
            e.cb = nullptr;
          } else if (e.cb) {
            ArmLocked(fd, e);  // data only: the hang-up is still to come
          }
          if (!cb && !readable) continue;
          sh.firing = fd;
        }
        if (readable) readable();
        if (cb) cb();
        {
          std::lock_guard<std::mutex> g(sh.mu);
          sh.firing = -1;
          sh.cv.notify_all();
        }
      }
    }
  }

  int ep_;
  Shard shards_[kShards];
  std::thread::id thread_id_;
};

}  // namespace

bool SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos || end + 1 >= address.size() || address[end + 1] != ':') return false;
    *host = std::string(address.substr(1, end - 1));
    *port = std::string(address.substr(end + 2));
    return !port->empty();
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (address.substr(0, colon).find(':') != std::string_view::npos) return false;  // bare IPv6
  *host = std::string(address.substr(0, colon));
  *port = std::string(address.substr(colon + 1));
  return !port->empty();
}

TcpStream::TcpStream(int fd) : fd_(fd) {
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  remote_ = PeerName(fd_);
  local_ = SockName(fd_);
}

TcpStream::~TcpStream() {
  bool watched;
  {
    std::lock_guard<std::mutex> g(mu_);
    watched = watched_;
  }
  if (watched) PeerCloseWatcher::Get().Remove(fd_);
  for (int w : wake_) {
    if (w >= 0) ::close(w);
  }
  ::close(fd_);
}

void TcpStream::WakeLocked(Dir dir) {
  if (waiting_[dir]) Signal(wake_[dir]);
}

void TcpStream::SetDeadline(Dir dir, std::optional<Clock::time_point> t) {
  std::lock_guard<std::mutex> g(mu_);
  deadline_[dir] = t;
  // Only a blocked call needs telling; the common case costs no syscall.
  WakeLocked(dir);
}

Error TcpStream::Wait(Dir dir) {
  for (;;) {
    std::optional<Clock::time_point> deadline;
    int wake;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return ErrClosed;
      deadline = deadline_[dir];
      if (deadline && Clock::now() >= *deadline) return ErrTimeout;
      if (wake_[dir] < 0) {
        wake_[dir] = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_[dir] < 0) return Errorf("tcp {}->{}: eventfd: {}", local_, remote_, ErrnoText(errno));
      }
      // Marked under the lock, so that a deadline set or a Close from now
      // on signals it.
      waiting_[dir] = true;
      wake = wake_[dir];
    }
    pollfd p[2] = {{fd_, static_cast<short>(dir == kRead ? POLLIN : POLLOUT), 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, 2, PollTimeout(deadline));
    const int poll_errno = errno;
    {
      std::lock_guard<std::mutex> g(mu_);
      waiting_[dir] = false;
    }
    if (r > 0 && p[1].revents) {
      // Consumed, or the next wait would return at once. A signal that
      // lands after this only costs that next wait one more round.
      uint64_t count;
      (void)!::read(wake, &count, sizeof count);
    }
    if (r < 0) {
      if (poll_errno == EINTR) continue;
      return Errorf("poll: {}", ErrnoText(poll_errno));
    }
    if (p[0].revents) {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return ErrClosed;
      return Error();
    }
    // A wake-up or time-out: re-check closed and the deadline.
  }
}

Result<size_t> TcpStream::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (r >= 0) {
      if (r == 0) {
        std::lock_guard<std::mutex> g(mu_);
        if (closed_) return ErrClosed;
      }
      return static_cast<size_t>(r);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return ErrClosed;
      return Errorf("read tcp {}->{}: {}", local_, remote_, ErrnoText(errno));
    }
    KV_TRY(Wait(kRead));
  }
}

Error TcpStream::Write(const char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::send(fd_, buf + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return ErrClosed;
      return Errorf("write tcp {}->{}: {}", local_, remote_, ErrnoText(errno));
    }
    KV_TRY(Wait(kWrite));
  }
  return Error();
}

Result<size_t> TcpStream::ReadIdle(char* buf, size_t n) {
  for (;;) {
    std::optional<Clock::time_point> deadline;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return ErrClosed;
      deadline = deadline_[kRead];
    }
    // The kernel's time-out may end the wait early, never late: one set a
    // little short of the deadline serves the next waits too, as long as
    // it is within the deadline and not far short of it.
    std::chrono::microseconds want{0};
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return ErrTimeout;
      if (rcvtimeo_.count() > 0 && rcvtimeo_ <= left && rcvtimeo_ >= left / 2) {
        want = rcvtimeo_;
      } else {
        want =
            left.count() > 8000 ? left - std::min<std::chrono::microseconds>(left / 8, std::chrono::seconds(1)) : left;
      }
    }
    if (want != rcvtimeo_) {
      timeval tv{static_cast<time_t>(want.count() / 1000000), static_cast<suseconds_t>(want.count() % 1000000)};
      if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Read(buf, n);
      rcvtimeo_ = want;
    }
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return ErrClosed;
      return size_t{0};
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;  // a time-out: the deadline decides
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return ErrClosed;
    return Errorf("read tcp {}->{}: {}", local_, remote_, ErrnoText(errno));
  }
}

void TcpStream::SetReadDeadline(std::optional<Clock::time_point> t) { SetDeadline(kRead, t); }
void TcpStream::SetWriteDeadline(std::optional<Clock::time_point> t) { SetDeadline(kWrite, t); }

void TcpStream::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return;
  closed_ = true;
  // The fd itself is closed by the destructor, so no other thread can be
  // left polling a reused descriptor.
  ::shutdown(fd_, SHUT_RDWR);
  // A socket still connecting does not wake on shutdown: tell the waiters.
  WakeLocked(kRead);
  WakeLocked(kWrite);
}

void TcpStream::CloseWrite() {
  std::lock_guard<std::mutex> g(mu_);
  if (!closed_) ::shutdown(fd_, SHUT_WR);
}

void TcpStream::NotifyOnPeerClose(std::function<void()> cb) {
  {
    std::lock_guard<std::mutex> g(mu_);
    watched_ = watched_ || cb != nullptr;
    if (!watched_) return;
  }
  if (cb) {
    PeerCloseWatcher::Get().Set(fd_, std::move(cb));
  } else {
    PeerCloseWatcher::Get().Clear(fd_);
  }
}

bool TcpStream::NotifyOnReadable(std::function<void()> cb) {
  {
    std::lock_guard<std::mutex> g(mu_);
    watched_ = true;
  }
  return PeerCloseWatcher::Get().SetReadable(fd_, std::move(cb));
}

Result<std::unique_ptr<Stream>> DialTCP(Context ctx, const std::string& address) {
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) return Errorf("dial tcp {}: missing port in address", address);
  if (host.empty()) host = "127.0.0.1";
  if (ctx.Done()) return Errorf("dial tcp {}: {}", address, ctx.Err());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return Errorf("dial tcp {}: lookup {}: {}", address, host, gai_strerror(gai));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  Error last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Errorf("dial tcp {}: socket: {}", address, ErrnoText(errno));
      continue;
    }
    auto s = std::make_unique<TcpStream>(fd);
    // Cancellation closes the half-made stream, which wakes the wait below.
    // The holder keeps a late callback from touching a destroyed stream.
    struct Holder {
      std::mutex mu;
      TcpStream* s;
    };
    auto holder = std::make_shared<Holder>();
    holder->s = s.get();
    auto id = ctx.OnDone([holder] {
      std::lock_guard<std::mutex> g(holder->mu);
      if (holder->s) holder->s->Close();
    });
    ScopeGuard detach([&] {
      ctx.RemoveCallback(id);
      std::lock_guard<std::mutex> g(holder->mu);
      holder->s = nullptr;
    });
    if (auto dl = ctx.Deadline()) s->SetWriteDeadline(*dl);
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno != EINPROGRESS) {
      last = Errorf("dial tcp {}: connect: {}", address, ErrnoText(errno));
      continue;
    }
    if (r != 0) {
      Error werr = s->Wait(TcpStream::kWrite);
      if (werr) {
        if (ctx.Done()) return Errorf("dial tcp {}: {}", address, ctx.Err());
        last = Errorf("dial tcp {}: {}", address, werr);
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = Errorf("dial tcp {}: connect: {}", address, ErrnoText(soerr));
        continue;
      }
    }
    // A cancellation that came meanwhile may have closed it.
    if (ctx.Done()) return Errorf("dial tcp {}: {}", address, ctx.Err());
    s->SetWriteDeadline(std::nullopt);
    SetBlocking(fd);
    s->remote_ = PeerName(fd);
    s->local_ = SockName(fd);
    return std::unique_ptr<Stream>(std::move(s));
  }
  return last ? last : Errorf("dial tcp {}: no address", address);
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& address) {
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) return Errorf("listen tcp {}: missing port in address", address);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return Errorf("listen tcp {}: {}", address, gai_strerror(gai));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  // With no host, prefer the IPv6 wildcard (which also accepts IPv4).
  addrinfo* pick = res;
  if (host.empty()) {
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6) pick = ai;
    }
  }
  int fd = socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC, pick->ai_protocol);
  if (fd < 0) return Errorf("listen tcp {}: socket: {}", address, ErrnoText(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6) {
    int zero = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("listen tcp {}: bind: {}", address, ErrnoText(e));
  }
  if (listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("listen tcp {}: listen: {}", address, ErrnoText(e));
  }
  std::string bound = SockName(fd);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int p = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return std::unique_ptr<TcpListener>(new TcpListener(fd, bound, p));
}

TcpListener::~TcpListener() {
  Close();
  ::close(fd_);
}

Result<std::unique_ptr<Stream>> TcpListener::Accept() {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return ErrClosed;
    }
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::unique_ptr<Stream>(std::make_unique<TcpStream>(fd));
    int e = errno;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return ErrClosed;
    }
    if (e == EINTR || e == ECONNABORTED) continue;
    return Errorf("accept tcp {}: {}", address_, ErrnoText(e));
  }
}

void TcpListener::Close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Wakes a blocked accept(); the fd is closed by the destructor.
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace korvalin::http
