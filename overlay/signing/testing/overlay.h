#pragma once
// Two or more servers in one process, each on its own overlay node with the
// peer key store as its key ring's database: each serves one signed route
// (through MakeFedAPI) and the same handler unsigned beside it, and has a
// federation client over its node. For tests and benchmarks.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "federationsender/api/nofederation.h"
#include "hollowmere/client.h"
#include "hollowmere/keyring.h"
#include "internal/http/router.h"
#include "internal/http/server.h"
#include "internal/httputil/httpapi.h"
#include "overlay/signing/keydb.h"
#include "overlay/yggconn/node.h"

namespace korvalin::signing::testing {

inline constexpr const char* kSignedPath = "/_matrix/federation/v1/query/profile";
inline constexpr const char* kUnsignedPath = "/_matrix/federation/v1/unsigned/profile";
inline constexpr const char* kKeyID = "ed25519:korvalin-demo-yggdrasil";

class OverlayServer {
 public:
  OverlayServer(const std::string& dir, const std::string& name, const std::string& peer = "") {
    yggconn::NodeOptions o;
    o.config_path = yggconn::NodeConfigPath(dir, name);
    o.listen = "tcp://127.0.0.1:0";
    o.multicast = false;
    o.static_peer = peer;
    auto n = yggconn::Node::Start(o);
    EXPECT_TRUE(n.ok()) << n.error().Message();
    node = std::move(*n);
    keyRing->KeyDatabase = std::make_shared<YggdrasilKeys>();
    // The handler answers with the verified origin; unsigned, with "".
    router
        .Handle(kSignedPath, httputil::MakeFedAPI(
                                 "federation_query_profile", Name(), keyRing.get(), wakeups,
                                 [](http::Request&, const httputil::FederationRequest& f,
                                    const std::map<std::string, std::string>&) {
                                   return util::JSONResponse{200, boost::json::object{{"displayname", f.Origin()}}, {}};
                                 }))
        .Methods({"GET"});
    router
        .Handle(kUnsignedPath, httputil::MakeExternalAPI(
                                   "unsigned_profile",
                                   [](http::Request&) {
                                     return util::JSONResponse{200, boost::json::object{{"displayname", ""}}, {}};
                                   }))
        .Methods({"GET"});
    server = std::make_unique<http::Server>(router.AsHandler());
    listener = node->Listener();
    serving = std::thread([this] { (void)server->Serve(*listener); });
    http::ClientOptions co;
    co.dialers["matrix"] = node->DialFunc();
    co.dial_timeout = std::chrono::seconds(5);
    transport = std::make_shared<http::Client>(std::move(co));
    fedClient = std::make_unique<hollowmere::FederationClient>(Name(), kKeyID, std::string(node->SigningPrivateKey()),
                                                               transport);
  }
  ~OverlayServer() {
    transport->CloseIdleConnections();
    (void)server->Shutdown();
    serving.join();
    node->Close();
  }
  std::string Name() const { return node->DerivedServerName(); }
  // A federation client of this node's transport signing as name with key.
  std::unique_ptr<hollowmere::FederationClient> ClientAs(const std::string& name, const std::string& privateKey) {
    return std::make_unique<hollowmere::FederationClient>(name, kKeyID, privateKey, transport);
  }

  std::unique_ptr<yggconn::Node> node;
  std::shared_ptr<hollowmere::KeyRing> keyRing = std::make_shared<hollowmere::KeyRing>();
  federationsender::api::NoFederation sender;
  std::shared_ptr<httputil::FederationWakeups> wakeups = std::make_shared<httputil::FederationWakeups>(&sender);
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<http::StreamListener> listener;
  std::thread serving;
  std::shared_ptr<http::Client> transport;
  std::unique_ptr<hollowmere::FederationClient> fedClient;
};

// The signed route of server `to`, asked through `client`.
inline Result<hollowmere::RespProfile> AskSigned(hollowmere::FederationClient& client, const std::string& to) {
  return client.LookupProfile(Context::Background(), to, "@u:" + to, "");
}

// The same handler, unsigned.
inline Result<boost::json::value> AskUnsigned(hollowmere::Client& client, const std::string& to) {
  http::Request req;
  req.method = "GET";
  req.target = "matrix://" + to + kUnsignedPath + "?user_id=%40u%3A" + to;
  return client.DoJSON(Context::Background(), req);
}

}  // namespace korvalin::signing::testing
