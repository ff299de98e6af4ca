// End-to-end key upload, query and claim, forwarded to the key server.

#include <boost/json.hpp>

#include "clientapi/httputil/httputil.h"
#include "clientapi/routing/routing.h"
#include "util/jsonerror.h"

namespace korvalin::clientapi::routing {

namespace ks = keyserver::api;
using Resp = util::JSONResponse;

namespace {

constexpr std::chrono::seconds kDefaultKeyTimeout{10};

// Zero stands both for a timeout the client left out and for an explicit 0, and gives 10 seconds.
// Other values are milliseconds: 2500 becomes 2.5 s.
std::chrono::nanoseconds GetTimeout(int64_t timeoutMS) {
  if (timeoutMS == 0) return kDefaultKeyTimeout;
  return std::chrono::milliseconds(timeoutMS);
}

// Raw JSON kept by the key server, as a value of the answer.
boost::json::value rawValue(const std::string& raw) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(raw, ec);
  // Text that does not parse becomes null, so one bad entry does not spoil the rest of the answer.
  return ec ? boost::json::value(nullptr) : v;
}

// Used by both query and claim: servers that failed are listed beside the keys that were found,
// and the answer stays a 200.
boost::json::object failuresJSON(const std::map<std::string, boost::json::value>& failures) {
  boost::json::object o;
  for (const auto& [server, failure] : failures) o[server] = failure;
  return o;
}

// Reads {user: {device: text}}.
Error readNested(const boost::json::value& v, std::map<std::string, std::map<std::string, std::string>>& out) {
  if (!v.is_object()) return NewError("json: cannot decode the keys wanted into an object");
  for (const auto& [user, devices] : v.as_object()) {
    if (!devices.is_object()) return NewError("json: cannot decode the devices of a user into an object");
    for (const auto& [device, algorithm] : devices.as_object()) {
      if (!algorithm.is_string()) return NewError("json: cannot decode an algorithm into a string");
      // The user's entry is made here, together with its first device, so a user with an empty
      // object leaves no trace in out. {"@a:x":{"D1":"signed_curve25519"},"@b:x":{}} fills in @a:x
      // alone. On an error out may be partly filled, and the caller drops it.
      out[user][device] = std::string(algorithm.as_string());
    }
  }
  return {};
}

}  // namespace

// User and device come from the access token's device, not from the body. The body is turned into
// an upload request, and the outcome is read in order: a failure of the whole call gives 500,
// errors for single keys give 400, and otherwise the key counts are returned.
Resp UploadKeys(http::Request& req, ks::KeyInternalAPI& keyAPI, const Device& dev) {
  ks::PerformUploadKeysRequest upload;
  upload.UserID = dev.UserID;
  upload.DeviceID = dev.ID;
  if (auto bad = httputil::UnmarshalJSONRequest(req, [&](const boost::json::value& v) -> Error {
        httputil::ObjectReader r(v);
        // An absent field and an explicit null are treated alike: nothing is added to the upload.
        if (const auto* keys = r.Raw("device_keys"); keys && !keys->is_null()) {
          // Filed under the caller's device; the key server checks that the
          // keys name it.
          upload.DeviceKeys.push_back({dev.UserID, dev.ID, "", boost::json::serialize(*keys)});
        }
        if (const auto* otks = r.Raw("one_time_keys"); otks && !otks->is_null()) {
          if (!otks->is_object()) return NewError("json: cannot decode \"one_time_keys\" into an object");
          ks::OneTimeKeys entry{dev.UserID, dev.ID, {}};
          // Each key is kept as JSON text under its ID, whatever its kind: a plain string keeps
          // its quotes, an object its braces.
          for (const auto& [keyID, key] : otks->as_object()) entry.KeyJSON[keyID] = boost::json::serialize(key);
          upload.OneTimeKeys.push_back(std::move(entry));
        }
        // Errors the reader gathered surface here, at the end, so this has to be the return value
        // once the fields have been looked at.
        return r.Err();
      })) {
    return *bad;
  }
  ks::PerformUploadKeysResponse res;
  keyAPI.PerformUploadKeys(req.ctx, upload, res);
  // Tested before the other fields, which are read only when the call as a whole succeeded. The
  // detail goes to the log, and the client gets a bare 500.
  if (res.Error) {
    util::GetLogger(req.ctx).WithField("error", res.Error->Err).Error("Failed to PerformUploadKeys");
    return jsonerror::InternalServerError();
  }
  if (!res.KeyErrors.empty()) {
    boost::json::object errors;
    for (const auto& [user, devices] : res.KeyErrors) {
      boost::json::object perDevice;
      // The answer keeps the nesting of user and device, as in {"@a:x":{"D1":{"Err":"bad key"}}}.
      for (const auto& [device, err] : devices) perDevice[device] = boost::json::object{{"Err", err.Err}};
      errors[user] = std::move(perDevice);
    }
    util::GetLogger(req.ctx)
        .WithField("key_errors", boost::json::serialize(errors))
        .Error("Failed to upload one or more keys");
    return Resp{400, std::move(errors), {}};
  }
  boost::json::object counts;
  // The upload held one-time keys for at most the caller's device, so the first entry is the one
  // that matters. front() on an empty list is undefined, hence the test; the client then gets an
  // empty object of counts.
  if (!res.OneTimeKeyCounts.empty()) {
    for (const auto& [algorithm, n] : res.OneTimeKeyCounts.front().KeyCount) counts[algorithm] = n;
  }
  return Resp{200, boost::json::object{{"one_time_key_counts", std::move(counts)}}, {}};
}

