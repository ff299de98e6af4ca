#pragma once
// Routing over the mesh: a distance vector with sequence numbers and a
// feasibility condition, so routing loops cannot form even while routes
// change.
//
// Every node announces itself to its neighbours with a sequence number it
// raises every announce period and signs with its node key; nodes pass on,
// for every key they reach, the route they chose: that key's latest signed
// sequence number and their distance to it in hops. A node takes a route
// from a neighbour only when it is feasible: newer than the one this node
// last announced, or as new and strictly shorter. A neighbour can therefore
// lie about distances (and at worst draw traffic it then drops), but it
// cannot invent a newer route for a key it does not hold, and since streams
// are authenticated end to end it can never pose as the node it routes to.
//
// The router is plain state without tasks or sockets; the node feeds it
// link events and announcements and sends what it hands back.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/context.h"
#include "internal/crypto.h"
#include "internal/errors.h"

namespace korvalin::yggconn {

// A distance that means "not reachable" (a retraction).
inline constexpr uint16_t kInfiniteMetric = 0xFFFF;
// origin key, sequence number (u64), metric (u16), signature, big-endian.
inline constexpr size_t kRouteEntrySize = 32 + 8 + 2 + 64;

struct RouteEntry {
  crypto::Bytes origin;  // 32 bytes
  uint64_t seqno = 0;
  uint16_t metric = kInfiniteMetric;  // hops from the sender to the origin
  crypto::Bytes signature;            // origin's signature over (origin, seqno)
};

void AppendRouteEntry(std::string& out, const RouteEntry& e);
// Splits an announcement payload; an error when it is not whole entries.
Result<std::vector<RouteEntry>> DecodeRouteEntries(std::string_view payload);
// What a node signs to announce itself under seqno.
std::string RouteSignedMessage(std::string_view origin, uint64_t seqno);

struct RoutingOptions {
  // How often a node raises its sequence number and announces it. A route
  // lost without a feasible replacement comes back within about one period.
  Clock::duration announce_period = std::chrono::seconds(4);
  // A route not announced again within this time is dropped.
  Clock::duration hold_time = std::chrono::seconds(16);
  // Changes are gathered this long before they are sent.
  Clock::duration triggered_delay = std::chrono::milliseconds(20);
  // Routes longer than this many hops count as unreachable.
  uint16_t max_metric = 64;
  // Keys kept at most; announcements of further keys are ignored until
  // some are forgotten.
  size_t max_sources = 10000;
  // Announcement entries a neighbour may send per announce period (and in
  // one burst); beyond it the neighbour loses its link.
  size_t max_updates_per_period = 40000;
};

class Router {
 public:
  // private_key: this node's 64-byte ed25519 key.
  Router(crypto::Bytes private_key, RoutingOptions opts);

  const crypto::Bytes& Self() const { return self_; }

  // A neighbour linked (it is sent the whole table) or gone (its routes go).
  void AddNeighbour(const crypto::Bytes& n, Clock::time_point now);
  void RemoveNeighbour(const crypto::Bytes& n, Clock::time_point now);
  // The whole table goes to n again (an announcement to it was dropped).
  void Resync(const crypto::Bytes& n);

  // An announcement from neighbour n. An error means n broke the protocol
  // (malformed payload, forged signature, a flood): its link should go.
  Error HandleUpdate(const crypto::Bytes& n, std::string_view payload, Clock::time_point now);

  // Raises this node's sequence number (to wall_ms at least) and drops
  // routes not refreshed within the hold time.
  void Tick(Clock::time_point now, uint64_t wall_ms);

  // Announcements to send: (neighbour, payload) pairs, each payload at most
  // one frame. Empties the queue.
  std::vector<std::pair<crypto::Bytes, std::string>> TakeOutgoing();
  bool HasOutgoing() const { return !dirty_.empty() || !resync_.empty(); }

  struct RouteInfo {
    crypto::Bytes next_hop;
    uint16_t metric = kInfiniteMetric;
    uint64_t seqno = 0;
  };
  std::optional<RouteInfo> Route(const crypto::Bytes& dst) const;
  // Every key with a route now, in key order.
  std::vector<crypto::Bytes> Reachable() const;
  // The keys that had no route and got one since the last call.
  std::vector<crypto::Bytes> TakeAppeared();
  uint64_t Seqno() const { return seqno_; }

 private:
  struct Via {
    uint64_t seqno = 0;
    uint16_t metric = kInfiniteMetric;  // the neighbour's distance plus one
    crypto::Bytes signature;
    Clock::time_point refreshed;
  };
  struct Source {
    // Feasibility distance: the newest (seqno, metric) this node announced.
    bool has_fd = false;
    uint64_t fd_seqno = 0;
    uint16_t fd_metric = kInfiniteMetric;
    // The newest sequence number whose signature was checked.
    uint64_t checked_seqno = 0;
    crypto::Bytes checked_signature;
    std::map<crypto::Bytes, Via> via;  // by neighbour
    std::optional<crypto::Bytes> selected;
    // What was last announced for it.
    uint64_t announced_seqno = 0;
    uint16_t announced_metric = kInfiniteMetric;
    crypto::Bytes announced_signature;
    std::optional<crypto::Bytes> announced_via;
    Clock::time_point unreachable_since;
  };
  struct Neighbour {
    double tokens = 0;
    Clock::time_point refilled;
  };

  bool Feasible(const Source& s, const Via& v) const;
  void Select(const crypto::Bytes& origin, Source& s);
  RouteEntry EntryFor(const crypto::Bytes& origin, const Source& s, const crypto::Bytes& to) const;
  RouteEntry SelfEntry() const;

  const crypto::Bytes private_key_;
  const crypto::Bytes self_;
  const RoutingOptions opts_;
  uint64_t seqno_ = 0;
  crypto::Bytes signature_;  // over (self_, seqno_)
  std::map<crypto::Bytes, Source> sources_;
  std::map<crypto::Bytes, Neighbour> neighbours_;
  std::set<crypto::Bytes> dirty_;     // origins whose announcement changed (self_ too)
  std::set<crypto::Bytes> resync_;    // neighbours owed the whole table
  std::set<crypto::Bytes> appeared_;  // origins whose route came since TakeAppeared
};

}  // namespace korvalin::yggconn
