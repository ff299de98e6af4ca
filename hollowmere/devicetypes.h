#pragma once
// Federation records of devices and end-to-end keys, and the contents of
// the to-device and device-list EDUs.

#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hollowmere/identifiers.h"

namespace hollowmere {

// A device keys object, written with exactly these five keys.
struct RespUserDeviceKeys {
  std::string UserID;                                                    // "user_id"
  std::string DeviceID;                                                  // "device_id"
  std::vector<std::string> Algorithms;                                   // "algorithms"
  std::map<std::string, std::string> Keys;                               // "keys": key ID -> key
  std::map<std::string, std::map<std::string, std::string>> Signatures;  // "signatures": signer -> key ID -> signature

  void AddJSON(boost::json::object& o) const;
  boost::json::value ToJSON() const;
  static Result<RespUserDeviceKeys> FromJSON(const boost::json::value& v);
};

// The device keys of a key query answer: the five members of
// RespUserDeviceKeys and "unsigned" (null when absent).
struct DeviceKeys : RespUserDeviceKeys {
  std::optional<boost::json::object> Unsigned;

  boost::json::value ToJSON() const;
  static Result<DeviceKeys> FromJSON(const boost::json::value& v);
};

struct RespUserDevice {
  std::string DeviceID;     // "device_id"
  std::string DisplayName;  // "device_display_name"
  RespUserDeviceKeys Keys;  // "keys"

  boost::json::value ToJSON() const;
  static Result<RespUserDevice> FromJSON(const boost::json::value& v);
};

struct RespUserDevices {
  std::string UserID;                   // "user_id"
  int64_t StreamID = 0;                 // "stream_id"
  std::vector<RespUserDevice> Devices;  // "devices"

  boost::json::value ToJSON() const;
  static Result<RespUserDevices> FromJSON(const boost::json::value& v);
};

struct RespQueryKeys {
  std::map<std::string, std::map<std::string, hollowmere::DeviceKeys>> DeviceKeys;  // "device_keys"

  boost::json::value ToJSON() const;
  static Result<RespQueryKeys> FromJSON(const boost::json::value& v);
};

struct RespClaimKeys {
  // "one_time_keys": user -> device -> "<algorithm>:<key ID>" -> raw JSON
  std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> OneTimeKeys;

  boost::json::value ToJSON() const;
  static Result<RespClaimKeys> FromJSON(const boost::json::value& v);
};

// The content of an "m.direct_to_device" EDU.
struct ToDeviceMessage {
  std::string Sender;     // "sender"
  std::string Type;       // "type"
  std::string MessageID;  // "message_id"
  // "messages": user -> device ("*" for all) -> raw JSON content
  std::map<std::string, std::map<std::string, std::string>> Messages;

  boost::json::value ToJSON() const;
  static Result<ToDeviceMessage> FromJSON(const boost::json::value& v);
};

// The content of an "m.device_list_update" EDU.
struct DeviceListUpdateEvent {
  std::string UserID;                          // "user_id"
  std::string DeviceID;                        // "device_id"
  std::string DeviceDisplayName;               // "device_display_name"
  int64_t StreamID = 0;                        // "stream_id"
  std::optional<std::vector<int64_t>> PrevID;  // "prev_id", null when absent
  bool Deleted = false;                        // "deleted"
  std::string Keys;                            // raw JSON "keys"; null when empty

  boost::json::value ToJSON() const;
  static Result<DeviceListUpdateEvent> FromJSON(const boost::json::value& v);
};

// One send-to-device message.
struct SendToDeviceEvent {
  std::string Sender;   // "sender"
  std::string Type;     // "type"
  std::string Content;  // raw JSON "content"

  boost::json::value ToJSON() const;
  static Result<SendToDeviceEvent> FromJSON(const boost::json::value& v);
};

}  // namespace hollowmere
