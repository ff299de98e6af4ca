// Devices, end-to-end keys, signing keys and OpenID: this server's users'
// device lists and keys for other servers, this server's own key document,
// other servers' documents as a notary, and OpenID token checks.

#include <fmt/format.h>

#include "federationapi/routing/handlers.h"
#include "federationapi/routing/jsonread.h"
#include "federationapi/routing/responses.h"
#include "hollowmere/canonicaljson.h"
#include "hollowmere/devicetypes.h"
#include "internal/crypto.h"
#include "internal/goformat.h"
#include "internal/json/json.h"
#include "internal/log.h"
#include "util/jsonerror.h"

namespace korvalin::federationapi::routing {

namespace json = boost::json;

namespace {

// The users of the map that are this server's: no other server's users
// are answered for.
template <class V>
std::map<std::string, V> localUsersOnly(std::map<std::string, V> in, const hollowmere::ServerName& serverName) {
  // erase returns the next iterator, so only the other branch advances. With serverName "one", the
  // keys "@u:one" and "@v:two" leave just "@u:one". An ID without a server name compares unequal
  // as well and is dropped.
  for (auto it = in.begin(); it != in.end();) {
    if (userServer(it->first) != serverName) {
      it = in.erase(it);
    } else {
      ++it;
    }
  }
  return in;
}

// Gives the body's top-level object or the answer to send. Valid JSON of another kind, such as an
// array or null, is refused, so callers can look up members straight away.
std::variant<json::object, util::JSONResponse> bodyObject(const FederationRequest& request) {
  auto v = parseJSON(request.Content());
  if (!v.ok()) return BadJSON("The request body could not be decoded into valid JSON. " + v.error().Message());
  if (!v->is_object()) return BadJSON("The request body could not be decoded into valid JSON. json: not an object");
  return std::move(v->get_object());
}

// A raw JSON text as a value of an answer.
json::value rawValue(const std::string& text) {
  auto v = korvalin::json::RawJSON(text).Value();
  // Text that does not parse becomes null, so one bad stored key spoils only its own entry and not
  // the whole answer.
  return v.ok() ? std::move(*v) : json::value();
}

}  // namespace

// Answers for local users only; a request for anyone else's devices is refused before the key API
// is asked.
util::JSONResponse GetUserDevices(http::Request& httpReq, deps::KeyInternalAPI& keyAPI, const std::string& userID,
                                  const hollowmere::ServerName& serverName) {
  Context ctx = httpReq.ctx;
  if (userServer(userID) != serverName) return Forbidden("Cannot query devices of users of other servers");
  deps::QueryDeviceMessagesRequest req{userID};
  deps::QueryDeviceMessagesResponse res;
  keyAPI.QueryDeviceMessages(ctx, req, res);
  // The key API reports failure inside the response, not through a return value, so this has to be
  // tested before the other fields are read.
  if (res.Error) return InternalServerError(ctx, "keyAPI.QueryDeviceMessages failed", NewError(res.Error->Err));

  hollowmere::RespUserDevices answer;
  answer.UserID = userID;
  answer.StreamID = res.StreamID;
  for (const deps::DeviceMessage& dev : res.Devices) {
    const std::string keyJSON = dev.KeyJSON.value_or("");
    auto parsed = parseJSON(keyJSON);
    // Folds both ways to fail, text that is not JSON and JSON that is not a set of device keys,
    // into one Result, so that a single check below handles them.
    Result<hollowmere::RespUserDeviceKeys> keys = parsed.ok() ? hollowmere::RespUserDeviceKeys::FromJSON(*parsed)
                                                              : Result<hollowmere::RespUserDeviceKeys>(parsed.error());
    if (!keys.ok()) {
      util::GetLogger(ctx).WithError(keys.error()).Warnf("malformed device key: {}", keyJSON);
      // One unreadable device is logged and left out; the user's other devices are still returned.
      continue;
    }
    answer.Devices.push_back({dev.DeviceID, dev.DisplayName, std::move(*keys)});
  }
  return OK(answer.ToJSON());
}

// Reads a map from user to list of device IDs, asks the key API about the local users in it and
// returns their keys as JSON. A missing or null device_keys is not an error: the query then runs
// with no users.
util::JSONResponse QueryDeviceKeys(http::Request& httpReq, const FederationRequest& request,
                                   deps::KeyInternalAPI& keyAPI, const hollowmere::ServerName& serverName) {
  Context ctx = httpReq.ctx;
  auto body = bodyObject(request);
  if (auto* answer = std::get_if<util::JSONResponse>(&body)) return std::move(*answer);
  deps::QueryKeysRequest req;
  if (const json::value* dk = std::get<json::object>(body).if_contains("device_keys"); dk && !dk->is_null()) {
    if (!dk->is_object())
      return BadJSON("The request body could not be decoded into valid JSON. json: bad device_keys");
    for (const auto& [user, devices] : dk->get_object()) {
      // The entry is made before the null test, so a user whose devices are null stays in the
      // query with an empty list, the same as if an empty array had been sent.
      std::vector<std::string>& list = req.UserToDevices[std::string(user)];
      if (devices.is_null()) continue;
      if (!devices.is_array())
        return BadJSON("The request body could not be decoded into valid JSON. json: bad devices");
      for (const json::value& d : devices.get_array()) {
        if (!d.is_string()) return BadJSON("The request body could not be decoded into valid JSON. json: bad device");
        list.emplace_back(d.get_string());
      }
    }
  }
  // Filtering follows parsing, so a malformed entry fails the request even if it belongs to
  // another server's user. Users dropped here are simply absent from the answer.
  req.UserToDevices = localUsersOnly(std::move(req.UserToDevices), serverName);
  deps::QueryKeysResponse res;
  keyAPI.QueryKeys(ctx, req, res);
  if (res.Error) return InternalServerError(ctx, "Failed to QueryKeys", NewError(res.Error->Err));
  json::object deviceKeys;
  for (const auto& [user, devices] : res.DeviceKeys) {
    json::object byDevice;
    // The keys are held as JSON text; rawValue turns them into values so that they are nested as
    // objects and not as quoted strings.
    for (const auto& [device, keys] : devices) byDevice[device] = rawValue(keys);
    deviceKeys[user] = std::move(byDevice);
  }
  return OK(json::object{{"device_keys", std::move(deviceKeys)}});
}

// The request maps user to device to one algorithm name. The answer has one level more, user to
// device to key ID to key, because the key ID is known only once a key has been claimed.
util::JSONResponse ClaimOneTimeKeys(http::Request& httpReq, const FederationRequest& request,
                                    deps::KeyInternalAPI& keyAPI, const hollowmere::ServerName& serverName) {
  Context ctx = httpReq.ctx;
  auto body = bodyObject(request);
  if (auto* answer = std::get_if<util::JSONResponse>(&body)) return std::move(*answer);
  deps::PerformClaimKeysRequest req;
  if (const json::value* otk = std::get<json::object>(body).if_contains("one_time_keys"); otk && !otk->is_null()) {
    if (!otk->is_object())
      return BadJSON("The request body could not be decoded into valid JSON. json: bad one_time_keys");
    for (const auto& [user, devices] : otk->get_object()) {
      // As in QueryDeviceKeys, null devices leave the user in the request with an empty map.
      auto& byDevice = req.OneTimeKeys[std::string(user)];
      if (devices.is_null()) continue;
      if (!devices.is_object())
        return BadJSON("The request body could not be decoded into valid JSON. json: bad devices");
      for (const auto& [device, algorithm] : devices.get_object()) {
        if (!algorithm.is_string()) {
          return BadJSON("The request body could not be decoded into valid JSON. json: bad algorithm");
        }
        byDevice[std::string(device)] = std::string(algorithm.get_string());
      }
    }
  }
  req.OneTimeKeys = localUsersOnly(std::move(req.OneTimeKeys), serverName);
  deps::PerformClaimKeysResponse res;
  // A claim uses keys up, so it comes after the whole body has been checked and narrowed to local
  // users: a request refused for a bad entry has claimed nothing.
  keyAPI.PerformClaimKeys(ctx, req, res);
  if (res.Error) return InternalServerError(ctx, "Failed to PerformClaimKeys", NewError(res.Error->Err));
  json::object oneTimeKeys;
  for (const auto& [user, devices] : res.OneTimeKeys) {
    json::object byDevice;
    for (const auto& [device, keys] : devices) {
      json::object byKey;
      for (const auto& [keyID, key] : keys) byKey[keyID] = rawValue(key);
      byDevice[device] = std::move(byKey);
    }
    oneTimeKeys[user] = std::move(byDevice);
  }
  return OK(json::object{{"one_time_keys", std::move(oneTimeKeys)}});
}

// The caller passes in the current time. A token that is unknown, has expired or could not be
// looked up gets the same answer, so the requester cannot tell these apart.
util::JSONResponse GetOpenIDUserInfo(http::Request& httpReq, userapi::api::UserInternalAPI& userAPI,
                                     hollowmere::Timestamp now) {
  Context ctx = httpReq.ctx;
  std::vector<std::string> tokens = httpReq.QueryParams("access_token");
  // Only the first access_token parameter counts; if it is empty, later ones are not tried.
  if (tokens.empty() || tokens.front().empty()) {
    return jsonerror::Respond(401, "M_MISSING_ARGUMENT", "access_token is missing");
  }
  userapi::api::QueryOpenIDTokenRequest req{tokens.front()};
  userapi::api::QueryOpenIDTokenResponse res;
  if (Error err = userAPI.QueryOpenIDToken(ctx, req, res)) {
    util::GetLogger(ctx).WithError(err).Error("userAPI.QueryOpenIDToken failed");
    // Clears whatever a failed query may have filled in, so the test below fails and the token is
    // answered as unknown.
    res = {};
  }
  // The sign is tested before the cast, so a negative expiry counts as expired whatever the cast
  // would make of it. The last millisecond is included: with an expiry of 1000, a now of 1000 is
  // accepted and 1001 is refused.
  if (!res.Sub.empty() && res.ExpiresAtMS >= 0 && static_cast<hollowmere::Timestamp>(res.ExpiresAtMS) >= now) {
    return OK(json::object{{"sub", res.Sub}});
  }
  return jsonerror::Respond(401, "M_UNKNOWN_TOKEN", "Access Token unknown or expired");
}

// Builds this server's key document and signs it with the current key. LocalKeys serves it
// directly; NotaryKeys uses it when asked about this server's own name.
Result<std::string> localKeys(const config::FederationAPI& cfg, hollowmere::Timestamp validUntil) {
  const config::Global& g = *cfg.Matrix;
  // The size is checked first because the substr below relies on it: with a shorter string it
  // would throw or give a truncated key.
  if (g.PrivateKey.size() != crypto::kEd25519PrivateKeySize) return NewError("the signing key is not an ed25519 key");
  hollowmere::ServerKeys keys;
  keys.ServerName = g.ServerName;
  keys.ValidUntilTS = validUntil;
  // The private key is stored as the seed followed by the public key, so cutting off the first
  // kEd25519SeedSize bytes leaves the public half. Taking the other half would publish the secret
  // seed.
  keys.VerifyKeys[g.KeyID] = {hollowmere::Base64Bytes{g.PrivateKey.substr(crypto::kEd25519SeedSize)}};
  for (const config::OldVerifyKey& old : g.OldVerifyKeys) {
    // Old keys are configured as base64 seeds, and the public key is derived from each. A single
    // entry that does not decode, or is not a seed, fails the whole document, so a bad
    // configuration shows up as an error and not as a silently missing key.
    KV_ASSIGN_OR_RETURN(hollowmere::Base64Bytes seed, hollowmere::Base64Bytes::Decode(old.PrivateKey));
    std::optional<crypto::Ed25519KeyPair> pair = crypto::Ed25519FromSeed(seed.bytes);
    if (!pair) return Errorf("old verify key {} is not an ed25519 seed", old.KeyID);
    keys.OldVerifyKeys[old.KeyID] = {hollowmere::Base64Bytes{pair->public_key},
                                     static_cast<hollowmere::Timestamp>(old.ExpiredAt)};
  }
  return hollowmere::SignJSON(g.SigningIdentity(), keys.ToJSON());
}

util::JSONResponse LocalKeys(const config::FederationAPI& cfg) {
  // Worked out anew on each request, so the validity moves along with the clock: with a period of
  // 24 hours, a document served at noon runs until noon the next day.
  const auto validUntil = hollowmere::AsTimestamp(std::chrono::system_clock::now() + cfg.Matrix->KeyValidityPeriod);
  auto doc = localKeys(cfg, validUntil);
  if (!doc.ok()) return MessageResponse(500, doc.error().Message());
  // The signed text is passed on as raw JSON and not rebuilt from its fields.
  return util::JSONResponse{200, korvalin::json::RawJSON(std::move(*doc)), {}};
}

// Collects the key documents of each requested server, adds this server's signature to each and
// returns them in one flat list. A server with no documents to show contributes nothing and causes
// no error.
util::JSONResponse NotaryKeys(http::Request& httpReq, const config::FederationAPI& cfg,
                              deps::FederationSenderQueryAPI* fsQueries,
                              const std::optional<hollowmere::PublicKeyNotaryLookupRequest>& lookup) {
  Context ctx = httpReq.ctx;
  hollowmere::PublicKeyNotaryLookupRequest req;
  // When the caller already has a lookup, the request body is not read at all.
  if (lookup) {
    req = *lookup;
  } else {
    auto body = unmarshalJSONRequest(httpReq.body);
    if (auto* answer = std::get_if<util::JSONResponse>(&body)) return std::move(*answer);
    auto parsed = hollowmere::PublicKeyNotaryLookupRequest::FromJSON(std::get<json::value>(body));
    if (!parsed.ok()) {
      return BadJSON("The request body could not be decoded into valid JSON. " + parsed.error().Message());
    }
    req = std::move(*parsed);
  }

  const config::Global& g = *cfg.Matrix;
  json::array serverKeys;
  for (const auto& [serverName, criteria] : req.ServerKeys) {
    std::vector<std::string> docs;
    if (serverName == g.ServerName) {
      // The own document is made fresh here, so it needs neither the sender API nor the
      // self-signature check.
      auto own = localKeys(cfg, hollowmere::AsTimestamp(std::chrono::system_clock::now() + g.KeyValidityPeriod));
      if (!own.ok()) return MessageResponse(500, own.error().Message());
      docs.push_back(std::move(*own));
    } else if (fsQueries) {
      deps::QueryServerKeysRequest keysReq{serverName, criteria};
      deps::QueryServerKeysResponse keysRes;
      // One failed lookup ends the whole request, including the documents already gathered for
      // other servers.
      if (Error err = fsQueries->QueryServerKeys(ctx, keysReq, keysRes)) return MessageResponse(500, err.Message());
      for (const hollowmere::ServerKeys& doc : keysRes.ServerKeys) {
        // Only a server's own signed document is vouched for.
        if (Error err = doc.CheckSelfSigned(serverName)) {
          util::GetLogger(ctx).WithError(err).WithField("server_name", serverName).Warn("Not signing a key document");
          continue;
        }
        docs.push_back(doc.ToJSON());
      }
    }
    for (const std::string& doc : docs) {
      // Own and fetched documents both pass through here, so each entry in the answer bears this
      // server's signature.
      auto signedDoc = hollowmere::SignJSON(g.SigningIdentity(), doc);
      if (!signedDoc.ok()) {
        util::GetLogger(ctx).WithError(signedDoc.error()).Errorf("Failed to sign {} response", GoQuote(serverName));
        return InternalServerError();
      }
      auto v = korvalin::json::RawJSON(std::move(*signedDoc)).Value();
      if (!v.ok()) {
        util::GetLogger(ctx).WithError(v.error()).Errorf("Failed to marshal {} response", GoQuote(serverName));
        return InternalServerError();
      }
      serverKeys.push_back(std::move(*v));
    }
  }
  return OK(json::object{{"server_keys", std::move(serverKeys)}});
}

}  // namespace korvalin::federationapi::routing
