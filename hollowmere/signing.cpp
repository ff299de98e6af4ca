/*
 * Signs JSON objects with ed25519 and verifies such signatures. Both directions take the covered
 * bytes from SignedBytes, so signer and verifier agree on them whatever key order or spacing the
 * text came with. SignJSON puts its signature into the parsed object and returns the whole object
 * re-encoded. VerifyJSON stops at the first check that fails and reaches the signature itself
 * last.
 */
#include "hollowmere/signing.h"

#include <fmt/format.h>

#include "hollowmere/canonicaljson.h"
#include "hollowmere/detail.h"
#include "internal/crypto.h"
#include "internal/goformat.h"

namespace hollowmere {

namespace {
namespace crypto = korvalin::crypto;
using korvalin::NewError;

// The canonical bytes a signature covers: the object without its top-level
// "signatures" and "unsigned".
Result<std::string> SignedBytes(boost::json::object obj) {
  // obj is a by-value copy, so erasing here leaves the caller's members in place; SignJSON still
  // needs them for its output.
  obj.erase("signatures");
  obj.erase("unsigned");
  return EncodeCanonicalJSON(obj, false);
}
}  // namespace

Result<std::string> SignJSON(std::string_view signingName, std::string_view keyID, std::string_view privateKey,
                             std::string_view json) {
  JSONParseOptions opts;
  opts.strict_numbers = false;
  auto parsed = ParseJSON(json, opts);
  if (!parsed.ok()) return korvalin::Errorf("hollowmere.SignJSON: {}", parsed.error());
  if (!parsed->is_object()) return NewError("hollowmere.SignJSON: JSON is not an object");
  if (privateKey.size() != crypto::kEd25519PrivateKeySize) {
    return NewError("hollowmere.SignJSON: private key must be 64 bytes");
  }
  boost::json::object& obj = parsed->get_object();
  KV_ASSIGN_OR_RETURN(std::string message, SignedBytes(obj));
  std::string sig = crypto::Base64EncodeUnpadded(crypto::Ed25519Sign(privateKey, message));

  boost::json::value& sigs = obj["signatures"];
  // operator[] inserts null for an absent key, so this one test covers a missing member and one of
  // the wrong type. Such a value is replaced by an empty object, while an existing object keeps
  // its entries.
  if (!sigs.is_object()) sigs = boost::json::object();
  boost::json::value& entity = sigs.get_object()[signingName];
  if (!entity.is_object()) entity = boost::json::object();
  // Signing again with the same name and key ID overwrites the earlier signature.
  entity.get_object()[keyID] = sig;
  return EncodeCanonicalJSON(obj, false);
}

Error VerifyJSON(std::string_view signingName, std::string_view keyID, std::string_view publicKey,
                 std::string_view json) {
  if (publicKey.size() != crypto::kEd25519PublicKeySize) {
    return NewError("hollowmere: public key must be 32 bytes");
  }
  JSONParseOptions opts;
  opts.strict_numbers = false;
  auto parsed = ParseJSON(json, opts);
  if (!parsed.ok()) return korvalin::Errorf("hollowmere: unable to parse JSON: {}", parsed.error());
  const auto* obj = parsed->if_object();
  if (!obj) return NewError("hollowmere: JSON is not an object");
  const boost::json::value* sigs = obj->if_contains("signatures");
  if (!sigs || !sigs->is_object()) return NewError("hollowmere: no signatures in JSON");
  const boost::json::value* entity = sigs->get_object().if_contains(signingName);
  if (!entity || !entity->is_object()) {
    return NewError(fmt::format("hollowmere: no signatures from {}", korvalin::GoQuote(signingName)));
  }
  const boost::json::value* sig = entity->get_object().if_contains(keyID);
  if (!sig || !sig->is_string()) {
    return NewError(fmt::format("hollowmere: no signature from {} with key ID {}", korvalin::GoQuote(signingName),
                                korvalin::GoQuote(keyID)));
  }
  auto raw = crypto::Base64Decode(sig->get_string());
  // Text that does not decode is reported separately from a signature that decodes but does not
  // match.
  if (!raw) return NewError("hollowmere: signature is not valid unpadded base64");
  KV_ASSIGN_OR_RETURN(std::string message, SignedBytes(*obj));
  if (!crypto::Ed25519Verify(publicKey, message, *raw)) {
    return NewError(fmt::format("hollowmere: bad signature from {} with key ID {}", korvalin::GoQuote(signingName),
                                korvalin::GoQuote(keyID)));
  }
  // An empty Error means success, so a caller testing the result as a condition sees true on
  // failure.
  return Error();
}

}  // namespace hollowmere
