/*
 * Checks that the store answers a request from the server name alone and leaves out names that are
 * not the lowercase hex of a key. One generated key is asked for under two key IDs, next to five
 * altered or foreign names, and the result is then examined entry by entry.
 */
#include "overlay/signing/keydb.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/crypto.h"

namespace korvalin::signing {
namespace {

TEST(YggdrasilKeysTest, AnswersNamesThatAreKeys) {
  crypto::Ed25519KeyPair kp = crypto::Ed25519Generate();
  std::string name = crypto::HexEncode(kp.public_key);
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string kKeyID = "ed25519:korvalin-demo-yggdrasil";

  hollowmere::KeyLookupRequests reqs = {
      {{name, kKeyID}, 1},
      {{name, "ed25519:other"}, 2},
      {{upper, kKeyID}, 3},                 // another spelling is another server
      {{name.substr(2), kKeyID}, 4},        // too short
      {{name + "00", kKeyID}, 5},           // too long
      {{std::string(64, 'g'), kKeyID}, 6},  // not hex
      {{"example.org", kKeyID}, 7},
  };
  YggdrasilKeys db;
  EXPECT_EQ(db.FetcherName(), "yggdrasil");
  Result<hollowmere::KeyLookupResults> got = db.FetchKeys(Context::Background(), reqs);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The five unusable names cause no error, they are just absent. With the two lookups below, this
  // count shows that nothing else was answered.
  ASSERT_EQ(got->size(), 2u);

  hollowmere::Timestamp now_ms = hollowmere::TimestampNow();
  for (const std::string& id : {kKeyID, std::string("ed25519:other")}) {
    auto it = got->find({name, id});
    ASSERT_NE(it, got->end()) << id;
    EXPECT_EQ(it->second.VerifyKey.Key.bytes, kp.public_key);
    EXPECT_EQ(it->second.ExpiredTS, 0u);
    // Far enough ahead to pass a strict validity check (capped at a week).
    EXPECT_GT(it->second.ValidUntilTS, now_ms + 8ull * 24 * 3600 * 1000);
    EXPECT_TRUE(it->second.WasValidAt(now_ms, true));
  }
  // An Error converts to true when it holds a failure, so false here means success.
  EXPECT_FALSE(db.StoreKeys(Context::Background(), *got));
}

}  // namespace
}  // namespace korvalin::signing
