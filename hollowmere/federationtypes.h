#pragma once
// Records of the federation protocol: transactions and EDUs, the answers of
// the state, join, leave, invite, peek and directory calls, and the checks
// an answer full of events passes before those events are used. Device and
// key records are in devicetypes.h, the experimental ones in msctypes.h.

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "hollowmere/canonicaljson.h"
#include "hollowmere/clientevent.h"
#include "hollowmere/event.h"
#include "hollowmere/jsonforms.h"
#include "hollowmere/signing.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/json/record.h"

namespace hollowmere {

// An event as its JSON object, none as null; a list of them. Written only:
// an event is read for a room version, which the record's reader is given.
struct EventText {
  static void Encode(boost::json::value& out, const Event& ev);
};
struct EventsText {
  static void Encode(boost::json::value& out, const std::vector<Event>& events);
};

// An ephemeral data unit as it stands in a transaction.
struct EDU {
  std::string Type;        // "edu_type"
  ServerName Origin;       // "origin"
  ServerName Destination;  // "destination", left out when empty
  std::string Content;     // raw JSON "content", left out when empty

  static constexpr auto JSONFields() {
    using korvalin::json::Field;
    return std::make_tuple(Field("edu_type", &EDU::Type), Field("origin", &EDU::Origin),
                           korvalin::json::OmitEmpty("destination", &EDU::Destination),
                           korvalin::json::FieldAs<RawJSONText, true>("content", &EDU::Content));
  }
  boost::json::value ToJSON() const;
  static Result<EDU> FromJSON(const boost::json::value& v);
  friend bool operator==(const EDU&, const EDU&) = default;
};

// A federation transaction, and the answer of the event and backfill calls.
struct Transaction {
  std::string TransactionID;             // "transaction_id"
  ServerName Origin;                     // "origin"
  ServerName Destination;                // "destination"
  Timestamp OriginServerTS = 0;          // "origin_server_ts"
  std::vector<std::string> PreviousIDs;  // "previous_ids", left out when empty
  std::vector<std::string> PDUs;         // "pdus": raw event JSON objects, [] when empty
  std::vector<hollowmere::EDU> EDUs;     // "edus", left out when empty

  // The PDUs as their values, each read back as its text; one that is not
  // an object fails the transaction.
  struct PDUList {
    static void Encode(boost::json::value& out, const std::vector<std::string>& pdus);
    static Error Decode(const boost::json::value& in, std::vector<std::string>& out, std::string_view key);
  };
  static constexpr auto JSONFields() {
    using korvalin::json::Field;
    using korvalin::json::FieldAs;
    using R = Transaction;
    return std::make_tuple(Field("transaction_id", &R::TransactionID), Field("origin", &R::Origin),
                           Field("destination", &R::Destination), Field("origin_server_ts", &R::OriginServerTS),
                           korvalin::json::OmitEmpty("previous_ids", &R::PreviousIDs),
                           FieldAs<PDUList>("pdus", &R::PDUs), FieldAs<NoNullEntries<1>, true>("edus", &R::EDUs));
  }
  boost::json::value ToJSON() const;
  static Result<Transaction> FromJSON(const boost::json::value& v);
};

struct PDUResult {
  std::string Error;  // "error", left out when empty

  static constexpr auto JSONFields() { return std::make_tuple(korvalin::json::OmitEmpty("error", &PDUResult::Error)); }
  // A result that is not an object reads as one without an error.
  struct Lenient {
    static void Encode(boost::json::value& out, const PDUResult& r) { out = korvalin::json::FieldsToJSON(r); }
    static korvalin::Error Decode(const boost::json::value& in, PDUResult& out, std::string_view) {
      return in.is_object() ? korvalin::json::FieldsFromJSON(in.get_object(), out) : korvalin::Error();
    }
  };
};

// The answer of a transaction: event ID -> result.
struct RespSend {
  std::map<std::string, PDUResult> PDUs;  // "pdus"

  static constexpr auto JSONFields() {
    return std::make_tuple(korvalin::json::FieldAs<korvalin::json::MapOf<PDUResult::Lenient>>("pdus", &RespSend::PDUs));
  }

