/*
 * Keeps authenticated TCP links to other nodes and carries HTTP streams over them, addressed by
 * node key. Start loads the keys, opens the listening socket and starts the tasks; accepted and
 * dialled sockets both go through Handshake and meet in AddLink, which decides which link to a
 * peer becomes the one in links_. Dial opens outgoing streams on that link, while incoming ones
 * pass through the incoming_ channel to the listener. Link tables are guarded by mu_, changes wake
 * waiters through cv_, and stop_fd_ ends blocked socket waits. Tasks hold raw node pointers, so
 * Close waits for them.
 */
#include "cmd/korvalin-demo-yggdrasil/yggconn/node.h"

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

#include "cmd/korvalin-demo-yggdrasil/yggconn/multicast.h"
#include "internal/log.h"

namespace korvalin::yggconn {

const Error ErrNoRoute = NewError("no route to node");

namespace {

// Incoming streams, as the HTTP server takes them.
class NodeListener final : public http::StreamListener {
 public:
  // The channel is shared with the node rather than borrowed, so it still exists if the HTTP
  // server holds the listener longer than the node lives.
  NodeListener(std::shared_ptr<Channel<std::unique_ptr<http::Stream>>> ch, std::string address)
      : ch_(std::move(ch)), address_(std::move(address)) {}
  Result<std::unique_ptr<http::Stream>> Accept() override {
    std::optional<std::unique_ptr<http::Stream>> s = ch_->Recv();
    if (!s) return http::ErrClosed;
    return std::move(*s);
  }
  // This closes the node's own channel, so it ends Accept on every listener that Listener() handed
  // out.
  void Close() override { ch_->Close(); }
  std::string Address() const override { return address_; }

