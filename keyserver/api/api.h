#pragma once
// The key server's internal API: device keys with per-user stream IDs,
// one-time keys, the key change log and the device lists of remote users.
// Every operation carries its failure inside its response: Error ends the
// whole operation, KeyErrors holds per-device failures and Failures
// per-remote-server ones. Callers test Error first.
//
// On the internal API and the key change topic the records have no JSON
// keys of their own: each field is written under its name ("UserID",
// "KeyJSON", "StreamID"), embedded records flat, KeyJSON as padded standard
// base64, raw JSON as itself, durations as nanoseconds, absent values as
// null.

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hollowmere/devicetypes.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/json/record.h"

namespace korvalin::userapi::api {
class UserInternalAPI;
}

namespace korvalin::keyserver::api {

// Bytes as padded standard base64; absent is null.
struct Base64Bytes {
  static void Encode(boost::json::value& out, const std::optional<std::string>& bytes);
  static Error Decode(const boost::json::value& in, std::optional<std::string>& out, std::string_view key);
};

// One failure carried inside a response.
struct KeyError {
  std::string Err;

  static constexpr auto JSONFields() { return std::make_tuple(json::Field("Err", &KeyError::Err)); }
  const std::string& Error() const { return Err; }
  boost::json::value ToJSON() const;
  static Result<KeyError> FromJSON(const boost::json::value& v);
};

struct DeviceMessage;

// The device keys of one device.
struct DeviceKeys {
  std::string UserID;
  std::string DeviceID;
  std::string DisplayName;
  // The device keys JSON object as bytes. Absent or empty: the device has
  // no keys (new or deleted); absent is written as null, empty as "".
  std::optional<std::string> KeyJSON;

  bool HasKeys() const { return KeyJSON.has_value() && !KeyJSON->empty(); }
  static constexpr auto JSONFields() {
    return std::make_tuple(json::Field("UserID", &DeviceKeys::UserID), json::Field("DeviceID", &DeviceKeys::DeviceID),
                           json::Field("DisplayName", &DeviceKeys::DisplayName),
                           json::FieldAs<Base64Bytes>("KeyJSON", &DeviceKeys::KeyJSON));
  }
  DeviceMessage WithStreamID(int64_t streamID) const;
};

// One device's keys at a position of its owner's key stream; the value of
// the key change topic.
struct DeviceMessage : DeviceKeys {
  int64_t StreamID = 0;

  static constexpr auto JSONFields() {
    return std::tuple_cat(DeviceKeys::JSONFields(), std::make_tuple(json::Field("StreamID", &DeviceMessage::StreamID)));
  }
  DeviceMessage WithStreamID(int64_t streamID) const;
  // One flat object: "UserID", "DeviceID", "DisplayName", "KeyJSON",
  // "StreamID", in that order.
  boost::json::value ToJSON() const;
  static Result<DeviceMessage> FromJSON(const boost::json::value& v);
};

// One-time keys of one device.
struct OneTimeKeys {
  std::string UserID;
  std::string DeviceID;
  // "<algorithm>:<key ID>" -> the key as uploaded (raw JSON).
  std::map<std::string, std::string> KeyJSON;

  static constexpr auto JSONFields() {
    return std::make_tuple(json::Field("UserID", &OneTimeKeys::UserID), json::Field("DeviceID", &OneTimeKeys::DeviceID),
                           json::FieldAs<json::MapOf<json::RawText>>("KeyJSON", &OneTimeKeys::KeyJSON));
  }
  // The algorithm and the key ID of a key name: the first and second piece
  // between colons; a name without ":" is all algorithm.
  std::pair<std::string, std::string> Split(const std::string& keyIDWithAlgo) const;
  boost::json::value ToJSON() const;
  static Result<OneTimeKeys> FromJSON(const boost::json::value& v);
};

// Counts of a device's unclaimed one-time keys.
struct OneTimeKeysCount {
  std::string UserID;
  std::string DeviceID;
  std::map<std::string, int64_t> KeyCount;  // algorithm -> count

  static constexpr auto JSONFields() {
    using C = OneTimeKeysCount;
    return std::make_tuple(json::Field("UserID", &C::UserID), json::Field("DeviceID", &C::DeviceID),
                           json::Field("KeyCount", &C::KeyCount));
  }
  boost::json::value ToJSON() const;
  static Result<OneTimeKeysCount> FromJSON(const boost::json::value& v);
};

// user ID -> device ID -> error
using KeyErrorMap = std::map<std::string, std::map<std::string, api::KeyError>>;

struct InputDeviceListUpdateRequest {
  // The content of a received "m.device_list_update" EDU.
  hollowmere::DeviceListUpdateEvent Event;

  static constexpr auto JSONFields() {
    return std::make_tuple(json::Field("Event", &InputDeviceListUpdateRequest::Event));
  }
  boost::json::value ToJSON() const;
  static Result<InputDeviceListUpdateRequest> FromJSON(const boost::json::value& v);
};
struct InputDeviceListUpdateResponse {
  std::optional<api::KeyError> Error;

