/*
 * Runs one overlay node: it accepts and dials TCP links, keeps one primary link per neighbour key,
 * trades routes over them and carries streams to keys that may be several hops away. Accepted and
 * dialled connections both end in AddLink once their handshake has passed. An incoming stream
 * enters at OnStream and goes on to Relay or, after an end-to-end handshake, to the queue behind
 * Listener. Locks nest in the order handler_mu_, mu_, router_mu_. Close wakes the tasks and waits
 * for them, because they use the node through a bare pointer.
 */
#include "overlay/yggconn/node.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/idgen.h"
#include "internal/log.h"
#include "overlay/yggconn/e2e.h"
#include "overlay/yggconn/multicast.h"

namespace korvalin::yggconn {

// Never freed, so the reference stays valid for tasks still running while static objects are
// destroyed.
const Error& ErrNoRoute = *new Error(NewError("no route to node"));

namespace {

// Incoming streams, as the HTTP server takes them.
class NodeListener final : public http::StreamListener {
 public:
  // Queue and counter are shared with the node, so a listener that outlives it still points at
  // live objects.
  NodeListener(std::shared_ptr<Channel<std::unique_ptr<http::Stream>>> ch, std::shared_ptr<std::atomic<size_t>> pending,
               std::string address)
      : ch_(std::move(ch)), pending_(std::move(pending)), address_(std::move(address)) {}
  Result<std::unique_ptr<http::Stream>> Accept() override {
    std::optional<std::unique_ptr<http::Stream>> s = ch_->Recv();
    if (!s) return http::ErrClosed;
    // The slot was taken in OnStream, before the stream's handshake, and is held until the stream
    // is accepted here.
    --*pending_;
    return std::move(*s);
  }
  // The queue belongs to the node as a whole, so closing one listener closes it for the others
  // made by the same node.
  void Close() override { ch_->Close(); }
  std::string Address() const override { return address_; }

 private:
  std::shared_ptr<Channel<std::unique_ptr<http::Stream>>> ch_;
  std::shared_ptr<std::atomic<size_t>> pending_;
  std::string address_;
};

uint64_t WallMillis() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

// One relayed stream: its two hops, between which whichever link task hears
// of a change moves what it can, so a relay needs no task of its own and
// waits for nothing.
class StreamRelay : public std::enable_shared_from_this<StreamRelay> {
 public:
  StreamRelay(std::unique_ptr<http::Stream> in, std::unique_ptr<http::Stream> out,
              std::function<void(StreamRelay*)> on_done)
      : in_(std::move(in)),
        out_(std::move(out)),
        pin_(RelayPort::Of(*in_)),
        pout_(RelayPort::Of(*out_)),
        on_done_(std::move(on_done)) {}

  // The relay must already be owned by a shared_ptr. The callbacks hold it weakly, because the
  // relay owns the streams they are registered on and a strong reference would keep both alive for
  // good.
  void Start() {
    std::weak_ptr<StreamRelay> w = weak_from_this();
    auto kick = [w] {
      if (auto r = w.lock()) r->Kick();
    };
    pin_->OnChange(kick);
    pout_->OnChange(kick);
    Kick();  // what arrived before
  }

 private:
  struct Direction {
    std::mutex mu;
    // Set by whoever sees a change, and cleared by the task that holds mu just before it looks at
    // the streams.
    std::atomic<bool> again{false};
    bool done = false;  // guarded by mu
  };

  // Both directions are tried on each change, since news from one hop can mean bytes to read for
  // one direction or room to write for the other.
  void Kick() {
    Move(forward_, *in_, *pin_, *out_, *pout_);
    Move(back_, *out_, *pout_, *in_, *pin_);
  }

  // One mover at a time per direction keeps the bytes in order; a change
  // seen while another task moves makes that one look again.
  void Move(Direction& d, http::Stream& from, RelayPort& pf, http::Stream& to, RelayPort& pt) {
    // Set before try_lock, so that no change is lost. If task B finds the lock held by A, B
    // leaves: A either clears the flag in its inner loop and steps again, or sees it after
    // unlocking and goes round once more.
    d.again = true;
    for (;;) {
      if (!d.mu.try_lock()) return;
      bool finished = false;
      while (d.again.exchange(false)) {
        if (!d.done && Step(from, pf, to, pt)) d.done = finished = true;
      }
      d.mu.unlock();
      // Done after unlocking, because Kick comes back into Move for this same direction and a
      // thread may not try a std::mutex it already holds. Each direction finishes once, so ended_
      // reaches 2 once and on_done_ runs once.
      if (finished) {
        // The other direction ends too once this one has.
        if (++ended_ == 2) {
          // This drops the node's reference, yet d is read again below. The shared_ptr held by the
          // kick callback, or by Relay during Start, keeps the object alive until Move returns.
          on_done_(this);
        } else {
          Kick();
        }
      }
      if (!d.again.load()) return;
    }
  }

  // Moves what the next hop takes now; true once this direction has ended
  // (the end passed on as a close, a failure as a reset).
  static bool Step(http::Stream& from, RelayPort& pf, http::Stream& to, RelayPort& pt) {
    constexpr size_t kTurn = 4 * kMaxFramePayload;
    // One buffer per thread serves the relays that thread moves. No bytes stay in it between
    // turns, because no more is taken than the next hop has room for.
    thread_local std::unique_ptr<char[]> buf(new char[kTurn]);
    for (;;) {
      // Failures are looked at before data, so bytes still waiting are not moved once either hop
      // has failed.
      if (Error f = pf.Failure()) {
        ResetLinkStream(to, f.Message());
        return true;
      }
      if (Error f = pt.Failure()) {
        ResetLinkStream(from, f.Message());
        return true;
      }
      // With no room nothing is taken, so the bytes wait in the previous hop and slow its sender
      // down. With room for 10 bytes at most 10 are taken, however many have arrived.
      if (size_t room = pt.Writable(); room > 0) {
        if (size_t k = pf.Take(buf.get(), std::min(room, kTurn)); k > 0) {
          pt.WriteNow(buf.get(), k);
          continue;
        }
      }
      if (pf.Ended()) {
        to.Close();
        return true;
      }
      // Nothing can move now; the next change on either hop calls Step again.
      return false;
    }
  }

