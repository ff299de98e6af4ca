// Two servers on real overlay nodes sign requests that the other verifies
// through its key ring, whose database is the peer key store: a node's
// name is its key.

#include <gtest/gtest.h>

#include "internal/crypto.h"
#include "lindquay/errors.h"
#include "overlay/signing/testing/overlay.h"
#include "tests/testutil/testutil.h"

namespace korvalin::signing {
namespace {

using testing::AskSigned;
using testing::OverlayServer;

// Server b is given a's link port as its peer, so a has to exist first. The wait on both sides
// matters because the requests below travel in both directions over that one link.
TEST(PeerKeyStoreOverTheOverlayTest, SignedRequestsVerifyAndForgeriesAreRefused) {
  korvalin::testing::TempDir dir;
  OverlayServer a(dir.path(), "a");
  OverlayServer b(dir.path(), "b", "tcp://127.0.0.1:" + std::to_string(a.node->LinkPort()));
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  ASSERT_TRUE(b.node->WaitForPeer(ctx, a.Name()));
  ASSERT_TRUE(a.node->WaitForPeer(ctx, b.Name()));
  cancel();

  // Each verifies the other.
  auto ab = AskSigned(*a.fedClient, b.Name());
  // The handler answers with the origin taken from the verified request, so the display name shows
  // whose signature was accepted, not merely that the call succeeded.
  ASSERT_TRUE(ab.ok()) << ab.error().Message();
  EXPECT_EQ(ab->DisplayName, a.Name());
  auto ba = AskSigned(*b.fedClient, a.Name());
  ASSERT_TRUE(ba.ok()) << ba.error().Message();
  EXPECT_EQ(ba->DisplayName, b.Name());

  crypto::Ed25519KeyPair third = crypto::Ed25519Generate();
  struct Case {
    std::string name;
    std::unique_ptr<hollowmere::FederationClient> client;
  };
  // Each client sends through a's own transport, so the cases differ from the good request only in
  // the origin name or the signing key.
  Case cases[] = {
      {"signed by a third key in A's name", a.ClientAs(a.Name(), third.private_key)},
      {"A's key naming another origin", a.ClientAs(crypto::HexEncode(third.public_key), a.node->SigningPrivateKey())},
      {"A's key naming B as origin", a.ClientAs(b.Name(), a.node->SigningPrivateKey())},
      {"an origin that is no key", a.ClientAs("a.example", a.node->SigningPrivateKey())},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = AskSigned(*c.client, b.Name());
    ASSERT_FALSE(res.ok());
    // Finding an HTTP error shows that b answered and refused; a failed dial or timeout would not
    // pass as a refusal.
    const auto* httpErr = lindquay::FindHTTPError(res.error());
    ASSERT_NE(httpErr, nullptr) << res.error().Message();
    // The status and body are the same in the four cases, so the reply does not tell which
    // mismatch was found.
    EXPECT_EQ(httpErr->Code, 401);
    EXPECT_EQ(httpErr->Contents, R"({"message":"Invalid request signature"})");
  }
}

}  // namespace
}  // namespace korvalin::signing