  static constexpr auto JSONFields() {
    return std::make_tuple(json::Field("Error", &InputDeviceListUpdateResponse::Error));
  }
  boost::json::value ToJSON() const;
  static Result<InputDeviceListUpdateResponse> FromJSON(const boost::json::value& v);
};

struct PerformUploadKeysRequest {
  std::string UserID;    // the uploading device's user
  std::string DeviceID;  // the uploading device
  std::vector<api::DeviceKeys> DeviceKeys;
  std::vector<api::OneTimeKeys> OneTimeKeys;
  // Keep the stored key JSON and change only display names.
  bool OnlyDisplayNameUpdates = false;

  static constexpr auto JSONFields() {
    using R = PerformUploadKeysRequest;
    return std::make_tuple(json::Field("UserID", &R::UserID), json::Field("DeviceID", &R::DeviceID),
                           json::FieldAs<json::NullWhenEmpty>("DeviceKeys", &R::DeviceKeys),
                           json::FieldAs<json::NullWhenEmpty>("OneTimeKeys", &R::OneTimeKeys),
                           json::Field("OnlyDisplayNameUpdates", &R::OnlyDisplayNameUpdates));
  }
  boost::json::value ToJSON() const;
  static Result<PerformUploadKeysRequest> FromJSON(const boost::json::value& v);
};
struct PerformUploadKeysResponse {
  std::optional<api::KeyError> Error;
  KeyErrorMap KeyErrors;
  // One per one-time key set stored, or the uploading device's counts when
  // no one-time keys were sent.
  std::vector<OneTimeKeysCount> OneTimeKeyCounts;

  static constexpr auto JSONFields() {
    using R = PerformUploadKeysResponse;
    return std::make_tuple(json::Field("Error", &R::Error), json::Field("KeyErrors", &R::KeyErrors),
                           json::FieldAs<json::NullWhenEmpty>("OneTimeKeyCounts", &R::OneTimeKeyCounts));
  }
  // Records err under the user and device, replacing an earlier one.
  void KeyError(const std::string& userID, const std::string& deviceID, const api::KeyError& err);
  boost::json::value ToJSON() const;
  static Result<PerformUploadKeysResponse> FromJSON(const boost::json::value& v);
};

struct PerformClaimKeysRequest {
  // user ID -> device ID -> algorithm
  std::map<std::string, std::map<std::string, std::string>> OneTimeKeys;
  // Time allowed for each remote server's request.
  std::chrono::nanoseconds Timeout{0};

  static constexpr auto JSONFields() {
    using R = PerformClaimKeysRequest;
    return std::make_tuple(json::Field("OneTimeKeys", &R::OneTimeKeys), json::Field("Timeout", &R::Timeout));
  }
  boost::json::value ToJSON() const;
  static Result<PerformClaimKeysRequest> FromJSON(const boost::json::value& v);
};
struct PerformClaimKeysResponse {
  // user ID -> device ID -> "<algorithm>:<key ID>" -> raw JSON
  std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> OneTimeKeys;
  // server name -> {"message": the remote call's error}
  std::map<std::string, boost::json::value> Failures;
  std::optional<api::KeyError> Error;

  static constexpr auto JSONFields() {
    using R = PerformClaimKeysResponse;
    return std::make_tuple(
        json::FieldAs<json::MapOf<json::MapOf<json::MapOf<json::RawText>>>>("OneTimeKeys", &R::OneTimeKeys),
        json::Field("Failures", &R::Failures), json::Field("Error", &R::Error));
  }
  boost::json::value ToJSON() const;
  static Result<PerformClaimKeysResponse> FromJSON(const boost::json::value& v);
};

struct QueryKeysRequest {
  // user ID -> device IDs; an empty list asks for all of the user's devices
  std::map<std::string, std::vector<std::string>> UserToDevices;
  std::chrono::nanoseconds Timeout{0};

  static constexpr auto JSONFields() {
    using R = QueryKeysRequest;
    return std::make_tuple(json::FieldAs<json::MapOf<json::NullWhenEmpty>>("UserToDevices", &R::UserToDevices),
                           json::Field("Timeout", &R::Timeout));
  }
  boost::json::value ToJSON() const;
  static Result<QueryKeysRequest> FromJSON(const boost::json::value& v);
};
struct QueryKeysResponse {
  std::map<std::string, boost::json::value> Failures;
  // user ID -> device ID -> device keys object (raw JSON)
  std::map<std::string, std::map<std::string, std::string>> DeviceKeys;
  std::optional<api::KeyError> Error;

  static constexpr auto JSONFields() {
    using R = QueryKeysResponse;
    return std::make_tuple(json::Field("Failures", &R::Failures),
                           json::FieldAs<json::MapOf<json::MapOf<json::RawText>>>("DeviceKeys", &R::DeviceKeys),
                           json::Field("Error", &R::Error));
  }
  boost::json::value ToJSON() const;
  static Result<QueryKeysResponse> FromJSON(const boost::json::value& v);
};

struct QueryOneTimeKeysRequest {
  std::string UserID;
  std::string DeviceID;