  // Declared before the ports, because members are initialised in this order and the ports are
  // taken from these streams.
  std::unique_ptr<http::Stream> in_, out_;
  RelayPort* const pin_;
  RelayPort* const pout_;
  std::function<void(StreamRelay*)> on_done_;
  Direction forward_, back_;
  std::atomic<int> ended_{0};
};

namespace {

void SetSocketOptions(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A neighbour that vanishes without closing (power loss, cable pulled)
  // is noticed by the link's own keep-alive within its idle time-out; the
  // kernel's keep-alive stays as a backstop for links that set none.
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // The two limits agree: 30 s idle plus 3 probes 10 s apart makes 60 s, the same as the 60000 ms
  // allowed for unacknowledged data.
  int idle = 30, interval = 10, count = 3;
  unsigned int user_timeout_ms = 60000;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

std::string FormatAddress(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("tcp://{}:{}", host, ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return fmt::format("tcp://[{}]:{}", host, ntohs(a->sin6_port));
}

// The node key a dial address names: "matrix://<hex>/path", "<hex>:port",
// "<hex>".
std::string KeyOfAddress(std::string_view address) {
  constexpr std::string_view kScheme = "matrix://";
  if (address.substr(0, kScheme.size()) == kScheme) address.remove_prefix(kScheme.size());
  if (size_t slash = address.find('/'); slash != std::string_view::npos) address = address.substr(0, slash);
  if (size_t colon = address.find(':'); colon != std::string_view::npos) address = address.substr(0, colon);
  return std::string(address);
}

}  // namespace

Node::Node(NodeOptions opts, NodeConfig cfg)
    : opts_(std::move(opts)),
      cfg_(std::move(cfg)),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      incoming_(std::make_shared<Channel<std::unique_ptr<http::Stream>>>(opts_.accept_backlog)),
      pending_accepts_(std::make_shared<std::atomic<size_t>>(0)),
      router_(cfg_.private_key, opts_.routing) {
  // No task runs yet, so the router is used here without router_mu_.
  router_.Tick(Clock::now(), WallMillis());
}

Result<HandshakeResult> Node::LinkHandshake(int fd, bool is_server, Clock::time_point deadline) {
  const TLSIdentity* id;
  {
    std::lock_guard<std::mutex> g(tls_mu_);
    // Made by the first handshake and not replaced afterwards, which is why the bare pointer may
    // be used after the lock is released.
    if (!tls_) {
      KV_ASSIGN_OR_RETURN(tls_, TLSIdentity::New(cfg_.private_key));
    }
    id = tls_.get();
  }
  return Handshake(*id, fd, is_server, deadline, stop_fd_);
}

// Builds the node in an order that later steps rely on: configuration, listener, tasks, then
// multicast. An error before the tasks start destroys the half-built node, and its destructor
// closes what was opened.
Result<std::unique_ptr<Node>> Node::Start(NodeOptions opts) {
  KV_ASSIGN_OR_RETURN(NodeConfig cfg, LoadOrCreateNodeConfig(opts.config_path));
  if (cfg.private_key.size() != crypto::kEd25519PrivateKeySize) return NewError("yggconn: node key must be 64 bytes");
  if (opts.static_peer.size() > 0) {
    // Checked before the node exists, because StaticPeerLoop parses the same text again and uses
    // the result without testing it.
    if (Result<PeerURI> u = ParsePeerURI(opts.static_peer); !u.ok()) return u.error();
  }
  // An address in the options wins over the one in the configuration. It is copied out here
  // because both structures are moved into the node next.
  std::string listen = opts.listen.value_or(cfg.listen);
  std::unique_ptr<Node> n(new Node(std::move(opts), std::move(cfg)));
  KV_TRY(n->Listen(listen));

  Node* raw = n.get();
  raw->Spawn("yggconn accept", [raw] { raw->AcceptLoop(); });
  raw->Spawn("yggconn router", [raw] { raw->RouterLoop(); });
  if (!raw->opts_.static_peer.empty()) raw->Spawn("yggconn static peer", [raw] { raw->StaticPeerLoop(); });
  if (raw->opts_.multicast) {
    // The beacon needs link_port_, which Listen has filled in by now, so it carries the real port
    // even when the kernel chose it.
    auto m = Multicast::Start(
        raw->opts_.multicast_group, raw->opts_.beacon_period, Beacon{raw->cfg_.public_key, raw->link_port_},
        [raw](const crypto::Bytes& key, const std::string& host, uint16_t port) { raw->OnBeacon(key, host, port); });
    // Without discovery the node still links to its static peer and to
    // whoever dials it.
    if (m.ok()) {
      raw->multicast_ = std::move(*m);
    } else {
      Log().WithError(m.error()).Warn("yggconn: multicast discovery is off");
    }
  }
  Log()
      .WithField("server_name", raw->DerivedServerName())
      .Infof("yggconn: node listening for links on {}", raw->link_address_);
  return n;
}

Node::~Node() {
  // Comes before the descriptors are closed: tasks still polling them could otherwise meet an
  // unrelated file that was given the same number.
  Close();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(stop_fd_);
}

void Node::Spawn(std::string name, std::function<void()> fn) {
  // Counted before the task starts, so that a Wait in Close cannot slip in between and miss it.
  tasks_.Add();
  Go(std::move(name), [this, fn = std::move(fn)] {
    fn();
    tasks_.Done();
  });
}

// Tries the resolved addresses in turn and keeps the first one that can be bound. If none can, the
// error from the last bind or listen that failed is returned.
Error Node::Listen(const std::string& listen) {
  KV_ASSIGN_OR_RETURN(PeerURI u, ParsePeerURI(listen));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = std::to_string(u.port);
  if (int rc = ::getaddrinfo(u.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Errorf("yggconn: listen address \"{}\": {}", listen, gai_strerror(rc));
  }
  Error err = Errorf("yggconn: listen address \"{}\": no usable address", listen);
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Lets an IPv6 wildcard socket take IPv4 connections too, which then show up as mapped IPv6
    // addresses.
    if (a->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      err = Errorf("yggconn: listen on \"{}\": {}", listen, std::strerror(errno));
      ::close(fd);
      continue;
    }
    // The address is read back from the socket, because with port 0 the kernel picks the port at
    // bind time.
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
    listen_fd_ = fd;
    link_address_ = FormatAddress(ss);
    link_port_ = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                         : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    err = Error();
    break;
  }
  ::freeaddrinfo(res);
  return err;
}

// Stops the node and waits for its tasks. It must not be called from one of those tasks, the
// reachable handler included, as it would wait for itself.
void Node::Close() {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard<std::mutex> g(mu_);
    // A second call returns at once, even while the first one is still waiting.
    if (closed_) return;
    closed_ = true;
    ++changes_;
    // Copied so that the links can be closed without mu_, which their on_closed callback takes in
    // OnLinkClosed.
    for (auto& [serial, l] : all_links_) links.push_back(l);
  }
  cv_.notify_all();
  {
    std::lock_guard<std::mutex> g(router_mu_);
    // Set under the router's own lock: RouterLoop tests it under that lock, and a change made
    // outside could fall between its test and its wait.
    router_closed_ = true;
  }
  router_cv_.notify_all();
  // Polling does not use up an eventfd's count, so this one write stays visible to each task that
  // polls the descriptor.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
  if (multicast_) multicast_->Close();
  incoming_->Close();
  for (auto& l : links) l->Close();
  tasks_.Wait();
  // Streams nobody accepted go with the node.
  while (incoming_->TryRecv()) {
  }
}

// Takes connections until stop_fd_ becomes readable and hands each to a task of its own, so a slow
// peer does not hold up the others.
void Node::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Log().Errorf("yggconn: link listener: {}", std::strerror(errno));
      return;
    }
    if (p[1].revents & POLLIN) return;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // These mean that the connection went away between poll and accept or that a signal came in,
      // so they are not worth a warning.
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        Log().Warnf("yggconn: accepting a link: {}", std::strerror(errno));
      }
      continue;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      // Over the limit the connection is dropped at once and does not queue. Only incoming
      // handshakes count towards it.
      if (handshakes_ >= opts_.max_handshakes) {
        ::close(fd);
        continue;
      }
      ++handshakes_;
    }
    SetSocketOptions(fd);
    std::string from = FormatAddress(ss);
    Spawn("yggconn handshake", [this, fd, from] {
      Result<HandshakeResult> hs = LinkHandshake(fd, true, Clock::now() + opts_.handshake_timeout);
      {
        std::lock_guard<std::mutex> g(mu_);
        // Given back as soon as the handshake ends, so an established link does not use up a slot.
        --handshakes_;
      }
      if (!hs.ok()) {
        Log().WithError(hs.error()).Debugf("yggconn: refused link from {}", from);
        ::close(fd);
        return;
      }
      if (hs->peer_key == cfg_.public_key) {
        Log().Debugf("yggconn: refused link from {}: it is this node", from);
        ::close(fd);
        return;
      }
      // The peer's key is only known after the handshake, so a ban cannot be applied any earlier.
      bool banned;
      {
        std::lock_guard<std::mutex> g(mu_);
        banned = BannedLocked(hs->peer_key);
      }
      if (banned) {
        Log().Debugf("yggconn: refused link from {}: its last link broke the protocol", from);
        ::close(fd);
        return;
      }
      // The link gets the descriptor here, and this task no longer closes it.
      AddLink(fd, std::move(*hs), false);
    });
  }
}

