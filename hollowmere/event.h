#pragma once
// Events: parsing (trusted and untrusted), hashing, event IDs, redaction,
// signing, the headered form that crosses components, and the builder that
// makes new events.

#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hollowmere/canonicaljson.h"
#include "hollowmere/content.h"
#include "hollowmere/identifiers.h"
#include "hollowmere/roomversion.h"
#include "hollowmere/signing.h"
#include "internal/context.h"
#include "internal/errors.h"

namespace hollowmere {

// Size limits of an event.
inline constexpr size_t kMaxEventLength = 65536;
inline constexpr size_t kMaxIDLength = 255;

// Event JSON that breaks a JSON rule (canonical JSON in versions enforcing
// it, unreadable JSON). Text: "hollowmere: bad JSON: " + the wrapped text.
class BadJSONError final : public korvalin::ErrorInfo {
 public:
  explicit BadJSONError(Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override;
  const korvalin::ErrorInfo* Cause() const override { return cause_.Info(); }

 private:
  Error cause_;
};

// An event that fails a field check. Code 1: too long (event, type, state
// key, or an ID).
class EventValidationError final : public korvalin::ErrorInfo {
 public:
  static constexpr int kCodeTooLarge = 1;
  static constexpr int kCodeInvalid = 2;
  EventValidationError(std::string message, int code) : message_(std::move(message)), Code(code) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;

 public:
  int Code;
};

class HeaderedEvent;

namespace detail {
struct EventData;
}

// A parsed event of one room version. Copies share one event (as pointers
// to an event do): the only in-place changes, SetUnsignedField and
// SetUnsigned, are seen through every copy. A default-constructed Event is
// empty (no event); test with operator bool.
class Event {
 public:
  Event() = default;
  explicit operator bool() const { return d_ != nullptr; }
  // True when both name the same event object.
  bool SameAs(const Event& other) const { return d_ == other.d_; }

  // f1: the JSON's "event_id"; f2: the given or derived ID.
  const std::string& EventID() const;
  const std::string& RoomID() const;
  const std::string& Sender() const;
  const std::string& Type() const;
  // Absent for events without "state_key"; "" is a present key.
  const std::optional<std::string>& StateKey() const;
  bool StateKeyEquals(std::string_view key) const;
  // Raw JSON of "content".
  const std::string& Content() const;
  // Parsed "content" (an object; empty when the event has none).
  const boost::json::object& ContentObject() const;
  // Raw JSON of "unsigned"; empty when there is none.
  const std::string& Unsigned() const;
  // The event ID in "redacts"; empty when none.
  const std::string& Redacts() const;
  int64_t Depth() const;
  // The "origin" field.
  const ServerName& Origin() const;
  Timestamp OriginServerTS() const;
  // The event's federation JSON (no header; no "event_id" in f2).
  const std::string& JSON() const;
  const std::vector<std::string>& AuthEventIDs() const;
  const std::vector<std::string>& PrevEventIDs() const;
  // References in the event's order: f1 the listed hashes, f2 the hash
  // decoded from each ID (empty when the ID does not decode).
  std::vector<hollowmere::EventReference> AuthEvents() const;
  std::vector<hollowmere::EventReference> PrevEvents() const;
  // This event's ID and the SHA-256 reference hash of its redacted form.
  hollowmere::EventReference EventReference() const;
  const RoomVersion& Version() const;
  // Whether this is the redacted form.
  bool Redacted() const;

  // "membership" of an m.room.member event with a state key.
  Result<std::string> Membership() const;
  // "history_visibility" of an m.room.history_visibility event with an empty
  // state key.
  Result<std::string> HistoryVisibility() const;
  // The content as power levels (the version's value rules).
  Result<PowerLevelContent> PowerLevels() const;
  // "join_rule" of an m.room.join_rules event.
  Result<std::string> JoinRule() const;

  HeaderedEvent Headered(const RoomVersion& roomVersion) const;
  // The redacted copy (canonical JSON, marked redacted, same ID); a redacted
  // event is given back itself.
  Event Redact() const;
  // A copy with this server's signature of the redacted form added.
  Event Sign(std::string_view serverName, std::string_view keyID, std::string_view privateKey) const;
  Event Sign(const SigningInfo& signer) const { return Sign(signer.ServerName, signer.KeyID, signer.PrivateKey); }

  // Sets unsigned.<path> ("a" or "a.b") to value, creating "unsigned" when
  // missing, in place. On error the event is unchanged.
  Error SetUnsignedField(std::string_view path, const boost::json::value& value);
  // Replaces the whole "unsigned" object in place and returns this event.
  Result<Event> SetUnsigned(const boost::json::value& value);

  // A copy of its own: in-place changes of either are not seen through
  // the other (the parsed JSON, never changed in place, is shared).
  Event Clone() const;

  // The event's JSON parsed (a fresh copy).
  boost::json::object JSONObject() const;

  // Internal: built by the parsers.
  explicit Event(std::shared_ptr<detail::EventData> d) : d_(std::move(d)) {}

