/*
 * Runs a TLS server on a free loopback port and answers identity-server requests with canned or
 * signed JSON. The constructor starts it and builds a client that dials it directly, so a test
 * puts name in its trusted servers and passes client to the code under test. Serve records each
 * request under its path without the API prefix, and Calls, TotalCalls and lastBodies let the test
 * check what was sent. SignedLookup signs with the same key that the pubkey paths publish, so its
 * answers can pass a signature check.
 */
#pragma once
// A fake identity server over HTTPS on loopback ("localhost:<port>"), with
// a self-signed certificate that the returned client trusts.

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "hollowmere/signing.h"
#include "internal/crypto.h"
#include "internal/http/client.h"
#include "internal/http/tcp.h"
#include "internal/http/testserver_test.h"
#include "internal/http/tls.h"

namespace korvalin::clientapi::testing {

class FakeIdentityServer {
 public:
  FakeIdentityServer() : cert_(http::testing::MakeSelfSigned("korvalin ids")), key_(crypto::Ed25519Generate()) {
    auto tls = http::TlsConfig::Server(cert_.cert_pem, cert_.key_pem);
    // Port 0 lets the system choose a free port, so the real address is known only after
    // listening.
    auto tcp = http::TcpListener::Listen("127.0.0.1:0");
    server_ = std::make_unique<http::testing::TestServer>([this](http::Request& req) { return Serve(req); },
                                                          http::ServerOptions{},
                                                          std::make_unique<http::TlsListener>(std::move(*tcp), *tls));
    std::string addr = server_->address();
    name = "localhost" + addr.substr(addr.rfind(':'));
    http::ClientOptions o;
    o.ca_pem = cert_.cert_pem;
    // "localhost" reaches the listener's address whatever the resolver says.
    o.dialers["https"] = [addr](Context ctx, const std::string&) { return http::DialTCP(ctx, addr); };
    client = std::make_unique<http::Client>(o);
  }

  // A lookup answer signed under signer (the server's own name by default).
  std::string SignedLookup(const std::string& mxid, const std::string& signer = "", const std::string& extra = "") {
    int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::string json = R"({"address":"a@b.c","medium":"email","mxid":")" + mxid + R"(","not_before":)" +
                       std::to_string(now - 60000) + R"(,"not_after":)" + std::to_string(now + 60000) + R"(,"ts":)" +
                       std::to_string(now) + extra + "}";
    auto signedJSON = hollowmere::SignJSON(signer.empty() ? name : signer, "ed25519:0", key_.private_key, json);
    // Dereferenced unchecked, so mxid and extra must leave the JSON well formed.
    return *signedJSON;
  }

  int Calls(const std::string& path) {
    std::lock_guard<std::mutex> g(mu);
    // A path not seen yet gains a zero entry, which does not change TotalCalls.
    return calls[path];
  }
  int TotalCalls() {
    std::lock_guard<std::mutex> g(mu);
    int n = 0;
    for (auto& [k, v] : calls) n += v;
    return n;
  }

  std::string name;  // "localhost:<port>"
  std::unique_ptr<http::Client> client;
  std::mutex mu;
  std::map<std::string, int> calls;               // path -> count
  std::map<std::string, std::string> lastBodies;  // path -> body
  // The default has no "mxid", which sends an invite on to "store-invite". Serve reads this
  // outside mu, so set it before the request goes out.
  std::string lookupBody = R"({})";
  // Replace it with an object holding an "errcode" to test a session that is not validated.
  std::string validatedBody = R"({"medium":"email","address":"a@b.c","validated_at":1})";

 private:
  http::Response Serve(http::Request& req) {
    // The prefix is cut by length, not compared, so requests must lie under it:
    // "/_matrix/identity/api/v1/3pid/bind" becomes "3pid/bind".
    std::string path = req.path.substr(std::string("/_matrix/identity/api/v1/").size());
    {
      std::lock_guard<std::mutex> g(mu);
      // Counted before the path is matched, so requests answered with 404 are included.
      ++calls[path];
      lastBodies[path] = req.body;
    }
    http::Response res;
    res.headers.Set("Content-Type", "application/json");
    if (path == "lookup") {
      res.body = lookupBody;
    } else if (path.rfind("pubkey/", 0) == 0) {
      // The same key is returned for any key ID asked for.
      res.body = R"({"public_key":")" + crypto::Base64EncodeUnpadded(key_.public_key) + R"("})";
    } else if (path == "store-invite") {
      res.body = R"({"token":"tok123","public_key":"pk","display_name":"a...@b.c",)"
                 R"("public_keys":[{"public_key":"pk","key_validity_url":"https://x/isvalid"}]})";
    } else if (path == "validate/email/requestToken") {
      res.body = R"({"sid":"sid1"})";
    } else if (path == "3pid/getValidated3pid") {
      res.body = validatedBody;
    } else if (path == "3pid/bind") {
      res.body = "{}";
    } else {
      res.status = 404;
    }
    return res;
  }

  http::testing::TestCert cert_;
  crypto::Ed25519KeyPair key_;
  // Declared last, so it is destroyed before the key, the maps and the mutex that Serve uses.
  std::unique_ptr<http::testing::TestServer> server_;
};

}  // namespace korvalin::clientapi::testing
