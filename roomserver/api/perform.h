/*
 * Plain request and response structs carry the arguments and results of the room server's Perform
 * calls, and one error record tells why a call was refused. Each struct's JSONFields pairs wire
 * keys with members, and the shared JSON helpers use that tuple for both writing and reading, so
 * key text, member type and tuple order together fix the wire format. On reading, a missing or
 * null key leaves the member's default and an unknown key is ignored. A response with an Error
 * member carries its failure inside the record, and the caller turns that into a client reply or
 * an error value.
 */
#pragma once
// Records of the Perform operations (invites, joins, leaves, peeks,
// backfill, publishing) and their error record.

#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "hollowmere/clientevent.h"
#include "hollowmere/event.h"
#include "hollowmere/identifiers.h"
#include "hollowmere/roomversion.h"
#include "internal/errors.h"
#include "roomserver/api/api.h"
#include "roomserver/api/json.h"
#include "util/json.h"

namespace korvalin::roomserver::api {

// The number shows up in the text made by PerformError::Error, so renumbering changes messages as
// well as stored meaning. Zero is not an enumerator: a PerformError whose Code was left at its
// default matches no case and is answered with a 500.
enum class PerformErrorCode : int64_t {
  PerformErrorNotAllowed = 1,
  PerformErrorBadRequest = 2,
  PerformErrorNoRoom = 3,
  PerformErrorNoOperation = 4,
  // A remote server refused; RemoteCode holds its status.
  PerformErrRemote = 5,
};
// An enum class keeps its enumerators in its own scope. These constants let code in the namespace
// write PerformErrorNoRoom without the enum's name, as the switch in JSONResponse does, and a new
// enumerator needs one too if it is to be used that way.
inline constexpr PerformErrorCode PerformErrorNotAllowed = PerformErrorCode::PerformErrorNotAllowed;
inline constexpr PerformErrorCode PerformErrorBadRequest = PerformErrorCode::PerformErrorBadRequest;
inline constexpr PerformErrorCode PerformErrorNoRoom = PerformErrorCode::PerformErrorNoRoom;
inline constexpr PerformErrorCode PerformErrorNoOperation = PerformErrorCode::PerformErrorNoOperation;
inline constexpr PerformErrorCode PerformErrRemote = PerformErrorCode::PerformErrRemote;

// The failure of a Perform operation. A plain record; ToError makes an
// error value carrying a copy, which FindPerformError finds again.
struct PerformError {
  // For a remote refusal with a nonzero RemoteCode this must hold the remote server's JSON body,
  // because JSONResponse hands it on as raw JSON. For the local codes it is plain text that
  // becomes the "error" value of the reply.
  std::string Msg;
  // The HTTP status a remote server answered, for PerformErrRemote.
  int64_t RemoteCode = 0;
  // Value-initialised to 0, which stands for none of the listed codes, so a reply built from a
  // record with no code set falls to the default case.
  PerformErrorCode Code{};

  // "<code> : <Msg>"
  std::string Error() const;
  // The return type is written with its namespace because inside this struct the name Error means
  // the member function above.
  korvalin::Error ToError() const;
  // The reply to send to the client for this failure.
  util::JSONResponse JSONResponse() const;

  // The member order also matters to callers that build the record with braces: Msg, RemoteCode,
  // Code.
  static auto JSONFields() {
    return std::tuple{Field("Msg", &PerformError::Msg), Field("RemoteCode", &PerformError::RemoteCode),
                      Field("Code", &PerformError::Code)};
  }
};

// The PerformError in err's chain, or nullptr.
const PerformError* FindPerformError(const korvalin::Error& err);

// BackwardsExtremities is a map from one event to several others, so the same previous event can
// be listed under more than one key. PrevEventIDs flattens the lists and removes such repeats.
struct PerformBackfillRequest {
  std::string RoomID;
  // Event ID to that event's previous event IDs.
  std::map<std::string, std::vector<std::string>> BackwardsExtremities;
  // Signed, and the JSON step puts no range on it: -3 is written and read back as -3, so the code
  // that uses the limit has to deal with zero and negative values.
  int64_t Limit = 0;
  // The server asking.
  hollowmere::ServerName ServerName;

