/*
 * Runs one end of a link by hand: it connects to a loopback port, does the client side of the TLS
 * handshake with the given key, then lets a thread run a Link. When the link ends, its on_closed
 * callback sets a flag that WaitClosed waits for, while Stop closes the link and joins the thread.
 * Two helpers build signed route entries and pack them into a payload.
 */
#include "overlay/yggconn/testpeer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "overlay/yggconn/tls.h"

namespace korvalin::yggconn {

Result<std::unique_ptr<TestPeer>> TestPeer::Connect(const crypto::Ed25519KeyPair& key, uint16_t port,
                                                    Link::Callbacks cbs, LinkOptions opts) {
  KV_ASSIGN_OR_RETURN(std::unique_ptr<TLSIdentity> id, TLSIdentity::New(key.private_key));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is non-blocking, so EINPROGRESS is the normal answer; the wait for POLLOUT below
  // lasts until the attempt has finished.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return Errorf("connect: {}", std::strerror(errno));
  }
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  if (Error e = WaitFD(fd, POLLOUT, deadline, -1)) {
    ::close(fd);
    return e;
  }
  Result<HandshakeResult> hs = Handshake(*id, fd, false, deadline, -1);
  if (!hs.ok()) {
    ::close(fd);
    return hs.error();
  }
  std::unique_ptr<TestPeer> p(new TestPeer());
  TestPeer* raw = p.get();
  auto closed = std::move(cbs.on_closed);
  cbs.on_closed = [raw, closed](Link* l) {
    // The caller's callback runs before the flag is set and outside the lock, so it has returned
    // by the time WaitClosed does. The raw pointer stays valid because the destructor joins the
    // link's thread first.
    if (closed) closed(l);
    std::lock_guard<std::mutex> g(raw->mu_);
    raw->closed_ = true;
    raw->cv_.notify_all();
  };
  p->link_ = std::make_shared<Link>(fd, std::move(hs->ssl), key.public_key, hs->peer_key, true, opts, std::move(cbs));
  p->task_ = std::thread([l = p->link_] { l->Run(); });
  return p;
}

TestPeer::~TestPeer() { Stop(); }

void TestPeer::Stop() {
  link_->Close();
  // After the first join the thread is no longer joinable, which lets the destructor call Stop
  // again.
  if (task_.joinable()) task_.join();
}

void TestPeer::WaitClosed() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return closed_; });
}

RouteEntry SignedEntry(const crypto::Ed25519KeyPair& key, uint64_t seqno, uint16_t metric) {
  // The signature covers the key and seqno but not the metric, so it still holds when the distance
  // changes.
  return RouteEntry{key.public_key, seqno, metric,
                    crypto::Ed25519Sign(key.private_key, RouteSignedMessage(key.public_key, seqno))};
}

std::string Announcement(const std::vector<RouteEntry>& entries) {
  std::string out;
  for (const RouteEntry& e : entries) AppendRouteEntry(out, e);
  return out;
}

}  // namespace korvalin::yggconn
