/*
 * Parses a multicast group, binds one UDP socket and runs a single task that announces this node
 * and reports the beacons it hears. The task sends when the period is up and otherwise sleeps in
 * poll until a datagram or the stop signal arrives. Groups are joined as part of sending, so each
 * pass also picks up new interfaces. The callback runs on that same task: a slow one delays the
 * beacons, and one that called Close would wait for itself.
 */
#include "overlay/yggconn/multicast.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "internal/log.h"

namespace korvalin::yggconn {

namespace {
constexpr std::string_view kMagic = "KVYG";
constexpr uint8_t kBeaconVersion = 1;
// Layout: magic at 0, version at 4, key at 5 to 36, port at 37 and 38, 39 bytes in all.
constexpr size_t kBeaconSize = 4 + 1 + 32 + 2;
}  // namespace

// The key must be 32 bytes, or DecodeBeacon refuses the result for its size. The port goes high
// byte first: 9001 is 0x2329, sent as 0x23 then 0x29.
std::string EncodeBeacon(const Beacon& b) {
  std::string out(kMagic);
  out.push_back(static_cast<char>(kBeaconVersion));
  out.append(b.key);
  out.push_back(static_cast<char>(b.port >> 8));
  out.push_back(static_cast<char>(b.port & 0xff));
  return out;
}

std::optional<Beacon> DecodeBeacon(std::string_view data) {
  if (data.size() != kBeaconSize || data.substr(0, 4) != kMagic || static_cast<uint8_t>(data[4]) != kBeaconVersion) {
    return std::nullopt;
  }
  Beacon b;
  b.key = std::string(data.substr(5, 32));
  // Without the casts to uint8_t, a signed char of 0x80 or more would sign-extend and spoil the
  // high byte: 0x23 0x8C must give 9100, not 0xFF8C.
  b.port = static_cast<uint16_t>((static_cast<uint8_t>(data[37]) << 8) | static_cast<uint8_t>(data[38]));
  if (b.port == 0) return std::nullopt;
  return b;
}

Result<std::unique_ptr<Multicast>> Multicast::Start(const std::string& group, Clock::duration period, Beacon self,
                                                    OnBeacon on_beacon) {
  std::unique_ptr<Multicast> m(new Multicast());
  // "[addr]:port"
  size_t close = group.find("]:");
  if (group.empty() || group[0] != '[' || close == std::string::npos) {
    return Errorf("yggconn: invalid multicast group \"{}\"", group);
  }
  // In "[ff02::114]:9001" close is 10, so the address is the 9 characters from 1 and the port
  // starts at 12.
  m->group_addr_ = group.substr(1, close - 1);
  std::string_view port = std::string_view(group).substr(close + 2);
  unsigned p = 0;
  // Requiring end to reach the end of the text refuses trailing characters, as in "9001x"; an
  // empty port already fails in from_chars.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  in6_addr ga{};
  if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535 ||
      inet_pton(AF_INET6, m->group_addr_.c_str(), &ga) != 1 || !IN6_IS_ADDR_MULTICAST(&ga)) {
    return Errorf("yggconn: invalid multicast group \"{}\"", group);
  }
  m->group_port_ = static_cast<uint16_t>(p);
  m->period_ = period;
  m->beacon_ = EncodeBeacon(self);
  m->self_key_ = self.key;
  m->on_beacon_ = std::move(on_beacon);

