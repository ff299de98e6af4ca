/*
 * Wraps libsodium and OpenSSL behind functions that take string views and return byte strings.
 * SHA-1 and the HMACs go to OpenSSL, hex and FNV are plain loops, and the rest calls Init and then
 * libsodium. The public Base64 functions only pick a variant for one shared encoder and one shared
 * decoder. Malformed text or a wrong seed length comes back as nullopt, while a wrong private key
 * length makes Ed25519Sign throw.
 */
#include "internal/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace korvalin::crypto {

void Init() {
  // The static local runs sodium_init once even when threads race here. It gives 1 when the
  // library was already initialised, so any non-negative result counts as success.
  static const bool ok = sodium_init() >= 0;
  if (!ok) {
    std::fprintf(stderr, "libsodium failed to initialise\n");
    std::abort();
  }
}

Bytes RandomBytes(size_t n) {
  Init();
  Bytes out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string RandomString(size_t n) {
  Init();
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  out.reserve(n);
  // Bytes of 248 and above are dropped (248 = 4 * 62, so every symbol is
  // equally likely); one draw with room for the dropped ones almost always
  // covers the whole string.
  unsigned char buf[256];
  while (out.size() < n) {
    // Asks for a sixteenth more than is missing, plus 4, while on average 1 byte in 32 is dropped.
    // For n = 32 that is 32 + 2 + 4 = 38 bytes; for n = 300 it would be 322, so the cap of 256
    // forces a second draw.
    size_t want = std::min(sizeof buf, (n - out.size()) + (n - out.size()) / 16 + 4);
    randombytes_buf(buf, want);
    for (size_t i = 0; i < want && out.size() < n; ++i) {
      if (buf[i] < 248) out.push_back(kAlphabet[buf[i] % 62]);
    }
  }
  // The buffer still holds the bytes the string was made from; unlike a plain memset, this wipe is
  // not optimised away.
  sodium_memzero(buf, sizeof buf);
  return out;
}

uint64_t RandomUint64() {
  Init();
  uint64_t v;
  randombytes_buf(&v, sizeof v);
  return v;
}

namespace {

std::string B64Encode(std::string_view raw, int variant) {
  Init();
  // This length counts the terminating NUL that libsodium writes: "f" padded needs 5 bytes for
  // "Zg==", and the resize below cuts it to 4.
  size_t len = sodium_base64_encoded_len(raw.size(), variant);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<Bytes> B64Decode(std::string_view text, bool url, bool lenient) {
  Init();
  // Strip padding ourselves so both padded and unpadded forms are accepted.
  size_t end = text.size();
  int pads = 0;
  while (end > 0 && text[end - 1] == '=' && pads < 2) {
    --end;
    ++pads;
  }
  std::string_view body = text.substr(0, end);
  // Padding, when present, must complete a group of four: "Zg==" gives 2 + 2 and passes, "Zg="
  // gives 3 and is refused.
  if (pads > 0 && (body.size() + pads) % 4 != 0) return std::nullopt;
  // A single leftover symbol carries 6 bits, too few for a byte.
  if (body.size() % 4 == 1) return std::nullopt;
  std::string tmp(body);
  if (lenient) {
    // Clear trailing bits that do not form a whole byte.
    static constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const char* alpha = url ? kURL : kStd;
    size_t rem = tmp.size() % 4;
    if (rem != 0 && !tmp.empty()) {
      const char* p = std::strchr(alpha, tmp.back());
      // strchr also matches the terminator, so text ending in a NUL byte would otherwise yield
      // index 64.
      if (!p || *p == '\0') return std::nullopt;
      int v = static_cast<int>(p - alpha);
      int keep_bits = rem == 2 ? 2 : 4;  // bits of the last symbol that are data
      // For "Zh", rem is 2 and the mask is 110000 in binary; 'h' is 33, 33 & 48 is 32, and the
      // symbol becomes 'g', the canonical ending.
      int mask = ((1 << keep_bits) - 1) << (6 - keep_bits);
      tmp.back() = alpha[v & mask];
    }
  }
  int variant = url ? sodium_base64_VARIANT_URLSAFE_NO_PADDING : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  Bytes out(tmp.size() * 3 / 4 + 3, '\0');
  size_t out_len = 0;
  const char* last = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), tmp.data(), tmp.size(), nullptr,
                        &out_len, &last, variant) != 0) {
    return std::nullopt;
  }
  // Given an end pointer, libsodium can report success after stopping at a foreign character.
  // "Zm9v!!!!" passes the length checks and decodes its first four symbols, so only this
  // comparison refuses it.
  if (last != tmp.data() + tmp.size()) return std::nullopt;
  out.resize(out_len);
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view raw) { return B64Encode(raw, sodium_base64_VARIANT_ORIGINAL); }
std::string Base64EncodeUnpadded(std::string_view raw) {
  return B64Encode(raw, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
}
std::string Base64URLEncode(std::string_view raw) { return B64Encode(raw, sodium_base64_VARIANT_URLSAFE); }
std::string Base64URLEncodeUnpadded(std::string_view raw) {
  return B64Encode(raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}
std::optional<Bytes> Base64Decode(std::string_view text) { return B64Decode(text, false, false); }
std::optional<Bytes> Base64URLDecode(std::string_view text) { return B64Decode(text, true, false); }
std::optional<Bytes> Base64DecodeLenient(std::string_view text) { return B64Decode(text, false, true); }

std::string HexEncode(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  // Unsigned bytes keep the shift from going negative for values of 0x80 and above, which would
  // index outside the table.
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::optional<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nib(text[i]), lo = nib(text[i + 1]);
    // Checked before the nibbles are joined, since -1 marks a character that is not a hex digit.
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

Bytes SHA256(std::string_view data) {
  Init();
  Bytes out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(data.data()),
                     data.size());
  return out;
}

Bytes SHA1(std::string_view data) {
  Bytes out(SHA_DIGEST_LENGTH, '\0');
  ::SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// The buffer fits the largest digest OpenSSL has; len then reports the real size, 32 bytes for
// SHA-256 and 20 for SHA-1.
static Bytes Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       buf, &len);
  return Bytes(reinterpret_cast<char*>(buf), len);
}

Bytes HMACSHA256(std::string_view key, std::string_view data) { return Hmac(EVP_sha256(), key, data); }
Bytes HMACSHA1(std::string_view key, std::string_view data) { return Hmac(EVP_sha1(), key, data); }

Bytes Blake2b256(std::string_view data, std::string_view key) {
  Init();
  Bytes out(32, '\0');
  // A null key of length zero selects the unkeyed hash.
  crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), 32,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     key.empty() ? nullptr : reinterpret_cast<const unsigned char*>(key.data()), key.size());
  return out;
}

