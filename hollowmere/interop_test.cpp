// Requests, events and key documents signed by an independent
// implementation (testdata/gen_federation_fixtures.py, PyNaCl) verify here,
// and ours, signed from the same key, come out byte for byte the same: with
// deterministic ed25519 that means they verify there too.

#include <gtest/gtest.h>

#include "hollowmere/canonicaljson.h"
#include "hollowmere/request.h"
#include "hollowmere/testdata/vectors.h"
#include "hollowmere/testing/federation.h"
#include "internal/crypto.h"

namespace hollowmere {
namespace {

namespace json = boost::json;
using hollowmere::testing::LoadVector;
using hollowmere::testing::Str;

// The signing identity and key ring that the tests share, all taken from one fixture file. Members
// are initialised in the order declared, so v must stay first and keys must stay ahead of ring.
// The constructor body adds the public key to the database after the ring was made from it, which
// works because both hold the same object.
struct Fixtures {
  json::value v = LoadVector("federation-fixtures.json");
  std::string server = Str(v.at("server_name"));
  std::string keyID = Str(v.at("key_id"));
  korvalin::crypto::Ed25519KeyPair pair =
      *korvalin::crypto::Ed25519FromSeed(*korvalin::crypto::Base64Decode(Str(v.at("seed"))));
  std::shared_ptr<testing::StaticKeyDatabase> keys = std::make_shared<testing::StaticKeyDatabase>();
  std::shared_ptr<KeyRing> ring = testing::NewTestKeyRing(keys);
  Fixtures() {
    // Confirms that the seed gives the public key the fixture names; if this fails, the signature
    // failures that follow have their cause here.
    EXPECT_EQ(Base64Bytes{pair.public_key}.Encode(), Str(v.at("public_key")));
    keys->Keys[{server, keyID}] =
        PublicKeyLookupResult{VerifyKey{Base64Bytes{pair.public_key}}, 0, testing::StaticKeyDatabase::kFarFuture};
  }
};

// Works in both directions: the fixture's Authorization header must pass verification here, and a
// request built from the same parts must produce that very header.
TEST(InteropTest, Request) {
  Fixtures f;
  const json::object& r = f.v.at("request").as_object();
  std::string destination = Str(r.at("destination"));

  korvalin::http::Request req;
  req.method = Str(r.at("method"));
  req.target = Str(r.at("uri"));
  req.headers.Set("Authorization", Str(r.at("authorization")));
  req.headers.Set("Content-Type", "application/json");
  req.body = json::serialize(r.at("content"));  // not canonical: the check must not care
  auto theirs = VerifyHTTPRequest(req, std::chrono::system_clock::now(), destination, *f.ring);
  // On failure the verifier's response body is printed, as it carries the reason for the refusal.
  ASSERT_TRUE(theirs.FederationRequest) << korvalin::util::EncodeBody(theirs.Response.JSON).value_or("");
  EXPECT_EQ(theirs.FederationRequest->Origin(), f.server);

  FederationRequest ours(req.method, f.server, destination, req.target);
  // These calls return an error that tests true on failure, hence ASSERT_FALSE. The content is set
  // before signing so that the signature covers it.
  ASSERT_FALSE(ours.SetContent(r.at("content")));
  ASSERT_FALSE(ours.Sign(f.server, f.keyID, f.pair.private_key));
  EXPECT_EQ(ours.HTTPRequest().headers.Get("Authorization"), Str(r.at("authorization")));
}

TEST(InteropTest, Events) {
  Fixtures f;
  std::vector<Event> events;
  for (const auto& e : f.v.at("events").as_array()) {
    const json::object& fx = e.as_object();
    SCOPED_TRACE(Str(fx.at("event_id")));
    RoomVersion version = Str(fx.at("room_version"));
    const json::object& theirs = fx.at("event").as_object();
    auto ev = NewEventFromUntrustedJSON(json::serialize(theirs), version);
    ASSERT_TRUE(ev.ok()) << ev.error().Message();
    // A content hash mismatch shows up as a redacted event and not as a failed parse, so ok()
    // alone would miss it.
    EXPECT_FALSE(ev->Redacted()) << "the content hash did not match";
    EXPECT_EQ(ev->EventID(), Str(fx.at("event_id")));
    // Collected so that the signatures of all events are checked in one batch after the loop.
    events.push_back(*ev);

    // The same event built and signed here.
    EventBuilder b;
    b.Sender = Str(theirs.at("sender"));
    b.RoomID = Str(theirs.at("room_id"));
    b.Type = Str(theirs.at("type"));
    // Set only when the fixture has the key, because an absent state key differs from an empty one
    // and would change the signed JSON.
    if (theirs.contains("state_key")) b.StateKey = Str(theirs.at("state_key"));
    b.PrevEvents = theirs.at("prev_events");
    b.AuthEvents = theirs.at("auth_events");
    b.Depth = theirs.at("depth").as_int64();
    ASSERT_FALSE(b.SetContent(theirs.at("content")));
    if (theirs.contains("unsigned")) ASSERT_FALSE(b.SetUnsigned(theirs.at("unsigned")));
    // The timestamp is part of the event, so the fixture's own milliseconds are used; the current
    // time would give other hashes and signatures.
    auto when =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(theirs.at("origin_server_ts").as_int64()));
    auto built = b.Build(when, f.server, f.keyID, f.pair.private_key, version);
    ASSERT_TRUE(built.ok()) << built.error().Message();
    // Both sides are put in canonical form, so only content counts and not member order or
    // spacing. Hashes and signatures are included in the comparison.
    EXPECT_EQ(*CanonicalJSON(built->JSON()), *CanonicalJSON(json::serialize(theirs)));
    EXPECT_EQ(built->EventID(), Str(fx.at("event_id")));
  }
  // ok() covers the run as a whole; the outcome for individual events is in the slots, where an
  // error that tests false means the event passed.
  auto slots = VerifyEventSignatures(korvalin::Context::Background(), events, *f.ring);
  ASSERT_TRUE(slots.ok());
  for (const auto& e : *slots) EXPECT_FALSE(e) << e.Message();
}

TEST(InteropTest, ServerKeys) {
  Fixtures f;
  std::string theirs = json::serialize(f.v.at("server_keys"));
  auto keys = ServerKeys::FromJSON(theirs);
  ASSERT_TRUE(keys.ok());
  EXPECT_FALSE(keys->CheckSelfSigned(f.server));
  json::object doc = f.v.at("server_keys").as_object();
  // The old signatures are removed from a copy, and signing must then restore them exactly.
  // SignJSON's output is compared as it stands, so it has to be canonical already.
  doc.erase("signatures");
  auto ours = SignJSON(f.server, f.keyID, f.pair.private_key, json::serialize(doc));
  ASSERT_TRUE(ours.ok());
  EXPECT_EQ(*ours, *CanonicalJSON(theirs));
}

}  // namespace
}  // namespace hollowmere