// Tries the resolved addresses in turn, all under the one deadline. Only connection failures move
// on to the next address: once TCP is up, a failed handshake, a wrong key, a ban or a link to this
// node itself ends the attempt.
Result<std::shared_ptr<Link>> Node::DialLink(const PeerURI& uri, Clock::time_point deadline) {
  std::string where = uri.host + ":" + std::to_string(uri.port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = std::to_string(uri.port);
  if (int rc = ::getaddrinfo(uri.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Errorf("yggconn: resolving {}: {}", where, gai_strerror(rc));
  }
  Error err = Errorf("yggconn: dialling {}: no address", where);
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    SetSocketOptions(fd);
    // A non-blocking connect normally answers EINPROGRESS; the outcome is read further down.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      err = Errorf("yggconn: dialling {}: {}", where, std::strerror(errno));
      ::close(fd);
      continue;
    }
    if (Error w = WaitFD(fd, POLLOUT, deadline, stop_fd_)) {
      err = Errorf("yggconn: dialling {}: {}", where, w);
      ::close(fd);
      continue;
    }
    // Writable only means that the connect has finished. SO_ERROR tells whether it worked.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      err = Errorf("yggconn: dialling {}: {}", where, std::strerror(soerr));
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(res);
    Result<HandshakeResult> hs = LinkHandshake(fd, false, deadline);
    if (!hs.ok()) {
      ::close(fd);
      return Errorf("yggconn: link to {}: {}", where, hs.error());
    }
    // Beacons supply the key they announced, so a node that claimed another's key is turned away
    // here.
    if (uri.key && hs->peer_key != *uri.key) {
      ::close(fd);
      return Errorf("yggconn: link to {}: the node there is {}, not {}", where, crypto::HexEncode(hs->peer_key),
                    crypto::HexEncode(*uri.key));
    }
    if (hs->peer_key == cfg_.public_key) {
      ::close(fd);
      return Errorf("yggconn: link to {}: it is this node", where);
    }
    bool banned;
    {
      std::lock_guard<std::mutex> g(mu_);
      banned = BannedLocked(hs->peer_key);
    }
    if (banned) {
      ::close(fd);
      return Errorf("yggconn: link to {}: its last link broke the protocol", where);
    }
    // May hand back a different link from the one just dialled, when the peer already had a better
    // one.
    std::shared_ptr<Link> l = AddLink(fd, std::move(*hs), true);
    if (!l) return Errorf("yggconn: link to {}: node closed", where);
    return l;
  }
  ::freeaddrinfo(res);
  return err;
}

