/*
 * Turns lists of numeric IDs into hash keys, orders and deduplicates state entries, and looks up
 * room versions. Both list types hash through one template, so equal numbers in equal order give
 * equal digests whichever list holds them. Deduplication rests on the entry ordering, which in
 * turn rests on the tuple ordering, so a change to either comparison changes which entry survives.
 * The version lookups report failure as typed errors whose text is built when it is asked for.
 */
#include "roomserver/types/types.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/crypto.h"

namespace korvalin::roomserver::types {

namespace {
template <class T>
std::string HashList(const std::vector<T>& list) {
  std::string text = "[";
  for (size_t i = 0; i < list.size(); i++) {
    if (i) text += ',';
    // The elements are scoped enums, which std::to_string does not accept without the cast.
    text += std::to_string(static_cast<int64_t>(list[i]));
  }
  text += ']';
  return crypto::Blake2b256(text);
}
}  // namespace

std::string EventNIDs::Hash() const { return HashList(*this); }
std::string StateBlockNIDs::Hash() const { return HashList(*this); }

bool StateKeyTuple::LessThan(const StateKeyTuple& other) const {
  if (EventTypeNID != other.EventTypeNID) return EventTypeNID < other.EventTypeNID;
  return EventStateKeyNID < other.EventStateKeyNID;
}

// The event NID counts only between equal tuples, so sorting puts entries for one key side by side
// with the greatest NID last. DeduplicateStateEntries needs exactly that.
bool StateEntry::LessThan(const StateEntry& other) const {
  if (!(Tuple() == other.Tuple())) return Tuple().LessThan(other.Tuple());
  return EventNID < other.EventNID;
}

void StateEntries::Sort() {
  std::sort(begin(), end(), [](const StateEntry& a, const StateEntry& b) { return a.EventNID < b.EventNID; });
}

std::string UnknownVersionError::Message() const {
  return fmt::format("room version '{}' is not known", Version.str());
}

std::string UnsupportedVersionError::Message() const {
  return fmt::format("room version '{}' is marked as unsupported", Version.str());
}

std::vector<StateEntry> DeduplicateStateEntries(std::vector<StateEntry> entries) {
  if (entries.size() < 2) return entries;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const StateEntry& a, const StateEntry& b) { return a.LessThan(b); });
  // Keep the last entry of each run of equal tuples.
  std::vector<StateEntry> out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); i++) {
    // Skips an entry when its successor has the same tuple. (5,9,40), (5,9,12), (1,1,3) sort to
    // (1,1,3), (5,9,12), (5,9,40); index 1 is skipped and index 2 stays. The bound check comes
    // first so that the last entry is kept without reading past the end.
    if (i + 1 < entries.size() && entries[i].Tuple() == entries[i + 1].Tuple()) continue;
    out.push_back(entries[i]);
  }
  return out;
}

korvalin::Result<hollowmere::RoomVersionDescription> RoomVersion(const hollowmere::RoomVersion& version) {
  const auto& table = hollowmere::RoomVersions();
  auto it = table.find(version);
  // Only presence is checked here: a version marked unsupported still returns its description.
  if (it == table.end()) return MakeError<UnknownVersionError>(version);
  return it->second;
}

korvalin::Result<hollowmere::RoomVersionDescription> SupportedRoomVersion(
    const hollowmere::RoomVersion& version,
    const std::map<hollowmere::RoomVersion, hollowmere::RoomVersionDescription>& table) {
  auto it = table.find(version);
  if (it == table.end()) return MakeError<UnknownVersionError>(version);
  if (!it->second.Supported) return MakeError<UnsupportedVersionError>(version);
  return it->second;
}

korvalin::Result<hollowmere::RoomVersionDescription> SupportedRoomVersion(const hollowmere::RoomVersion& version) {
  return SupportedRoomVersion(version, hollowmere::RoomVersions());
}

std::map<hollowmere::RoomVersion, hollowmere::RoomVersionDescription> SupportedRoomVersions() {
  return hollowmere::SupportedRoomVersions();
}

}  // namespace korvalin::roomserver::types
