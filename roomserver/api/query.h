/*
 * Plain structs carry the questions put to the room server and their answers. Nearly all list
 * their wire keys in JSONFields, which the shared JSON helpers use for writing and reading; the
 * two responses whose maps are keyed by a state key tuple convert themselves with ToJSON and
 * FromJSON instead. Answers start out as "no", zero or empty, and a key missing from a body leaves
 * that default in place, so a reader should look at flags such as RoomExists before trusting an
 * empty list. The key spelling differs from record to record, and RecordJSONTest pins it.
 */
#pragma once
// Records of the Query operations.

#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "hollowmere/clientevent.h"
#include "hollowmere/event.h"
#include "hollowmere/identifiers.h"
#include "hollowmere/roomversion.h"
#include "internal/errors.h"
#include "roomserver/api/json.h"

namespace korvalin::roomserver::api {

// The keys of this pair are spelled like the members, "EventIDs" and "AuthChain", not in the
// lower-case style used by most records here.
struct QueryAuthChainRequest {
  std::vector<std::string> EventIDs;
  static auto JSONFields() { return std::tuple{Field("EventIDs", &QueryAuthChainRequest::EventIDs)}; }
};
struct QueryAuthChainResponse {
  std::vector<hollowmere::HeaderedEvent> AuthChain;
  static auto JSONFields() { return std::tuple{Field("AuthChain", &QueryAuthChainResponse::AuthChain)}; }
};

// StateTuples applies to all of RoomIDs: the request has one list of tuples and no way to pair a
// tuple with a single room.
struct QueryBulkStateContentRequest {
  std::vector<std::string> RoomIDs;
  // A state key "*" in a tuple then matches every state key of its type.
  bool AllowWildcards = false;
  // An event type and a state key. An empty state key is a real value, as for "m.room.name", and
  // does not mean "any"; that is what "*" together with AllowWildcards is for.
  std::vector<hollowmere::StateKeyTuple> StateTuples;
  static auto JSONFields() {
    using R = QueryBulkStateContentRequest;
    return std::tuple{Field("RoomIDs", &R::RoomIDs), Field("AllowWildcards", &R::AllowWildcards),
                      Field("StateTuples", &R::StateTuples)};
  }
};
// JSON: one flat object keyed by room ID, event type and state key joined
// by the byte 0x1F, valued by the content text. Parts that themselves hold
// 0x1F do not survive the trip.
struct QueryBulkStateContentResponse {
  // Room ID, then tuple, then content text. A room whose inner map is empty leaves no trace in the
  // JSON, since keys are written per tuple, so after a round trip it is gone from the map.
  std::map<std::string, std::map<hollowmere::StateKeyTuple, std::string>> Rooms;

  // Written by hand because a JSON object key has to be a string, while the inner map is keyed by
  // a struct. The generic ToJSON and FromJSON accept this record as they do those with JSONFields.
  boost::json::value ToJSON() const;
  // Fails on a body that is not an object, a value that is not text, or a
  // key with fewer than three parts.
  static Result<QueryBulkStateContentResponse> FromJSON(const boost::json::value& v);
};

// Asks about a single room, which is why the response's keys need just type and state key and no
// room ID.
struct QueryCurrentStateRequest {
  std::string RoomID;
  std::vector<hollowmere::StateKeyTuple> StateTuples;
  static auto JSONFields() {
    return std::tuple{Field("RoomID", &QueryCurrentStateRequest::RoomID),
                      Field("StateTuples", &QueryCurrentStateRequest::StateTuples)};
  }
};
// JSON: one object keyed by event type and state key joined by 0x1F,
// valued by the headered events.
struct QueryCurrentStateResponse {
  // One event per tuple, as room state has at most one current event for a type and state key.
  std::map<hollowmere::StateKeyTuple, hollowmere::HeaderedEvent> StateEvents;

