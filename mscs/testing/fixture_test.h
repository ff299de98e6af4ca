#pragma once
// What the feature tests share: keys of made-up servers, answers read back
// as JSON, signed requests of other servers, a fresh store per test on each
// engine, and a node with both features on each engine.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hollowmere/testing/federation.h"
#include "internal/sqlutil/fixture_test.h"
#include "mscs/testing/assembly.h"
#include "tests/testutil/testutil.h"

namespace korvalin::mscs::testing {

// The key of a made-up server, the same throughout the test binary.
inline hollowmere::testing::TestServerKey& Key(const std::string& name) {
  static std::map<std::string, hollowmere::testing::TestServerKey> keys;
  auto& k = keys[name];
  k.Name = name;
  return k;
}
inline Signer SignerOf(const hollowmere::testing::TestServerKey& k) { return {k.Name, k.ID, k.Pair.private_key}; }

struct Reply {
  int status = 0;
  boost::json::value body;  // null when there was none
  std::string raw;

  static Reply Of(const http::Response& res) {
    Reply r{res.status, nullptr, res.body};
    boost::system::error_code ec;
    if (!res.body.empty()) r.body = boost::json::parse(res.body, ec);
    EXPECT_FALSE(ec) << res.body;
    return r;
  }
};

// A request of server `from`, signed with its key, as the node's router
// receives it; no body when body is absent.
inline Reply Signed(Node& to, const std::string& from, const std::string& path,
                    const std::optional<boost::json::value>& body) {
  http::Request req =
      hollowmere::testing::Incoming(hollowmere::testing::SignedRequest(Key(from), to.Name(), "POST", path, body));
  return Reply::Of(to.Base->Router.Serve(req));
}

// A store opened on a fresh database of the engine.
template <class Store, auto Open>
class StoreTest : public ::testing::TestWithParam<korvalin::testing::Engine> {
 protected:
  void SetUp() override {
    dsn_ = korvalin::testing::NewDatabase(GetParam(), dir_, "mscs");
    ASSERT_FALSE(dsn_.empty());
    auto db = Open(sqlutil::testing::OptionsFor(dsn_));
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = *db;
  }

  Context ctx_ = Context::Background();
  korvalin::testing::TempDir dir_;
  std::string dsn_;
  std::shared_ptr<Store> db_;
};

// A node named "local.test" with both features over a real room server on
// a fresh database of the engine, its other servers scripted in fed_, and
// alice's token in alice_.
class NodeTest : public ::testing::TestWithParam<korvalin::testing::Engine> {
 protected:
  static constexpr const char* kLocal = "local.test";
  static constexpr const char* kAlice = "@alice:local.test";

  // Starts (or starts again, on databases of its own) the node, which
  // knows the keys of itself and of the servers named.
  void StartNode(const std::vector<std::string>& servers, config::MSC2836Limits limits = {}) {
    node_.reset();
    keys_ = std::make_shared<hollowmere::testing::StaticKeyDatabase>();
    keys_->Add(Key(kLocal));
    for (const auto& s : servers) keys_->Add(Key(s));
    const std::string run = std::to_string(++starts_);
    NodeOptions o;
    o.Dir = dir_.path();
    o.RoomServerDSN = korvalin::testing::NewDatabase(GetParam(), dir_, "rs" + run);
    o.MSCsDSN = korvalin::testing::NewDatabase(GetParam(), dir_, "mscs" + run);
    o.Name = kLocal;
    o.PrivateKey = Key(kLocal).Pair.private_key;
    o.Keys = keys_;
    o.Federation = &fed_;
    o.Limits = limits;
    auto n = Node::Start(std::move(o));
    ASSERT_TRUE(n.ok()) << n.error();
    node_ = std::move(*n);
    fed_.SetRoomserver(node_->RS.get());
    alice_ = node_->Tokens->Add(kAlice);
  }

  roomserver::api::RoomserverInternalAPI* rs() { return node_->RS.get(); }
  static Signer Local() { return SignerOf(Key(kLocal)); }

  korvalin::testing::TempDir dir_;
  std::shared_ptr<hollowmere::testing::StaticKeyDatabase> keys_;
  ScriptedFederation fed_;
  std::unique_ptr<Node> node_;
  std::string alice_;
  int starts_ = 0;
};

}  // namespace korvalin::mscs::testing
