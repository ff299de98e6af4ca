#pragma once
// The room server's local numeric IDs and the records built from them. The
// storage assigns the numbers; everything here is plain data with small pure
// functions.

#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hollowmere/event.h"
#include "hollowmere/roomversion.h"
#include "internal/errors.h"

namespace korvalin::roomserver::types {

// Each kind of number is its own type so that kinds cannot be mixed up.
// Make one with RoomNID{5}; read it with static_cast<int64_t>(nid).
enum class RoomNID : int64_t {};
enum class EventNID : int64_t {};
enum class EventTypeNID : int64_t {};
// State keys that are user IDs double as user numbers. 0 in a state key
// tuple marks a message event.
enum class EventStateKeyNID : int64_t {};
enum class StateBlockNID : int64_t {};
// 0: no snapshot known.
enum class StateSnapshotNID : int64_t {};

// Event types with fixed numbers (the storage inserts these rows when it
// creates its tables).
inline constexpr EventTypeNID MRoomCreateNID{1};
inline constexpr EventTypeNID MRoomPowerLevelsNID{2};
inline constexpr EventTypeNID MRoomJoinRulesNID{3};
inline constexpr EventTypeNID MRoomThirdPartyInviteNID{4};
inline constexpr EventTypeNID MRoomMemberNID{5};
inline constexpr EventTypeNID MRoomRedactionNID{6};
inline constexpr EventTypeNID MRoomHistoryVisibilityNID{7};

// The empty state key.
inline constexpr EventStateKeyNID EmptyStateKeyNID{1};

// Sortable lists of numbers; Hash is the key under which the storage keeps
// a state block or snapshot.
struct EventNIDs : std::vector<EventNID> {
  using std::vector<EventNID>::vector;
  size_t Len() const { return size(); }
  bool Less(size_t i, size_t j) const { return (*this)[i] < (*this)[j]; }
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }
  // BLAKE2b-256 of the list as JSON ("[3,7,12]"), in list order.
  std::string Hash() const;
};

struct StateBlockNIDs : std::vector<StateBlockNID> {
  using std::vector<StateBlockNID>::vector;
  size_t Len() const { return size(); }
  bool Less(size_t i, size_t j) const { return (*this)[i] < (*this)[j]; }
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }
  std::string Hash() const;
};

// The numeric key of one piece of room state. Not the string tuple of the
// event library, which crosses the room server's API.
struct StateKeyTuple {
  types::EventTypeNID EventTypeNID{0};
  types::EventStateKeyNID EventStateKeyNID{0};

  // By type, then state key, ascending.
  bool LessThan(const StateKeyTuple& other) const;
  friend bool operator==(const StateKeyTuple&, const StateKeyTuple&) = default;
};

// One state event: the value of the room state at its key.
struct StateEntry : StateKeyTuple {
  types::EventNID EventNID{0};

  // By tuple, then event NID, ascending.
  bool LessThan(const StateEntry& other) const;
  const StateKeyTuple& Tuple() const { return *this; }
  friend bool operator==(const StateEntry&, const StateEntry&) = default;
};

// Sorts by event NID alone (the state block stores rely on this order).
struct StateEntries : std::vector<StateEntry> {
  using std::vector<StateEntry>::vector;
  size_t Len() const { return size(); }
  bool Less(size_t i, size_t j) const { return (*this)[i].EventNID < (*this)[j].EventNID; }
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }
  // Sorts with Less.
  void Sort();
};

// An event with the room state just before it.
struct StateAtEvent : StateEntry {
  // The state supplied with the event replaces the room's current state.
  bool Overwrite = false;
  // 0 while not computed.
  types::StateSnapshotNID BeforeStateSnapshotNID{0};
  // The event failed authorisation and was stored as rejected.
  bool IsRejected = false;

  // True when the state key NID is not 0.
  bool IsStateEvent() const { return EventStateKeyNID != types::EventStateKeyNID{0}; }
  const StateEntry& Entry() const { return *this; }
};

// An element of a room's forward extremities. Its JSON form is that of the
// event reference alone.
struct StateAtEventAndReference : StateAtEvent, hollowmere::EventReference {
  const hollowmere::EventReference& Reference() const { return *this; }
  boost::json::value ToJSON() const { return Reference().ToJSON(); }
};

struct RoomInfo {
  types::RoomNID RoomNID{0};
  hollowmere::RoomVersion RoomVersion;
  // The room's current state.
  types::StateSnapshotNID StateSnapshotNID{0};
  // The room row exists but the room has no forward extremities yet.
  bool IsStub = false;
};

// A stored event with its number.
struct Event : hollowmere::Event {
  Event() = default;
  Event(types::EventNID nid, hollowmere::Event ev) : hollowmere::Event(std::move(ev)), EventNID(nid) {}
  types::EventNID EventNID{0};
};

// The content of one stored state block.
struct StateEntryList {
  types::StateBlockNID StateBlockNID{0};
  types::StateEntries StateEntries;
};

// The content of one stored state snapshot.
struct StateBlockNIDList {
  types::StateSnapshotNID StateSnapshotNID{0};
  types::StateBlockNIDs StateBlockNIDs;
};

// An event that was asked for is not stored; the text is the error.
class MissingEventError final : public ErrorInfo {
 public:
  explicit MissingEventError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  std::string Error() const { return text_; }

 private:
  std::string text_;
};

// "room version '%s' is not known".
class UnknownVersionError final : public ErrorInfo {
 public:
  explicit UnknownVersionError(hollowmere::RoomVersion v) : Version(std::move(v)) {}
  std::string Message() const override;
  std::string Error() const { return Message(); }
  hollowmere::RoomVersion Version;
};

// "room version '%s' is marked as unsupported".
class UnsupportedVersionError final : public ErrorInfo {
 public:
  explicit UnsupportedVersionError(hollowmere::RoomVersion v) : Version(std::move(v)) {}
  std::string Message() const override;
  std::string Error() const { return Message(); }
  hollowmere::RoomVersion Version;
};

// One entry per state key tuple: of entries sharing a tuple the one with
// the greatest event NID stays. Lists shorter than two come back as given;
// others come back sorted by StateEntry::LessThan.
std::vector<StateEntry> DeduplicateStateEntries(std::vector<StateEntry> entries);

// The version's description; UnknownVersionError when the table does not
// hold it, UnsupportedVersionError when it is not marked supported.
korvalin::Result<hollowmere::RoomVersionDescription> SupportedRoomVersion(const hollowmere::RoomVersion& version);
// The same check against a given table.
korvalin::Result<hollowmere::RoomVersionDescription> SupportedRoomVersion(
    const hollowmere::RoomVersion& version,
    const std::map<hollowmere::RoomVersion, hollowmere::RoomVersionDescription>& table);
// The version's description, or UnknownVersionError.
korvalin::Result<hollowmere::RoomVersionDescription> RoomVersion(const hollowmere::RoomVersion& version);
// The table's supported versions.
std::map<hollowmere::RoomVersion, hollowmere::RoomVersionDescription> SupportedRoomVersions();

}  // namespace korvalin::roomserver::types
