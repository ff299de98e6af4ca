/*
 * Builds one table of the rules for room versions 1 to 7 and answers lookups from it. BuildTable
 * fills the table on the first call to RoomVersions, and GetRoomVersion and the RoomVersion
 * accessors search that shared copy. A version that is not a key becomes an
 * UnsupportedRoomVersionError; no default description is substituted.
 */
#include "hollowmere/roomversion.h"

#include <fmt/format.h>

namespace hollowmere {

namespace {
std::map<RoomVersion, RoomVersionDescription> BuildTable() {
  std::map<RoomVersion, RoomVersionDescription> t;
  for (int n = 1; n <= 7; n++) {
    RoomVersionDescription d;
    d.Version = RoomVersion(std::to_string(n));
    d.Supported = true;
    d.Stable = true;
    // The fields below are thresholds on n. Version 3, for example, gets state resolution V2,
    // event format V2, event IDs V2 and redaction V1, with strict validity checking still off.
    d.StateResAlgorithm = n == 1 ? StateResAlgorithmVersion::V1 : StateResAlgorithmVersion::V2;
    d.EventFormat = n <= 2 ? EventFormatVersion::V1 : EventFormatVersion::V2;
    d.EventIDFormat = n <= 2 ? EventIDFormatVersion::V1 : n == 3 ? EventIDFormatVersion::V2 : EventIDFormatVersion::V3;
    d.RedactionAlgorithm = n <= 5 ? RedactionAlgorithmVersion::V1 : RedactionAlgorithmVersion::V2;
    d.StrictValidityChecking = n >= 5;
    d.EnforceCanonicalJSON = n >= 6;
    d.PowerLevelsIncludeNotifications = n >= 6;
    d.AllowKnocking = n >= 7;
    d.SpecialAliasesAuthRule = n <= 5;
    d.RedactionsInAuthRules = n <= 2;
    d.AllowFloatPowerLevels = n <= 5;
    t.emplace(d.Version, d);
  }
  return t;
}
}  // namespace

std::string UnsupportedRoomVersionError::Message() const {
  return fmt::format("hollowmere: unsupported room version '{}'", Version.str());
}

Error MakeUnsupportedRoomVersionError(const RoomVersion& v) {
  return korvalin::MakeError<UnsupportedRoomVersionError>(v);
}

const std::map<RoomVersion, RoomVersionDescription>& RoomVersions() {
  // Allocated once, on first use, and never deleted, so references to the table stay valid even
  // while other static objects are destroyed at exit.
  static const auto* table = new std::map<RoomVersion, RoomVersionDescription>(BuildTable());
  return *table;
}

std::map<RoomVersion, RoomVersionDescription> SupportedRoomVersions() {
  std::map<RoomVersion, RoomVersionDescription> out;
  for (const auto& [v, d] : RoomVersions()) {
    if (d.Supported) out.emplace(v, d);
  }
  return out;
}

Result<RoomVersionDescription> GetRoomVersion(const RoomVersion& v) {
  const auto& t = RoomVersions();
  auto it = t.find(v);
  // Keys match as exact strings: "6" is found, while "06" and "8" end here.
  if (it == t.end()) return MakeUnsupportedRoomVersionError(v);
  return it->second;
}

Result<RoomVersionDescription> RoomVersion::Description() const { return GetRoomVersion(*this); }

// Name serves both as the method and as the RoomVersionDescription field it reads, so the two have
// to be spelled alike.
#define KV_ROOM_VERSION_ACCESSOR(Type, Name)                          \
  Result<Type> RoomVersion::Name() const {                            \
    const auto& t = RoomVersions();                                   \
    auto it = t.find(*this);                                          \
    if (it == t.end()) return MakeUnsupportedRoomVersionError(*this); \
    return it->second.Name;                                           \
  }

KV_ROOM_VERSION_ACCESSOR(StateResAlgorithmVersion, StateResAlgorithm)
KV_ROOM_VERSION_ACCESSOR(EventFormatVersion, EventFormat)
KV_ROOM_VERSION_ACCESSOR(EventIDFormatVersion, EventIDFormat)
KV_ROOM_VERSION_ACCESSOR(RedactionAlgorithmVersion, RedactionAlgorithm)
KV_ROOM_VERSION_ACCESSOR(bool, StrictValidityChecking)
KV_ROOM_VERSION_ACCESSOR(bool, EnforceCanonicalJSON)
KV_ROOM_VERSION_ACCESSOR(bool, PowerLevelsIncludeNotifications)
KV_ROOM_VERSION_ACCESSOR(bool, AllowKnocking)

#undef KV_ROOM_VERSION_ACCESSOR

}  // namespace hollowmere