// Registers a handshaken connection, settles which link to the peer is primary and starts the
// link's task. Returns the link to use for this peer, which may be an older one, or null when the
// node is closed or no primary is left.
std::shared_ptr<Link> Node::AddLink(int fd, HandshakeResult hs, bool dialled_by_us) {
  crypto::Bytes key = hs.peer_key;
  Link::Callbacks cbs;
  cbs.on_stream = [this, key](std::unique_ptr<http::Stream> s, const StreamInfo& info) {
    return OnStream(std::move(s), info, key);
  };
  cbs.on_routes = [this](Link* l, std::string_view payload) { return OnRoutes(l, payload); };
  cbs.on_closed = [this](Link* l) { OnLinkClosed(l); };
  cbs.on_retired = [this](Link* l) { OnLinkRetired(l); };
  auto link =
      std::make_shared<Link>(fd, std::move(hs.ssl), cfg_.public_key, key, dialled_by_us, opts_.link, std::move(cbs));
  std::shared_ptr<Link> loser;
  bool closing = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    closing = closed_;
    ++changes_;
    // Serials only grow, so walking all_links_ backwards in ReplacePrimaryLocked meets the newest
    // link first.
    link->serial = ++serial_;
    all_links_[link->serial] = link;
    // The link that Dial may be waiting for after a retirement has come.
    awaiting_.erase(key);
    auto it = links_.find(key);
    if (closed_) {
      loser = link;
    } else if (it == links_.end() || it->second->Closed() || it->second->Retiring()) {
      links_[key] = link;
      reachable_reports_.insert(key);
      StartReachableLocked();
      std::lock_guard<std::mutex> rg(router_mu_);
      router_.AddNeighbour(key, Clock::now());
    } else {
      // Two links to one peer. When both ends dialled at once, both keep the
      // one dialled by the smaller key. When one end dialled twice, that end
      // drops its new link and the other end keeps both until it goes. The
      // link given up ends once the streams already on it are done.
      const std::shared_ptr<Link>& old = it->second;
      if (old->DialledByUs() != dialled_by_us) {
        const crypto::Bytes& new_dialler = dialled_by_us ? cfg_.public_key : key;
        // Say this node has key 05 and the peer 09, and each dialled. Here the old link was
        // dialled by 05 and the new one by 09: 09 < 05 is false, so the new one loses. At the peer
        // the order may be reversed: 05 < 09 is true and the new link wins. Both ends keep the
        // link dialled by 05.
        if (new_dialler < (old->DialledByUs() ? cfg_.public_key : key)) {
          loser = old;
          links_[key] = link;
          // The neighbour stays the same but the link under it changes, so the router is told to
          // bring it up to date over the new one.
          std::lock_guard<std::mutex> rg(router_mu_);
          router_.Resync(key);
        } else {
          loser = link;
        }
      } else if (dialled_by_us) {
        loser = link;
      } else {
        links_[key] = link;
        std::lock_guard<std::mutex> rg(router_mu_);
        router_.Resync(key);
      }
    }
  }
  // Run is started for a losing link as well, so that its streams can finish and its callbacks
  // take it out of all_links_. The lock is released by now because those callbacks need it.
  Spawn("yggconn link", [link] { link->Run(); });
  cv_.notify_all();
  router_cv_.notify_all();
  // Close may have copied its list of links before this one was added, so it has to be closed
  // here.
  if (closing) {
    link->Close();
  } else if (loser) {
    loser->Retire();
  }
  if (loser == link) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = links_.find(key);
    return closed_ || it == links_.end() ? nullptr : it->second;
  }
  Log()
      .WithField("peer", crypto::HexEncode(key))
      .Infof("yggconn: linked ({})", dialled_by_us ? "outgoing" : "incoming");
  return link;
}