  // Every previous event ID of every backwards extremity, sorted, without
  // repeats.
  std::vector<std::string> PrevEventIDs() const;

  // The map becomes a JSON object keyed by event ID, with an array of event IDs as each value.
  static auto JSONFields() {
    using R = PerformBackfillRequest;
    return std::tuple{Field("room_id", &R::RoomID), Field("backwards_extremities", &R::BackwardsExtremities),
                      Field("limit", &R::Limit), Field("server_name", &R::ServerName)};
  }
};
// The events travel in headered form, which adds a "_room_version" key to the event's own JSON so
// that the reader knows under which rules to parse it.
struct PerformBackfillResponse {
  std::vector<hollowmere::HeaderedEvent> Events;
  static auto JSONFields() { return std::tuple{Field("events", &PerformBackfillResponse::Events)}; }
};

struct PerformForgetRequest {
  std::string RoomID;
  std::string UserID;
  static auto JSONFields() {
    return std::tuple{Field("room_id", &PerformForgetRequest::RoomID), Field("user_id", &PerformForgetRequest::UserID)};
  }
};
// An empty tuple still makes this a record for the JSON helpers, and it is written as an object
// without keys. The struct has no room for a failure, so a failed forget cannot be told from this
// response.
struct PerformForgetResponse {
  static auto JSONFields() { return std::tuple{}; }
};

struct PerformInboundPeekRequest {
  std::string UserID;
  std::string RoomID;
  std::string PeekID;
  hollowmere::ServerName ServerName;
  int64_t RenewalInterval = 0;
  static auto JSONFields() {
    using R = PerformInboundPeekRequest;
    return std::tuple{Field("user_id", &R::UserID), Field("room_id", &R::RoomID), Field("peek_id", &R::PeekID),
                      Field("server_name", &R::ServerName), Field("renewal_interval", &R::RenewalInterval)};
  }
};
struct PerformInboundPeekResponse {
  // False by default, so a response that was not filled in, or a body without the key, reads as a
  // room that does not exist. The other members carry meaning only when this is true.
  bool RoomExists = false;
  hollowmere::RoomVersion RoomVersion;
  std::vector<hollowmere::HeaderedEvent> StateEvents;
  std::vector<hollowmere::HeaderedEvent> AuthChainEvents;
  // Optional because an event has no natural empty value; when absent, the key is still written,
  // with null.
  std::optional<hollowmere::HeaderedEvent> LatestEvent;
  static auto JSONFields() {
    using R = PerformInboundPeekResponse;
    return std::tuple{Field("room_exists", &R::RoomExists), Field("room_version", &R::RoomVersion),
                      Field("state_events", &R::StateEvents), Field("auth_chain_events", &R::AuthChainEvents),
                      Field("latest_event", &R::LatestEvent)};
  }
};

struct PerformInviteRequest {
  hollowmere::RoomVersion RoomVersion;
  // The invite membership event.
  std::optional<hollowmere::HeaderedEvent> Event;
  std::vector<hollowmere::InviteV2StrippedState> InviteRoomState;
  std::string SendAsServer;
  // The type is qualified because the member has the same name, which would otherwise change what
  // TransactionID means within the class.
  std::optional<api::TransactionID> TransactionID;
  static auto JSONFields() {
    using R = PerformInviteRequest;
    return std::tuple{Field("room_version", &R::RoomVersion), Field("event", &R::Event),
                      Field("invite_room_state", &R::InviteRoomState), Field("send_as_server", &R::SendAsServer),
                      Field("transaction_id", &R::TransactionID)};
  }
};
// The wire key is "Error" with a capital, unlike the lower-case keys of the request, and the key
// table in RecordJSONTest holds it to that.
struct PerformInviteResponse {
  // Absent on success.
  std::optional<PerformError> Error;
  static auto JSONFields() { return std::tuple{Field("Error", &PerformInviteResponse::Error)}; }
};

struct PerformJoinRequest {
  // Either form fits in this one string; the response's RoomID is where a caller that passed an
  // alias finds the room ID.
  std::string RoomIDOrAlias;
  std::string UserID;
  // Extra content of the join event.
  boost::json::object Content;
  // Servers to join through.
  std::vector<hollowmere::ServerName> ServerNames;
  static auto JSONFields() {
    using R = PerformJoinRequest;
    return std::tuple{Field("room_id_or_alias", &R::RoomIDOrAlias), Field("user_id", &R::UserID),
                      Field("content", &R::Content), Field("server_names", &R::ServerNames)};
  }
};
// The keys mix two spellings, "room_id" beside "JoinedVia" and "Error". Making them uniform would
// break reading without an error, as unknown keys are skipped and the members would stay empty.
struct PerformJoinResponse {
  std::string RoomID;
  hollowmere::ServerName JoinedVia;
  std::optional<PerformError> Error;
  static auto JSONFields() {
    using R = PerformJoinResponse;
    return std::tuple{Field("room_id", &R::RoomID), Field("JoinedVia", &R::JoinedVia), Field("Error", &R::Error)};
  }
};

struct PerformLeaveRequest {
  std::string RoomID;
  std::string UserID;
  static auto JSONFields() {
    return std::tuple{Field("room_id", &PerformLeaveRequest::RoomID), Field("user_id", &PerformLeaveRequest::UserID)};
  }
};
// Unlike the join and peek responses, this one has no Error member, so the record itself cannot
// report a failed leave.
struct PerformLeaveResponse {
  static auto JSONFields() { return std::tuple{}; }
};

// A peek is asked for by user and device together, and PerformUnpeekRequest names the same pair.
// Here the room may be given by alias, while the unpeek takes a room ID.
struct PerformPeekRequest {
  std::string RoomIDOrAlias;
  std::string UserID;
  std::string DeviceID;
  std::vector<hollowmere::ServerName> ServerNames;
  static auto JSONFields() {
    using R = PerformPeekRequest;
    return std::tuple{Field("room_id_or_alias", &R::RoomIDOrAlias), Field("user_id", &R::UserID),
                      Field("device_id", &R::DeviceID), Field("server_names", &R::ServerNames)};
  }
};
struct PerformPeekResponse {
  std::string RoomID;
  std::optional<PerformError> Error;
  static auto JSONFields() {
    return std::tuple{Field("room_id", &PerformPeekResponse::RoomID), Field("Error", &PerformPeekResponse::Error)};
  }
};

// Sets a room's visibility in the room directory.
struct PerformPublishRequest {
  // The keys of this record are spelled like the members. A body with "room_id" would be read
  // without an error and leave this string empty.
  std::string RoomID;
  // Plain text as far as the record goes: reading accepts any string, so the word has to be
  // checked where it is used.
  std::string Visibility;
  static auto JSONFields() {
    return std::tuple{Field("RoomID", &PerformPublishRequest::RoomID),
                      Field("Visibility", &PerformPublishRequest::Visibility)};
  }
};
struct PerformPublishResponse {
  std::optional<PerformError> Error;
  static auto JSONFields() { return std::tuple{Field("Error", &PerformPublishResponse::Error)}; }
};

struct PerformUnpeekRequest {
  std::string RoomID;
  std::string UserID;
  std::string DeviceID;
  static auto JSONFields() {
    using R = PerformUnpeekRequest;
    return std::tuple{Field("room_id", &R::RoomID), Field("user_id", &R::UserID), Field("device_id", &R::DeviceID)};
  }
};
struct PerformUnpeekResponse {
  std::optional<PerformError> Error;
  static auto JSONFields() { return std::tuple{Field("Error", &PerformUnpeekResponse::Error)}; }
};

}  // namespace korvalin::roomserver::api
