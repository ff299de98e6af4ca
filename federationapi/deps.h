#pragma once
// What the inbound routes call on the EDU server, the key server and the
// federation sender beyond what their interfaces in this tree offer: the
// operations and records under the names those components give them. Each
// of the three interfaces may be absent (null); the routes that need it
// then drop what would have gone to it, or are not registered.

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hollowmere/devicetypes.h"
#include "hollowmere/identifiers.h"
#include "hollowmere/keys.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/json/json.h"
#include "keyserver/api/api.h"

namespace korvalin::federationapi::deps {

// The EDU server's input.

struct InputTypingEvent {
  std::string UserID;
  std::string RoomID;
  bool Typing = false;
  int64_t TimeoutMS = 0;
  hollowmere::Timestamp OriginServerTS = 0;
};
struct InputTypingEventRequest {
  deps::InputTypingEvent InputTypingEvent;
};
struct InputTypingEventResponse {};

struct SendToDeviceEvent {
  std::string Sender;
  std::string Type;
  json::RawJSON Content;
};
struct InputSendToDeviceEvent {
  std::string UserID;
  std::string DeviceID;
  deps::SendToDeviceEvent SendToDeviceEvent;
};
struct InputSendToDeviceEventRequest {
  deps::InputSendToDeviceEvent InputSendToDeviceEvent;
};
struct InputSendToDeviceEventResponse {};

struct InputReceiptEvent {
  std::string UserID;
  std::string RoomID;
  std::string EventID;
  std::string Type;
  hollowmere::Timestamp Timestamp = 0;
};
struct InputReceiptEventRequest {
  deps::InputReceiptEvent InputReceiptEvent;
};
struct InputReceiptEventResponse {};

class EDUServerInputAPI {
 public:
  virtual ~EDUServerInputAPI() = default;
  virtual Error InputReceiptEvent(Context ctx, const InputReceiptEventRequest& req, InputReceiptEventResponse& res) = 0;
  virtual Error InputSendToDeviceEvent(Context ctx, const InputSendToDeviceEventRequest& req,
                                       InputSendToDeviceEventResponse& res) = 0;
  virtual Error InputTypingEvent(Context ctx, const InputTypingEventRequest& req, InputTypingEventResponse& res) = 0;
};

// The key server's device and key queries. Failures travel in the
// responses' Error.

using keyserver::api::DeviceKeys;
using keyserver::api::KeyError;

struct DeviceMessage : DeviceKeys {
  int64_t StreamID = 0;
};

struct InputDeviceListUpdateRequest {
  hollowmere::DeviceListUpdateEvent Event;
};
struct InputDeviceListUpdateResponse {
  std::optional<KeyError> Error;
};

struct PerformClaimKeysRequest {
  // user ID -> device ID -> algorithm
  std::map<std::string, std::map<std::string, std::string>> OneTimeKeys;
  std::chrono::nanoseconds Timeout{0};
};
struct PerformClaimKeysResponse {
  // user ID -> device ID -> "<algorithm>:<key ID>" -> raw JSON
  std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> OneTimeKeys;
  std::map<std::string, boost::json::value> Failures;
  std::optional<KeyError> Error;
};

struct QueryKeysRequest {
  // user ID -> device IDs; empty for all of the user's devices
  std::map<std::string, std::vector<std::string>> UserToDevices;
  std::chrono::nanoseconds Timeout{0};
};
struct QueryKeysResponse {
  std::map<std::string, boost::json::value> Failures;
  // user ID -> device ID -> raw JSON of the device keys
  std::map<std::string, std::map<std::string, std::string>> DeviceKeys;
  std::optional<KeyError> Error;
};

struct QueryDeviceMessagesRequest {
  std::string UserID;
};
struct QueryDeviceMessagesResponse {
  int64_t StreamID = 0;
  std::vector<DeviceMessage> Devices;
  std::optional<KeyError> Error;
};

class KeyInternalAPI {
 public:
  virtual ~KeyInternalAPI() = default;
  virtual void InputDeviceListUpdate(Context ctx, const InputDeviceListUpdateRequest& req,
                                     InputDeviceListUpdateResponse& res) = 0;
  virtual void PerformClaimKeys(Context ctx, const PerformClaimKeysRequest& req, PerformClaimKeysResponse& res) = 0;
  virtual void QueryDeviceMessages(Context ctx, const QueryDeviceMessagesRequest& req,
                                   QueryDeviceMessagesResponse& res) = 0;
  virtual void QueryKeys(Context ctx, const QueryKeysRequest& req, QueryKeysResponse& res) = 0;
};

// The federation sender's queries: the servers joined to a room, and the
// notary's key documents of other servers.

struct QueryJoinedHostServerNamesInRoomRequest {
  std::string RoomID;
};
struct QueryJoinedHostServerNamesInRoomResponse {
  std::vector<hollowmere::ServerName> ServerNames;
};

struct QueryServerKeysRequest {
  hollowmere::ServerName ServerName;
  std::map<hollowmere::KeyID, hollowmere::PublicKeyNotaryQueryCriteria> KeyIDToCriteria;

  std::vector<hollowmere::KeyID> KeyIDs() const {
    std::vector<hollowmere::KeyID> out;
    for (const auto& [id, c] : KeyIDToCriteria) out.push_back(id);
    return out;
  }
};
struct QueryServerKeysResponse {
  std::vector<hollowmere::ServerKeys> ServerKeys;
};

class FederationSenderQueryAPI {
 public:
  virtual ~FederationSenderQueryAPI() = default;
  virtual Error QueryJoinedHostServerNamesInRoom(Context ctx, const QueryJoinedHostServerNamesInRoomRequest& req,
                                                 QueryJoinedHostServerNamesInRoomResponse& res) = 0;
  virtual Error QueryServerKeys(Context ctx, const QueryServerKeysRequest& req, QueryServerKeysResponse& res) = 0;
};

}  // namespace korvalin::federationapi::deps
