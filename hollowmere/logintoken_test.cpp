/*
 * Tests token generation by decoding the token with a small parser of its own and recomputing the
 * MAC chain with plain HMAC calls, so neither check relies on the macaroon library. ParseV2 splits
 * the bytes into sections and a signature, and the first test compares those with the options it
 * passed in. The second test covers refused options.
 */
#include "hollowmere/logintoken.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/crypto.h"

namespace hollowmere {
namespace {

struct Field {
  int type;
  std::string data;
};

// Reads the version 2 binary form: the version byte, then packets of
// (type, varint length, data) and end-of-section bytes.
bool ParseV2(const std::string& bin, std::vector<std::vector<Field>>* sections, std::string* sig) {
  size_t i = 0;
  if (bin.empty() || bin[i++] != 2) return false;
  std::vector<Field> cur;
  auto varint = [&](uint64_t* v) {
    *v = 0;
    // Lowest group first: 0xAC 0x02 reads as 0x2C + (2 << 7) = 300. Input that ends while the high
    // bit is still set fails.
    for (int shift = 0; i < bin.size(); shift += 7) {
      unsigned char c = static_cast<unsigned char>(bin[i++]);
      *v |= uint64_t(c & 0x7F) << shift;
      if (!(c & 0x80)) return true;
    }
    return false;
  };
  while (i < bin.size()) {
    int type = static_cast<unsigned char>(bin[i++]);
    if (type == 0) {
      sections->push_back(std::move(cur));
      // A moved-from vector has an unspecified value, so it is cleared before reuse.
      cur.clear();
      continue;
    }
    uint64_t len;
    if (!varint(&len) || i + len > bin.size()) return false;
    std::string data = bin.substr(i, len);
    i += len;
    if (type == 6) {
      *sig = data;
      // The signature must be the last thing in the token; trailing bytes fail the parse.
      return i == bin.size();
    }
    cur.push_back({type, data});
  }
  return false;
}

TEST(GenerateLoginTokenTest, MacaroonCarriesUserAndVerifiableSignature) {
  TokenOptions op{"0123456789abcdef0123456789abcdef", "example.org", "@alice:example.org", {}};
  auto token = GenerateLoginToken(op);
  ASSERT_TRUE(token.ok()) << token.error().Message();
  EXPECT_EQ(token->find('='), std::string::npos);
  auto bin = korvalin::crypto::Base64URLDecode(*token);
  ASSERT_TRUE(bin.has_value());

  std::vector<std::vector<Field>> sections;
  std::string sig;
  ASSERT_TRUE(ParseV2(*bin, &sections, &sig));
  // Header section, one per caveat (4), and the empty end of the caveats.
  ASSERT_EQ(sections.size(), 6u);
  ASSERT_EQ(sections[0].size(), 2u);
  EXPECT_EQ(sections[0][0].type, 1);
  EXPECT_EQ(sections[0][0].data, "example.org");
  EXPECT_EQ(sections[0][1].type, 2);
  EXPECT_EQ(sections[1][0].data, "gen = 1");
  EXPECT_EQ(sections[2][0].data, "user_id = @alice:example.org");
  EXPECT_EQ(sections[3][0].data, "type = login");
  EXPECT_EQ(sections[4][0].data.rfind("time < ", 0), 0u);
  EXPECT_TRUE(sections[5].empty());

  // The chained HMAC, computed independently of the token library.
  std::string s = korvalin::crypto::HMACSHA256("macaroons-key-generator", op.ServerPrivateKey);
  // Each output is the key of the next step, so the order is fixed: identifier, then the caveats
  // of sections 1 to 4. The location is not part of the chain and is compared separately above.
  s = korvalin::crypto::HMACSHA256(s, sections[0][1].data);
  for (int c = 1; c <= 4; ++c) s = korvalin::crypto::HMACSHA256(s, sections[c][0].data);
  EXPECT_EQ(korvalin::crypto::HexEncode(sig), korvalin::crypto::HexEncode(s));

  auto other = GenerateLoginToken(op);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *token);
}

TEST(GenerateLoginTokenTest, RefusesIncompleteOptions) {
  // Each case leaves out one of key, server name and user ID, so a dropped check for any of them
  // shows up.
  for (const TokenOptions& op :
       {TokenOptions{"", "s", "@u:s", {}}, TokenOptions{"k", "", "@u:s", {}}, TokenOptions{"k", "s", "", {}}}) {
    auto token = GenerateLoginToken(op);
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().Message(), "The given TokenOptions is invalid");
  }
}

}  // namespace
}  // namespace hollowmere