uint64_t FNV1a64(std::string_view data) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) {
    // XOR before multiply is what makes this the 1a variant; the product wraps modulo 2^64. Empty
    // data returns the starting value unchanged.
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  Init();
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // Unlike memcmp, the time taken does not depend on where the first difference lies.
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Ed25519KeyPair Ed25519Generate() {
  Init();
  // libsodium gets no buffer sizes, so both strings must have their full length before the call.
  Ed25519KeyPair kp{Bytes(32, '\0'), Bytes(64, '\0')};
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(kp.public_key.data()),
                      reinterpret_cast<unsigned char*>(kp.private_key.data()));
  return kp;
}

std::optional<Ed25519KeyPair> Ed25519FromSeed(std::string_view seed) {
  Init();
  // Only a pointer is passed on, and 32 bytes are read from it, so a shorter seed must stop here.
  // The same seed gives the same pair.
  if (seed.size() != kEd25519SeedSize) return std::nullopt;
  Ed25519KeyPair kp{Bytes(32, '\0'), Bytes(64, '\0')};
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(kp.public_key.data()),
                           reinterpret_cast<unsigned char*>(kp.private_key.data()),
                           reinterpret_cast<const unsigned char*>(seed.data()));
  return kp;
}

Bytes Ed25519Sign(std::string_view private_key, std::string_view message) {
  Init();
  // The return type has no room for failure, so a bad length throws; libsodium would read 64 bytes
  // whatever the view holds.
  if (private_key.size() != kEd25519PrivateKeySize) throw std::invalid_argument("ed25519: bad private key length");
  Bytes sig(kEd25519SignatureSize, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(private_key.data()));
  return sig;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  Init();
  // Wrong lengths count as a failed verification, not as an error, so input of any size can be
  // passed in.
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(public_key.data())) == 0;
}

}  // namespace korvalin::crypto
