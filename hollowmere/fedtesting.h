#pragma once
// Test fixtures of the federation transport: servers with their own keys,
// a key database that knows them, and signed requests between them.

#include <map>
#include <memory>
#include <string>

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

}  // namespace hollowmere::testing