 private:
  std::shared_ptr<Channel<std::unique_ptr<http::Stream>>> ch_;
  std::string address_;
};

void SetSocketOptions(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A neighbour that vanishes without closing (power loss, cable pulled)
  // is noticed within about a minute, so its static peer is dialled again.
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // Keepalive gives up after 30 s of silence and 3 probes 10 s apart, 60 s in all. Probes are not
  // sent while data is unacknowledged, so the user timeout sets the same 60 s limit for that case.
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

Node::Node(NodeOptions opts, NodeConfig cfg, std::unique_ptr<TLSIdentity> tls)
    : opts_(std::move(opts)),
      cfg_(std::move(cfg)),
      tls_(std::move(tls)),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      incoming_(std::make_shared<Channel<std::unique_ptr<http::Stream>>>(opts_.accept_backlog)) {}

Result<std::unique_ptr<Node>> Node::Start(NodeOptions opts) {
  KV_ASSIGN_OR_RETURN(NodeConfig cfg, LoadOrCreateNodeConfig(opts.config_path));
  KV_ASSIGN_OR_RETURN(std::unique_ptr<TLSIdentity> tls, TLSIdentity::New(cfg.private_key));
  // Checked here because StaticPeerLoop parses the same text again and uses the result without
  // testing it.
  if (opts.static_peer.size() > 0) {
    if (Result<PeerURI> u = ParsePeerURI(opts.static_peer); !u.ok()) return u.error();
  }
  std::string listen = opts.listen.value_or(cfg.listen);
  std::unique_ptr<Node> n(new Node(std::move(opts), std::move(cfg), std::move(tls)));
  KV_TRY(n->Listen(listen));

  Node* raw = n.get();
  raw->Spawn("yggconn accept", [raw] { raw->AcceptLoop(); });
  if (!raw->opts_.static_peer.empty()) raw->Spawn("yggconn static peer", [raw] { raw->StaticPeerLoop(); });
  // Discovery starts after Listen because the beacon carries link_port_, which is known only once
  // the socket is bound.
  if (raw->opts_.multicast) {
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
  Close();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(stop_fd_);
}

void Node::Spawn(std::string name, std::function<void()> fn) {
  // Counted before the task is started, so tasks_.Wait in Close cannot miss one that has not begun
  // to run.
  tasks_.Add();
  Go(std::move(name), [this, fn = std::move(fn)] {
    fn();
    tasks_.Done();
  });
}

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
    // With IPV6_V6ONLY off, an IPv6 wildcard socket takes IPv4 connections as well, which matters
    // because the loop stops at the first address that works.
    if (a->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      err = Errorf("yggconn: listen on \"{}\": {}", listen, std::strerror(errno));
      ::close(fd);
      continue;
    }
    // The bound address is read back because port 0 lets the kernel pick the port, and beacons
    // must name the real one.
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

void Node::Close() {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return;
    closed_ = true;
    // Links are copied under the lock and closed after it is released, since OnLinkClosed locks
    // mu_ and the mutex is not recursive. A link added once closed_ is set is not in this copy;
    // AddLink closes it itself.
    for (auto& [serial, l] : all_links_) links.push_back(l);
  }
  cv_.notify_all();
  // AcceptLoop polls the eventfd without draining it, so after this one write it stays readable
  // for other waiting tasks too.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
  if (multicast_) multicast_->Close();
  incoming_->Close();
  for (auto& l : links) l->Close();
  // Waiting comes last, once blocked tasks have been signalled. A task started by Spawn must not
  // call Close, as it would wait for itself.
  tasks_.Wait();
  // Streams nobody accepted go with the node.
  while (incoming_->TryRecv()) {
  }
}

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
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        Log().Warnf("yggconn: accepting a link: {}", std::strerror(errno));
      }
      continue;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      if (handshakes_ >= opts_.max_handshakes) {
        ::close(fd);
        continue;
      }
      ++handshakes_;
    }
    SetSocketOptions(fd);
    std::string from = FormatAddress(ss);
    // Each handshake runs in its own task, so a slow peer holds one slot, until the timeout at
    // most, and not the accept loop.
    Spawn("yggconn handshake", [this, fd, from] {
      Result<HandshakeResult> hs = Handshake(*tls_, fd, true, Clock::now() + opts_.handshake_timeout, stop_fd_);
      {
        // The slot is given back before the result is looked at, so refused links free it too.
        std::lock_guard<std::mutex> g(mu_);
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
      AddLink(fd, std::move(*hs), false);
    });
  }
}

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
    // A non-blocking connect returns EINPROGRESS, which lets WaitFD apply the deadline and watch
    // stop_fd_ during the connect.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    SetSocketOptions(fd);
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
    // A socket turns writable when connect fails as well, so SO_ERROR is what tells success from
    // failure.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      err = Errorf("yggconn: dialling {}: {}", where, std::strerror(soerr));
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(res);
    // A TCP connection settles the address: a failed handshake or a wrong key ends the dial
    // without trying the remaining ones.
    Result<HandshakeResult> hs = Handshake(*tls_, fd, false, deadline, stop_fd_);
    if (!hs.ok()) {
      ::close(fd);
      return Errorf("yggconn: link to {}: {}", where, hs.error());
    }
    if (uri.key && hs->peer_key != *uri.key) {
      ::close(fd);
      return Errorf("yggconn: link to {}: the node there is {}, not {}", where, crypto::HexEncode(hs->peer_key),
                    crypto::HexEncode(*uri.key));
    }
    if (hs->peer_key == cfg_.public_key) {
      ::close(fd);
      return Errorf("yggconn: link to {}: it is this node", where);
    }
    // The result may be another link to the same peer that won over this one, so callers must not
    // assume it runs over fd.
    std::shared_ptr<Link> l = AddLink(fd, std::move(*hs), true);
    if (!l) return Errorf("yggconn: link to {}: node closed", where);
    return l;
  }
  ::freeaddrinfo(res);
  return err;
}

