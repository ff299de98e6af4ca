/*
 * Tests request verification, server name syntax, key records and the key ring. The request tests
 * sign as one server with SignedRequest, turn the result into a received request with Incoming,
 * and verify it with the other server's ring; the refusal table spoils one thing in a good request
 * each time. The key tests compare exact JSON text, so member order matters there. The key ring
 * test swaps in a fake fetcher that records what it was asked, which shows when the database alone
 * was enough.
 */
#include "hollowmere/request.h"

#include <gtest/gtest.h>

#include "hollowmere/keyring.h"
#include "hollowmere/keys.h"
#include "hollowmere/testing/federation.h"
#include "hollowmere/xmatrix.h"

namespace hollowmere {
namespace {

using testing::Incoming;
using testing::SignedRequest;
using testing::StaticKeyDatabase;
using testing::TestServerKey;

// A fixed time, 18250 days after the clock's epoch, keeps the validity checks independent of the
// day the tests run.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50));

// Two servers, each with its own key and a key ring that knows the other.
struct Pair {
  TestServerKey a{"a.example"};
  // The port is part of the name, so it has to survive in the header, the signed object and the
  // key lookup.
  TestServerKey b{"b.example:8448"};
  std::shared_ptr<StaticKeyDatabase> keysOfA = std::make_shared<StaticKeyDatabase>();  // what A knows
  std::shared_ptr<StaticKeyDatabase> keysOfB = std::make_shared<StaticKeyDatabase>();
  // Each ring shares its database with the pair, so a test can change the database later and the
  // ring sees it. The databases are declared first because members are initialised in declaration
  // order.
  std::shared_ptr<KeyRing> ringOfA = testing::NewTestKeyRing(keysOfA);
  std::shared_ptr<KeyRing> ringOfB = testing::NewTestKeyRing(keysOfB);
  Pair() {
    // Each database gets the other server's key and not its own; the own-name check in the first
    // test relies on this.
    keysOfA->Add(b);
    keysOfB->Add(a);
  }
};

TEST(VerifyHTTPRequestTest, TwoServersVerifyEachOther) {
  Pair p;
  struct Case {
    std::string method, uri;
    // No value means no body at all, while the third case sends an empty object. The second mixes
    // a negative number with non-ASCII text, so both must be encoded alike for signing and
    // checking.
    std::optional<boost::json::value> body;
  } cases[] = {
      {"GET", "/_matrix/federation/v1/state_ids/%21r%3Aa.example?event_id=%24e", std::nullopt},
      {"PUT", "/_matrix/federation/v1/send/1", boost::json::parse(R"({"pdus":[],"origin":"x","n":-3,"s":"日本"})")},
      {"POST", "/_matrix/federation/v1/user/keys/query", boost::json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.uri);
    auto fromA = Incoming(SignedRequest(p.a, p.b.Name, c.method, c.uri, c.body));
    auto atB = VerifyHTTPRequest(fromA, kNow, p.b.Name, *p.ringOfB);
    // On failure the refusal body is printed, which tells which check stopped the request.
    ASSERT_TRUE(atB.FederationRequest) << korvalin::util::EncodeBody(atB.Response.JSON).value_or("");
    EXPECT_EQ(atB.Response.Code, 200);
    EXPECT_EQ(atB.FederationRequest->Origin(), p.a.Name);
    EXPECT_EQ(atB.FederationRequest->Destination(), p.b.Name);
    EXPECT_EQ(atB.FederationRequest->Method(), c.method);
    // The percent escapes must come through untouched, because the signature covers the target as
    // text.
    EXPECT_EQ(atB.FederationRequest->RequestURI(), c.uri);
    EXPECT_EQ(atB.FederationRequest->Content(), fromA.body);

    auto fromB = Incoming(SignedRequest(p.b, p.a.Name, c.method, c.uri, c.body));
    auto atA = VerifyHTTPRequest(fromB, kNow, p.a.Name, *p.ringOfA);
    ASSERT_TRUE(atA.FederationRequest);
    EXPECT_EQ(atA.FederationRequest->Origin(), p.b.Name);
    // Neither accepts its own name from the other's key.
    EXPECT_FALSE(VerifyHTTPRequest(fromA, kNow, p.a.Name, *p.ringOfA).FederationRequest);
  }
}

// Every refusal of the check, one case each.
TEST(VerifyHTTPRequestTest, RefusalAnswers) {
  const std::string kBad = R"({"message":"Bad Request"})";
  const std::string kSig = R"({"message":"Invalid request signature"})";
  struct Case {
    std::string name;
    // Takes the pair as well as the request, so a case can damage what was sent or change what B
    // knows.
    std::function<void(Pair&, korvalin::http::Request&)> spoil;
    int code;
    std::string body;
  } cases[] = {
      {"body without content type", [](Pair&, auto& r) { r.headers.Del("Content-Type"); }, 400, kBad},
      {"body of another type", [](Pair&, auto& r) { r.headers.Set("Content-Type", "text/json"); }, 400, kBad},
      {"body not UTF-8", [](Pair&, auto& r) { r.body = "{\"a\":\"\xff\"}"; }, 400, kBad},
      {"malformed X-Matrix header",
       [](Pair&, auto& r) { r.headers.Set("Authorization", R"(X-Matrix origin="a.example",key="ed25519:test")"); }, 400,
       kBad},
      {"X-Matrix headers naming different origins",
       [](Pair&, auto& r) { r.headers.Add("Authorization", R"(X-Matrix origin=c.example,key="ed25519:x",sig="y")"); },
       400, kBad},
      {"body not JSON", [](Pair&, auto& r) { r.body = "{\"a\":"; }, 400, R"({"message":"Invalid JSON"})"},
      {"no authorization", [](Pair&, auto& r) { r.headers.Del("Authorization"); }, 401,
       R"({"message":"Missing \"Authorization: X-Matrix ...\" HTTP header"})"},
      {"another scheme only", [](Pair&, auto& r) { r.headers.Set("Authorization", "Bearer abc"); }, 401,
       R"({"message":"Missing \"Authorization: X-Matrix ...\" HTTP header"})"},
      {"origin not a server name",
       [](Pair&, auto& r) {
         // The quotes let the header parse despite the space, so the refusal comes from the server
         // name check. The signature "x" is never examined.
         r.headers.Set("Authorization", R"(X-Matrix origin="a example",key="ed25519:test",sig="x")");
       },
       400, R"({"message":"Invalid server name for Origin"})"},
      {"key ring fails", [](Pair& p, auto&) { p.keysOfB->Fail = true; }, 500,
       R"({"message":"Error authenticating request"})"},
      {"body changed", [](Pair&, auto& r) { r.body = R"({"pdus":[1]})"; }, 401, kSig},
      {"path changed", [](Pair&, auto& r) { r.target = "/_matrix/federation/v1/send/2"; }, 401, kSig},
      {"method changed", [](Pair&, auto& r) { r.method = "POST"; }, 401, kSig},
      {"signed by a third key",
       [](Pair& p, auto& r) {
         // Has A's name but its own key. The rest of the request is left as A made it, so the
         // signature is what fails against the key B holds for A.
         TestServerKey third{p.a.Name};  // claims to be A
         r.headers.Set("Authorization", SignedRequest(third, p.b.Name, "PUT", "/_matrix/federation/v1/send/1",
                                                      boost::json::object{{"pdus", boost::json::array()}})
                                            .HTTPRequest()
                                            .headers.Get("Authorization"));
       },
       401, kSig},
      {"unknown origin",
       [](Pair& p, auto& r) {
         // Correctly signed, but B's database was given no key for this server.
         TestServerKey c{"c.example"};
         r = Incoming(SignedRequest(c, p.b.Name, "PUT", "/_matrix/federation/v1/send/1",
                                    boost::json::object{{"pdus", boost::json::array()}}));
       },
       401, kSig},
      {"for another destination",
       [](Pair& p, auto& r) {
         // A's key is known and the signature is good for c.example; the destination named in the
         // header is what gets it refused.
         r = Incoming(SignedRequest(p.a, "c.example", "PUT", "/_matrix/federation/v1/send/1",
                                    boost::json::object{{"pdus", boost::json::array()}}));
       },
       401, kSig},
      {"key no longer valid", [](Pair& p, auto&) { p.keysOfB->Add(p.a, 1000); }, 401, kSig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pair for each case, since some cases make the database fail or replace a key in it.
    Pair p;
    auto req = Incoming(SignedRequest(p.a, p.b.Name, "PUT", "/_matrix/federation/v1/send/1",
                                      boost::json::object{{"pdus", boost::json::array()}}));
    // Spoiling happens after signing, so edits to method, target or body leave a signature for the
    // old values.
    c.spoil(p, req);
    auto got = VerifyHTTPRequest(req, kNow, p.b.Name, *p.ringOfB);
    EXPECT_FALSE(got.FederationRequest);
    EXPECT_EQ(got.Response.Code, c.code);
    // The exact body is compared because several refusals share a status code and differ in their
    // message.
    EXPECT_EQ(korvalin::util::EncodeBody(got.Response.JSON).value_or(""), c.body);
  }
}

// Reuses a real signature in a header written by hand, so just the header's form differs from the
// current one.
TEST(VerifyHTTPRequestTest, AcceptsOlderHeaderForms) {
  Pair p;
  auto signedReq = SignedRequest(p.a, p.b.Name, "GET", "/_matrix/federation/v1/event/%24e");
  auto req = Incoming(signedReq);
  auto parsed = ParseXMatrixAuthorization(req.headers.Get("Authorization"));
  ASSERT_TRUE(parsed.ok());
  // No destination, unquoted origin, other names in upper case.
  req.headers.Set("Authorization",
                  "X-Matrix  origin=" + parsed->Origin + " , KEY=\"" + parsed->Key + "\",Sig=\"" + parsed->Sig + "\"");
  // With no destination in the header, the signature still verifies because the check fills in B's
  // own name.
  EXPECT_TRUE(VerifyHTTPRequest(req, kNow, p.b.Name, *p.ringOfB).FederationRequest);
  // Content-Type parameters are allowed.
  auto put = Incoming(SignedRequest(p.a, p.b.Name, "PUT", "/x", boost::json::object{{"k", 1}}));
  // The parameter is cut at the semicolon and the media type compared without regard to case.
  put.headers.Set("Content-Type", "Application/JSON; charset=utf-8");
  EXPECT_TRUE(VerifyHTTPRequest(put, kNow, p.b.Name, *p.ringOfB).FederationRequest);
}

// Covers both branches, bracketed and plain, with the port present, empty, too long or not
// numeric. The 256-character name is one past the length limit.
TEST(IsValidServerNameTest, Table) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"example.org", true},
      {"example.org:8448", true},
      {"1.2.3.4:80", true},
      {"[::1]", true},
      {"[2001:db8::1]:8448", true},
      {std::string(64, 'a'), true},
      {"", false},
      {"a b", false},
      {"example.org:", false},
      {"example.org:123456", false},
      {"example.org:8x", false},
      {"[::1", false},
      {"[]", false},
      {"[::1]x", false},
      {"exa_mple.org", false},
      {std::string(256, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidServerName(c.name), c.want) << c.name;
}