// Turns the body into a map from user to device IDs, asks the key server, and rebuilds the stored
// key texts as JSON in the answer.
Resp QueryKeys(http::Request& req, ks::KeyInternalAPI& keyAPI) {
  ks::QueryKeysRequest query;
  int64_t timeout = 0;
  std::string token;
  if (auto bad = httputil::UnmarshalJSONRequest(req, [&](const boost::json::value& v) -> Error {
        return httputil::ObjectReader(v)
            .Int("timeout", &timeout)
            .String("token", &token)
            .Object("device_keys",
                    [&](const boost::json::value& users) -> Error {
                      for (const auto& [user, devices] : users.as_object()) {
                        // Makes the user's entry before looking at the devices, so {"@a:x":null}
                        // still asks about @a:x, with an empty list, just as [] does.
                        auto& list = query.UserToDevices[user];
                        if (devices.is_null()) continue;
                        if (!devices.is_array()) return NewError("json: cannot decode the devices into a list");
                        for (const auto& d : devices.as_array()) {
                          // One ID of the wrong kind refuses the whole query; the key server is
                          // not asked with the part already read.
                          if (!d.is_string()) return NewError("json: cannot decode a device ID into a string");
                          list.emplace_back(d.as_string());
                        }
                      }
                      return {};
                    })
            .Err();
      })) {
    return *bad;
  }
  query.Timeout = GetTimeout(timeout);
  ks::QueryKeysResponse res;
  keyAPI.QueryKeys(req.ctx, query, res);
  // Answering no keys for a failed query would tell the client the users
  // have no devices.
  if (res.Error) {
    util::GetLogger(req.ctx).WithField("error", res.Error->Err).Error("Failed to QueryKeys");
    return jsonerror::InternalServerError();
  }
  boost::json::object deviceKeys;
  for (const auto& [user, devices] : res.DeviceKeys) {
    boost::json::object perDevice;
    // The stored text is parsed back, so the client receives a JSON object and not a string that
    // holds one.
    for (const auto& [device, raw] : devices) perDevice[device] = rawValue(raw);
    deviceKeys[user] = std::move(perDevice);
  }
  return Resp{
      200, boost::json::object{{"device_keys", std::move(deviceKeys)}, {"failures", failuresJSON(res.Failures)}}, {}};
}

// Follows the same path as a query, but names one algorithm per device where a query lists device
// IDs.
Resp ClaimKeys(http::Request& req, ks::KeyInternalAPI& keyAPI) {
  ks::PerformClaimKeysRequest claim;
  int64_t timeout = 0;
  if (auto bad = httputil::UnmarshalJSONRequest(req, [&](const boost::json::value& v) -> Error {
        return httputil::ObjectReader(v)
            .Int("timeout", &timeout)
            .Object("one_time_keys",
                    [&](const boost::json::value& keys) { return readNested(keys, claim.OneTimeKeys); })
            .Err();
      })) {
    return *bad;
  }
  claim.Timeout = GetTimeout(timeout);
  ks::PerformClaimKeysResponse res;
  keyAPI.PerformClaimKeys(req.ctx, claim, res);
  if (res.Error) {
    util::GetLogger(req.ctx).WithField("error", res.Error->Err).Error("failed to PerformClaimKeys");
    return jsonerror::InternalServerError();
  }
  boost::json::object claimed;
  for (const auto& [user, devices] : res.OneTimeKeys) {
    boost::json::object perDevice;
    for (const auto& [device, keys] : devices) {
      boost::json::object perKey;
      // One level deeper than a query's answer: user, device, then key ID, as in
      // {"@a:x":{"D1":{"signed_curve25519:AAAA":{}}}}.
      for (const auto& [keyID, raw] : keys) perKey[keyID] = rawValue(raw);
      perDevice[device] = std::move(perKey);
    }
    claimed[user] = std::move(perDevice);
  }
  return Resp{
      200, boost::json::object{{"one_time_keys", std::move(claimed)}, {"failures", failuresJSON(res.Failures)}}, {}};
}

}  // namespace korvalin::clientapi::routing
