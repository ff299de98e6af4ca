#pragma once
// Content records of the state events the room rules read, and the
// constants they compare against.

#include <boost/json.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hollowmere/identifiers.h"
#include "hollowmere/roomversion.h"

namespace hollowmere {

class Event;

// Event types.
inline constexpr std::string_view MRoomCreate = "m.room.create";
inline constexpr std::string_view MRoomJoinRules = "m.room.join_rules";
inline constexpr std::string_view MRoomPowerLevels = "m.room.power_levels";
inline constexpr std::string_view MRoomName = "m.room.name";
inline constexpr std::string_view MRoomTopic = "m.room.topic";
inline constexpr std::string_view MRoomAvatar = "m.room.avatar";
inline constexpr std::string_view MRoomMember = "m.room.member";
inline constexpr std::string_view MRoomThirdPartyInvite = "m.room.third_party_invite";
inline constexpr std::string_view MRoomAliases = "m.room.aliases";
inline constexpr std::string_view MRoomCanonicalAlias = "m.room.canonical_alias";
inline constexpr std::string_view MRoomHistoryVisibility = "m.room.history_visibility";
inline constexpr std::string_view MRoomGuestAccess = "m.room.guest_access";
inline constexpr std::string_view MRoomEncryption = "m.room.encryption";
inline constexpr std::string_view MRoomRedaction = "m.room.redaction";
inline constexpr std::string_view MRoomMessage = "m.room.message";

// Memberships.
inline constexpr std::string_view Join = "join";
inline constexpr std::string_view Leave = "leave";
inline constexpr std::string_view Invite = "invite";
inline constexpr std::string_view Ban = "ban";
inline constexpr std::string_view Knock = "knock";

// Join rules ("invite" and "knock" as above).
inline constexpr std::string_view Public = "public";
inline constexpr std::string_view Private = "private";

// History visibility.
inline constexpr std::string_view WorldReadable = "world_readable";
inline constexpr std::string_view Shared = "shared";
inline constexpr std::string_view Invited = "invited";
inline constexpr std::string_view Joined = "joined";

struct MemberThirdPartyInviteSigned {
  std::string MXID;                // "mxid"
  boost::json::object Signatures;  // "signatures": server -> key ID -> signature
  std::string Token;               // "token"
};

struct MemberThirdPartyInvite {
  std::string DisplayName;              // "display_name"
  MemberThirdPartyInviteSigned Signed;  // "signed"
};

// Content of m.room.member. Writing leaves out "displayname" and
// "avatar_url" when empty, "reason" when empty, "is_direct" when false and
// "third_party_invite" when absent.
struct MemberContent {
  std::string Membership;                                  // "membership"
  std::string DisplayName;                                 // "displayname"
  std::string AvatarURL;                                   // "avatar_url"
  std::string Reason;                                      // "reason"
  bool IsDirect = false;                                   // "is_direct"
  std::optional<MemberThirdPartyInvite> ThirdPartyInvite;  // "third_party_invite"

  boost::json::value ToJSON() const;
  // Fails for content that is not an object of this shape.
  static Result<MemberContent> FromJSON(const boost::json::value& v);
};

struct PublicKey {
  Base64Bytes PublicKey;       // "public_key"
  std::string KeyValidityURL;  // "key_validity_url"
};

// Content of m.room.third_party_invite.
struct ThirdPartyInviteContent {
  std::string DisplayName;                        // "display_name"
  std::string KeyValidityURL;                     // "key_validity_url"
  std::string PublicKey;                          // "public_key" (unpadded base64)
  std::vector<hollowmere::PublicKey> PublicKeys;  // "public_keys"

  boost::json::value ToJSON() const;
  static Result<ThirdPartyInviteContent> FromJSON(const boost::json::value& v);
};

struct PreviousRoom {
  std::string RoomID;   // "room_id"
  std::string EventID;  // "event_id"
};

// Content of m.room.create. Reading fails on a key of the wrong JSON type.
struct CreateContent {
  std::string Creator;                      // "creator"
  std::optional<bool> Federate;             // "m.federate" (absent means true)
  std::optional<std::string> RoomVersion;   // "room_version" (absent means "1")
  std::optional<PreviousRoom> Predecessor;  // "predecessor"

  boost::json::value ToJSON() const;
  static Result<CreateContent> FromJSON(const boost::json::value& v);
};

// Content of m.room.join_rules.
struct JoinRuleContent {
  std::string JoinRule;  // "join_rule"

  boost::json::value ToJSON() const;
  static Result<JoinRuleContent> FromJSON(const boost::json::value& v);
};

// Content of m.room.history_visibility.
struct HistoryVisibilityContent {
  std::string HistoryVisibility;  // "history_visibility"

  boost::json::value ToJSON() const;
  static Result<HistoryVisibilityContent> FromJSON(const boost::json::value& v);
};

// A power-level value as the room version reads it: a JSON integer, a string
// holding an integer (optional sign and surrounding whitespace), or, in
// versions allowing it, a float truncated toward zero. Anything else fails.
Result<int64_t> ParsePowerLevelValue(const boost::json::value& v, const RoomVersion& version);

// Content of m.room.power_levels with every level filled in: absent keys
// take the protocol defaults (invite 0, kick/ban/redact 50, events_default
// 0, state_default 50, users_default 0, notifications.room 50).
struct PowerLevelContent {
  int64_t Ban = 50;                                            // "ban"
  int64_t Invite = 0;                                          // "invite"
  int64_t Kick = 50;                                           // "kick"
  int64_t Redact = 50;                                         // "redact"
  std::map<std::string, int64_t> Users;                        // "users"
  int64_t UsersDefault = 0;                                    // "users_default"
  std::map<std::string, int64_t> Events;                       // "events"
  int64_t EventsDefault = 0;                                   // "events_default"
  int64_t StateDefault = 50;                                   // "state_default"
  std::map<std::string, int64_t> Notifications{{"room", 50}};  // "notifications"

  // The level of a user: users[userID], else users_default.
  int64_t UserLevel(std::string_view userID) const;
  // The level needed to send an event: events[type], else state_default for
  // state events and events_default for others.
  int64_t EventLevel(std::string_view eventType, bool isState) const;
  // notifications[key], else 50.
  int64_t NotificationLevel(std::string_view key) const;

  boost::json::value ToJSON() const;
  // Reads content with the version's rules for values.
  static Result<PowerLevelContent> FromJSON(const boost::json::value& v, const RoomVersion& version);
};

// The power levels of an m.room.power_levels event (its own room version's
// value rules).
Result<PowerLevelContent> NewPowerLevelContentFromEvent(const Event& ev);
// The power levels that hold when a room has no m.room.power_levels event:
// the creator (content.creator of the create event) at 100, everyone else 0.
Result<PowerLevelContent> NewPowerLevelContentFromCreateEvent(const Event& create);

}  // namespace hollowmere