// Pins the order of the rules: an expiry time decides first, then the strict flag decides whether
// the valid-until time counts.
TEST(PublicKeyLookupResultTest, WasValidAt) {
  // Passed as the current time, from which the one-week cap is measured.
  constexpr Timestamp kNowMS = 1'000'000'000;
  constexpr Timestamp kWeek = 7ull * 24 * 3600 * 1000;
  struct Case {
    std::string name;
    // A zero in expired or validUntil means it is not set. Expiry is exclusive, so 500 is already
    // too late for a key expired at 500, whereas valid-until is inclusive.
    Timestamp expired, validUntil, at;
    bool strict, want;
  } cases[] = {
      {"expired: before", 500, 0, 499, true, true},
      {"expired: at", 500, 0, 500, false, false},
      {"expired wins over valid until", 500, kNowMS * 2, 600, false, false},
      {"lax: anything", 0, 0, kNowMS * 5, false, true},
      {"strict: no valid until", 0, 0, 1, true, false},
      {"strict: up to valid until", 0, kNowMS + 10, kNowMS + 10, true, true},
      {"strict: after valid until", 0, kNowMS + 10, kNowMS + 11, true, false},
      {"strict: capped at a week", 0, kNowMS + 2 * kWeek, kNowMS + kWeek + 1, true, false},
      {"strict: within the week", 0, kNowMS + 2 * kWeek, kNowMS + kWeek, true, true},
  };
  for (const auto& c : cases) {
    // With valid-until two weeks ahead, the cap falls at 1,000,000,000 + 604,800,000 =
    // 1,604,800,000: that instant passes and the next millisecond fails.
    PublicKeyLookupResult r{VerifyKey{}, c.expired, c.validUntil};
    EXPECT_EQ(r.WasValidAt(c.at, c.strict, kNowMS), c.want) << c.name;
  }
}

