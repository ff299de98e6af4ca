/*
 * Converts key records between C++ values and JSON, and decides when a key counts as valid. A
 * published key document enters through ServerKeys::FromJSON, which keeps the received text next
 * to the parsed fields; CheckSelfSigned verifies that text, and LookupResults flattens the fields
 * into the map that fetchers and stores exchange. LookupResults does not check signatures itself,
 * so a caller that needs the check must run it separately. Readers return the error of the first
 * malformed member instead of a partial record.
 */
#include "hollowmere/keys.h"

#include <fmt/format.h>

#include <algorithm>

#include "hollowmere/canonicaljson.h"
#include "hollowmere/detail.h"
#include "hollowmere/signing.h"
#include "internal/goformat.h"

namespace hollowmere {

namespace {

using korvalin::NewError;

// 604,800,000 ms. The ull suffix on the first factor makes the whole product 64-bit.
constexpr Timestamp kSevenDaysMS = 7ull * 24 * 60 * 60 * 1000;

Error ReadTimestamp(const boost::json::object& o, std::string_view key, Timestamp& out) {
  const boost::json::value* v = o.if_contains(key);
  // Absent and null both leave out untouched, so the caller's initial value, 0 throughout this
  // code, stays.
  if (!v || v->is_null()) return Error();
  // Boost.JSON's parser stores a non-negative integer as int64 when it fits and as uint64 above
  // that, so both kinds are accepted. Negative numbers and doubles such as 1.5 are refused.
  if (v->is_uint64()) {
    out = v->get_uint64();
  } else if (v->is_int64() && v->get_int64() >= 0) {
    out = static_cast<Timestamp>(v->get_int64());
  } else {
    return NewError(fmt::format("json: {} must be a non-negative integer", korvalin::GoQuote(key)));
  }
  return Error();
}

Result<Base64Bytes> ReadKey(const boost::json::value& v) {
  const auto* o = v.if_object();
  if (!o) return NewError("json: a verify key must be an object");
  const boost::json::value* key = o->if_contains("key");
  if (!key) return NewError("json: \"key\" is missing");
  return Base64Bytes::FromJSON(*key);
}

}  // namespace

Result<PublicKeyLookupRequest> PublicKeyLookupRequest::Parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return NewError("expected at least one / separator in " + std::string(text));
  }
  // "example.org/ed25519:a/b" gives server "example.org" and key ID "ed25519:a/b". Neither half is
  // checked, so "/" gives two empty strings.
  return PublicKeyLookupRequest{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

boost::json::value PublicKeyLookupRequest::ToJSON() const {
  return boost::json::object{{"server_name", ServerName}, {"key_id", KeyID}};
}

Result<PublicKeyLookupRequest> PublicKeyLookupRequest::FromJSON(const boost::json::value& v) {
  const auto* o = v.if_object();
  if (!o) return NewError("json: a key lookup request must be an object");
  PublicKeyLookupRequest out;
  KV_TRY(korvalin::json::ReadString(*o, "server_name", out.ServerName));
  KV_TRY(korvalin::json::ReadString(*o, "key_id", out.KeyID));
  return out;
}

// For a retired key strict is ignored, and a time equal to ExpiredTS is already too late. In
// strict mode the 7-day cap limits a far-off ValidUntilTS: with now 1,000,000,000 and ValidUntilTS
// 2,000,000,000 the limit is 1,604,800,000, and that moment itself still passes.
bool PublicKeyLookupResult::WasValidAt(Timestamp at, bool strict, Timestamp now) const {
  if (ExpiredTS != 0) return at < ExpiredTS;
  if (!strict) return true;
  if (ValidUntilTS == 0) return false;
  return at <= std::min(ValidUntilTS, now + kSevenDaysMS);
}

boost::json::value PublicKeyLookupResult::ToJSON() const {
  return boost::json::object{
      {"key", VerifyKey.Key.ToJSON()}, {"expired_ts", ExpiredTS}, {"valid_until_ts", ValidUntilTS}};
}

Result<PublicKeyLookupResult> PublicKeyLookupResult::FromJSON(const boost::json::value& v) {
  const auto* o = v.if_object();
  if (!o) return NewError("json: a key lookup result must be an object");
  PublicKeyLookupResult out;
  KV_ASSIGN_OR_RETURN(out.VerifyKey.Key, ReadKey(v));
  KV_TRY(ReadTimestamp(*o, "expired_ts", out.ExpiredTS));
  KV_TRY(ReadTimestamp(*o, "valid_until_ts", out.ValidUntilTS));
  return out;
}

std::string ServerKeys::ToJSON() const {
  // The fields are ignored while Raw is set, so editing a parsed document has no effect here
  // unless Raw is cleared.
  if (!Raw.empty()) return Raw;
  boost::json::object verify, old;
  for (const auto& [id, k] : VerifyKeys) verify[id] = boost::json::object{{"key", k.Key.ToJSON()}};
  for (const auto& [id, k] : OldVerifyKeys) {
    old[id] = boost::json::object{{"key", k.Key.ToJSON()}, {"expired_ts", k.ExpiredTS}};
  }
  boost::json::object o{{"server_name", ServerName},
                        {"verify_keys", std::move(verify)},
                        {"old_verify_keys", std::move(old)},
                        {"valid_until_ts", ValidUntilTS}};
  return EncodeJSON(o);
}

Result<ServerKeys> ServerKeys::FromJSON(std::string_view json) {
  JSONParseOptions opts;
  opts.strict_numbers = false;
  auto parsed = ParseJSON(json, opts);
  if (!parsed.ok()) return korvalin::Errorf("hollowmere: server keys: {}", parsed.error());
  const auto* o = parsed->if_object();
  if (!o) return NewError("hollowmere: server keys must be a JSON object");
  ServerKeys out;
  out.Raw = std::string(json);
  KV_TRY(korvalin::json::ReadString(*o, "server_name", out.ServerName));
  KV_TRY(ReadTimestamp(*o, "valid_until_ts", out.ValidUntilTS));
  const boost::json::object* keys = nullptr;
  KV_TRY(korvalin::json::ReadObject(*o, "verify_keys", keys));
  if (keys) {
    for (const auto& [id, v] : *keys) {
      KV_ASSIGN_OR_RETURN(Base64Bytes key, ReadKey(v));
      out.VerifyKeys[std::string(id)] = VerifyKey{std::move(key)};
    }
  }
  KV_TRY(korvalin::json::ReadObject(*o, "old_verify_keys", keys));
  if (keys) {
    for (const auto& [id, v] : *keys) {
      OldVerifyKey old;
      KV_ASSIGN_OR_RETURN(old.Key, ReadKey(v));
      // get_object cannot throw here, since ReadKey has already refused a value that is not an
      // object.
      KV_TRY(ReadTimestamp(v.get_object(), "expired_ts", old.ExpiredTS));
      out.OldVerifyKeys[std::string(id)] = std::move(old);
    }
  }
  return out;
}

KeyLookupResults ServerKeys::LookupResults() const {
  KeyLookupResults out;
  for (const auto& [id, k] : VerifyKeys) {
    // The 0 marks a key that is not retired, which sends WasValidAt to its strict and ValidUntilTS
    // tests.
    out[PublicKeyLookupRequest{ServerName, id}] = PublicKeyLookupResult{k, 0, ValidUntilTS};
  }
  for (const auto& [id, k] : OldVerifyKeys) {
    // An ID present in both maps ends as the retired entry, because this loop runs second.
    out[PublicKeyLookupRequest{ServerName, id}] = PublicKeyLookupResult{VerifyKey{k.Key}, k.ExpiredTS, ValidUntilTS};
  }
  return out;
}

Error ServerKeys::CheckSelfSigned(const hollowmere::ServerName& asked) const {
  // VerifyJSON below is given the document's own name, so without this test a document of another
  // server would pass on its own signature.
  if (ServerName != asked) {
    return NewError(fmt::format("hollowmere: key document names server {}, not {}", korvalin::GoQuote(ServerName),
                                korvalin::GoQuote(asked)));
  }
  std::string json = ToJSON();
  Error last = NewError(
      fmt::format("hollowmere: key document of {} is not signed by any of its keys", korvalin::GoQuote(ServerName)));
  // Old keys are not tried. One good signature is enough; when there is none, the caller gets the
  // error of the last key ID in map order, or the message prepared above when VerifyKeys is empty.
  for (const auto& [id, k] : VerifyKeys) {
    Error err = VerifyJSON(ServerName, id, k.Key.bytes, json);
    if (err.IsNil()) return Error();
    last = err;
  }
  return last;
}

boost::json::value PublicKeyNotaryLookupRequest::ToJSON() const {
  boost::json::object servers;
  for (const auto& [server, keys] : ServerKeys) {
    boost::json::object byKey;
    for (const auto& [id, c] : keys) byKey[id] = boost::json::object{{"minimum_valid_until_ts", c.MinimumValidUntilTS}};
    servers[server] = std::move(byKey);
  }
  return boost::json::object{{"server_keys", std::move(servers)}};
}

Result<PublicKeyNotaryLookupRequest> PublicKeyNotaryLookupRequest::FromJSON(const boost::json::value& v) {
  const auto* o = v.if_object();
  if (!o) return NewError("json: a notary lookup request must be an object");
  PublicKeyNotaryLookupRequest out;
  const boost::json::object* servers = nullptr;
  KV_TRY(korvalin::json::ReadObject(*o, "server_keys", servers));
  if (!servers) return out;
  for (const auto& [server, keys] : *servers) {
    const auto* byKey = keys.if_object();
    if (!byKey) return NewError("json: \"server_keys\" entries must be objects");
    // Creates the entry before the loop, so a server with an empty object is kept with no key IDs.
    auto& dst = out.ServerKeys[std::string(server)];
    for (const auto& [id, c] : *byKey) {
      const auto* co = c.if_object();
      if (!co) return NewError("json: key criteria must be objects");
      KV_ASSIGN_OR_RETURN(dst[std::string(id)], PublicKeyNotaryQueryCriteria::FromJSON(*co));
    }
  }
  return out;
}

boost::json::value PublicKeyNotaryQueryCriteria::ToJSON() const {
  return boost::json::object{{"minimum_valid_until_ts", MinimumValidUntilTS}};
}

Result<PublicKeyNotaryQueryCriteria> PublicKeyNotaryQueryCriteria::FromJSON(const boost::json::value& v) {
  const auto* co = v.if_object();
  if (!co) return NewError("json: key criteria must be objects");
  PublicKeyNotaryQueryCriteria crit;
  KV_TRY(ReadTimestamp(*co, "minimum_valid_until_ts", crit.MinimumValidUntilTS));
  return crit;
}

PublicKeyNotaryLookupRequest PublicKeyNotaryLookupRequest::FromLookupRequests(const KeyLookupRequests& requests) {
  PublicKeyNotaryLookupRequest out;
  // Indexing creates the levels as needed: a request for key ed25519:1 of example.org at 500
  // becomes an entry under example.org with minimum 500, and further keys of that server join the
  // same inner map.
  for (const auto& [req, ts] : requests) out.ServerKeys[req.ServerName][req.KeyID].MinimumValidUntilTS = ts;
  return out;
}

}  // namespace hollowmere