// Takes l out of links_ if it is the primary, and puts the newest other usable link to the same
// peer in its place. For a link that is not primary nothing changes. The caller holds mu_ and
// keeps l alive, as erasing the entry drops a reference to it.
void Node::ReplacePrimaryLocked(Link* l, bool retired) {
  auto it = links_.find(l->PeerKey());
  if (it == links_.end() || it->second.get() != l) return;
  links_.erase(it);
  for (auto rit = all_links_.rbegin(); rit != all_links_.rend(); ++rit) {
    Link* other = rit->second.get();
    if (other != l && other->PeerKey() == l->PeerKey() && !other->Closed() && !other->Retiring()) {
      links_[l->PeerKey()] = rit->second;
      std::lock_guard<std::mutex> rg(router_mu_);
      router_.Resync(l->PeerKey());
      return;
    }
  }
  {
    // No other link is left, so the routes through this neighbour go, and RouterLoop is woken to
    // announce that.
    std::lock_guard<std::mutex> rg(router_mu_);
    router_.RemoveNeighbour(l->PeerKey(), Clock::now());
  }
  router_cv_.notify_all();
  // The peer gave this link up for another one, which is on its way here.
  if (retired) awaiting_[l->PeerKey()] = Clock::now() + opts_.handshake_timeout;
  Log().WithField("peer", crypto::HexEncode(l->PeerKey())).Info("yggconn: link down");
}

void Node::OnLinkClosed(Link* l) {
  std::shared_ptr<Link> self;  // keeps the link alive until the lock is released
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = all_links_.find(l->serial); it != all_links_.end()) {
      self = it->second;
      all_links_.erase(it);
    }
    ++changes_;
    ReplacePrimaryLocked(l, false);
  }
  cv_.notify_all();
}

// The link is still carrying streams, so it stays in all_links_ until OnLinkClosed. Close and
// DisconnectPeer therefore still reach it.
void Node::OnLinkRetired(Link* l) {
  {
    std::lock_guard<std::mutex> g(mu_);
    ++changes_;
    ReplacePrimaryLocked(l, true);
  }
  cv_.notify_all();
}

// Spreads redials so that nodes which lost a peer together do not return together. For a count of
// 1000, r = 0 gives 750, a top half of 2^31 gives 750 + 250 = 1000, and the largest r gives 750 +
// 499 = 1249.
Clock::duration RedialWait(Clock::duration backoff, uint64_t r) {
  // Three quarters, plus up to a half more: the top 32 bits of r as a
  // fraction of it.
  const int64_t n = backoff.count();
  // The product needs 128 bits: with a clock that counts nanoseconds, a 10 s backoff makes it up
  // to 5e9 * 2^32, about 2.1e19, which is more than 64 bits hold.
  const auto spread = static_cast<int64_t>((static_cast<unsigned __int128>(n / 2) * (r >> 32)) >> 32);
  return Clock::duration(n - n / 4 + spread);
}

// Keeps a link to the static peer for as long as the node runs. mu_ is released around DialLink,
// which blocks and takes the lock itself.
void Node::StaticPeerLoop() {
  Result<PeerURI> uri = ParsePeerURI(opts_.static_peer);
  Clock::duration backoff = opts_.redial_min;
  std::unique_lock<std::mutex> lock(mu_);
  while (!closed_) {
    lock.unlock();
    Result<std::shared_ptr<Link>> l = DialLink(*uri, Clock::now() + opts_.handshake_timeout);
    lock.lock();
    if (l.ok()) {
      backoff = opts_.redial_min;
      // Another link to the same node serves as well as this one.
      crypto::Bytes key = (*l)->PeerKey();
      // Sleeps while the peer has a live primary link. When that ends the next dial follows at
      // once, with the backoff back at its minimum.
      cv_.wait(lock, [&] {
        auto it = links_.find(key);
        return closed_ || it == links_.end() || it->second->Closed();
      });
      continue;
    }
    if (closed_) break;
    // The spread is applied after the cap, so a wait can reach five quarters of redial_max.
    const Clock::duration wait = RedialWait(backoff, ids::RandomUint64());
    Log().WithError(l.error()).Warnf("yggconn: static peer unreachable; trying again in {} ms",
                                     std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    cv_.wait_for(lock, wait, [&] { return closed_; });
    // Doubled only after the wait: with a minimum of 1 s and a maximum of 5 s the backoffs run 1,
    // 2, 4, 5, 5.
    backoff = std::min(backoff * 2, opts_.redial_max);
  }
}

// Dials a neighbour heard by multicast, unless it is linked, banned, being dialled or failed a
// short while ago. The limit on dialling_ bounds how many tasks a flood of beacons can start.
void Node::OnBeacon(const crypto::Bytes& key, const std::string& host, uint16_t port) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || dialling_.count(key) || dialling_.size() >= opts_.max_neighbour_dials) return;
    if (BannedLocked(key)) return;
    if (auto it = links_.find(key); it != links_.end() && !it->second->Closed()) return;
    if (auto it = retry_after_.find(key); it != retry_after_.end() && Clock::now() < it->second) return;
    // Reserved under the same lock as the checks, so a second beacon for this key does not start a
    // second dial.
    dialling_.insert(key);
  }
  PeerURI uri{host, port, key};
  Spawn("yggconn neighbour", [this, uri] {
    Result<std::shared_ptr<Link>> l = DialLink(uri, Clock::now() + opts_.handshake_timeout);
    std::lock_guard<std::mutex> g(mu_);
    // Removed on success and on failure alike, or the key could not be dialled from a beacon
    // again.
    dialling_.erase(*uri.key);
    if (l.ok()) {
      retry_after_.erase(*uri.key);
    } else {
      Log().WithError(l.error()).Debug("yggconn: neighbour refused");
      // A neighbour that fails (or lies about its key) is not dialled on
      // every beacon it sends.
      Clock::time_point now = Clock::now();
      // Entries are otherwise removed only by a successful dial, so a large map is cleared of
      // those that have run out.
      if (retry_after_.size() > 1024) {
        std::erase_if(retry_after_, [&](const auto& kv) { return kv.second <= now; });
      }
      // With a beacon every 2 s, a failed neighbour is left alone for 10 s.
      retry_after_[*uri.key] = now + 5 * opts_.beacon_period;
    }
  });
}

