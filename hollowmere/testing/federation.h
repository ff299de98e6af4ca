#pragma once
// Test fixtures of the federation transport: servers with their own keys,
// a key database that knows them, and signed requests between them.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hollowmere/event.h"
#include "hollowmere/keyring.h"
#include "hollowmere/keys.h"
#include "hollowmere/request.h"
#include "internal/crypto.h"

namespace hollowmere::testing {

// A server name with a fresh ed25519 key.
struct TestServerKey {
  ServerName Name;
  KeyID ID = "ed25519:test";
  korvalin::crypto::Ed25519KeyPair Pair = korvalin::crypto::Ed25519Generate();
};

// A key database holding fixed keys; FetchKeys fails while Fail is set.
class StaticKeyDatabase final : public KeyDatabase {
 public:
  void Add(const TestServerKey& k, Timestamp validUntil = 0) {
    Keys[PublicKeyLookupRequest{k.Name, k.ID}] =
        PublicKeyLookupResult{VerifyKey{Base64Bytes{k.Pair.public_key}}, 0, validUntil ? validUntil : kFarFuture};
  }
  Result<KeyLookupResults> FetchKeys(korvalin::Context, const KeyLookupRequests& requests) override {
    ++Fetches;
    if (Fail) return korvalin::NewError("key database down");
    KeyLookupResults out;
    for (const auto& [req, ts] : requests) {
      if (auto it = Keys.find(req); it != Keys.end()) out.emplace(req, it->second);
    }
    return out;
  }
  std::string FetcherName() const override { return "static"; }
  Error StoreKeys(korvalin::Context, const KeyLookupResults& results) override {
    for (const auto& [k, v] : results) Keys[k] = v;
    return Error();
  }

  // Far enough ahead for any strict check the tests make.
  static constexpr Timestamp kFarFuture = 32503680000000;  // the year 3000
  KeyLookupResults Keys;
  bool Fail = false;
  int Fetches = 0;
};

// A key ring over a StaticKeyDatabase.
inline std::shared_ptr<KeyRing> NewTestKeyRing(std::shared_ptr<StaticKeyDatabase> db) {
  auto ring = std::make_shared<KeyRing>();
  ring->KeyDatabase = std::move(db);
  return ring;
}

// The request as the server sees it: origin-form target, no scheme or host.
inline korvalin::http::Request Incoming(const FederationRequest& r) {
  korvalin::http::Request req = r.HTTPRequest();
  req.target = r.RequestURI();
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.raw_query = q == std::string::npos ? "" : req.target.substr(q + 1);
  return req;
}

// A request from `from` to `to`, signed with from's key.
inline FederationRequest SignedRequest(const TestServerKey& from, const ServerName& to, std::string method,
                                       std::string uri, const std::optional<boost::json::value>& body = std::nullopt) {
  FederationRequest r(std::move(method), from.Name, to, std::move(uri));
  if (body) (void)r.SetContent(*body);
  (void)r.Sign(from.Name, from.ID, from.Pair.private_key);
  return r;
}

// A signed room of version 6 made by one server: create, the creator's
// join, power levels, public join rules, then one join per extra member
// ("@m<i>:<server>"). Each event follows the one before it.
struct TestRoom {
  std::string RoomID;
  std::vector<Event> Events;  // in order
  Event Create, PowerLevels, JoinRules;

  // The references an event of the room needs to be allowed, besides the
  // sender's own membership.
  boost::json::array BaseAuth() const {
    return boost::json::array{Create.EventID().c_str(), PowerLevels.EventID().c_str(), JoinRules.EventID().c_str()};
  }
};

inline Event BuildTestEvent(const TestServerKey& k, const std::string& roomID, const std::string& sender,
                            const std::string& type, std::optional<std::string> stateKey, boost::json::value content,
                            boost::json::array auth, boost::json::array prev, int64_t depth,
                            const RoomVersion& version = "6") {
  EventBuilder b;
  b.Sender = sender;
  b.RoomID = roomID;
  b.Type = type;
  b.StateKey = std::move(stateKey);
  b.AuthEvents = std::move(auth);
  b.PrevEvents = std::move(prev);
  b.Depth = depth;
  EXPECT_FALSE(b.SetContent(content));
  auto ev = b.Build(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)), k.Name, k.ID,
                    k.Pair.private_key, version);
  EXPECT_TRUE(ev.ok()) << ev.error().Message();
  return ev.ok() ? *ev : Event();
}

inline TestRoom BuildTestRoom(const TestServerKey& k, int members) {
  TestRoom r;
  r.RoomID = "!room:" + k.Name;
  const std::string creator = "@creator:" + k.Name;
  auto last = [&] { return boost::json::array{r.Events.back().EventID().c_str()}; };
  auto depth = [&] { return static_cast<int64_t>(r.Events.size() + 1); };
  r.Create = BuildTestEvent(k, r.RoomID, creator, "m.room.create", "",
                            boost::json::object{{"creator", creator}, {"room_version", "6"}}, {}, {}, 1);
  r.Events.push_back(r.Create);
  Event creatorJoin =
      BuildTestEvent(k, r.RoomID, creator, "m.room.member", creator, boost::json::object{{"membership", "join"}},
                     boost::json::array{r.Create.EventID().c_str()}, last(), depth());
  r.Events.push_back(creatorJoin);
  r.PowerLevels =
      BuildTestEvent(k, r.RoomID, creator, "m.room.power_levels", "",
                     boost::json::object{{"users", boost::json::object{{creator, 100}}}},
                     boost::json::array{r.Create.EventID().c_str(), creatorJoin.EventID().c_str()}, last(), depth());
  r.Events.push_back(r.PowerLevels);
  r.JoinRules = BuildTestEvent(
      k, r.RoomID, creator, "m.room.join_rules", "", boost::json::object{{"join_rule", "public"}},
      boost::json::array{r.Create.EventID().c_str(), creatorJoin.EventID().c_str(), r.PowerLevels.EventID().c_str()},
      last(), depth());
  r.Events.push_back(r.JoinRules);
  for (int i = 0; i < members; i++) {
    std::string user = "@m" + std::to_string(i) + ":" + k.Name;
    r.Events.push_back(BuildTestEvent(k, r.RoomID, user, "m.room.member", user,
                                      boost::json::object{{"membership", "join"}}, r.BaseAuth(), last(), depth()));
  }
  return r;
}

}  // namespace hollowmere::testing