  static constexpr auto JSONFields() {
    using R = QueryOneTimeKeysRequest;
    return std::make_tuple(json::Field("UserID", &R::UserID), json::Field("DeviceID", &R::DeviceID));
  }
  boost::json::value ToJSON() const;
  static Result<QueryOneTimeKeysRequest> FromJSON(const boost::json::value& v);
};
struct QueryOneTimeKeysResponse {
  OneTimeKeysCount Count;
  std::optional<api::KeyError> Error;

  static constexpr auto JSONFields() {
    using R = QueryOneTimeKeysResponse;
    return std::make_tuple(json::Field("Count", &R::Count), json::Field("Error", &R::Error));
  }
  boost::json::value ToJSON() const;
  static Result<QueryOneTimeKeysResponse> FromJSON(const boost::json::value& v);
};

struct QueryDeviceMessagesRequest {
  std::string UserID;

  static constexpr auto JSONFields() {
    return std::make_tuple(json::Field("UserID", &QueryDeviceMessagesRequest::UserID));
  }
  boost::json::value ToJSON() const;
  static Result<QueryDeviceMessagesRequest> FromJSON(const boost::json::value& v);
};
struct QueryDeviceMessagesResponse {
  // The highest stream ID among Devices; 0 when there is none.
  int64_t StreamID = 0;
  std::vector<DeviceMessage> Devices;
  std::optional<api::KeyError> Error;

  static constexpr auto JSONFields() {
    using R = QueryDeviceMessagesResponse;
    return std::make_tuple(json::Field("StreamID", &R::StreamID),
                           json::FieldAs<json::NullWhenEmpty>("Devices", &R::Devices), json::Field("Error", &R::Error));
  }
  boost::json::value ToJSON() const;
  static Result<QueryDeviceMessagesResponse> FromJSON(const boost::json::value& v);
};

struct QueryKeyChangesRequest {
  int32_t Partition = 0;  // negative: the key change topic's default partition
  int64_t Offset = 0;     // exclusive lower bound
  int64_t ToOffset = 0;   // inclusive upper bound; -1 for none

  static constexpr auto JSONFields() {
    using R = QueryKeyChangesRequest;
    return std::make_tuple(json::Field("Partition", &R::Partition), json::Field("Offset", &R::Offset),
                           json::Field("ToOffset", &R::ToOffset));
  }
  boost::json::value ToJSON() const;
  static Result<QueryKeyChangesRequest> FromJSON(const boost::json::value& v);
};
struct QueryKeyChangesResponse {
  std::vector<std::string> UserIDs;  // each once, in no set order
  int32_t Partition = 0;             // the partition read
  int64_t Offset = 0;                // the latest offset seen
  std::optional<api::KeyError> Error;

  static constexpr auto JSONFields() {
    using R = QueryKeyChangesResponse;
    return std::make_tuple(json::FieldAs<json::NullWhenEmpty>("UserIDs", &R::UserIDs),
                           json::Field("Partition", &R::Partition), json::Field("Offset", &R::Offset),
                           json::Field("Error", &R::Error));
  }
  boost::json::value ToJSON() const;
  static Result<QueryKeyChangesResponse> FromJSON(const boost::json::value& v);
};

class KeyInternalAPI {
 public:
  virtual ~KeyInternalAPI() = default;

  // Applies a received "m.device_list_update" EDU.
  virtual void InputDeviceListUpdate(Context ctx, const InputDeviceListUpdateRequest& req,
                                     InputDeviceListUpdateResponse& res) = 0;
  // Takes one one-time key per wanted device, local ones from the store and
  // remote ones from their servers.
  virtual void PerformClaimKeys(Context ctx, const PerformClaimKeysRequest& req, PerformClaimKeysResponse& res) = 0;
  // Stores local device keys (publishing the changes) and one-time keys.
  virtual void PerformUploadKeys(Context ctx, const PerformUploadKeysRequest& req, PerformUploadKeysResponse& res) = 0;
  // A local user's devices with keys and the user's stream position.
  virtual void QueryDeviceMessages(Context ctx, const QueryDeviceMessagesRequest& req,
                                   QueryDeviceMessagesResponse& res) = 0;
  // The users whose keys changed between two offsets of the key change log.
  virtual void QueryKeyChanges(Context ctx, const QueryKeyChangesRequest& req, QueryKeyChangesResponse& res) = 0;
  // The device keys of local and remote users.
  virtual void QueryKeys(Context ctx, const QueryKeysRequest& req, QueryKeysResponse& res) = 0;
  // A device's one-time key counts.
  virtual void QueryOneTimeKeys(Context ctx, const QueryOneTimeKeysRequest& req, QueryOneTimeKeysResponse& res) = 0;
  // The user API, built after the key server; a later call replaces it.
  virtual void SetUserAPI(userapi::api::UserInternalAPI* userAPI) = 0;
};

}  // namespace korvalin::keyserver::api
