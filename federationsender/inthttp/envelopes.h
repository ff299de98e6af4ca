/*
 * Declares one record per outgoing federation call, plus the error record they share. Most records
 * list their members in JSONFields, as pairs of a JSON name and a member pointer, and leave the
 * encoding to the shared record code. The two whose answer depends on a room version have their
 * own ToJSON and FromJSON, since there the order of decoding matters. The client fills the records
 * by position, so moving a member means changing the client as well.
 */
#pragma once
// The envelopes that carry the outgoing federation calls over the internal
// API: the same record goes out with the arguments and comes back with the
// remote answer in Res (ServerKeys for lookupServerKeys) or the failure in
// Err. No field has a JSON key of its own: each travels under its name.

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "federationsender/api/api.h"
#include "federationsender/api/errors.h"
#include "internal/eventutil/recordjson.h"

namespace korvalin::federationsender::inthttp {

using eventutil::Field;

// A FederationClientError on the wire.
struct envelopeError {
  // The bare message. The rebuilt FederationClientError adds the retry and blacklist text itself,
  // so "b refused" reads "b refused - (retry_after=0s, blacklisted=false)".
  std::string Err;
  // Counted in nanoseconds: 90 seconds is held as 90000000000.
  std::chrono::nanoseconds RetryAfter{0};
  bool Blacklisted = false;
  // A new member has to be added to this tuple as well, or it will not travel.
  static auto JSONFields() {
    using R = envelopeError;
    return std::tuple{Field("Err", &R::Err), Field("RetryAfter", &R::RetryAfter),
                      Field("Blacklisted", &R::Blacklisted)};
  }
};

struct getUserDevices {
  hollowmere::ServerName S;
  std::string UserID;
  // Optional, so that a reply with no answer at all differs from an answer with nothing in it; the
  // client makes an error of the former.
  std::optional<hollowmere::RespUserDevices> Res;
  std::optional<envelopeError> Err;
  static auto JSONFields() {
    using R = getUserDevices;
    return std::tuple{Field("S", &R::S), Field("UserID", &R::UserID), Field("Res", &R::Res), Field("Err", &R::Err)};
  }
};

struct claimKeys {
  hollowmere::ServerName S;
  // User ID to device ID to algorithm, for example @bob:b, DEV, signed_curve25519.
  std::map<std::string, std::map<std::string, std::string>> OneTimeKeys;
  std::optional<hollowmere::RespClaimKeys> Res;
  std::optional<envelopeError> Err;
  static auto JSONFields() {
    using R = claimKeys;
    return std::tuple{Field("S", &R::S), Field("OneTimeKeys", &R::OneTimeKeys), Field("Res", &R::Res),
                      Field("Err", &R::Err)};
  }
};

struct queryKeys {
  hollowmere::ServerName S;
  // User ID to the list of device IDs asked about.
  std::map<std::string, std::vector<std::string>> Keys;
  std::optional<hollowmere::RespQueryKeys> Res;
  std::optional<envelopeError> Err;
  static auto JSONFields() {
    using R = queryKeys;
    return std::tuple{Field("S", &R::S), Field("Keys", &R::Keys), Field("Res", &R::Res), Field("Err", &R::Err)};
  }
};

struct backfill {
  hollowmere::ServerName S;
  std::string RoomID;
  // Wider than the int that Backfill takes, so the client can pass its limit without a narrowing
  // conversion.
  int64_t Limit = 0;
  std::vector<std::string> EventIDs;
  std::optional<hollowmere::Transaction> Res;
  std::optional<envelopeError> Err;
  static auto JSONFields() {
    using R = backfill;
    return std::tuple{Field("S", &R::S),         Field("RoomID", &R::RoomID),
                      Field("Limit", &R::Limit), Field("EventIDs", &R::EventIDs),
                      Field("Res", &R::Res),     Field("Err", &R::Err)};
  }
};

// Res is read for RoomVersion.
struct lookupState {
  hollowmere::ServerName S;
  std::string RoomID;
  std::string EventID;
  hollowmere::RoomVersion RoomVersion;
  std::optional<hollowmere::RespState> Res;
  std::optional<envelopeError> Err;
  // Written by hand in place of JSONFields, because FromJSON must have RoomVersion before it can
  // parse Res.
  boost::json::value ToJSON() const;
  static Result<lookupState> FromJSON(const boost::json::value& v);
};

struct lookupStateIDs {
  hollowmere::ServerName S;
  std::string RoomID;
  std::string EventID;
  std::optional<hollowmere::RespStateIDs> Res;
  std::optional<envelopeError> Err;
  static auto JSONFields() {
    using R = lookupStateIDs;
    return std::tuple{Field("S", &R::S), Field("RoomID", &R::RoomID), Field("EventID", &R::EventID),
                      Field("Res", &R::Res), Field("Err", &R::Err)};
  }
};

struct getEvent {
  hollowmere::ServerName S;
  std::string EventID;
  std::optional<hollowmere::Transaction> Res;
  std::optional<envelopeError> Err;
  static auto JSONFields() {
    using R = getEvent;
    return std::tuple{Field("S", &R::S), Field("EventID", &R::EventID), Field("Res", &R::Res), Field("Err", &R::Err)};
  }
};

struct lookupServerKeys {
  hollowmere::ServerName S;
  // Each key is a pair of server and key ID that travels as one string: b and ed25519:1 become
  // "b/ed25519:1".
  hollowmere::KeyLookupRequests KeyRequests;
  // Does the work of Res here. The client reads an empty optional as an empty list, not as an
  // error.
  std::optional<std::vector<hollowmere::ServerKeys>> ServerKeys;
  std::optional<envelopeError> Err;
  static auto JSONFields() {
    using R = lookupServerKeys;
    return std::tuple{Field("S", &R::S), Field("KeyRequests", &R::KeyRequests), Field("ServerKeys", &R::ServerKeys),
                      Field("Err", &R::Err)};
  }
};

// Res is held by value and read for RoomVer.
struct eventRelationships {
  hollowmere::ServerName S;
  hollowmere::MSC2836EventRelationshipsRequest Req;
  hollowmere::RoomVersion RoomVer;
  // With no empty state, this is written out even in a request, and a reply without it looks like
  // an empty answer.
  hollowmere::MSC2836EventRelationshipsResponse Res;
  std::optional<envelopeError> Err;
  boost::json::value ToJSON() const;
  static Result<eventRelationships> FromJSON(const boost::json::value& v);
};

struct spacesReq {
  hollowmere::ServerName S;
  hollowmere::MSC2946SpacesRequest Req;
  std::string RoomID;
  // Held by value as in eventRelationships, but parsed without a room version, so JSONFields is
  // enough.
  hollowmere::MSC2946SpacesResponse Res;
  std::optional<envelopeError> Err;
  static auto JSONFields() {
    using R = spacesReq;
    return std::tuple{Field("S", &R::S), Field("Req", &R::Req), Field("RoomID", &R::RoomID), Field("Res", &R::Res),
                      Field("Err", &R::Err)};
  }
};

}  // namespace korvalin::federationsender::inthttp
