#pragma once
// The key server's internal API as far as other components use it so far:
// the user API uploads every device creation, deletion and rename as the
// device's (empty) key entry so that device lists follow, and the client
// API forwards key uploads, queries and claims. The key server implements
// it. Failures travel inside the responses.

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/context.h"

namespace korvalin::keyserver::api {

// One device's keys as uploaded; an entry without KeyJSON stores an empty
// key record.
struct DeviceKeys {
  std::string UserID;
  std::string DeviceID;
  std::string DisplayName;
  std::string KeyJSON;  // raw JSON; empty for none
};

struct KeyError {
  std::string Err;
};

// One device's one-time keys.
struct OneTimeKeys {
  std::string UserID;
  std::string DeviceID;
  // "<algorithm>:<key ID>" -> the key as uploaded (raw JSON).
  std::map<std::string, std::string> KeyJSON;
};

// How many unclaimed one-time keys a device has, by algorithm.
struct OneTimeKeysCount {
  std::string UserID;
  std::string DeviceID;
  std::map<std::string, int64_t> KeyCount;
};

struct PerformUploadKeysRequest {
  std::string UserID;
  // The uploading device.
  std::string DeviceID;
  std::vector<api::DeviceKeys> DeviceKeys;
  std::vector<api::OneTimeKeys> OneTimeKeys;
  // Keep the stored keys and change only the published display name.
  bool OnlyDisplayNameUpdates = false;
};

struct PerformUploadKeysResponse {
  // user ID -> device ID -> what went wrong with that device's entry
  std::map<std::string, std::map<std::string, api::KeyError>> KeyErrors;
  std::optional<api::KeyError> Error;
  // One per one-time key set stored, or the uploading device's counts when
  // none was sent.
  std::vector<OneTimeKeysCount> OneTimeKeyCounts;
};

struct QueryKeysRequest {
  // user ID -> device IDs; an empty list asks for every device of the user.
  std::map<std::string, std::vector<std::string>> UserToDevices;
  // For each remote server's answer.
  std::chrono::nanoseconds Timeout{0};
};

struct QueryKeysResponse {
  // server name -> {"message": the failure}
  std::map<std::string, boost::json::value> Failures;
  // user ID -> device ID -> the device keys (raw JSON)
  std::map<std::string, std::map<std::string, std::string>> DeviceKeys;
  std::optional<api::KeyError> Error;
};

struct PerformClaimKeysRequest {
  // user ID -> device ID -> algorithm
  std::map<std::string, std::map<std::string, std::string>> OneTimeKeys;
  // For each remote server's answer.
  std::chrono::nanoseconds Timeout{0};
};

struct PerformClaimKeysResponse {
  // user ID -> device ID -> "<algorithm>:<key ID>" -> the key (raw JSON)
  std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> OneTimeKeys;
  // server name -> {"message": the failure}
  std::map<std::string, boost::json::value> Failures;
  std::optional<api::KeyError> Error;
};

class KeyInternalAPI {
 public:
  virtual ~KeyInternalAPI() = default;
  virtual void PerformUploadKeys(const Context& ctx, const PerformUploadKeysRequest& req,
                                 PerformUploadKeysResponse* res) = 0;
  virtual void QueryKeys(Context ctx, const QueryKeysRequest& req, QueryKeysResponse& res) = 0;
  virtual void PerformClaimKeys(Context ctx, const PerformClaimKeysRequest& req, PerformClaimKeysResponse& res) = 0;
};

}  // namespace korvalin::keyserver::api