// Makes one attempt and does not redial. From the context only the deadline is used, and the
// earlier of the two applies.
Error Node::ConnectPeer(Context ctx, const std::string& uri) {
  KV_ASSIGN_OR_RETURN(PeerURI u, ParsePeerURI(uri));
  Clock::time_point deadline = Clock::now() + opts_.handshake_timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  Result<std::shared_ptr<Link>> l = DialLink(u, deadline);
  return l.error();
}

// The caller holds mu_. An expired ban is removed by the first query after it ends, so no timer is
// needed.
bool Node::BannedLocked(const crypto::Bytes& key) {
  auto it = banned_until_.find(key);
  if (it == banned_until_.end()) return false;
  if (Clock::now() < it->second) return true;
  banned_until_.erase(it);
  return false;
}

// A live direct link goes before the router's answer. A route counts only while its next hop still
// has an open link, since the router may not have heard yet that it went. The caller holds mu_.
std::shared_ptr<Link> Node::NextHopLocked(const crypto::Bytes& key) const {
  if (auto it = links_.find(key); it != links_.end() && !it->second->Closed()) return it->second;
  std::optional<Router::RouteInfo> r;
  {
    std::lock_guard<std::mutex> g(router_mu_);
    r = router_.Route(key);
  }
  if (!r) return nullptr;
  if (auto it = links_.find(r->next_hop); it != links_.end() && !it->second->Closed()) return it->second;
  return nullptr;
}

bool Node::ReachableLocked(const crypto::Bytes& key) const { return NextHopLocked(key) != nullptr; }

// Returns the reason for refusing the stream, or an empty string once it has been taken.
std::string Node::OnStream(std::unique_ptr<http::Stream> s, const StreamInfo& info, const crypto::Bytes& from) {
  if (info.target != cfg_.public_key) return Relay(std::move(s), info, from);
  // Streams from this node's own key can only be a loop or a lie.
  if (info.opener == cfg_.public_key) return "refused";
  {
    std::lock_guard<std::mutex> g(mu_);
    // The count covers streams in their handshake as well as finished ones waiting in the queue,
    // and together they stay within the backlog that sizes the queue.
    if (closed_ || pending_accepts_->load() >= opts_.accept_backlog) return "refused";
    ++*pending_accepts_;
  }
  // A std::function must be copyable and a unique_ptr is not, so the stream travels in a shared
  // holder.
  auto held = std::make_shared<std::unique_ptr<http::Stream>>(std::move(s));
  crypto::Bytes opener = info.opener;
  Spawn("yggconn stream handshake", [this, held, opener] {
    Result<std::unique_ptr<http::Stream>> secure =
        SecureAccept(std::move(*held), cfg_.private_key, opener, Clock::now() + opts_.handshake_timeout);
    if (!secure.ok()) {
      --*pending_accepts_;
      Log().WithError(secure.error()).Debugf("yggconn: refused a stream from {}", crypto::HexEncode(opener));
      return;
    }
    // A stream the queue does not take will never reach Accept, so its slot is given back here.
    if (!incoming_->TrySend(std::move(*secure))) --*pending_accepts_;
  });
  return "";
}

// Passes a stream on to the next hop towards its target. Like OnStream, it returns a reason for
// refusing or an empty string.
std::string Node::Relay(std::unique_ptr<http::Stream> s, const StreamInfo& info, const crypto::Bytes& from) {
  if (info.opener == cfg_.public_key) return "refused";
  // Each relay lowers the limit by one: a stream that arrives with 3 leaves with 2, and one that
  // arrives with 1 goes no further. This ends streams caught in a routing loop.
  if (info.hop_limit <= 1) return "hop limit reached";
  std::shared_ptr<Link> next;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return "refused";
    next = NextHopLocked(info.target);
    // Sending it back where it came from would be a loop.
    if (!next || next->PeerKey() == from) return "no route to destination";
    if (relays_ >= opts_.max_relayed_streams) return "relay busy";
    // Reserved in the same locked section as the check, so relays opened at once cannot pass the
    // limit together. It is returned below if the next hop fails, otherwise in RelayDone.
    ++relays_;
  }
  Result<std::unique_ptr<http::Stream>> out =
      next->OpenStream(StreamInfo{info.opener, info.target, static_cast<uint8_t>(info.hop_limit - 1)});
  if (!out.ok()) {
    std::lock_guard<std::mutex> g(mu_);
    --relays_;
    return "no route to destination";
  }
  auto relay = std::make_shared<StreamRelay>(std::move(s), std::move(*out), [this](StreamRelay* r) { RelayDone(r); });
  {
    std::lock_guard<std::mutex> g(mu_);
    // Entered before Start, which may finish both directions at once. RelayDone looks the relay up
    // here and would otherwise leave its slot taken.
    relay_streams_[relay.get()] = relay;
  }
  relay->Start();
  return "";
}

void Node::RelayDone(StreamRelay* r) {
  std::shared_ptr<StreamRelay> done;  // let go of outside the lock
  std::lock_guard<std::mutex> g(mu_);
  // The slot is released only together with the entry, so it cannot be counted back twice.
  if (auto it = relay_streams_.find(r); it != relay_streams_.end()) {
    done = std::move(it->second);
    relay_streams_.erase(it);
    --relays_;
  }
}

