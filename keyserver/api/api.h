#pragma once
// The part of the key server's internal API that other components call so
// far: the user API uploads every device creation, deletion and rename as
// the device's (empty) key entry so that device lists follow; the sync API
// reads the key-change log and one-time key counts. The key server
// implements it.

#include <boost/json.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/context.h"
#include "internal/errors.h"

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

// Counts of a device's unclaimed one-time keys.
struct OneTimeKeysCount {
  std::string UserID;
  std::string DeviceID;
  std::map<std::string, int64_t> KeyCount;  // algorithm ->
};

struct QueryOneTimeKeysRequest {
  std::string UserID;
  std::string DeviceID;
};
struct QueryOneTimeKeysResponse {
  OneTimeKeysCount Count;
  std::optional<api::KeyError> Error;
};

// The key-change log between two offsets of one partition.
struct QueryKeyChangesRequest {
  int32_t Partition = 0;  // a negative one is read as 0
  int64_t Offset = 0;     // exclusive lower bound
  int64_t ToOffset = -1;  // inclusive upper bound; -1 for none
};
struct QueryKeyChangesResponse {
  std::vector<std::string> UserIDs;
  int32_t Partition = 0;
  int64_t Offset = 0;  // the latest offset seen; the asked one when none
  std::optional<api::KeyError> Error;
};

// The value of the key-change topic: one device's keys at a position of its
// owner's key stream. Of it the sync API reads only UserID ("UserID").
struct DeviceMessage {
  std::string UserID;
  std::string DeviceID;
  std::string DisplayName;
  int64_t StreamID = 0;

  static Result<DeviceMessage> FromJSON(const boost::json::value& v) {
    const auto* o = v.if_object();
    if (!o) return NewError("json: cannot unmarshal into DeviceMessage: not an object");
    DeviceMessage m;
    for (auto [key, out] : {std::pair{"UserID", &m.UserID}, std::pair{"DeviceID", &m.DeviceID},
                            std::pair{"DisplayName", &m.DisplayName}}) {
      const auto* f = o->if_contains(key);
      if (!f || f->is_null()) continue;
      if (!f->is_string()) return NewError(std::string("json: \"") + key + "\" must be a string");
      *out = std::string(f->as_string());
    }
    if (const auto* f = o->if_contains("StreamID"); f && f->is_int64()) m.StreamID = f->as_int64();
    return m;
  }
};

class KeyInternalAPI {
 public:
  virtual ~KeyInternalAPI() = default;
  virtual void PerformUploadKeys(const Context& ctx, const PerformUploadKeysRequest& req,
                                 PerformUploadKeysResponse* res) = 0;
  virtual void QueryKeyChanges(Context ctx, const QueryKeyChangesRequest& req, QueryKeyChangesResponse& res) {
    res.Error = api::KeyError{"QueryKeyChanges is not served by this key server"};
  }
  virtual void QueryOneTimeKeys(Context ctx, const QueryOneTimeKeysRequest& req, QueryOneTimeKeysResponse& res) {
    res.Error = api::KeyError{"QueryOneTimeKeys is not served by this key server"};
  }
};

}  // namespace korvalin::keyserver::api