  // Non-blocking, because ReceiveBeacons reads until the socket has nothing left and must then
  // return to the loop.
  m->fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m->fd_ < 0) return Errorf("yggconn: multicast socket: {}", std::strerror(errno));
  int one = 1;
  ::setsockopt(m->fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Several nodes on one host share the port; each gets every beacon.
  ::setsockopt(m->fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  ::setsockopt(m->fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(m->group_port_);
  sa.sin6_addr = in6addr_any;
  if (::bind(m->fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Errorf("yggconn: multicast bind {}: {}", group, std::strerror(errno));
  }
  m->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  // The task can hold a plain pointer because the destructor waits for it in Close before the
  // descriptors and members go. Add comes before Go, so that a Close right after Start already has
  // something to wait for.
  Multicast* raw = m.get();
  raw->tasks_.Add(1);
  Go("yggconn multicast", [raw] {
    raw->Run();
    raw->tasks_.Done();
  });
  return m;
}

Multicast::~Multicast() {
  Close();
  if (fd_ >= 0) ::close(fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void Multicast::Close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Still -1 when Start failed early; then no task was started and there is nobody to wake.
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
  }
  tasks_.Wait();
}

// One task sends the beacons every period and receives the others' in
// between.
void Multicast::Run() {
  Clock::time_point next = Clock::now();
  for (;;) {
    if (Clock::now() >= next) {
      SendBeacons();
      // Counted from after the send, so a late pass is not followed by a burst to catch up.
      next = Clock::now() + period_;
    }
    // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and spin until the
    // time came. The clamp below keeps a negative wait from meaning "forever" to poll.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(std::clamp<int64_t>(wait, 0, 1'000'000'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      Log().Errorf("yggconn: multicast poll: {}", std::strerror(errno));
      return;
    }
    if (p[1].revents & POLLIN) return;
    if (p[0].revents & POLLIN) ReceiveBeacons();
  }
}

void Multicast::SendBeacons() {
  in6_addr group{};
  inet_pton(AF_INET6, group_addr_.c_str(), &group);
  // Interfaces come and go: look again every period.
  std::set<unsigned> ifaces;
  ifaddrs* ifa = nullptr;
  if (::getifaddrs(&ifa) == 0) {
    for (ifaddrs* i = ifa; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6) continue;
      if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) || (i->ifa_flags & IFF_LOOPBACK)) continue;
      auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (!IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
      // A set, since an interface with several link-local addresses is listed once for each but
      // needs one beacon.
      if (unsigned idx = if_nametoindex(i->ifa_name)) ifaces.insert(idx);
    }
    ::freeifaddrs(ifa);
  }
  for (unsigned idx : ifaces) {
    if (!joined_.count(idx)) {
      ipv6_mreq mr{};
      mr.ipv6mr_multiaddr = group;
      mr.ipv6mr_interface = idx;
      // EADDRINUSE means the socket is already a member, as when an interface was dropped from
      // joined_ but kept its membership. After other errors the index stays out of joined_, so the
      // join is tried again next period.
      if (::setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mr, sizeof mr) == 0 || errno == EADDRINUSE) {
        joined_.insert(idx);
      }
    }
    int ifidx = static_cast<int>(idx);
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifidx, sizeof ifidx);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(group_port_);
    to.sin6_addr = group;
    to.sin6_scope_id = idx;
    // Failures are expected while an address is still tentative.
    ::sendto(fd_, beacon_.data(), beacon_.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Interfaces that went away drop their membership with them.
  for (auto it = joined_.begin(); it != joined_.end();) {
    it = ifaces.count(*it) ? std::next(it) : joined_.erase(it);
  }
}

void Multicast::ReceiveBeacons() {
  char buf[512];
  for (;;) {
    sockaddr_in6 from{};
    socklen_t fl = sizeof from;
    ssize_t r = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (r < 0) return;
    std::optional<Beacon> b = DecodeBeacon(std::string_view(buf, static_cast<size_t>(r)));
    // Multicast loops back to the sending host, so the node hears itself; the key tells its own
    // beacons apart.
    if (!b || b->key == self_key_) continue;
    char host[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, &from.sin6_addr, host, sizeof host)) continue;
    std::string h = host;
    // A link-local address can only be dialled together with its interface, so the zone is added,
    // by number if the name cannot be found.
    if (from.sin6_scope_id != 0) {
      char ifname[IF_NAMESIZE] = {};
      h += "%";
      h += if_indextoname(from.sin6_scope_id, ifname) ? std::string(ifname) : std::to_string(from.sin6_scope_id);
    }
    on_beacon_(b->key, h, b->port);
  }
}

}  // namespace korvalin::yggconn