  boost::json::value ToJSON() const;
  static Result<RespSend> FromJSON(const boost::json::value& v);
};

// Supplies auth events an answer refers to but does not carry: (room
// version, event IDs) -> the events found. Events of other IDs are ignored.
using AuthChainProvider =
    std::function<Result<std::vector<Event>>(const RoomVersion& roomVersion, const std::vector<std::string>& eventIDs)>;

// A room's state at an event and the auth chain of that state.
struct RespState {
  std::vector<Event> StateEvents;  // "pdus"
  std::vector<Event> AuthEvents;   // "auth_chain"

  static constexpr auto JSONFields() {
    using korvalin::json::WrittenField;
    return std::make_tuple(WrittenField<EventsText>("pdus", &RespState::StateEvents),
                           WrittenField<EventsText>("auth_chain", &RespState::AuthEvents));
  }

  // Both lists together without repeated IDs, every event after those of
  // its auth events that are among them. Fails with "hollowmere: auth event
  // cycle for ID %q" when the auth events form a cycle.
  Result<std::vector<Event>> Events() const;

  // Checks every event before it is used: all of one room, each signed by
  // the servers its version requires (through keyRing), each allowed by its
  // own auth events. Auth events that neither list carries are asked of
  // missingAuth (when given), must have the IDs asked and are checked the
  // same way. Returns the state with the auth chain as checked (fetched
  // auth events added); the first event that fails fails the answer.
  Result<RespState> Check(korvalin::Context ctx, JSONVerifier& keyRing, const AuthChainProvider& missingAuth) const;

  boost::json::value ToJSON() const;
  static Result<RespState> FromJSON(const boost::json::value& v, const RoomVersion& roomVersion);
};

// The answer of send_join, read for the room version of the join.
struct RespSendJoin {
  std::vector<Event> StateEvents;       // "state"
  std::vector<Event> AuthEvents;        // "auth_chain"
  ServerName Origin;                    // "origin"
  hollowmere::RoomVersion RoomVersion;  // not written

  static constexpr auto JSONFields() {
    using korvalin::json::WrittenField;
    return std::make_tuple(WrittenField<EventsText>("state", &RespSendJoin::StateEvents),
                           WrittenField<EventsText>("auth_chain", &RespSendJoin::AuthEvents),
                           korvalin::json::Field("origin", &RespSendJoin::Origin));
  }

  // The answer checked as a RespState, then the join event against its own
  // auth events ("hollowmere: event with ID %q is not allowed by its auth
  // events: %w") and against the returned state ("hollowmere: event with ID
  // %q is not allowed by the current room state: %w").
  Result<RespState> Check(korvalin::Context ctx, JSONVerifier& keyRing, const Event& joinEvent,
                          const AuthChainProvider& missingAuth) const;

  boost::json::value ToJSON() const;
  static Result<RespSendJoin> FromJSON(const boost::json::value& v, const hollowmere::RoomVersion& roomVersion);
};

struct RespStateIDs {
  std::vector<std::string> StateEventIDs;  // "pdu_ids"
  std::vector<std::string> AuthEventIDs;   // "auth_chain_ids"

  static constexpr auto JSONFields() {
    using korvalin::json::Field;
    return std::make_tuple(Field("pdu_ids", &RespStateIDs::StateEventIDs),
                           Field("auth_chain_ids", &RespStateIDs::AuthEventIDs));
  }
  boost::json::value ToJSON() const;
  static Result<RespStateIDs> FromJSON(const boost::json::value& v);
};

struct RespEventAuth {
  std::vector<Event> AuthEvents;  // "auth_chain"

  static constexpr auto JSONFields() {
    return std::make_tuple(korvalin::json::WrittenField<EventsText>("auth_chain", &RespEventAuth::AuthEvents));
  }

  boost::json::value ToJSON() const;
  static Result<RespEventAuth> FromJSON(const boost::json::value& v, const RoomVersion& roomVersion);
};

// The body of get_missing_events.
struct MissingEvents {
  int Limit = 0;                            // "limit"
  int64_t MinDepth = 0;                     // "min_depth"
  std::vector<std::string> EarliestEvents;  // "earliest_events"
  std::vector<std::string> LatestEvents;    // "latest_events"