  // The values are whole event objects, not text as in the bulk response, so reading has to parse
  // an event for every key and can fail on any of them.
  boost::json::value ToJSON() const;
  // Fails on a body that is not an object, a value that is not an event,
  // or a key with fewer than two parts.
  static Result<QueryCurrentStateResponse> FromJSON(const boost::json::value& v);
};

// ExcludeRejected is off unless set, also when the key is missing from the body. Code that answers
// clients has to turn it on itself.
struct QueryEventsByIDRequest {
  std::vector<std::string> EventIDs;
  // Leaves out the events stored as rejected, which no client may be given.
  bool ExcludeRejected = false;
  static auto JSONFields() {
    return std::tuple{Field("event_ids", &QueryEventsByIDRequest::EventIDs),
                      Field("exclude_rejected", &QueryEventsByIDRequest::ExcludeRejected)};
  }
};
// The list can be shorter than the request's, so match events to the wanted IDs by event ID and
// not by position.
struct QueryEventsByIDResponse {
  // Only those found.
  std::vector<hollowmere::HeaderedEvent> Events;
  static auto JSONFields() { return std::tuple{Field("events", &QueryEventsByIDResponse::Events)}; }
};

// A user with their profile.
struct FullyQualifiedProfile {
  std::string UserID;
  std::string DisplayName;
  std::string AvatarURL;
  static auto JSONFields() {
    using R = FullyQualifiedProfile;
    return std::tuple{Field("user_id", &R::UserID), Field("display_name", &R::DisplayName),
                      Field("avatar_url", &R::AvatarURL)};
  }
};

// Limit is signed and starts at 0; the record gives 0 no meaning of its own, so a caller should
// set it.
struct QueryKnownUsersRequest {
  std::string UserID;
  std::string SearchString;
  int64_t Limit = 0;
  static auto JSONFields() {
    using R = QueryKnownUsersRequest;
    return std::tuple{Field("user_id", &R::UserID), Field("search_string", &R::SearchString),
                      Field("limit", &R::Limit)};
  }
};
// The wire key is "profiles" although the member is Users; renaming the member is harmless,
// renaming the key is not.
struct QueryKnownUsersResponse {
  std::vector<FullyQualifiedProfile> Users;
  static auto JSONFields() { return std::tuple{Field("profiles", &QueryKnownUsersResponse::Users)}; }
};

// Because an empty StateToFetch asks for everything, there is no way to ask for no state at all,
// and a body without "state_to_fetch" gets the whole current state too.
struct QueryLatestEventsAndStateRequest {
  std::string RoomID;
  // Empty: the whole current state.
  std::vector<hollowmere::StateKeyTuple> StateToFetch;
  static auto JSONFields() {
    return std::tuple{Field("room_id", &QueryLatestEventsAndStateRequest::RoomID),
                      Field("state_to_fetch", &QueryLatestEventsAndStateRequest::StateToFetch)};
  }
};
// With RoomExists false the remaining members are just defaults: a Depth of 0 or an empty
// StateEvents then says nothing about a room.
struct QueryLatestEventsAndStateResponse {
  bool RoomExists = false;
  hollowmere::RoomVersion RoomVersion;
  // References, not whole events: each names an event and is written as a JSON array rather than
  // an object.
  std::vector<hollowmere::EventReference> LatestEvents;
  std::vector<hollowmere::HeaderedEvent> StateEvents;
  int64_t Depth = 0;
  static auto JSONFields() {
    using R = QueryLatestEventsAndStateResponse;
    return std::tuple{Field("room_exists", &R::RoomExists), Field("room_version", &R::RoomVersion),
                      Field("latest_events", &R::LatestEvents), Field("state_events", &R::StateEvents),
                      Field("depth", &R::Depth)};
  }
};

// Asks about one user in one room; the whole member list has its own query below.
struct QueryMembershipForUserRequest {
  std::string RoomID;
  std::string UserID;
  static auto JSONFields() {
    return std::tuple{Field("room_id", &QueryMembershipForUserRequest::RoomID),
                      Field("user_id", &QueryMembershipForUserRequest::UserID)};
  }
};
struct QueryMembershipForUserResponse {
  // The membership event.
  std::string EventID;
  // Kept apart from IsInRoom so that a user who has left can be told from one who was never there:
  // the former has this true and IsInRoom false.
  bool HasBeenInRoom = false;
  bool IsInRoom = false;
  // Empty when the body lacks the key or holds null, so an empty string has to be read as "no
  // membership known" and not as a membership word.
  std::string Membership;
  bool IsRoomForgotten = false;
  static auto JSONFields() {
    using R = QueryMembershipForUserResponse;
    return std::tuple{Field("event_id", &R::EventID), Field("has_been_in_room", &R::HasBeenInRoom),
                      Field("is_in_room", &R::IsInRoom), Field("membership", &R::Membership),
                      Field("is_room_forgotten", &R::IsRoomForgotten)};
  }
};

// JoinedOnly starts as false, so leaving it out asks for more than the joined members.
struct QueryMembershipsForRoomRequest {
  bool JoinedOnly = false;
  std::string RoomID;
  // The asking user.
  std::string Sender;
  static auto JSONFields() {
    using R = QueryMembershipsForRoomRequest;
    return std::tuple{Field("joined_only", &R::JoinedOnly), Field("room_id", &R::RoomID), Field("sender", &R::Sender)};
  }
};
struct QueryMembershipsForRoomResponse {
  // In the client event format, where the other records in this header hold headered events. These
  // carry no "_room_version" for parsing them back into full events.
  std::vector<hollowmere::ClientEvent> JoinEvents;
  bool HasBeenInRoom = false;
  bool IsRoomForgotten = false;
  static auto JSONFields() {
    using R = QueryMembershipsForRoomResponse;
    return std::tuple{Field("join_events", &R::JoinEvents), Field("has_been_in_room", &R::HasBeenInRoom),
                      Field("is_room_forgotten", &R::IsRoomForgotten)};
  }
};

// The two ID lists are kept apart since the answer reports the missing ones separately for each.
struct QueryMissingAuthPrevEventsRequest {
  std::string RoomID;
  std::vector<std::string> AuthEventIDs;
  std::vector<std::string> PrevEventIDs;
  static auto JSONFields() {
    using R = QueryMissingAuthPrevEventsRequest;
    return std::tuple{Field("room_id", &R::RoomID), Field("auth_event_ids", &R::AuthEventIDs),
                      Field("prev_event_ids", &R::PrevEventIDs)};
  }
};
// Two empty lists mean that nothing is missing only when RoomExists is true. A response left at
// its defaults also has two empty lists, so the flag must be looked at first.
struct QueryMissingAuthPrevEventsResponse {
  bool RoomExists = false;
  hollowmere::RoomVersion RoomVersion;
  std::vector<std::string> MissingAuthEventIDs;
  std::vector<std::string> MissingPrevEventIDs;
  static auto JSONFields() {
    using R = QueryMissingAuthPrevEventsResponse;
    return std::tuple{Field("room_exists", &R::RoomExists), Field("room_version", &R::RoomVersion),
                      Field("missing_auth_event_ids", &R::MissingAuthEventIDs),
                      Field("missing_prev_event_ids", &R::MissingPrevEventIDs)};
  }
};

// The two lists mark the ends of a gap in the event graph: events lying between LatestEvents and
// EarliestEvents are wanted, up to Limit. No room ID is given, as the events are named by ID.
struct QueryMissingEventsRequest {
  std::vector<std::string> EarliestEvents;
  std::vector<std::string> LatestEvents;
  int64_t Limit = 0;
  hollowmere::ServerName ServerName;
  static auto JSONFields() {
    using R = QueryMissingEventsRequest;
    return std::tuple{Field("earliest_events", &R::EarliestEvents), Field("latest_events", &R::LatestEvents),
                      Field("limit", &R::Limit), Field("server_name", &R::ServerName)};
  }
};
struct QueryMissingEventsResponse {
  std::vector<hollowmere::HeaderedEvent> Events;
  static auto JSONFields() { return std::tuple{Field("events", &QueryMissingEventsResponse::Events)}; }
};

// RoomID stays part of the wire format even so, and is written as "RoomID".
struct QueryPublishedRoomsRequest {
  // Not used: the answer lists every published room.
  std::string RoomID;
  static auto JSONFields() { return std::tuple{Field("RoomID", &QueryPublishedRoomsRequest::RoomID)}; }
};
struct QueryPublishedRoomsResponse {
  std::vector<std::string> RoomIDs;
  static auto JSONFields() { return std::tuple{Field("RoomIDs", &QueryPublishedRoomsResponse::RoomIDs)}; }
};

// Nothing to ask beyond the call itself; the empty tuple writes an object without keys.
struct QueryRoomVersionCapabilitiesRequest {
  static auto JSONFields() { return std::tuple{}; }
};
// Written for example as {"default":"6","available":{"1":"stable","7":"unstable"}}: the map keyed
// by room version becomes a nested object.
struct QueryRoomVersionCapabilitiesResponse {
  hollowmere::RoomVersion DefaultRoomVersion;
  // Room version to its stability word.
  std::map<hollowmere::RoomVersion, std::string> AvailableRoomVersions;
  static auto JSONFields() {
    using R = QueryRoomVersionCapabilitiesResponse;
    return std::tuple{Field("default", &R::DefaultRoomVersion), Field("available", &R::AvailableRoomVersions)};
  }
};

struct QueryRoomVersionForRoomRequest {
  std::string RoomID;
  static auto JSONFields() { return std::tuple{Field("room_id", &QueryRoomVersionForRoomRequest::RoomID)}; }
};
// There is no RoomExists flag here, so this record has no separate way to say that the room is
// unknown.
struct QueryRoomVersionForRoomResponse {
  hollowmere::RoomVersion RoomVersion;
  static auto JSONFields() { return std::tuple{Field("room_version", &QueryRoomVersionForRoomResponse::RoomVersion)}; }
};

struct QueryRoomsForUserRequest {
  std::string UserID;
  // A membership such as "join".
  std::string WantMembership;
  static auto JSONFields() {
    return std::tuple{Field("UserID", &QueryRoomsForUserRequest::UserID),
                      Field("WantMembership", &QueryRoomsForUserRequest::WantMembership)};
  }
};
// Holds IDs alone; a caller needing more about the rooms has to ask again per room.
struct QueryRoomsForUserResponse {
  std::vector<std::string> RoomIDs;
  static auto JSONFields() { return std::tuple{Field("RoomIDs", &QueryRoomsForUserResponse::RoomIDs)}; }
};

struct QueryServerAllowedToSeeEventRequest {
  std::string EventID;
  hollowmere::ServerName ServerName;
  static auto JSONFields() {
    return std::tuple{Field("event_id", &QueryServerAllowedToSeeEventRequest::EventID),
                      Field("server_name", &QueryServerAllowedToSeeEventRequest::ServerName)};
  }
};
// The default is the refusing answer: a response not filled in, or a body without "can_see_event",
// reads as not allowed. Keep it so when adding ways to fail.
struct QueryServerAllowedToSeeEventResponse {
  bool AllowedToSeeEvent = false;
  static auto JSONFields() {
    return std::tuple{Field("can_see_event", &QueryServerAllowedToSeeEventResponse::AllowedToSeeEvent)};
  }
};

struct QueryServerBannedFromRoomRequest {
  hollowmere::ServerName ServerName;
  std::string RoomID;
  static auto JSONFields() {
    return std::tuple{Field("server_name", &QueryServerBannedFromRoomRequest::ServerName),
                      Field("room_id", &QueryServerBannedFromRoomRequest::RoomID)};
  }
};
// Here false is the permitting answer, so the value counts only once the query itself is known to
// have succeeded.
struct QueryServerBannedFromRoomResponse {
  bool Banned = false;
  static auto JSONFields() { return std::tuple{Field("banned", &QueryServerBannedFromRoomResponse::Banned)}; }
};

struct QueryServerJoinedToRoomRequest {
  hollowmere::ServerName ServerName;
  std::string RoomID;
  static auto JSONFields() {
    return std::tuple{Field("server_name", &QueryServerJoinedToRoomRequest::ServerName),
                      Field("room_id", &QueryServerJoinedToRoomRequest::RoomID)};
  }
};
// IsInRoom answers for the server named in the request. RoomExists tells whether a false there
// comes from an unknown room or from a server that is not joined.
struct QueryServerJoinedToRoomResponse {
  bool RoomExists = false;
  bool IsInRoom = false;
  std::vector<hollowmere::ServerName> ServerNames;
  static auto JSONFields() {
    using R = QueryServerJoinedToRoomResponse;
    return std::tuple{Field("room_exists", &R::RoomExists), Field("is_in_room", &R::IsInRoom),
                      Field("server_names", &R::ServerNames)};
  }
};

struct QuerySharedUsersRequest {
  std::string UserID;
  std::vector<std::string> ExcludeRoomIDs;
  std::vector<std::string> IncludeRoomIDs;
  static auto JSONFields() {
    using R = QuerySharedUsersRequest;
    return std::tuple{Field("UserID", &R::UserID), Field("ExcludeRoomIDs", &R::ExcludeRoomIDs),
                      Field("IncludeRoomIDs", &R::IncludeRoomIDs)};
  }
};
// Becomes a JSON object keyed by user ID: a user sharing two rooms appears as that ID with the
// value 2.
struct QuerySharedUsersResponse {
  // User ID to the number of rooms shared.
  std::map<std::string, int64_t> UserIDsToCount;
  static auto JSONFields() { return std::tuple{Field("UserIDsToCount", &QuerySharedUsersResponse::UserIDsToCount)}; }
};

// The state wanted is the one after PrevEventIDs, which can differ from the room's current state
// that QueryLatestEventsAndStateRequest asks for.
struct QueryStateAfterEventsRequest {
  std::string RoomID;
  std::vector<std::string> PrevEventIDs;
  std::vector<hollowmere::StateKeyTuple> StateToFetch;
  static auto JSONFields() {
    using R = QueryStateAfterEventsRequest;
    return std::tuple{Field("room_id", &R::RoomID), Field("prev_event_ids", &R::PrevEventIDs),
                      Field("state_to_fetch", &R::StateToFetch)};
  }
};
struct QueryStateAfterEventsResponse {
  bool RoomExists = false;
  hollowmere::RoomVersion RoomVersion;
  // Separates two failures: RoomExists false means the room is unknown, while RoomExists true with
  // this false means that the room is known but the given events are not all there. In both cases
  // StateEvents is not to be taken as the state.
  bool PrevEventsExist = false;
  std::vector<hollowmere::HeaderedEvent> StateEvents;
  static auto JSONFields() {
    using R = QueryStateAfterEventsResponse;
    return std::tuple{Field("room_exists", &R::RoomExists), Field("room_version", &R::RoomVersion),
                      Field("prev_events_exist", &R::PrevEventsExist), Field("state_events", &R::StateEvents)};
  }
};

// Has no StateToFetch, so it cannot narrow the state to certain tuples as
// QueryStateAfterEventsRequest can.
struct QueryStateAndAuthChainRequest {
  std::string RoomID;
  std::vector<std::string> PrevEventIDs;
  std::vector<std::string> AuthEventIDs;
  bool ResolveState = false;
  static auto JSONFields() {
    using R = QueryStateAndAuthChainRequest;
    return std::tuple{Field("room_id", &R::RoomID), Field("prev_event_ids", &R::PrevEventIDs),
                      Field("auth_event_ids", &R::AuthEventIDs), Field("resolve_state", &R::ResolveState)};
  }
};
// The members of QueryStateAfterEventsResponse plus the auth chain. The two event lists stay
// separate, so a receiver can tell the state from the events that merely authorise it.
struct QueryStateAndAuthChainResponse {
  bool RoomExists = false;
  hollowmere::RoomVersion RoomVersion;
  bool PrevEventsExist = false;
  std::vector<hollowmere::HeaderedEvent> StateEvents;
  std::vector<hollowmere::HeaderedEvent> AuthChainEvents;
  static auto JSONFields() {
    using R = QueryStateAndAuthChainResponse;
    return std::tuple{Field("room_exists", &R::RoomExists), Field("room_version", &R::RoomVersion),
                      Field("prev_events_exist", &R::PrevEventsExist), Field("state_events", &R::StateEvents),
                      Field("auth_chain_events", &R::AuthChainEvents)};
  }
};

}  // namespace korvalin::roomserver::api
