/*
 * Works out which neighbour leads to each node key, and packs and unpacks the announcements this
 * rests on. HandleUpdate stores a neighbour's offer as a Via, Select picks the shortest feasible
 * one and marks the origin dirty when its announcement changes, and TakeOutgoing turns dirty
 * origins into payloads for each neighbour. Tick renews this node's own announcement and expires
 * old routes. Whenever a Via is removed Select runs again, so a selected neighbour has an entry in
 * via. The class does no locking, so calls must not overlap.
 */
#include "cmd/korvalin-demo-yggdrasil/yggconn/route.h"

#include <algorithm>

#include "cmd/korvalin-demo-yggdrasil/yggconn/frame.h"

namespace korvalin::yggconn {

namespace {

constexpr std::string_view kRouteContext = "korvalin route v1";
constexpr size_t kEntriesPerFrame = kMaxFramePayload / kRouteEntrySize;

void PutBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}
uint64_t GetBE(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

void AppendRouteEntry(std::string& out, const RouteEntry& e) {
  out.append(e.origin);
  PutBE(out, e.seqno, 8);
  PutBE(out, e.metric, 2);
  // Padding keeps every entry at 106 bytes, the step DecodeRouteEntries uses to walk a payload.
  if (e.signature.size() == crypto::kEd25519SignatureSize) {
    out.append(e.signature);
  } else {
    out.append(crypto::kEd25519SignatureSize, '\0');  // a retraction needs none
  }
}

Result<std::vector<RouteEntry>> DecodeRouteEntries(std::string_view payload) {
  if (payload.empty() || payload.size() % kRouteEntrySize != 0) {
    return Errorf("announcement of {} bytes is not whole entries", payload.size());
  }
  std::vector<RouteEntry> out;
  out.reserve(payload.size() / kRouteEntrySize);
  for (size_t off = 0; off < payload.size(); off += kRouteEntrySize) {
    const char* p = payload.data() + off;
    RouteEntry e;
    e.origin.assign(p, kKeySize);
    e.seqno = GetBE(p + 32, 8);
    e.metric = static_cast<uint16_t>(GetBE(p + 40, 2));
    e.signature.assign(p + 42, crypto::kEd25519SignatureSize);
    out.push_back(std::move(e));
  }
  return out;
}

// The metric is left out because it changes at each hop and only the origin can sign. The fixed
// prefix keeps a signature made for another purpose from passing as an announcement.
std::string RouteSignedMessage(std::string_view origin, uint64_t seqno) {
  std::string m(kRouteContext);
  m.append(origin);
  PutBE(m, seqno, 8);
  return m;
}

// The key is a 32-byte seed followed by the public key, so its tail is this node's own address. It
// is cut from the member because the parameter has been moved from, so private_key_ must stay
// declared before self_.
Router::Router(crypto::Bytes private_key, RoutingOptions opts)
    : private_key_(std::move(private_key)), self_(private_key_.substr(crypto::kEd25519SeedSize)), opts_(opts) {}

void Router::AddNeighbour(const crypto::Bytes& n, Clock::time_point now) {
  auto [it, added] = neighbours_.try_emplace(n);
  if (added) {
    it->second.tokens = static_cast<double>(opts_.max_updates_per_period);
    it->second.refilled = now;
  }
  resync_.insert(n);
}

void Router::RemoveNeighbour(const crypto::Bytes& n, Clock::time_point now) {
  neighbours_.erase(n);
  resync_.erase(n);
  for (auto& [origin, s] : sources_) {
    if (s.via.erase(n) == 0) continue;
    Select(origin, s);
    if (!s.selected) s.unreachable_since = now;
  }
}

void Router::Resync(const crypto::Bytes& n) {
  if (neighbours_.count(n)) resync_.insert(n);
}

bool Router::Feasible(const Source& s, const Via& v) const {
  if (!s.has_fd) return true;
  // The neighbour's own distance is compared, without the hop added on storing. With a feasibility
  // distance of (10, 3), an offer at seqno 10 with metric 2 passes and one with metric 3 fails, as
  // its path might lead back through this node; seqno 11 passes at either metric.
  uint16_t advertised = static_cast<uint16_t>(v.metric - 1);
  return v.seqno > s.fd_seqno || (v.seqno == s.fd_seqno && advertised < s.fd_metric);
}

void Router::Select(const crypto::Bytes& origin, Source& s) {
  const crypto::Bytes* best = nullptr;
  const Via* best_via = nullptr;
  for (const auto& [n, v] : s.via) {
    if (v.metric >= opts_.max_metric || !Feasible(s, v)) continue;
    // On a tie the present next hop wins, so equal routes do not cause needless switching; without
    // one, the lowest neighbour key wins by map order.
    bool better =
        !best_via || v.metric < best_via->metric || (v.metric == best_via->metric && s.selected && *s.selected == n);
    if (better) {
      best = &n;
      best_via = &v;
    }
  }
  if (!best) {
    s.selected.reset();
    // The retraction is queued once. The feasibility distance is kept, so a route that is no
    // shorter cannot step in before a newer seqno arrives.
    if (s.announced_metric != kInfiniteMetric) {
      s.announced_metric = kInfiniteMetric;
      s.announced_via.reset();
      dirty_.insert(origin);
    }
    return;
  }
  if (!s.selected) appeared_.insert(origin);
  s.selected = *best;
  // A newer seqno replaces the distance even with a longer one, while an equal seqno can only
  // lower it: from (7, 2), seqno 8 at metric 5 gives (8, 5), and seqno 8 at metric 4 then gives
  // (8, 4).
  if (!s.has_fd || best_via->seqno > s.fd_seqno) {
    s.has_fd = true;
    s.fd_seqno = best_via->seqno;
    s.fd_metric = best_via->metric;
  } else if (best_via->seqno == s.fd_seqno) {
    s.fd_metric = std::min(s.fd_metric, best_via->metric);
  }
  // A new next hop counts even at the same metric, because EntryFor hides a route from the
  // neighbour it goes through: the old next hop must now hear the metric and the new one a
  // retraction.
  if (s.announced_seqno != best_via->seqno || s.announced_metric != best_via->metric || s.announced_via != *best) {
    s.announced_seqno = best_via->seqno;
    s.announced_metric = best_via->metric;
    s.announced_signature = best_via->signature;
    s.announced_via = *best;
    dirty_.insert(origin);
  }
}

Error Router::HandleUpdate(const crypto::Bytes& n, std::string_view payload, Clock::time_point now) {
  auto nit = neighbours_.find(n);
  if (nit == neighbours_.end()) return Error();  // its link is already gone
  Neighbour& nb = nit->second;
  Result<std::vector<RouteEntry>> entries = DecodeRouteEntries(payload);
  if (!entries.ok()) return Errorf("malformed announcement: {}", entries.error());

  // Token bucket: max_updates_per_period entries per announce period.
  double per_period = static_cast<double>(opts_.max_updates_per_period);
  // With the defaults of 40000 entries per 4 s, one second adds 10000 tokens, and the bucket never
  // holds more than 40000.
  double elapsed = std::chrono::duration<double>(now - nb.refilled).count() /
                   std::chrono::duration<double>(opts_.announce_period).count();
  nb.tokens = std::min(per_period, nb.tokens + std::max(0.0, elapsed) * per_period);
  nb.refilled = now;
  // Tested before any signature is checked, which bounds the verification work one neighbour can
  // cause.
  if (static_cast<double>(entries->size()) > nb.tokens) {
    return Errorf("announcement flood: more than {} entries per announce period", opts_.max_updates_per_period);
  }
  nb.tokens -= static_cast<double>(entries->size());

  for (const RouteEntry& e : *entries) {
    if (e.origin == self_) continue;
    // With max_metric 64, an advertised 62 is stored as 63, while 63 already counts as a
    // retraction. The sum is an int, so 0xFFFF does not wrap to 0.
    bool retraction = e.metric == kInfiniteMetric || e.metric + 1 >= opts_.max_metric;
    auto sit = sources_.find(e.origin);
    if (retraction) {
      // A retraction takes away only what n itself offered, so it is accepted without a signature
      // check.
      if (sit == sources_.end() || !sit->second.via.count(n)) continue;
      sit->second.via.erase(n);
      Select(e.origin, sit->second);
      if (!sit->second.selected) sit->second.unreachable_since = now;
      continue;
    }
    if (sit == sources_.end()) {
      if (sources_.size() >= opts_.max_sources) continue;
      // Checked before the key is kept, so forged keys leave nothing behind.
      if (!crypto::Ed25519Verify(e.origin, RouteSignedMessage(e.origin, e.seqno), e.signature)) {
        return Errorf("forged announcement for {}", crypto::HexEncode(e.origin));
      }
      sit = sources_.try_emplace(e.origin).first;
      sit->second.checked_seqno = e.seqno;
      sit->second.checked_signature = e.signature;
    }
    Source& s = sit->second;
    auto vit = s.via.find(n);
    // The same seqno and signature can arrive from several neighbours, and comparing them with a
    // checked pair saves verifying again. The metric may differ, as it is not signed.
    bool known = (e.seqno == s.checked_seqno && e.signature == s.checked_signature) ||
                 (vit != s.via.end() && vit->second.seqno == e.seqno && vit->second.signature == e.signature);
    if (!known) {
      if (!crypto::Ed25519Verify(e.origin, RouteSignedMessage(e.origin, e.seqno), e.signature)) {
        return Errorf("forged announcement for {}", crypto::HexEncode(e.origin));
      }
      if (e.seqno > s.checked_seqno) {
        s.checked_seqno = e.seqno;
        s.checked_signature = e.signature;
      }
    }
    if (vit == s.via.end()) vit = s.via.try_emplace(n).first;
    vit->second.seqno = e.seqno;
    vit->second.metric = static_cast<uint16_t>(e.metric + 1);
    vit->second.signature = e.signature;
    vit->second.refreshed = now;
    Select(e.origin, s);
  }
  return Error();
}

void Router::Tick(Clock::time_point now, uint64_t wall_ms) {
  // The number rises even if the clock steps back: from 1000 with a wall_ms of 900 it becomes
  // 1001. Following the clock also puts a restarted node above its earlier numbers, provided the
  // clock has moved on.
  seqno_ = std::max(seqno_ + 1, wall_ms);
  signature_ = crypto::Ed25519Sign(private_key_, RouteSignedMessage(self_, seqno_));
  dirty_.insert(self_);
  for (auto it = sources_.begin(); it != sources_.end();) {
    Source& s = it->second;
    bool changed = false;
    for (auto vit = s.via.begin(); vit != s.via.end();) {
      if (now - vit->second.refreshed > opts_.hold_time) {
        vit = s.via.erase(vit);
        changed = true;
      } else {
        ++vit;
      }
    }
    if (changed) {
      Select(it->first, s);
      if (!s.selected) s.unreachable_since = now;
    }
    // A key unreachable for long is forgotten, feasibility distance and all:
    // nothing can still hold a route to it that was learnt from here.
    if (s.via.empty() && !s.selected && !dirty_.count(it->first) && now - s.unreachable_since > 4 * opts_.hold_time) {
      // A dirty key is not dropped here, so TakeOutgoing can still pass on its retraction.
      it = sources_.erase(it);
    } else {
      ++it;
    }
  }
}

RouteEntry Router::SelfEntry() const { return RouteEntry{self_, seqno_, 0, signature_}; }

RouteEntry Router::EntryFor(const crypto::Bytes& origin, const Source& s, const crypto::Bytes& to) const {
  RouteEntry e{origin, s.announced_seqno, kInfiniteMetric, s.announced_signature};
  // Poisoned reverse: the next hop is told this node has no route through it.
  if (s.selected && *s.selected != to) e.metric = s.announced_metric;
  return e;
}

std::vector<crypto::Bytes> Router::TakeAppeared() {
  std::vector<crypto::Bytes> out(appeared_.begin(), appeared_.end());
  appeared_.clear();
  return out;
}

std::vector<std::pair<crypto::Bytes, std::string>> Router::TakeOutgoing() {
  std::vector<std::pair<crypto::Bytes, std::string>> out;
  for (const auto& entry : neighbours_) {
    const auto& n = entry.first;
    const auto& nb = entry.second;
    std::string payload;
    size_t count = 0;
    auto add = [&](const RouteEntry& e) {
      if (count == kEntriesPerFrame) {
        out.emplace_back(n, std::move(payload));
        payload.clear();
        count = 0;
      }
      AppendRouteEntry(payload, e);
      ++count;
    };
    bool whole = resync_.count(n) > 0;
    if (seqno_ > 0 && (whole || dirty_.count(self_))) add(SelfEntry());
    if (whole) {
      for (const auto& [origin, s] : sources_) {
        if (s.selected && *s.selected != n) add(EntryFor(origin, s, n));
      }
    } else {
      for (const crypto::Bytes& origin : dirty_) {
        if (origin == self_) continue;
        if (auto it = sources_.find(origin); it != sources_.end()) add(EntryFor(origin, it->second, n));
      }
    }
    if (count > 0) out.emplace_back(n, std::move(payload));
  }
  // Both queues are emptied for all neighbours at once, so an announcement that is then dropped
  // has to be made up for with Resync.
  dirty_.clear();
  resync_.clear();
  return out;
}

std::optional<Router::RouteInfo> Router::Route(const crypto::Bytes& dst) const {
  auto it = sources_.find(dst);
  if (it == sources_.end() || !it->second.selected) return std::nullopt;
  const Via& v = it->second.via.at(*it->second.selected);
  return RouteInfo{*it->second.selected, v.metric, v.seqno};
}

std::vector<crypto::Bytes> Router::Reachable() const {
  std::vector<crypto::Bytes> out;
  for (const auto& [origin, s] : sources_) {
    if (s.selected) out.push_back(origin);
  }
  return out;
}

}  // namespace korvalin::yggconn
