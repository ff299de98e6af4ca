/*
 * Checks SignJSON, VerifyJSON and event signing against stored vectors and against freshly
 * generated keys. LoadKey supplies the fixed identity, and the vector tests compare results with
 * the expected signed objects. An Error converts to true when it holds a failure, so EXPECT_FALSE
 * around VerifyJSON means the signature was accepted and EXPECT_TRUE that it was refused.
 */
#include "hollowmere/signing.h"

#include <gtest/gtest.h>

#include "hollowmere/canonicaljson.h"
#include "hollowmere/event.h"
#include "hollowmere/testdata/vectors.h"
#include "internal/crypto.h"

namespace hollowmere {
namespace {

namespace crypto = korvalin::crypto;
using testing::LoadVector;
using testing::Str;

struct TestKey {
  std::string server, keyID, seed;
  crypto::Ed25519KeyPair pair;
};

// The published seed has non-zero trailing bits: it is read leniently.
TestKey LoadKey() {
  auto v = LoadVector("signing-key.json");
  TestKey k;
  k.server = Str(v.at("server_name"));
  k.keyID = Str(v.at("key_id"));
  auto seed = crypto::Base64DecodeLenient(Str(v.at("seed_unpadded_base64")));
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
  // The value_or fallbacks let the function finish after a failed decode.
  EXPECT_TRUE(seed.has_value());
  k.seed = seed.value_or("");
  auto pair = crypto::Ed25519FromSeed(k.seed);
  EXPECT_TRUE(pair.has_value());
  k.pair = pair.value_or(crypto::Ed25519KeyPair{});
  return k;
}

TEST(SigningKeyTest, LenientInputCanonicalOutput) {
  auto v = LoadVector("signing-key.json");
  std::string text = Str(v.at("seed_unpadded_base64"));
  EXPECT_FALSE(crypto::Base64Decode(text).has_value()) << "the published seed is not canonical base64";
  TestKey k = LoadKey();
  ASSERT_EQ(k.seed.size(), 32u);
  // What we write is the canonical spelling of the same bytes.
  std::string written = crypto::Base64EncodeUnpadded(k.seed);
  EXPECT_NE(written, text);
  // 32 bytes are 256 bits: 42 characters carry 252 of them, and the 43rd holds the last 4 plus two
  // unused bits. The spellings may differ only in those two, so the first 42 characters must
  // agree.
  EXPECT_EQ(written.substr(0, 42), text.substr(0, 42));
  EXPECT_EQ(crypto::Base64Decode(written), k.seed);
  EXPECT_EQ(crypto::Base64EncodeUnpadded(k.pair.public_key), Str(v.at("derived_public_key_unpadded_base64")));
}

TEST(SignJSONTest, Vectors) {
  TestKey k = LoadKey();
  auto v = LoadVector("json-signing.json");
  for (const auto& c : v.at("cases").as_array()) {
    auto signedText = SignJSON(k.server, k.keyID, k.pair.private_key, boost::json::serialize(c.at("input")));
    ASSERT_TRUE(signedText.ok()) << signedText.error().Message();
    EXPECT_EQ(*signedText, *EncodeCanonicalJSON(c.at("signed")));
    // Verifies the vector's own signed object, not the text just produced, so a mistake shared by
    // signing and verifying would still show.
    Error err = VerifyJSON(k.server, k.keyID, k.pair.public_key, boost::json::serialize(c.at("signed")));
    EXPECT_FALSE(err) << err.Message();
  }
}

TEST(SignJSONTest, KeepsSignaturesAndUnsigned) {
  TestKey k = LoadKey();
  auto other = crypto::Ed25519Generate();
  // The signature under "other" only has to survive signing; nothing here verifies it.
  std::string in = R"({"a":1,"unsigned":{"age":5},"signatures":{"other":{"ed25519:x":"c2ln"}}})";
  auto out = SignJSON(k.server, k.keyID, k.pair.private_key, in);
  ASSERT_TRUE(out.ok());
  auto obj = boost::json::parse(*out).as_object();
  EXPECT_EQ(obj.at("unsigned"), boost::json::parse(R"({"age":5})"));
  EXPECT_EQ(obj.at("signatures").at("other").at("ed25519:x"), "c2ln");
  // Unsigned data is not covered: changing it keeps the signature valid.
  obj["unsigned"] = boost::json::object{{"age", 99}};
  EXPECT_FALSE(VerifyJSON(k.server, k.keyID, k.pair.public_key, boost::json::serialize(obj)));
  // "a" is covered by the signature, so changing this one number is enough to invalidate it.
  obj["a"] = 2;
  EXPECT_TRUE(VerifyJSON(k.server, k.keyID, k.pair.public_key, boost::json::serialize(obj)));
  // Signs the untouched first output, not the edited obj. The covered bytes leave out
  // "signatures", so adding a second signer must not disturb the first.
  auto second = SignJSON("other2", "ed25519:y", other.private_key, *out);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(VerifyJSON(k.server, k.keyID, k.pair.public_key, *second));
  EXPECT_FALSE(VerifyJSON("other2", "ed25519:y", other.public_key, *second));
}

TEST(SignJSONTest, Failures) {
  TestKey k = LoadKey();
  // "[1]" parses but is not an object, while "{" does not parse at all, so these two calls take
  // different error paths.
  EXPECT_FALSE(SignJSON(k.server, k.keyID, k.pair.private_key, "[1]").ok());
  EXPECT_FALSE(SignJSON(k.server, k.keyID, k.pair.private_key, "{").ok());
  std::string good = *SignJSON(k.server, k.keyID, k.pair.private_key, "{}");
  auto wrong = crypto::Ed25519Generate();
  // A wrong key gets as far as the ed25519 check; the wrong server name and key ID below already
  // fail at the lookup.
  EXPECT_TRUE(VerifyJSON(k.server, k.keyID, wrong.public_key, good));
  EXPECT_TRUE(VerifyJSON("elsewhere", k.keyID, k.pair.public_key, good));
  EXPECT_TRUE(VerifyJSON(k.server, "ed25519:2", k.pair.public_key, good));
  EXPECT_TRUE(VerifyJSON(k.server, k.keyID, k.pair.public_key, "{}"));
  EXPECT_TRUE(VerifyJSON(k.server, k.keyID, k.pair.public_key, R"({"signatures":{"domain":{"ed25519:1":"!!"}}})"));
  // The size check refuses this five-byte key before the JSON is parsed.
  EXPECT_TRUE(VerifyJSON(k.server, k.keyID, "short", good));
}

// The event vectors: content hash, then a signature over the redacted form.
TEST(EventSigningTest, Vectors) {
  TestKey k = LoadKey();
  auto v = LoadVector("event-signing.json");
  for (const auto& c : v.at("cases").as_array()) {
    SCOPED_TRACE(Str(c.at("name")));
    const auto& input = c.at("input").as_object();
    const auto& want = c.at("signed").as_object();
    auto hash = ContentHash(input);
    ASSERT_TRUE(hash.ok());
    EXPECT_EQ(crypto::Base64EncodeUnpadded(*hash), Str(want.at("hashes").at("sha256")));

    // Every version redacts these events alike; the one with "event_id" is
    // a format-1 event, the other a format-2 one.
    std::vector<std::string> versions = input.contains("event_id") ? std::vector<std::string>{"1", "2"}
                                                                   : std::vector<std::string>{"3", "4", "5", "6", "7"};
    for (const auto& version : versions) {
      boost::json::object withHash = input;
      // The expected object contains "hashes", so the hash has to be in the event before Sign
      // runs.
      withHash["hashes"] = boost::json::object{{"sha256", crypto::Base64EncodeUnpadded(*hash)}};
      auto ev = NewEventFromTrustedJSON(*EncodeCanonicalJSON(withHash), false, version);
      ASSERT_TRUE(ev.ok()) << ev.error().Message();
      Event signedEv = ev->Sign(k.server, k.keyID, k.pair.private_key);
      // Compared as JSON values, so the order of members does not matter.
      EXPECT_EQ(boost::json::value(signedEv.JSONObject()), boost::json::value(want)) << version;
      EXPECT_EQ(signedEv.Content(), ev->Content());
      // Signing must not change the ID. From version 3 on it derives from the reference hash,
      // which does not cover signatures.
      EXPECT_EQ(signedEv.EventID(), ev->EventID());
      // Verification uses the redacted event because that is the form Sign covers; content that
      // redaction drops would otherwise break the match.
      EXPECT_FALSE(VerifyJSON(k.server, k.keyID, k.pair.public_key, signedEv.Redact().JSON())) << version;
    }
  }
}

}  // namespace
}  // namespace hollowmere