// The text splits at its first slash, so a key ID may contain slashes itself while a server name
// may not.
TEST(KeysTest, LookupRequestTextForm) {
  auto r = PublicKeyLookupRequest::Parse("example.org/ed25519:a/b");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ServerName, "example.org");
  EXPECT_EQ(r->KeyID, "ed25519:a/b");
  EXPECT_EQ(r->String(), "example.org/ed25519:a/b");
  EXPECT_EQ(PublicKeyLookupRequest::Parse("example.org").error().Message(),
            "expected at least one / separator in example.org");
  // The JSON form and the slash form must both give back the same request.
  EXPECT_EQ(korvalin::util::EncodeBody(r->ToJSON()).value(), R"({"server_name":"example.org","key_id":"ed25519:a/b"})");
  auto back = PublicKeyLookupRequest::FromJSON(r->ToJSON());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *r);

  // The key bytes "abc" appear as base64 in the JSON, next to the two times as plain numbers.
  PublicKeyLookupResult res{VerifyKey{Base64Bytes{"abc"}}, 5, 7};
  EXPECT_EQ(korvalin::util::EncodeBody(res.ToJSON()).value(), R"({"key":"YWJj","expired_ts":5,"valid_until_ts":7})");
  EXPECT_EQ(*PublicKeyLookupResult::FromJSON(res.ToJSON()), res);
}

