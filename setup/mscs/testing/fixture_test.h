#pragma once
// What the feature tests share: keys of made-up servers, answers read back
// as JSON, signed requests of other servers, and a fresh store per test on
// each engine.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "hollowmere/fedtesting.h"
#include "internal/sqlutil/fixture_test.h"
#include "setup/mscs/testing/assembly.h"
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

}  // namespace korvalin::mscs::testing