  static constexpr auto JSONFields() {
    using korvalin::json::Field;
    using R = MissingEvents;
    return std::make_tuple(Field("limit", &R::Limit), Field("min_depth", &R::MinDepth),
                           Field("earliest_events", &R::EarliestEvents), Field("latest_events", &R::LatestEvents));
  }
  boost::json::value ToJSON() const;
  static Result<MissingEvents> FromJSON(const boost::json::value& v);
};

struct RespMissingEvents {
  std::vector<Event> Events;  // "events"

  static constexpr auto JSONFields() {
    return std::make_tuple(korvalin::json::WrittenField<EventsText>("events", &RespMissingEvents::Events));
  }

  boost::json::value ToJSON() const;
  // One event that does not parse fails the whole answer.
  static Result<RespMissingEvents> FromJSON(const boost::json::value& v, const RoomVersion& roomVersion);
};

struct RespMakeJoin {
  EventBuilder JoinEvent;               // "event"
  hollowmere::RoomVersion RoomVersion;  // "room_version"; empty when the server sent none

  static constexpr auto JSONFields() {
    return std::make_tuple(korvalin::json::Field("event", &RespMakeJoin::JoinEvent),
                           korvalin::json::FieldAs<RoomVersionText, true>("room_version", &RespMakeJoin::RoomVersion));
  }

  boost::json::value ToJSON() const;
  static Result<RespMakeJoin> FromJSON(const boost::json::value& v);
};

struct RespMakeLeave {
  EventBuilder LeaveEvent;              // "event"
  hollowmere::RoomVersion RoomVersion;  // "room_version", left out when empty

  static constexpr auto JSONFields() {
    return std::make_tuple(korvalin::json::Field("event", &RespMakeLeave::LeaveEvent),
                           korvalin::json::FieldAs<RoomVersionText, true>("room_version", &RespMakeLeave::RoomVersion));
  }
  boost::json::value ToJSON() const;
  static Result<RespMakeLeave> FromJSON(const boost::json::value& v);
};

// The v1 invite answer: [200, {"event": event}], the event read as room
// version "1".
struct RespInvite {
  hollowmere::Event Event;

  boost::json::value ToJSON() const;
  static Result<RespInvite> FromJSON(const boost::json::value& v);
};

struct RespInviteV2 {
  hollowmere::Event Event;  // "event"

  static constexpr auto JSONFields() {
    return std::make_tuple(korvalin::json::WrittenField<EventText>("event", &RespInviteV2::Event));
  }

  boost::json::value ToJSON() const;
  static Result<RespInviteV2> FromJSON(const boost::json::value& v, const RoomVersion& roomVersion);
};

// The v2 invite body.
struct InviteV2Request {
  hollowmere::RoomVersion RoomVersion;                 // "room_version"
  std::vector<InviteV2StrippedState> InviteRoomState;  // "invite_room_state"
  hollowmere::Event Event;                             // "event"

  static constexpr auto JSONFields() {
    using R = InviteV2Request;
    return std::make_tuple(korvalin::json::FieldAs<RoomVersionText>("room_version", &R::RoomVersion),
                           korvalin::json::FieldAs<NoNullEntries<1>>("invite_room_state", &R::InviteRoomState),
                           korvalin::json::WrittenField<EventText>("event", &R::Event));
  }
  boost::json::value ToJSON() const;
  // Reads "room_version" and "invite_room_state", then "event" as an event
  // received from another server of that version.
  static Result<InviteV2Request> FromJSON(const boost::json::value& v);
};
// Fails with "hollowmere: missing room version from event header" when the
// header has no version.
Result<InviteV2Request> NewInviteV2Request(const HeaderedEvent& event, std::vector<InviteV2StrippedState> state);

// The answer of a peek.
struct RespPeek {
  int64_t RenewalInterval = 0;          // "renewal_interval", ms
  std::vector<Event> StateEvents;       // "state"
  std::vector<Event> AuthEvents;        // "auth_chain"
  hollowmere::RoomVersion RoomVersion;  // "room_version"
  Event LatestEvent;                    // "latest_event"

  static constexpr auto JSONFields() {
    using korvalin::json::WrittenField;
    using R = RespPeek;
    return std::make_tuple(korvalin::json::Field("renewal_interval", &R::RenewalInterval),
                           WrittenField<EventsText>("state", &R::StateEvents),
                           WrittenField<EventsText>("auth_chain", &R::AuthEvents),
                           korvalin::json::FieldAs<RoomVersionText>("room_version", &R::RoomVersion),
                           WrittenField<EventText>("latest_event", &R::LatestEvent));
  }

