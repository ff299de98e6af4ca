#pragma once
// Building this server's own events in an existing room: the room server
// supplies the forward extremities, the auth events and the depth, and the
// event is built, hashed and signed here. Also applying a redaction to a
// stored event, and a few records that several components share.

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "hollowmere/auth.h"
#include "hollowmere/event.h"
#include "hollowmere/signing.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "roomserver/api/internal_api.h"
#include "roomserver/api/query.h"

namespace korvalin::eventutil {

// The room server does not know the room, or knows it only as a stub
// without events. Returned unwrapped; compare by identity.
extern const Error& ErrRoomNoExists;
// The server of a remote user has no profile for them.
extern const Error& ErrProfileNoExists;

// Fills the builder's depth, previous and auth events from the room
// server's answer for the state the event needs, then builds and signs
// it as signer. When queryRes is given it receives that answer.
Result<hollowmere::HeaderedEvent> QueryAndBuildEvent(Context ctx, hollowmere::EventBuilder& builder,
                                                     const hollowmere::SigningInfo& signer,
                                                     std::chrono::system_clock::time_point evTime,
                                                     roomserver::api::RoomserverInternalAPI& rsAPI,
                                                     roomserver::api::QueryLatestEventsAndStateResponse* queryRes);

// The second half of QueryAndBuildEvent, over an answer already in hand.
Result<hollowmere::HeaderedEvent> BuildEvent(Context ctx, hollowmere::EventBuilder& builder,
                                             const hollowmere::SigningInfo& signer,
                                             std::chrono::system_clock::time_point evTime,
                                             const hollowmere::StateNeeded& eventsNeeded,
                                             const roomserver::api::QueryLatestEventsAndStateResponse& queryRes);

// The redacted form of the event, with "redacted_because" (the redaction
// event) and "redacted_by" (its ID) in "unsigned". An event that is already
// redacted is changed in place.
Result<hollowmere::Event> RedactEvent(const hollowmere::Event& redactionEvent, const hollowmere::Event& event);

// Records of event content and of the profile answers. Every field is
// text; a missing key or null reads as empty.
struct AvatarURL {
  std::string AvatarURL;  // "avatar_url"
  boost::json::value ToJSON() const;
  static Result<eventutil::AvatarURL> FromJSON(const boost::json::value& v);
};

struct DisplayName {
  std::string DisplayName;  // "displayname"
  boost::json::value ToJSON() const;
  static Result<eventutil::DisplayName> FromJSON(const boost::json::value& v);
};

struct ProfileResponse {
  std::string AvatarURL;    // "avatar_url"
  std::string DisplayName;  // "displayname"
  boost::json::value ToJSON() const;
  static Result<ProfileResponse> FromJSON(const boost::json::value& v);
};

// Content of m.room.canonical_alias.
struct CanonicalAlias {
  std::string Alias;  // "alias"
  boost::json::value ToJSON() const;
  static Result<CanonicalAlias> FromJSON(const boost::json::value& v);
};

// Content of m.room.guest_access.
struct GuestAccessContent {
  std::string GuestAccess;  // "guest_access"
  boost::json::value ToJSON() const;
  static Result<GuestAccessContent> FromJSON(const boost::json::value& v);
};

// Content of m.room.history_visibility.
struct HistoryVisibilityContent {
  std::string HistoryVisibility;  // "history_visibility"
  boost::json::value ToJSON() const;
  static Result<HistoryVisibilityContent> FromJSON(const boost::json::value& v);
};

// Content of m.room.name.
struct NameContent {
  std::string Name;  // "name"
  boost::json::value ToJSON() const;
  static Result<NameContent> FromJSON(const boost::json::value& v);
};

// Content of m.room.topic.
struct TopicContent {
  std::string Topic;  // "topic"
  boost::json::value ToJSON() const;
  static Result<TopicContent> FromJSON(const boost::json::value& v);
};

// The message of the client-data topic (keyed by user ID): which account
// data of which room changed; RoomID is empty for global account data.
struct AccountData {
  std::string RoomID;  // "room_id"
  std::string Type;    // "type"
  boost::json::value ToJSON() const;
  static Result<AccountData> FromJSON(const boost::json::value& v);
};

// A flag read leniently: the raw JSON text must be one of "1", "t", "T",
// "TRUE", "true", "True" or "0", "f", "F", "FALSE", "false", "False". A
// document can therefore give true, false, 1 or 0; a quoted string, null,
// another number, a list or an object is rejected. Written as a plain
// boolean.
struct WeakBoolean {
  bool Value = false;

  // raw is the value's text exactly as it stands in the document.
  static Result<WeakBoolean> UnmarshalJSON(std::string_view raw);
  // For a value already parsed: reads its JSON text.
  static Result<WeakBoolean> FromJSON(const boost::json::value& v);
  boost::json::value ToJSON() const { return Value; }

  friend bool operator==(const WeakBoolean&, const WeakBoolean&) = default;
};

}  // namespace korvalin::eventutil
