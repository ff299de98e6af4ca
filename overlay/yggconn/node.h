#pragma once
// The overlay node: this server's identity (an ed25519 key pair whose public
// half, in lowercase hex, is the server name), its TLS links to neighbouring
// nodes (one static peer, any number found by multicast, any number that
// link to us), the routes it learns from them to every node of the mesh,
// and streams to other nodes named by their key: carried hop by hop along
// the route, relayed by the nodes between, and encrypted end to end (e2e.h)
// so that only the two ends can read them. The overlay HTTP server accepts
// the node's incoming streams through Listener(); the HTTP clients reach
// other nodes through DialFunc().

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/context.h"
#include "internal/errors.h"
#include "internal/http/stream.h"
#include "internal/task.h"
#include "overlay/yggconn/link.h"
#include "overlay/yggconn/nodeconfig.h"
#include "overlay/yggconn/route.h"
#include "overlay/yggconn/tls.h"

namespace korvalin::yggconn {

class Multicast;
class StreamRelay;

// Dial found no route to the node named.
extern const Error& ErrNoRoute;  // "no route to node"

struct NodeOptions {
  // The node configuration file (NodeConfigPath(".", name)).
  std::string config_path;
  // Replaces the listen address from the configuration file when set.
  std::optional<std::string> listen;
  // The one static peer ("tcp://host:port", optionally "?key=<hex>"),
  // dialled again with back-off whenever its link is down. Empty for none.
  std::string static_peer;
  // The back-off doubles from redial_min up to redial_max, each wait spread
  // by a quarter either way. The cap is short: a peer back from an outage
  // is linked (and its federation resumed) within a few seconds.
  Clock::duration redial_min = std::chrono::seconds(1);
  Clock::duration redial_max = std::chrono::seconds(3);

  bool multicast = true;
  std::string multicast_group = "[ff02::114]:9001";
  Clock::duration beacon_period = std::chrono::seconds(2);

  // Connecting and the TLS handshake together, per link attempt; also the
  // end-to-end handshake of each stream.
  Clock::duration handshake_timeout = std::chrono::seconds(10);
  LinkOptions link;
  RoutingOptions routing;
  // Incoming streams in their end-to-end handshake or waiting for Accept;
  // beyond it new streams are refused.
  size_t accept_backlog = 128;
  // Streams this node relays between other nodes at once; more are refused.
  size_t max_relayed_streams = 1024;
  // How long a neighbour whose link was dropped for breaking the protocol
  // is neither dialled nor accepted.
  Clock::duration misbehaviour_ban = std::chrono::minutes(1);
  // Incoming connections still in their TLS handshake, and neighbours being
  // dialled, at once; more are turned away.
  int max_handshakes = 64;
  size_t max_neighbour_dials = 16;
};

// The wait before the next dial of the static peer: backoff spread by a
// quarter either way by the random number r, so that nodes that lost one
// peer together do not all dial it at the same moment.
Clock::duration RedialWait(Clock::duration backoff, uint64_t r);

class Node {
 public:
  // Loads (or creates) the node configuration and starts listening,
  // the static peer and multicast discovery.
  static Result<std::unique_ptr<Node>> Start(NodeOptions opts);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Stops every task and link. Idempotent.
  void Close();

  // Lowercase hex of the node's public key.
  std::string DerivedServerName() const { return crypto::HexEncode(cfg_.public_key); }
  // The node's ed25519 private key (64 bytes), the server's signing key.
  const crypto::Bytes& SigningPrivateKey() const { return cfg_.private_key; }
  const crypto::Bytes& PublicKey() const { return cfg_.public_key; }

  // Opens a stream to the node whose key is hex_key (64 hex digits), over
  // the route to it, and proves both ends to each other. ErrNoRoute at once
  // when the node is not reachable now.
  Result<std::unique_ptr<http::Stream>> Dial(Context ctx, const std::string& hex_key);
  // Streams other nodes open to this one. Closing a listener stops accepting
  // for every listener of this node.
  std::unique_ptr<http::StreamListener> Listener();
  // Dials "matrix://<hex>/…", "<hex>:<port>" or "<hex>" (ports mean nothing
  // on the overlay).
  http::DialFunc DialFunc();

  // Server names of the nodes reachable now (linked, or routed to), sorted.
  std::vector<std::string> KnownPeers() const;
  bool Reachable(const std::string& hex_key) const;
  struct RouteInfo {
    std::string next_hop;  // the neighbour streams to the node go through
    int hops = 0;
  };
  std::optional<RouteInfo> RouteTo(const std::string& hex_key) const;
  // Closes every link to the neighbour hex_key (it may link again).
  void DisconnectPeer(const std::string& hex_key);
  // Links to the node at uri once ("tcp://host:port[?key=<hex>]"). With a key
  // in the URI the node there must prove that key.
  Error ConnectPeer(Context ctx, const std::string& uri);
  // The link listener's bound address ("tcp://[::]:port").
  std::string LinkAddress() const { return link_address_; }
  uint16_t LinkPort() const { return link_port_; }

