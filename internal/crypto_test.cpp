/*
 * Checks the crypto functions against fixed vectors, round trips and input that must be refused.
 * Digests are compared through HexEncode, so those tests depend on its lowercase output too. The
 * random functions have no fixed answer and are checked by length, alphabet and spread.
 */
#include "internal/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace korvalin::crypto {
namespace {

TEST(CryptoTest, Base64Forms) {
  // The rows cover remainders of zero, one and two bytes. The last one encodes to symbols 62 and
  // 63, where the standard and URL-safe alphabets differ.
  struct Case {
    std::string raw, std, std_unpadded, url_unpadded;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"\xfb\xff", "+/8=", "+/8", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.std);
    EXPECT_EQ(Base64EncodeUnpadded(c.raw), c.std_unpadded);
    EXPECT_EQ(Base64URLEncodeUnpadded(c.raw), c.url_unpadded);
    EXPECT_EQ(Base64Decode(c.std).value(), c.raw);
    EXPECT_EQ(Base64Decode(c.std_unpadded).value(), c.raw);
    EXPECT_EQ(Base64URLDecode(c.url_unpadded).value(), c.raw);
  }
  EXPECT_FALSE(Base64Decode("Z").has_value());
  EXPECT_FALSE(Base64Decode("Zh").has_value());  // non-zero trailing bits
  EXPECT_EQ(Base64DecodeLenient("Zh").value(), "f");
  // The length checks accept this, as 2 symbols and 2 pads make 4; the '!' is what gets it
  // refused.
  EXPECT_FALSE(Base64Decode("Z!==").has_value());
}

TEST(CryptoTest, HashesMatchKnownDigests) {
  EXPECT_EQ(HexEncode(SHA256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(SHA1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HexEncode(HMACSHA256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_EQ(HexEncode(HMACSHA1("key", "The quick brown fox jumps over the lazy dog")),
            "de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9");
  EXPECT_EQ(HexEncode(Blake2b256("")), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  EXPECT_EQ(FNV1a64(""), 14695981039346656037ull);
  EXPECT_EQ(FNV1a64("a"), 0xaf63dc4c8601ec8cull);
}

TEST(CryptoTest, HexRoundTrip) {
  // The explicit length is needed because the first byte is NUL, which would end a plain literal.
  EXPECT_EQ(HexDecode("00ff10").value(), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(HexDecode("0").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
}

TEST(CryptoTest, RandomStringAlphabet) {
  std::string s = RandomString(1000);
  EXPECT_EQ(s.size(), 1000u);
  for (char c : s) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_NE(RandomString(32), RandomString(32));
  // Short, exactly one buffer, and longer than one draw.
  for (size_t n : {0u, 1u, 12u, 256u, 300u}) EXPECT_EQ(RandomString(n).size(), n);
  // Every symbol turns up, none outside the alphabet.
  std::set<char> seen;
  // With 20000 draws each symbol is expected about 322 times, so a missing one points to a fault
  // and not to chance.
  for (char c : RandomString(20000)) seen.insert(c);
  EXPECT_EQ(seen.size(), 62u);
}

TEST(CryptoTest, Ed25519SignVerify) {
  // A fixed seed keeps the key pair the same from run to run.
  auto kp = Ed25519FromSeed(std::string(32, '\x01')).value();
  auto sig = Ed25519Sign(kp.private_key, "msg");
  EXPECT_TRUE(Ed25519Verify(kp.public_key, "msg", sig));
  EXPECT_FALSE(Ed25519Verify(kp.public_key, "msh", sig));
  // Dropping one byte leaves 63, which fails the length check before any signature arithmetic.
  EXPECT_FALSE(Ed25519Verify(kp.public_key, "msg", sig.substr(1)));
  EXPECT_FALSE(Ed25519FromSeed("short").has_value());
}

TEST(CryptoTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
}

}  // namespace
}  // namespace korvalin::crypto