// Feeds a neighbour's update to the router. The two locks are taken one after the other, as taking
// mu_ inside router_mu_ would reverse the order used elsewhere.
Error Node::OnRoutes(Link* l, std::string_view payload) {
  Error err;
  std::vector<crypto::Bytes> appeared;
  {
    std::lock_guard<std::mutex> g(router_mu_);
    err = router_.HandleUpdate(l->PeerKey(), payload, Clock::now());
    appeared = router_.TakeAppeared();
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    if (err) {
      // The ban turns away links in both directions, and the retry time keeps beacons from
      // starting dials meanwhile.
      banned_until_[l->PeerKey()] = Clock::now() + opts_.misbehaviour_ban;
      retry_after_[l->PeerKey()] = Clock::now() + opts_.misbehaviour_ban;
    }
    // A node linked directly was reported with its link.
    for (crypto::Bytes& k : appeared) {
      if (auto it = links_.find(k); it == links_.end() || it->second->Closed()) {
        reachable_reports_.insert(std::move(k));
        StartReachableLocked();
      }
    }
  }
  RoutesChanged();
  return err;
}

void Node::RoutesChanged() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Raised under mu_, so WaitUntil sees either the new count or the wake-up that follows.
    ++changes_;
  }
  cv_.notify_all();
  router_cv_.notify_all();
}

// Ticks the router once per announce period and sends what it has queued, whether from a tick or
// from a change in between.
void Node::RouterLoop() {
  const RoutingOptions& ro = opts_.routing;
  Clock::time_point next_tick = Clock::now() + ro.announce_period;
  std::set<crypto::Bytes> stalled;  // neighbours owed the table once they read again
  std::unique_lock<std::mutex> lock(router_mu_);
  while (!router_closed_) {
    Clock::time_point now = Clock::now();
    bool ticked = false;
    if (now >= next_tick) {
      router_.Tick(now, WallMillis());
      // A neighbour that could not take its last update gets the table again on the tick. Until
      // then it is not tried again, which keeps a stuck one from spinning this loop.
      for (const crypto::Bytes& n : stalled) router_.Resync(n);
      stalled.clear();
      next_tick = now + ro.announce_period;
      ticked = true;
    }
    if (router_.HasOutgoing()) {
      std::vector<std::pair<crypto::Bytes, std::string>> out = router_.TakeOutgoing();
      // Released for sending, because finding the link needs mu_, which is never taken inside
      // router_mu_. The loop then starts over, since more may have been queued meanwhile.
      lock.unlock();
      for (auto& [n, payload] : out) {
        std::shared_ptr<Link> l;
        {
          std::lock_guard<std::mutex> g(mu_);
          if (auto it = links_.find(n); it != links_.end()) l = it->second;
        }
        if (l && !l->SendRoutes(payload)) stalled.insert(n);
      }
      if (ticked) RoutesChanged();
      lock.lock();
      continue;
    }
    router_cv_.wait_until(lock, next_tick, [&] { return router_closed_ || router_.HasOutgoing(); });
    // Changes come in bursts (a link going takes many routes with it):
    // gather them into one announcement.
    if (!router_closed_ && router_.HasOutgoing() && Clock::now() < next_tick) {
      router_cv_.wait_for(lock, ro.triggered_delay, [&] { return router_closed_; });
    }
  }
}

// Opens a stream to a key in two steps: a transport stream through the next hop, then a handshake
// with the target itself. The deadline for the second step starts once the transport is open.
Result<std::unique_ptr<http::Stream>> Node::Dial(Context ctx, const std::string& hex_key) {
  std::optional<crypto::Bytes> key = crypto::HexDecode(hex_key);
  if (!key || key->size() != crypto::kEd25519PublicKeySize) {
    return Errorf("yggconn: \"{}\" is not a node key", hex_key);
  }
  if (ctx.Done()) return ctx.Err();
  std::shared_ptr<Link> link;
  {
    std::unique_lock<std::mutex> lock(mu_);
    auto usable = [&] {
      auto it = links_.find(*key);
      return closed_ || (it != links_.end() && !it->second->Closed());
    };
    if (auto aw = awaiting_.find(*key); aw != awaiting_.end() && !usable()) {
      // Copied out because WaitFor releases the lock, and AddLink may erase the entry when the
      // awaited link arrives.
      Clock::time_point until = aw->second;
      if (Clock::now() < until) ctx.WaitFor(lock, cv_, until - Clock::now(), usable);
    }
    if (closed_) return http::ErrClosed;
    // For the node's own key the link stays null, so dialling oneself ends as no route.
    if (*key != cfg_.public_key) link = NextHopLocked(*key);
  }
  if (!link) return Errorf("yggconn: {} {}", ErrNoRoute, crypto::HexEncode(*key));
  KV_ASSIGN_OR_RETURN(std::unique_ptr<http::Stream> transport,
                      link->OpenStream(StreamInfo{cfg_.public_key, *key, kDefaultHopLimit}));
  Clock::time_point deadline = Clock::now() + opts_.handshake_timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  Result<std::unique_ptr<http::Stream>> s = SecureDial(std::move(transport), cfg_.private_key, *key, deadline);
  if (!s.ok()) return Errorf("yggconn: stream to {}: {}", crypto::HexEncode(*key), s.error());
  return s;
}

std::unique_ptr<http::StreamListener> Node::Listener() {
  return std::make_unique<NodeListener>(incoming_, pending_accepts_, DerivedServerName());
}