 private:
  std::shared_ptr<detail::EventData> d_;
};

// Parses stored JSON without checking hashes or signatures.
Result<Event> NewEventFromTrustedJSON(std::string_view json, bool redacted, const RoomVersion& roomVersion);
// As NewEventFromTrustedJSON. f1: the ID is the JSON's own "event_id" and
// eventID is not used; f2: "event_id" is removed from the JSON and eventID
// is used, or derived from the reference hash when empty.
Result<Event> NewEventFromTrustedJSONWithEventID(std::string_view eventID, std::string_view json, bool redacted,
                                                 const RoomVersion& roomVersion);
// Parses an event received from another server: canonical JSON checks
// (BadJSONError in versions enforcing it), field and size checks
// (EventValidationError), and the content hash: on mismatch the redacted
// event is returned. Signatures are checked separately.
Result<Event> NewEventFromUntrustedJSON(std::string_view json, const RoomVersion& roomVersion);

// The content hash: SHA-256 of the canonical JSON without "unsigned",
// "signatures" and "hashes" (raw 32 bytes).
Result<std::string> ContentHash(const boost::json::object& event, bool strictNumbers = true);
// The reference hash: SHA-256 of the canonical JSON of the redacted event
// without "signatures" and "unsigned" (raw 32 bytes).
Result<std::string> ReferenceHash(const boost::json::object& event, const RoomVersion& roomVersion);
// The redacted form of an event object under the version's algorithm.
Result<boost::json::object> RedactEventJSON(const boost::json::object& event, const RoomVersion& roomVersion);
// The event ID of an event object in a format-2 version ("$" + base64 of the
// reference hash in the version's alphabet).
Result<std::string> EventIDFromReferenceHash(const std::string& hash, const RoomVersion& roomVersion);

// An event with its room version, the form in which events cross
// components, topics and stores. JSON: the event's JSON with
// "_room_version" added (left out when empty).
class HeaderedEvent {
 public:
  HeaderedEvent() = default;
  HeaderedEvent(Event ev, hollowmere::RoomVersion version) : event_(std::move(ev)), RoomVersion(std::move(version)) {}

  // The inner event. Aborts the process when the header has no version:
  // every headered event we make carries one.
  const Event& Unwrap() const;
  // The inner event without the check (for code that already checked).
  const Event& EventRef() const { return event_; }
  const Event* operator->() const { return &Unwrap(); }

  std::string ToJSON() const;
  // Reads and removes "_room_version" and parses the rest (trusted).
  static Result<HeaderedEvent> FromJSON(std::string_view json);
  // As FromJSON, with the stored event ID.
  static Result<HeaderedEvent> UnmarshalJSONWithEventID(std::string_view json, std::string_view eventID);

 private:
  Event event_;

 public:
  hollowmere::RoomVersion RoomVersion;
};

std::vector<Event> UnwrapEventHeaders(const std::vector<HeaderedEvent>& events);

// The fields of an event being built. PrevEvents and AuthEvents hold parsed
// JSON: a list of [id, {"sha256": …}] pairs or of bare IDs (remote
// templates carry either); null when unset.
// The "prev_events"/"auth_events" form of references in a new event:
// [ID, {"sha256": hash}] pairs in format 1, bare event IDs after it.
boost::json::array EventReferencesJSON(const std::vector<EventReference>& refs, EventFormatVersion format);

struct EventBuilder {
  std::string Sender;
  std::string RoomID;
  std::string Type;
  std::optional<std::string> StateKey;
  boost::json::value PrevEvents;
  boost::json::value AuthEvents;
  std::string Redacts;
  int64_t Depth = 0;
  std::string Content;   // raw JSON
  std::string Unsigned;  // raw JSON; empty when none

  // Encodes value as JSON into Content / Unsigned.
  Error SetContent(const boost::json::value& value);
  Error SetUnsigned(const boost::json::value& value);

  // JSON keys "sender", "room_id", "type", "state_key" (when present),
  // "prev_events", "auth_events", "depth", "content", "redacts" and
  // "unsigned" (both left out when empty).
  boost::json::value ToJSON() const;
  static Result<EventBuilder> FromJSON(const boost::json::value& v);

  // The signed event of that version's format. The builder is not changed.
  Result<Event> Build(std::chrono::system_clock::time_point eventTime, std::string_view origin, std::string_view keyID,
                      std::string_view privateKey, const RoomVersion& roomVersion) const;
  // Signed as the identity's server, with its key.
  Result<Event> Build(std::chrono::system_clock::time_point eventTime, const SigningInfo& signer,
                      const RoomVersion& roomVersion) const {
    return Build(eventTime, signer.ServerName, signer.KeyID, signer.PrivateKey, roomVersion);
  }
};

// Checks every signature each event needs through the verifier, in one
// call: the sender's server, and in f1 also the server of the event ID.
// Returns one slot per event (nil when it verified) or an overall error.
Result<std::vector<Error>> VerifyEventSignatures(korvalin::Context ctx, const std::vector<Event>& events,
                                                 JSONVerifier& verifier);
// The overall error or the first event's own error; nil when all verify.
Error VerifyAllEventSignatures(korvalin::Context ctx, const std::vector<Event>& events, JSONVerifier& verifier);

}  // namespace hollowmere
