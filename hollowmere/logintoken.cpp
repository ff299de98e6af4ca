/*
 * Builds a login token by letting libmacaroons compute the chained MAC and then writing the
 * version 2 binary form by hand. GenerateLoginToken adds the caveats one by one, takes the final
 * signature, and serialises the same identifier and caveat list with PutField and PutVarint. The
 * two passes must agree: a caveat altered, dropped or reordered in just one of them gives a token
 * whose signature no longer matches.
 */
#include "hollowmere/logintoken.h"

#include <macaroons.h>

#include <memory>
#include <vector>

#include "internal/crypto.h"

namespace hollowmere {

namespace {

// Seven bits per byte, lowest group first, with the high bit set while more follow: 300 becomes
// 0xAC 0x02, and 0 still writes one byte.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Version 2 field types.
constexpr char kFieldEOS = 0;
constexpr char kFieldLocation = 1;
constexpr char kFieldIdentifier = 2;
constexpr char kFieldSignature = 6;

void PutField(std::string& out, char type, std::string_view data) {
  out.push_back(type);
  PutVarint(out, data.size());
  out.append(data);
}

std::string ReturnCodeText(macaroon_returncode rc) {
  switch (rc) {
    case MACAROON_SUCCESS:
      return "success";
    case MACAROON_OUT_OF_MEMORY:
      return "out of memory";
    case MACAROON_HASH_FAILED:
      return "hash failed";
    case MACAROON_INVALID:
      return "invalid macaroon";
    case MACAROON_TOO_MANY_CAVEATS:
      return "too many caveats";
    case MACAROON_CYCLE:
      return "discharge caveats form a cycle";
    case MACAROON_BUF_TOO_SMALL:
      return "buffer too small";
    case MACAROON_NOT_AUTHORIZED:
      return "not authorized";
    case MACAROON_NO_JSON_SUPPORT:
      return "no JSON support";
  }
  return "error " + std::to_string(static_cast<int>(rc));
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

korvalin::Result<std::string> GenerateLoginToken(const TokenOptions& op) {
  if (op.ServerPrivateKey.empty() || op.ServerName.empty() || op.UserID.empty()) {
    return korvalin::NewError("The given TokenOptions is invalid");
  }
  auto lifetime = op.Duration.count() == 0 ? std::chrono::milliseconds(kDefaultLoginTokenLifetime) : op.Duration;
  // The caveat holds an absolute time in milliseconds: with Duration 0 at clock 1,700,000,000,000
  // it reads "time < 1700000300000".
  auto expiry = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch() + lifetime)
                    .count();
  // Random, so equal options give different tokens even within one millisecond.
  std::string id = korvalin::crypto::RandomString(16);
  std::vector<std::string> caveats = {
      "gen = 1",
      "user_id = " + op.UserID,
      "type = login",
      "time < " + std::to_string(expiry),
  };

  macaroon_returncode rc = MACAROON_SUCCESS;
  struct Deleter {
    void operator()(macaroon* m) const { macaroon_destroy(m); }
  };
  std::unique_ptr<macaroon, Deleter> m(macaroon_create(U(op.ServerName), op.ServerName.size(), U(op.ServerPrivateKey),
                                                       op.ServerPrivateKey.size(), U(id), id.size(), &rc));
  if (!m) return korvalin::Errorf("Macaroon creation failed: {}", ReturnCodeText(rc));
  for (const auto& c : caveats) {
    std::unique_ptr<macaroon, Deleter> next(macaroon_add_first_party_caveat(m.get(), U(c), c.size(), &rc));
    if (!next) return korvalin::Errorf("Macaroon creation failed: {}", ReturnCodeText(rc));
    // Adding a caveat returns a new macaroon; this assignment frees the old one, which had to live
    // until the call was over.
    m = std::move(next);
  }
  const unsigned char* sig = nullptr;
  size_t sigSize = 0;
  // sig points into the macaroon, so m must stay alive until the signature field is written.
  macaroon_signature(m.get(), &sig, &sigSize);

  std::string out;
  out.push_back(2);
  PutField(out, kFieldLocation, op.ServerName);
  PutField(out, kFieldIdentifier, id);
  out.push_back(kFieldEOS);
  for (const auto& c : caveats) {
    PutField(out, kFieldIdentifier, c);
    out.push_back(kFieldEOS);
  }
  // A second mark in a row, an empty section, ends the caveat list.
  out.push_back(kFieldEOS);
  PutField(out, kFieldSignature, std::string_view(reinterpret_cast<const char*>(sig), sigSize));
  return korvalin::crypto::Base64URLEncodeUnpadded(out);
}

}  // namespace hollowmere