// The function holds a bare pointer to the node and must not be called after the node is gone.
http::DialFunc Node::DialFunc() {
  return [this](Context ctx, const std::string& address) { return Dial(ctx, KeyOfAddress(address)); };
}

// Joins linked peers with routed keys whose next hop has an entry in links_. A key that is both
// comes out once. The caller holds mu_.
std::set<crypto::Bytes> Node::ReachableKeysLocked() const {
  std::set<crypto::Bytes> keys;
  for (const auto& [key, link] : links_) {
    if (!link->Closed()) keys.insert(key);
  }
  std::lock_guard<std::mutex> rg(router_mu_);
  for (crypto::Bytes& k : router_.Reachable()) {
    if (auto r = router_.Route(k); r && links_.count(r->next_hop)) keys.insert(std::move(k));
  }
  return keys;
}

// Once this returns the previous handler is no longer running, because handlers are called under
// handler_mu_. For the same reason a handler must not call this method.
void Node::SetReachableHandler(ReachableHandler handler) {
  {
    std::lock_guard<std::mutex> h(handler_mu_);
    reachable_handler_ = std::move(handler);
    std::lock_guard<std::mutex> g(mu_);
    replay_reachable_ = reachable_handler_ != nullptr;
    // Nothing reachable yet: the replay waits for the first report.
    if (replay_reachable_ && !ReachableKeysLocked().empty()) StartReachableLocked();
  }
  cv_.notify_all();
}

// Starts the reporting task at most once, and not after closing. The caller holds mu_, which
// guards the flag.
void Node::StartReachableLocked() {
  if (reachable_started_ || closed_) return;
  reachable_started_ = true;
  Spawn("yggconn reachable", [this] { ReachableLoop(); });
}

void Node::ReachableLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closed_ || !reachable_reports_.empty() || replay_reachable_; });
    if (closed_) return;
    // Taken out as a whole, so keys added while the handler runs wait for the next round.
    std::set<crypto::Bytes> keys = std::exchange(reachable_reports_, {});
    if (std::exchange(replay_reachable_, false)) keys.merge(ReachableKeysLocked());
    // One that came and went again meanwhile is left out.
    std::vector<std::string> fresh;
    for (const crypto::Bytes& k : keys) {
      if (ReachableLocked(k)) fresh.push_back(crypto::HexEncode(k));
    }
    if (fresh.empty()) continue;
    // Released so that the handler may call back into the node, for example Dial or KnownPeers.
    lock.unlock();
    {
      std::lock_guard<std::mutex> h(handler_mu_);
      if (reachable_handler_) reachable_handler_(fresh);
    }
    lock.lock();
  }
}

// The keys are gathered under the lock and turned into hex outside it. The result is sorted by key
// and has no duplicates.
std::vector<std::string> Node::KnownPeers() const {
  std::set<crypto::Bytes> keys;
  {
    std::lock_guard<std::mutex> g(mu_);
    keys = ReachableKeysLocked();
  }
  std::vector<std::string> out;
  for (const crypto::Bytes& k : keys) out.push_back(crypto::HexEncode(k));
  return out;
}

bool Node::Reachable(const std::string& hex_key) const {
  std::optional<crypto::Bytes> key = crypto::HexDecode(hex_key);
  if (!key) return false;
  std::lock_guard<std::mutex> g(mu_);
  return ReachableLocked(*key);
}

std::optional<Node::RouteInfo> Node::RouteTo(const std::string& hex_key) const {
  std::optional<crypto::Bytes> key = crypto::HexDecode(hex_key);
  if (!key) return std::nullopt;
  std::lock_guard<std::mutex> g(mu_);
  // A direct link is its own next hop with metric 1, whatever the router holds for that key.
  if (auto it = links_.find(*key); it != links_.end() && !it->second->Closed()) return RouteInfo{hex_key, 1};
  std::lock_guard<std::mutex> rg(router_mu_);
  std::optional<Router::RouteInfo> r = router_.Route(*key);
  if (!r || !links_.count(r->next_hop)) return std::nullopt;
  return RouteInfo{crypto::HexEncode(r->next_hop), r->metric};
}

void Node::DisconnectPeer(const std::string& hex_key) {
  std::optional<crypto::Bytes> key = crypto::HexDecode(hex_key);
  if (!key) return;
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Retiring links are closed too: closing only the primary would let ReplacePrimaryLocked
    // promote another one. Nothing here bars the peer from linking again.
    for (auto& [serial, l] : all_links_) {
      if (l->PeerKey() == *key) links.push_back(l);
    }
  }
  for (auto& l : links) l->Close();
}

bool Node::WaitForPeer(Context ctx, const std::string& hex_key) {
  std::optional<crypto::Bytes> key = crypto::HexDecode(hex_key);
  if (!key) return false;
  std::unique_lock<std::mutex> lock(mu_);
  // A route through another node is enough; the peer need not be linked directly.
  return ctx.Wait(lock, cv_, [&] { return ReachableLocked(*key); });
}

bool Node::WaitUntil(Context ctx, const std::function<bool()>& pred) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // pred takes the node's locks itself, so it is asked outside mu_; the
    // change count tells whether anything moved meanwhile.
    uint64_t seen = changes_;
    lock.unlock();
    bool ok = pred();
    lock.lock();
    if (ok) return true;
    // If seen was 7 and a change made it 8 while pred ran, the condition already holds and pred is
    // asked again without sleeping. False comes back when the context ends first.
    if (!ctx.Wait(lock, cv_, [&] { return changes_ != seen || closed_; })) return false;
    if (closed_) return pred();
  }
}

}  // namespace korvalin::yggconn