// The extra spaces and line breaks in the document are deliberate: they would vanish if ToJSON
// encoded the fields again.
TEST(KeysTest, ServerKeysKeepTheBytesTheyWereReadFrom) {
  TestServerKey k{"example.org"};
  std::string doc = R"({"server_name":"example.org", "valid_until_ts":1652262000000,
    "verify_keys":{")" +
                    k.ID + R"(":{"key":")" + Base64Bytes{k.Pair.public_key}.Encode() + R"("}},
    "old_verify_keys":{"ed25519:0ld":{"key":"YWJj","expired_ts":1532645052628}}})";
  auto signedDoc = SignJSON(k.Name, k.ID, k.Pair.private_key, doc);
  ASSERT_TRUE(signedDoc.ok());
  std::string received = "  " + *signedDoc + "\n";  // not canonical on purpose
  auto keys = ServerKeys::FromJSON(received);
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  // The text comes back character for character, including the leading spaces and the final
  // newline.
  EXPECT_EQ(keys->ToJSON(), received);
  EXPECT_EQ(keys->ServerName, "example.org");
  EXPECT_EQ(keys->ValidUntilTS, 1652262000000u);
  EXPECT_EQ(keys->VerifyKeys.at(k.ID).Key.bytes, k.Pair.public_key);
  EXPECT_EQ(keys->OldVerifyKeys.at("ed25519:0ld").ExpiredTS, 1532645052628u);
  // CheckSelfSigned returns an Error, which is true when something is wrong; false here means the
  // check passed.
  EXPECT_FALSE(keys->CheckSelfSigned("example.org"));
  // The same valid document is refused when it is checked under a name other than its own.
  EXPECT_TRUE(keys->CheckSelfSigned("other.org"));
  auto results = keys->LookupResults();
  // Old and current keys land in one map: the old one carries its expiry, the current one the
  // document's valid-until time.
  EXPECT_EQ(results.at({"example.org", "ed25519:0ld"}).ExpiredTS, 1532645052628u);
  EXPECT_EQ(results.at({"example.org", k.ID}).ValidUntilTS, 1652262000000u);

  // Built here: the fields, no signatures.
  ServerKeys built;
  built.ServerName = "x";
  built.ValidUntilTS = 3;
  // With no received text to return, the JSON is made from the fields, and empty key lists are
  // still written as objects.
  EXPECT_EQ(built.ToJSON(), R"({"server_name":"x","verify_keys":{},"old_verify_keys":{},"valid_until_ts":3})");

  // Signed by a key not in its own list.
  TestServerKey other{"example.org"};
  // Uses the server name and key ID that the document lists, so the lookup finds a key and the
  // signature itself must be what fails.
  auto forged = SignJSON(other.Name, k.ID, other.Pair.private_key, doc);
  EXPECT_TRUE(ServerKeys::FromJSON(*forged)->CheckSelfSigned("example.org"));
}