  // handler is called with the server names of the nodes that became
  // reachable since its last call: a link to one came up (whichever end
  // dialled) or a route to one appeared; at once with every node reachable
  // when it is set. Calls come from a task of the node, one at a time, with
  // no lock of the node held. nullptr stops them; it returns once a call
  // in progress has ended.
  using ReachableHandler = std::function<void(const std::vector<std::string>& hex_keys)>;
  void SetReachableHandler(ReachableHandler handler);

  // Blocks until hex_key is reachable or ctx ends.
  bool WaitForPeer(Context ctx, const std::string& hex_key);
  // Blocks until pred() holds or ctx ends; pred is asked again whenever
  // links or routes change.
  bool WaitUntil(Context ctx, const std::function<bool()>& pred);

 private:
  Node(NodeOptions opts, NodeConfig cfg);
  Error Listen(const std::string& listen);
  void AcceptLoop();
  void StaticPeerLoop();
  void OnBeacon(const crypto::Bytes& key, const std::string& host, uint16_t port);
  Result<std::shared_ptr<Link>> DialLink(const PeerURI& uri, Clock::time_point deadline);
  std::shared_ptr<Link> AddLink(int fd, HandshakeResult hs, bool dialled_by_us);
  void OnLinkClosed(Link* l);
  void OnLinkRetired(Link* l);
  // Points links_ at another usable link to l's peer, or drops the entry.
  void ReplacePrimaryLocked(Link* l, bool retired);
  void Spawn(std::string name, std::function<void()> fn);
  // The link a stream to key leaves by: the link to key, or to the next hop.
  std::shared_ptr<Link> NextHopLocked(const crypto::Bytes& key) const;
  bool ReachableLocked(const crypto::Bytes& key) const;
  std::string OnStream(std::unique_ptr<http::Stream> s, const StreamInfo& info, const crypto::Bytes& from);
  std::string Relay(std::unique_ptr<http::Stream> s, const StreamInfo& info, const crypto::Bytes& from);
  void RelayDone(StreamRelay* r);
  Error OnRoutes(Link* l, std::string_view payload);
  void RouterLoop();
  void RoutesChanged();
  void ReachableLoop();
  // Starts ReachableLoop with the first thing it has to report; with mu_.
  void StartReachableLocked();
  std::set<crypto::Bytes> ReachableKeysLocked() const;
  bool BannedLocked(const crypto::Bytes& key);

  const NodeOptions opts_;
  const NodeConfig cfg_;
  // Made with the first link: OpenSSL's set-up maps and allocates a few MiB
  // that a node without peers never needs.
  Result<HandshakeResult> LinkHandshake(int fd, bool is_server, Clock::time_point deadline);
  std::mutex tls_mu_;
  std::unique_ptr<TLSIdentity> tls_;  // guarded by tls_mu_
  const int stop_fd_;                 // readable once Close() began
  int listen_fd_ = -1;
  std::string link_address_;
  uint16_t link_port_ = 0;
  std::shared_ptr<Channel<std::unique_ptr<http::Stream>>> incoming_;
  // Incoming streams in their handshake or in incoming_.
  std::shared_ptr<std::atomic<size_t>> pending_accepts_;
  std::unique_ptr<Multicast> multicast_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // links added or removed, or closing
  bool closed_ = false;
  uint64_t serial_ = 0;
  int handshakes_ = 0;
  std::map<crypto::Bytes, std::shared_ptr<Link>> links_;  // the link each peer is reached by
  std::map<uint64_t, std::shared_ptr<Link>> all_links_;   // every running link, by serial
  std::set<crypto::Bytes> dialling_;                      // multicast neighbours being dialled
  std::map<crypto::Bytes, Clock::time_point> retry_after_;
  // Peers whose link was given up for another that has not arrived yet:
  // Dial waits for it until the time given.
  std::map<crypto::Bytes, Clock::time_point> awaiting_;
  std::map<crypto::Bytes, Clock::time_point> banned_until_;
  size_t relays_ = 0;
  std::map<StreamRelay*, std::shared_ptr<StreamRelay>> relay_streams_;
  uint64_t changes_ = 0;                       // links or routes changed; WaitUntil watches it
  bool replay_reachable_ = false;              // a new handler wants every reachable node
  std::set<crypto::Bytes> reachable_reports_;  // nodes that became reachable, for the handler
  bool reachable_started_ = false;             // ReachableLoop runs

  // Held while the handler runs; taken before mu_, never after it.
  std::mutex handler_mu_;
  ReachableHandler reachable_handler_;  // guarded by handler_mu_

  // Taken after mu_ when both are held, never the other way round.
  mutable std::mutex router_mu_;
  std::condition_variable router_cv_;
  bool router_closed_ = false;
  Router router_;
  WaitGroup tasks_;
};

}  // namespace korvalin::yggconn
