#pragma once
// Hashes, MACs, encodings and the CSPRNG. Every secret the server hands out
// (tokens, keys, session IDs) comes from RandomBytes (libsodium); plain
// identifiers come from internal/idgen.h.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvalin::crypto {

using Bytes = std::string;  // raw bytes

// Must be called before any other function here from several threads at
// once; every function below calls it, and it is cheap after the first time.
void Init();

Bytes RandomBytes(size_t n);
// n letters and digits (62 symbols), uniformly drawn from the CSPRNG in
// one draw (rarely two).
std::string RandomString(size_t n);
uint64_t RandomUint64();

// Base64. Encoders emit canonical output; decoders accept padded or unpadded
// input and, where noted, non-canonical trailing bits.
std::string Base64Encode(std::string_view raw);             // standard, padded
std::string Base64EncodeUnpadded(std::string_view raw);     // standard, unpadded
std::string Base64URLEncode(std::string_view raw);          // URL-safe, padded
std::string Base64URLEncodeUnpadded(std::string_view raw);  // URL-safe, unpadded
// Strict: padding optional, non-zero trailing bits refused.
std::optional<Bytes> Base64Decode(std::string_view text);
std::optional<Bytes> Base64URLDecode(std::string_view text);
// Lenient: as Base64Decode but ignores non-zero trailing bits (some published
// keys are written that way).
std::optional<Bytes> Base64DecodeLenient(std::string_view text);

std::string HexEncode(std::string_view raw);  // lowercase
std::optional<Bytes> HexDecode(std::string_view text);

Bytes SHA256(std::string_view data);
Bytes SHA1(std::string_view data);
Bytes HMACSHA256(std::string_view key, std::string_view data);
Bytes HMACSHA1(std::string_view key, std::string_view data);
// BLAKE2b with a 32-byte digest; key may be empty.
Bytes Blake2b256(std::string_view data, std::string_view key = {});
// 64-bit FNV-1a.
uint64_t FNV1a64(std::string_view data);

// Constant-time equality (length is not secret).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Ed25519.
constexpr size_t kEd25519SeedSize = 32;
constexpr size_t kEd25519PublicKeySize = 32;
constexpr size_t kEd25519PrivateKeySize = 64;  // seed || public key
constexpr size_t kEd25519SignatureSize = 64;
struct Ed25519KeyPair {
  Bytes public_key;   // 32 bytes
  Bytes private_key;  // 64 bytes
};
Ed25519KeyPair Ed25519Generate();
std::optional<Ed25519KeyPair> Ed25519FromSeed(std::string_view seed);
Bytes Ed25519Sign(std::string_view private_key, std::string_view message);
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace korvalin::crypto