// Requests are grouped by server and then by key ID: the two for a.org share one object. A minimum
// time of 0 is written out, not dropped.
TEST(KeysTest, NotaryLookupRequest) {
  KeyLookupRequests reqs{{{"a.org", "ed25519:1"}, 10}, {{"a.org", "ed25519:2"}, 0}, {{"b.org", "ed25519:x"}, 5}};
  auto body = PublicKeyNotaryLookupRequest::FromLookupRequests(reqs).ToJSON();
  EXPECT_EQ(
      korvalin::util::EncodeBody(body).value(),
      R"({"server_keys":{"a.org":{"ed25519:1":{"minimum_valid_until_ts":10},"ed25519:2":{"minimum_valid_until_ts":0}},)"
      R"("b.org":{"ed25519:x":{"minimum_valid_until_ts":5}}}})");
  auto back = PublicKeyNotaryLookupRequest::FromJSON(body);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ServerKeys.at("b.org").at("ed25519:x").MinimumValidUntilTS, 5u);
}

// A fetcher the key ring falls back on.
class FakeFetcher final : public KeyFetcher {
 public:
  Result<KeyLookupResults> FetchKeys(korvalin::Context, const KeyLookupRequests& requests) override {
    // Recorded before the failure test, so calls that fail are counted too.
    asked.push_back(requests);
    if (fail) return korvalin::NewError("fetcher down");
    KeyLookupResults out;
    for (const auto& [req, ts] : requests) {
      // A key the fetcher lacks is left out of the answer and is not an error.
      if (auto it = keys.find(req); it != keys.end()) out.emplace(req, it->second);
    }
    return out;
  }
  std::string FetcherName() const override { return "fake"; }
  KeyLookupResults keys;
  std::vector<KeyLookupRequests> asked;
  bool fail = false;
};

TEST(KeyRingTest, FetchesWhatTheDatabaseLacksAndStoresIt) {
  TestServerKey k{"remote.example"};
  auto db = std::make_shared<StaticKeyDatabase>();
  auto failing = std::make_shared<FakeFetcher>();
  failing->fail = true;
  auto fetcher = std::make_shared<FakeFetcher>();
  fetcher->keys[{k.Name, k.ID}] =
      PublicKeyLookupResult{VerifyKey{Base64Bytes{k.Pair.public_key}}, 0, StaticKeyDatabase::kFarFuture};
  KeyRing ring;
  ring.KeyDatabase = db;
  // One fetcher returns an error and the other has the key, so the expected success shows that a
  // failing fetcher does not end the call.
  ring.KeyFetchers = {failing, fetcher};
  auto msg = SignJSON(k.Name, k.ID, k.Pair.private_key, R"({"a":1})");
  // Both entries carry the same message, signed by the first server alone.
  std::vector<VerifyJSONRequest> reqs{{k.Name, 100, *msg, true}, {"nobody.example", 100, *msg, true}};
  auto res = ring.VerifyJSONs(korvalin::Context::Background(), reqs);
  ASSERT_TRUE(res.ok());
  EXPECT_FALSE((*res)[0].Error);
  // The missing signature is reported for this entry alone; the call as a whole and the first
  // entry still succeed.
  EXPECT_EQ((*res)[1].Error.Message(), "hollowmere: no signatures from \"nobody.example\"");
  ASSERT_EQ(fetcher->asked.size(), 1u);
  // Just the signed entry leads to a fetch, as the other has no signature and so names no key to
  // look up.
  EXPECT_EQ(fetcher->asked[0].size(), 1u);
  EXPECT_EQ(db->Keys.count({k.Name, k.ID}), 1u);  // stored

  // Next time the database has it.
  auto again = ring.VerifyJSONs(korvalin::Context::Background(), {reqs[0]});
  EXPECT_FALSE((*again)[0].Error);
  // The count is still one, so the second check was answered from the stored key.
  EXPECT_EQ(fetcher->asked.size(), 1u);

  // Only the database failing fails the call.
  db->Fail = true;
  // Here the call itself returns the error, unlike a bad signature, which is reported in its own
  // entry.
  EXPECT_FALSE(ring.VerifyJSONs(korvalin::Context::Background(), {reqs[0]}).ok());
}

}  // namespace
}  // namespace hollowmere
