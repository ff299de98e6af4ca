#pragma once
// Server signing keys: the lookup records the key ring and its stores
// exchange, a server's published key document, the notary query body, and
// the interfaces of the places keys come from.

#include <boost/json.hpp>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "hollowmere/identifiers.h"
#include "internal/context.h"

namespace hollowmere {

// A key asked for: which server, which key. As a JSON object key it is the
// text form "<server name>/<key ID>".
struct PublicKeyLookupRequest {
  hollowmere::ServerName ServerName;  // "server_name"
  hollowmere::KeyID KeyID;            // "key_id"

  std::string String() const { return ServerName + "/" + KeyID; }
  // Splits at the first "/"; fails with "expected at least one / separator
  // in <text>" when there is none.
  static Result<PublicKeyLookupRequest> Parse(std::string_view text);

  boost::json::value ToJSON() const;
  static Result<PublicKeyLookupRequest> FromJSON(const boost::json::value& v);

  friend bool operator==(const PublicKeyLookupRequest&, const PublicKeyLookupRequest&) = default;
  friend auto operator<=>(const PublicKeyLookupRequest& a, const PublicKeyLookupRequest& b) {
    return std::tie(a.ServerName, a.KeyID) <=> std::tie(b.ServerName, b.KeyID);
  }
};

// A verify key; JSON {"key": unpadded base64}.
struct VerifyKey {
  Base64Bytes Key;
  friend bool operator==(const VerifyKey&, const VerifyKey&) = default;
};

// A retired verify key and when it stopped being used.
struct OldVerifyKey {
  Base64Bytes Key;
  Timestamp ExpiredTS = 0;  // "expired_ts"
  friend bool operator==(const OldVerifyKey&, const OldVerifyKey&) = default;
};

// A looked-up key with its validity. JSON {"key", "expired_ts",
// "valid_until_ts"}.
struct PublicKeyLookupResult {
  hollowmere::VerifyKey VerifyKey;
  Timestamp ExpiredTS = 0;     // set for a retired key
  Timestamp ValidUntilTS = 0;  // when the owner said to fetch it again

  // With ExpiredTS set: at < ExpiredTS. Otherwise true without strict
  // checking; with it false when ValidUntilTS is 0, else at <= the earlier of
  // ValidUntilTS and now plus 7 days.
  bool WasValidAt(Timestamp at, bool strict, Timestamp now = TimestampNow()) const;

  boost::json::value ToJSON() const;
  static Result<PublicKeyLookupResult> FromJSON(const boost::json::value& v);
  friend bool operator==(const PublicKeyLookupResult&, const PublicKeyLookupResult&) = default;
};

using KeyLookupRequests = std::map<PublicKeyLookupRequest, Timestamp>;  // key -> the time it must be valid at
using KeyLookupResults = std::map<PublicKeyLookupRequest, PublicKeyLookupResult>;

// A server's key document as published under /_matrix/key/v2/server. The
// bytes it was read from are kept: they carry the signatures, and a notary
// passes them on as received.
struct ServerKeys {
  std::string Raw;                                          // the JSON as received; empty for a document built here
  hollowmere::ServerName ServerName;                        // "server_name"
  std::map<hollowmere::KeyID, VerifyKey> VerifyKeys;        // "verify_keys"
  Timestamp ValidUntilTS = 0;                               // "valid_until_ts"
  std::map<hollowmere::KeyID, OldVerifyKey> OldVerifyKeys;  // "old_verify_keys"

  // Raw when set, else the fields (and no signatures).
  std::string ToJSON() const;
  static Result<ServerKeys> FromJSON(std::string_view json);
  // The keys of the document as lookup results: current keys valid until
  // ValidUntilTS, old ones with their expiry.
  KeyLookupResults LookupResults() const;
  // nil when ServerName is the server asked and the document carries a
  // valid signature of that server by one of its own current keys.
  Error CheckSelfSigned(const hollowmere::ServerName& asked) const;
};

struct PublicKeyNotaryQueryCriteria {
  Timestamp MinimumValidUntilTS = 0;  // "minimum_valid_until_ts"; 0: no minimum

  boost::json::value ToJSON() const;
  static Result<PublicKeyNotaryQueryCriteria> FromJSON(const boost::json::value& v);
};

// The body of POST /_matrix/key/v2/query.
struct PublicKeyNotaryLookupRequest {
  std::map<hollowmere::ServerName, std::map<hollowmere::KeyID, PublicKeyNotaryQueryCriteria>> ServerKeys;

  boost::json::value ToJSON() const;
  static Result<PublicKeyNotaryLookupRequest> FromJSON(const boost::json::value& v);
  // One criteria entry per request, with the request's time as minimum.
  static PublicKeyNotaryLookupRequest FromLookupRequests(const KeyLookupRequests& requests);
};

// A source of server keys. Requests it cannot answer are left out of the
// result.
class KeyFetcher {
 public:
  virtual ~KeyFetcher() = default;
  virtual Result<KeyLookupResults> FetchKeys(korvalin::Context ctx, const KeyLookupRequests& requests) = 0;
  // A name for logs.
  virtual std::string FetcherName() const = 0;
};

// A store of keys: fetched keys are written back into it.
class KeyDatabase : public KeyFetcher {
 public:
  virtual Error StoreKeys(korvalin::Context ctx, const KeyLookupResults& results) = 0;
};

}  // namespace hollowmere