std::shared_ptr<Link> Node::AddLink(int fd, HandshakeResult hs, bool dialled_by_us) {
  crypto::Bytes key = hs.peer_key;
  Link::Callbacks cbs;
  auto incoming = incoming_;
  cbs.on_stream = [incoming](std::unique_ptr<http::Stream> s) { return incoming->TrySend(std::move(s)); };
  cbs.on_closed = [this](Link* l) { OnLinkClosed(l); };
  cbs.on_retired = [this](Link* l) { OnLinkRetired(l); };
  auto link =
      std::make_shared<Link>(fd, std::move(hs.ssl), cfg_.public_key, key, dialled_by_us, opts_.link, std::move(cbs));
  std::shared_ptr<Link> loser;
  bool closing = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    closing = closed_;
    // Serials only grow, so all_links_ is ordered by age; OnLinkClosed finds its entry by serial
    // and ReplacePrimaryLocked looks at the newest link first.
    link->serial = ++serial_;
    // The link is listed even if it loses below or the node is closing, because it still runs for
    // a while and has to be found when it closes.
    all_links_[link->serial] = link;
    awaiting_.erase(key);
    auto it = links_.find(key);
    if (closed_) {
      loser = link;
    } else if (it == links_.end() || it->second->Closed() || it->second->Retiring()) {
      links_[key] = link;
    } else {
      // Two links to one peer. When both ends dialled at once, both keep the
      // one dialled by the smaller key. When one end dialled twice, that end
      // drops its new link and the other end keeps both until it goes. The
      // link given up ends once the streams already on it are done.
      const std::shared_ptr<Link>& old = it->second;
      if (old->DialledByUs() != dialled_by_us) {
        const crypto::Bytes& new_dialler = dialled_by_us ? cfg_.public_key : key;
        // Say keys A < B and both ends dialled. The link A dialled is outgoing at A and incoming
        // at B, yet both ends compare A with B and keep that link, whichever of the two was added
        // first.
        if (new_dialler < (old->DialledByUs() ? cfg_.public_key : key)) {
          loser = old;
          links_[key] = link;
        } else {
          loser = link;
        }
      } else if (dialled_by_us) {
        loser = link;
      } else {
        links_[key] = link;
      }
    }
  }
  // Run starts after the link is in the tables, so OnLinkClosed finds the entries it has to
  // remove.
  Spawn("yggconn link", [link] { link->Run(); });
  cv_.notify_all();
  // Close and Retire are called without mu_ because OnLinkClosed and OnLinkRetired lock it.
  if (closing) {
    link->Close();
  } else if (loser) {
    loser->Retire();
  }
  if (loser == link) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = links_.find(key);
    // The primary link is looked up again because the winner may have closed while the lock was
    // free; the result is null then, as it is when the node is closing.
    return closed_ || it == links_.end() ? nullptr : it->second;
  }
  Log()
      .WithField("peer", crypto::HexEncode(key))
      .Infof("yggconn: linked ({})", dialled_by_us ? "outgoing" : "incoming");
  return link;
}

void Node::ReplacePrimaryLocked(Link* l, bool retired) {
  auto it = links_.find(l->PeerKey());
  // Nothing happens unless l is the primary link. When a retired link closes later, neither its
  // successor nor the awaiting_ entry is touched.
  if (it == links_.end() || it->second.get() != l) return;
  links_.erase(it);
  for (auto rit = all_links_.rbegin(); rit != all_links_.rend(); ++rit) {
    Link* other = rit->second.get();
    if (other != l && other->PeerKey() == l->PeerKey() && !other->Closed() && !other->Retiring()) {
      links_[l->PeerKey()] = rit->second;
      return;
    }
  }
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
    ReplacePrimaryLocked(l, false);
  }
  cv_.notify_all();
}

void Node::OnLinkRetired(Link* l) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // The link stays in all_links_ while its last streams finish, so Close can still reach it.
    ReplacePrimaryLocked(l, true);
  }
  cv_.notify_all();
}

void Node::StaticPeerLoop() {
  Result<PeerURI> uri = ParsePeerURI(opts_.static_peer);
  Clock::duration backoff = opts_.redial_min;
  std::unique_lock<std::mutex> lock(mu_);
  while (!closed_) {
    // Dialling runs unlocked, since DialLink ends in AddLink, which takes mu_ itself.
    lock.unlock();
    Result<std::shared_ptr<Link>> l = DialLink(*uri, Clock::now() + opts_.handshake_timeout);
    lock.lock();
    if (l.ok()) {
      backoff = opts_.redial_min;
      // Another link to the same node serves as well as this one.
      crypto::Bytes key = (*l)->PeerKey();
      cv_.wait(lock, [&] {
        auto it = links_.find(key);
        return closed_ || it == links_.end() || it->second->Closed();
      });
      // A lost link is redialled at once; the pause below applies only after a failed dial.
      continue;
    }
    if (closed_) break;
    Log().WithError(l.error()).Warnf("yggconn: static peer unreachable; trying again in {} ms",
                                     std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count());
    cv_.wait_for(lock, backoff, [&] { return closed_; });
    // With a redial_min of 1 s and a redial_max of 30 s the pauses would be 1, 2, 4, 8, 16, 30 and
    // 30 s.
    backoff = std::min(backoff * 2, opts_.redial_max);
  }
}