  boost::json::value ToJSON() const;
  // The events are read for the answer's own "room_version".
  static Result<RespPeek> FromJSON(const boost::json::value& v);
};

struct RespDirectory {
  std::string RoomID;               // "room_id"
  std::vector<ServerName> Servers;  // "servers"

  static constexpr auto JSONFields() {
    using korvalin::json::Field;
    return std::make_tuple(Field("room_id", &RespDirectory::RoomID), Field("servers", &RespDirectory::Servers));
  }
  boost::json::value ToJSON() const;
  static Result<RespDirectory> FromJSON(const boost::json::value& v);
};

// The answer of a profile query.
struct RespProfile {
  std::string DisplayName;  // "displayname", left out when empty
  std::string AvatarURL;    // "avatar_url", left out when empty

  static constexpr auto JSONFields() {
    using korvalin::json::OmitEmpty;
    return std::make_tuple(OmitEmpty("displayname", &RespProfile::DisplayName),
                           OmitEmpty("avatar_url", &RespProfile::AvatarURL));
  }
  boost::json::value ToJSON() const;
  static Result<RespProfile> FromJSON(const boost::json::value& v);
};

// One room of the public room directory.
struct PublicRoom {
  std::vector<std::string> Aliases;  // "aliases", left out when empty
  std::string CanonicalAlias;        // "canonical_alias", left out when empty
  std::string Name;                  // "name", left out when empty
  int64_t JoinedMembersCount = 0;    // "num_joined_members"
  std::string RoomID;                // "room_id"
  std::string Topic;                 // "topic", left out when empty
  bool WorldReadable = false;        // "world_readable"
  bool GuestCanJoin = false;         // "guest_can_join"
  std::string AvatarURL;             // "avatar_url", left out when empty

  static constexpr auto JSONFields() {
    using korvalin::json::Field;
    using korvalin::json::OmitEmpty;
    return std::make_tuple(
        OmitEmpty("aliases", &PublicRoom::Aliases), OmitEmpty("canonical_alias", &PublicRoom::CanonicalAlias),
        OmitEmpty("name", &PublicRoom::Name), Field("num_joined_members", &PublicRoom::JoinedMembersCount),
        Field("room_id", &PublicRoom::RoomID), OmitEmpty("topic", &PublicRoom::Topic),
        Field("world_readable", &PublicRoom::WorldReadable), Field("guest_can_join", &PublicRoom::GuestCanJoin),
        OmitEmpty("avatar_url", &PublicRoom::AvatarURL));
  }
  boost::json::value ToJSON() const;
  static Result<PublicRoom> FromJSON(const boost::json::value& v);
  friend bool operator==(const PublicRoom&, const PublicRoom&) = default;
};

struct RespPublicRooms {
  std::vector<PublicRoom> Chunk;       // "chunk", [] when empty
  std::string NextBatch;               // "next_batch", left out when empty
  std::string PrevBatch;               // "prev_batch", left out when empty
  int64_t TotalRoomCountEstimate = 0;  // "total_room_count_estimate", left out when 0

  static constexpr auto JSONFields() {
    using korvalin::json::Field;
    using korvalin::json::OmitEmpty;
    return std::make_tuple(Field("chunk", &RespPublicRooms::Chunk),
                           OmitEmpty("next_batch", &RespPublicRooms::NextBatch),
                           OmitEmpty("prev_batch", &RespPublicRooms::PrevBatch),
                           OmitEmpty("total_room_count_estimate", &RespPublicRooms::TotalRoomCountEstimate));
  }
  boost::json::value ToJSON() const;
  static Result<RespPublicRooms> FromJSON(const boost::json::value& v);
};

// Events received from another server, read for a room version (content
// hash checked: a mismatch gives the redacted event). One that does not
// parse fails the list.
Result<std::vector<Event>> EventsFromJSON(const boost::json::array& list, const RoomVersion& roomVersion);
boost::json::array EventsJSON(const std::vector<Event>& events);

}  // namespace hollowmere
