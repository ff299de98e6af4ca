#pragma once
// Signing and verifying JSON objects with ed25519, and the interface through
// which events get their signatures checked against fetched keys.

#include <string>
#include <string_view>
#include <vector>

#include "hollowmere/identifiers.h"
#include "internal/context.h"

namespace hollowmere {

// This server's signing identity: the name it signs as, the ID of its key
// and the key in its 64-byte form (seed || public key).
struct SigningInfo {
  hollowmere::ServerName ServerName;
  hollowmere::KeyID KeyID;
  std::string PrivateKey;
};

// Adds an ed25519 signature of the object's canonical JSON (without
// "signatures" and "unsigned") under "signatures" -> signingName -> keyID.
// Signatures already present stay. privateKey is the 64-byte form
// (seed || public key). Fails when the text is not a JSON object.
Result<std::string> SignJSON(std::string_view signingName, std::string_view keyID, std::string_view privateKey,
                             std::string_view json);
// The same with the identity's name, key ID and key.
inline Result<std::string> SignJSON(const SigningInfo& signer, std::string_view json) {
  return SignJSON(signer.ServerName, signer.KeyID, signer.PrivateKey, json);
}

// nil when "signatures"[signingName][keyID] of the object is a valid
// unpadded-base64 ed25519 signature by publicKey of the object's canonical
// JSON without "signatures" and "unsigned".
Error VerifyJSON(std::string_view signingName, std::string_view keyID, std::string_view publicKey,
                 std::string_view json);

// One signature check for a JSONVerifier: Message must carry a valid
// signature of ServerName with a key valid at AtTS.
struct VerifyJSONRequest {
  hollowmere::ServerName ServerName;
  Timestamp AtTS = 0;
  std::string Message;
  bool StrictValidityChecking = false;
};

struct VerifyJSONResult {
  // nil when the message verified.
  korvalin::Error Error;
};

// Checks signatures with keys it finds itself (the key ring). Kept apart
// from events so that they do not depend on key fetching.
class JSONVerifier {
 public:
  virtual ~JSONVerifier() = default;
  // One result per request, in order; the overall error only when the
  // verification could not run at all.
  virtual Result<std::vector<VerifyJSONResult>> VerifyJSONs(korvalin::Context ctx,
                                                            const std::vector<VerifyJSONRequest>& requests) = 0;
};

}  // namespace hollowmere