void Node::OnBeacon(const crypto::Bytes& key, const std::string& host, uint16_t port) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || dialling_.count(key) || dialling_.size() >= opts_.max_neighbour_dials) return;
    if (auto it = links_.find(key); it != links_.end() && !it->second->Closed()) return;
    if (auto it = retry_after_.find(key); it != retry_after_.end() && Clock::now() < it->second) return;
    // Inserted under the same lock as the checks above, so two beacons in quick succession cannot
    // start two dials to one key.
    dialling_.insert(key);
  }
  PeerURI uri{host, port, key};
  Spawn("yggconn neighbour", [this, uri] {
    Result<std::shared_ptr<Link>> l = DialLink(uri, Clock::now() + opts_.handshake_timeout);
    std::lock_guard<std::mutex> g(mu_);
    // Cleared on success and failure alike, under the same lock that records the outcome, so the
    // next beacon finds either the link or the retry time.
    dialling_.erase(*uri.key);
    if (l.ok()) {
      retry_after_.erase(*uri.key);
    } else {
      Log().WithError(l.error()).Debug("yggconn: neighbour refused");
      // A neighbour that fails (or lies about its key) is not dialled on
      // every beacon it sends.
      Clock::time_point now = Clock::now();
      if (retry_after_.size() > 1024) {
        std::erase_if(retry_after_, [&](const auto& kv) { return kv.second <= now; });
      }
      // With a beacon period of 2 s, for example, the neighbour is left alone for 10 s.
      retry_after_[*uri.key] = now + 5 * opts_.beacon_period;
    }
  });
}

Error Node::ConnectPeer(const Context& ctx, const std::string& uri) {
  KV_ASSIGN_OR_RETURN(PeerURI u, ParsePeerURI(uri));
  Clock::time_point deadline = Clock::now() + opts_.handshake_timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  Result<std::shared_ptr<Link>> l = DialLink(u, deadline);
  return l.error();
}

Result<std::unique_ptr<http::Stream>> Node::Dial(const Context& ctx, const std::string& hex_key) {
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
    // Dial waits only when the peer retired its link and a replacement is due; for any other key
    // without a link it fails at once.
    if (auto aw = awaiting_.find(*key); aw != awaiting_.end() && !usable()) {
      Clock::time_point until = aw->second;
      if (Clock::now() < until) ctx.WaitFor(lock, cv_, until - Clock::now(), usable);
    }
    if (closed_) return http::ErrClosed;
    // The copied pointer keeps the link alive, so OpenStream can run after the lock is released.
    if (auto it = links_.find(*key); it != links_.end()) link = it->second;
  }
  if (!link) return Errorf("yggconn: {} {}", ErrNoRoute, crypto::HexEncode(*key));
  return link->OpenStream();
}

std::unique_ptr<http::StreamListener> Node::Listener() {
  return std::make_unique<NodeListener>(incoming_, DerivedServerName());
}

http::DialFunc Node::DialFunc() {
  // The function captures the node itself, so it must not be called after the node is gone.
  return [this](const Context& ctx, const std::string& address) { return Dial(ctx, KeyOfAddress(address)); };
}

std::vector<std::string> Node::KnownPeers() const {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& [key, link] : links_) {
    if (!link->Closed()) out.push_back(crypto::HexEncode(key));
  }
  return out;
}

bool Node::WaitForPeer(const Context& ctx, const std::string& hex_key) {
  std::optional<crypto::Bytes> key = crypto::HexDecode(hex_key);
  if (!key) return false;
  std::unique_lock<std::mutex> lock(mu_);
  // The lock is released on return and the link may close right after, so a Dial that follows can
  // still fail.
  return ctx.Wait(lock, cv_, [&] {
    auto it = links_.find(*key);
    return it != links_.end() && !it->second->Closed();
  });
}

}  // namespace korvalin::yggconn
