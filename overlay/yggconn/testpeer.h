#pragma once
// A neighbour the test runs by hand: its own key, a TLS link to a node made
// without a Node, and the Link class to speak over it, so a test can send
// what an honest node never would (streams in another node's name, forged
// or endless route announcements) or stand in the middle of a route.

#include <memory>
#include <string>
#include <thread>

#include "internal/crypto.h"
#include "overlay/yggconn/link.h"
#include "overlay/yggconn/node.h"
#include "overlay/yggconn/route.h"

namespace korvalin::yggconn {

class TestPeer {
 public:
  // Links to the node listening on 127.0.0.1:port; cbs as for any link.
  static Result<std::unique_ptr<TestPeer>> Connect(const crypto::Ed25519KeyPair& key, uint16_t port,
                                                   Link::Callbacks cbs = {}, LinkOptions opts = {});
  ~TestPeer();

  Link& link() { return *link_; }
  std::shared_ptr<Link> shared() { return link_; }
  // Blocks until the link has ended.
  void WaitClosed();
  // Closes the link and waits for its task, so its callbacks have run for
  // the last time. Idempotent; the destructor does it too.
  void Stop();

 private:
  TestPeer() = default;
  std::shared_ptr<Link> link_;
  std::thread task_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// An announcement of key under seqno, at the given distance, signed with it.
RouteEntry SignedEntry(const crypto::Ed25519KeyPair& key, uint64_t seqno, uint16_t metric);
std::string Announcement(const std::vector<RouteEntry>& entries);

}  // namespace korvalin::yggconn
