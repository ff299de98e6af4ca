#pragma once
// The authorisation rules of room versions 1 to 7: which state an event's
// check needs, the set of state events it is checked against, and the check
// itself. The rules learn the room's state only through an
// AuthEventProvider, so the same check runs against an event's own auth
// events, the state before it, or the current state.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hollowmere/event.h"
#include "hollowmere/identifiers.h"
#include "internal/errors.h"

namespace hollowmere {

// The refusal of an event by the authorisation rules. Its text is
// "eventauth: " followed by the reason. Callers tell a refusal from other
// failures by the error's kind: korvalin::As<NotAllowed>(err), or
// IsNotAllowed for the error itself (not one merely wrapping it).
class NotAllowed final : public korvalin::ErrorInfo {
 public:
  explicit NotAllowed(std::string message) : Reason(std::move(message)) {}
  std::string Message() const override { return "eventauth: " + Reason; }

  // The reason without the "eventauth: " prefix.
  std::string Reason;
};

// A NotAllowed error with the given reason.
Error MakeNotAllowed(std::string reason);
// True when err itself (not a wrapper around it) is a NotAllowed.
bool IsNotAllowed(const Error& err);

// Where the rules get the state they need. Each returns the event, an empty
// Event when the state has none, or an error when the lookup failed.
class AuthEventProvider {
 public:
  virtual ~AuthEventProvider() = default;
  virtual Result<Event> Create() const = 0;
  virtual Result<Event> JoinRules() const = 0;
  virtual Result<Event> PowerLevels() const = 0;
  // The m.room.member event with this state key (a user ID).
  virtual Result<Event> Member(std::string_view stateKey) const = 0;
  // The m.room.third_party_invite event with this state key (a token).
  virtual Result<Event> ThirdPartyInvite(std::string_view stateKey) const = 0;
};

// A set of state events keyed by (type, state key); a later event replaces
// an earlier one of the same key.
class AuthEvents final : public AuthEventProvider {
 public:
  AuthEvents() = default;

  // Files the event under its key. Fails with
  // "AddEvent: event %q does not have a state key" for a non-state event.
  Error AddEvent(const Event& event);
  // The event held under a key, or an empty Event.
  Event Lookup(const StateKeyTuple& key) const;
  size_t size() const { return events_.size(); }

  Result<Event> Create() const override;
  Result<Event> JoinRules() const override;
  Result<Event> PowerLevels() const override;
  Result<Event> Member(std::string_view stateKey) const override;
  Result<Event> ThirdPartyInvite(std::string_view stateKey) const override;

 private:
  std::unordered_map<StateKeyTuple, Event, StateKeyTupleHash> events_;
};

// An AuthEvents holding the given events; events without a state key are
// skipped (not an error, unlike AddEvent).
AuthEvents NewAuthEvents(const std::vector<Event>& events);

// The state one or more events need for their authorisation.
struct StateNeeded {
  bool Create = false;
  bool JoinRules = false;
  bool PowerLevels = false;
  // User IDs of the needed m.room.member events, ascending, no repeats.
  std::vector<std::string> Member;
  // Tokens (state keys) of the needed m.room.third_party_invite events,
  // ascending, no repeats.
  std::vector<std::string> ThirdPartyInvite;

  // The keys of the needed events: create, join rules, power levels,
  // members, third-party invites.
  std::vector<StateKeyTuple> Tuples() const;
  // The references of the needed events the provider holds, in the order of
  // Tuples; missing events are skipped. Fails only when the provider fails.
  Result<std::vector<EventReference>> AuthEventReferences(const AuthEventProvider& provider) const;
};

// The state all the given events need together. A create event needs
// nothing; an m.room.aliases event in a version with the aliases rule needs
// the create event only; a member event needs the create and power levels
// events, the member events of its sender and target, the join rules when
// it joins (or knocks) and the m.room.third_party_invite event of the token
// it carries; any other event needs the create and power levels events and
// its sender's member event. Never fails.
StateNeeded StateNeededForAuth(const std::vector<Event>& events);

// The state the event being built needs, by the same rules (an
// m.room.aliases event gets the ordinary set: the builder has no room
// version, and the set suits every version). A NotAllowed error when a
// member event's content cannot be read.
Result<StateNeeded> StateNeededForEventBuilder(const EventBuilder& builder);

// nil when the authorisation rules of the event's room version allow it
// with the state the provider gives; a NotAllowed error saying why when
// they do not; the provider's error when a lookup fails; an
// UnsupportedRoomVersionError for a version not in the table.
Error Allowed(const Event& event, const AuthEventProvider& authEvents);

}  // namespace hollowmere
