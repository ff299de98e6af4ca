#pragma once
// The room version table: every algorithm that differs between rooms is
// chosen by looking the room's version string up here.

#include <map>
#include <string>
#include <string_view>

#include "hollowmere/identifiers.h"

namespace hollowmere {

enum class StateResAlgorithmVersion : int { V1 = 1, V2 = 2 };
// V1: references are [id, {"sha256": …}] pairs and "event_id" is in the
// JSON. V2: bare event IDs; the ID comes from the reference hash.
enum class EventFormatVersion : int { V1 = 1, V2 = 2 };
// V1 "$opaque:server"; V2 "$" + standard base64 of the reference hash;
// V3 "$" + URL-safe base64.
enum class EventIDFormatVersion : int { V1 = 1, V2 = 2, V3 = 3 };
// V1 keeps m.room.aliases "aliases"; V2 (room version 6 on) does not.
enum class RedactionAlgorithmVersion : int { V1 = 1, V2 = 2 };

struct RoomVersionDescription;

// A room version string ("1" … "7"). Stored and compared verbatim; the
// accessors look the version up and fail with UnsupportedRoomVersionError
// for one the table does not hold.
class RoomVersion {
 public:
  RoomVersion() = default;
  RoomVersion(std::string v) : v_(std::move(v)) {}  // NOLINT: implicit by design
  RoomVersion(const char* v) : v_(v) {}             // NOLINT
  RoomVersion(std::string_view v) : v_(v) {}        // NOLINT

  const std::string& str() const { return v_; }
  bool empty() const { return v_.empty(); }
  operator const std::string&() const { return v_; }  // NOLINT

  Result<RoomVersionDescription> Description() const;
  Result<StateResAlgorithmVersion> StateResAlgorithm() const;
  Result<EventFormatVersion> EventFormat() const;
  Result<EventIDFormatVersion> EventIDFormat() const;
  Result<RedactionAlgorithmVersion> RedactionAlgorithm() const;
  Result<bool> StrictValidityChecking() const;
  Result<bool> EnforceCanonicalJSON() const;
  Result<bool> PowerLevelsIncludeNotifications() const;
  Result<bool> AllowKnocking() const;

  friend bool operator==(const RoomVersion&, const RoomVersion&) = default;
  friend auto operator<=>(const RoomVersion&, const RoomVersion&) = default;

 private:
  std::string v_;
};

// Everything that differs between room versions.
struct RoomVersionDescription {
  RoomVersion Version;
  bool Supported = false;
  bool Stable = false;
  StateResAlgorithmVersion StateResAlgorithm = StateResAlgorithmVersion::V1;
  EventFormatVersion EventFormat = EventFormatVersion::V1;
  EventIDFormatVersion EventIDFormat = EventIDFormatVersion::V1;
  RedactionAlgorithmVersion RedactionAlgorithm = RedactionAlgorithmVersion::V1;
  // Signing keys must be valid at the event's origin_server_ts.
  bool StrictValidityChecking = false;
  // Event JSON must be canonical (integers in range, no floats).
  bool EnforceCanonicalJSON = false;
  // "notifications" takes part in the power-level change checks.
  bool PowerLevelsIncludeNotifications = false;
  // The "knock" membership and join rule exist.
  bool AllowKnocking = false;
  // m.room.aliases has its own authorisation rule.
  bool SpecialAliasesAuthRule = false;
  // m.room.redaction is checked by the authorisation rules.
  bool RedactionsInAuthRules = false;
  // Power-level values may be floats (truncated toward zero).
  bool AllowFloatPowerLevels = false;
};

// "hollowmere: unsupported room version '%s'".
class UnsupportedRoomVersionError final : public korvalin::ErrorInfo {
 public:
  explicit UnsupportedRoomVersionError(RoomVersion v) : Version(std::move(v)) {}
  std::string Message() const override;
  RoomVersion Version;
};
Error MakeUnsupportedRoomVersionError(const RoomVersion& v);

// Every version in the table, supported or not.
const std::map<RoomVersion, RoomVersionDescription>& RoomVersions();
// The versions this server supports ("1" … "7"). Callers must not rely on
// the order of the keys.
std::map<RoomVersion, RoomVersionDescription> SupportedRoomVersions();
// The description of a version, or UnsupportedRoomVersionError.
Result<RoomVersionDescription> GetRoomVersion(const RoomVersion& v);

}  // namespace hollowmere
