#pragma once
// The part of the key server's internal API that the user API calls: every
// device creation, deletion and rename is uploaded as the device's (empty)
// key entry so that device lists follow. The key server implements it.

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

struct PerformUploadKeysRequest {
  std::string UserID;
  std::vector<api::DeviceKeys> DeviceKeys;
  // Keep the stored keys and change only the published display name.
  bool OnlyDisplayNameUpdates = false;
};

struct PerformUploadKeysResponse {
  // user ID -> device ID -> what went wrong with that device's entry
  std::map<std::string, std::map<std::string, api::KeyError>> KeyErrors;
  std::optional<api::KeyError> Error;
};

class KeyInternalAPI {
 public:
  virtual ~KeyInternalAPI() = default;
  virtual void PerformUploadKeys(const Context& ctx, const PerformUploadKeysRequest& req,
                                 PerformUploadKeysResponse* res) = 0;
};

}  // namespace korvalin::keyserver::api
