/*
 * Defines plain structs for device and end-to-end key data, each with one list of JSON members
 * that serves both directions of conversion. JSONFields pairs a JSON name with a struct member,
 * and ToJSON and FromJSON give that list to the record walker, so a member left off the list is
 * neither written nor read. The structs nest: a device list holds devices, and a device holds a
 * key object. Claimed keys, message contents and the keys of a device list update stay as raw JSON
 * text in strings instead of being parsed into types.
 */
#pragma once
// Federation records of devices and end-to-end keys, and the contents of
// the to-device and device-list EDUs.

#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "hollowmere/canonicaljson.h"
#include "hollowmere/identifiers.h"
#include "hollowmere/jsonforms.h"
#include "internal/json/record.h"

namespace hollowmere {

// A device keys object, written with exactly these five keys.
struct RespUserDeviceKeys {
  std::string UserID;                                                    // "user_id"
  std::string DeviceID;                                                  // "device_id"
  std::vector<std::string> Algorithms;                                   // "algorithms"
  std::map<std::string, std::string> Keys;                               // "keys": key ID -> key
  std::map<std::string, std::map<std::string, std::string>> Signatures;  // "signatures": signer -> key ID -> signature

  // Static and constexpr, so the list can be had without an object, and DeviceKeys can extend it.
  // A renamed key changes what is written and what is accepted together.
  static constexpr auto JSONFields() {
    using korvalin::json::Field;
    using R = RespUserDeviceKeys;
    return std::make_tuple(Field("user_id", &R::UserID), Field("device_id", &R::DeviceID),
                           Field("algorithms", &R::Algorithms), Field("keys", &R::Keys),
                           korvalin::json::FieldAs<NoNullEntries<1, true>>("signatures", &R::Signatures));
  }
  boost::json::value ToJSON() const;
  static Result<RespUserDeviceKeys> FromJSON(const boost::json::value& v);
};

// The device keys of a key query answer: the five members of
// RespUserDeviceKeys and "unsigned" (null when absent).
struct DeviceKeys : RespUserDeviceKeys {
  // An empty optional and an empty object are different states here. Unlike the raw JSON strings
  // elsewhere in this header, the value is held parsed.
  std::optional<boost::json::object> Unsigned;

  // Hides the base's function of the same name and appends to its list, so the five shared keys
  // are declared in one place and a change there reaches both structs.
  static constexpr auto JSONFields() {
    return std::tuple_cat(RespUserDeviceKeys::JSONFields(),
                          std::make_tuple(korvalin::json::Field("unsigned", &DeviceKeys::Unsigned)));
  }

  // Not virtual: a call through a RespUserDeviceKeys reference runs the base version, which does
  // not write "unsigned".
  boost::json::value ToJSON() const;
  static Result<DeviceKeys> FromJSON(const boost::json::value& v);
};

struct RespUserDevice {
  std::string DeviceID;     // "device_id"
  std::string DisplayName;  // "device_display_name"
  // The base record rather than DeviceKeys, so a device in this list has no place for "unsigned".
  RespUserDeviceKeys Keys;  // "keys"

  static constexpr auto JSONFields() {
    using korvalin::json::Field;
    using R = RespUserDevice;
    return std::make_tuple(Field("device_id", &R::DeviceID), Field("device_display_name", &R::DisplayName),
                           Field("keys", &R::Keys));
  }

  boost::json::value ToJSON() const;
  static Result<RespUserDevice> FromJSON(const boost::json::value& v);
};

struct RespUserDevices {
  std::string UserID;                   // "user_id"
  // The initialiser matters: ReadRecord declares its record without one, so the number would
  // otherwise start out indeterminate.
  int64_t StreamID = 0;                 // "stream_id"
  std::vector<RespUserDevice> Devices;  // "devices"

  static constexpr auto JSONFields() {
    using korvalin::json::Field;
    using R = RespUserDevices;
    return std::make_tuple(Field("user_id", &R::UserID), Field("stream_id", &R::StreamID),
                           korvalin::json::FieldAs<NoNullEntries<1>>("devices", &R::Devices));
  }

  boost::json::value ToJSON() const;
  static Result<RespUserDevices> FromJSON(const boost::json::value& v);
};

struct RespQueryKeys {
  // User ID, then device ID, then the keys. The type is written with its namespace because the
  // member has the same name and would hide it inside this struct.
  std::map<std::string, std::map<std::string, hollowmere::DeviceKeys>> DeviceKeys;  // "device_keys"

  static constexpr auto JSONFields() {
    return std::make_tuple(korvalin::json::FieldAs<NoNullEntries<2>>("device_keys", &RespQueryKeys::DeviceKeys));
  }

  boost::json::value ToJSON() const;
  static Result<RespQueryKeys> FromJSON(const boost::json::value& v);
};

struct RespClaimKeys {
  // "one_time_keys": user -> device -> "<algorithm>:<key ID>" -> raw JSON
  std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> OneTimeKeys;

  // The three MapOf layers match the three nested maps, and RawJSONText applies to the strings at
  // the bottom. A change in the nesting of OneTimeKeys has to be made in the form as well.
  static constexpr auto JSONFields() {
    using korvalin::json::MapOf;
    using Form = NoNullEntries<2, true, MapOf<MapOf<MapOf<RawJSONText>>>>;
    return std::make_tuple(korvalin::json::FieldAs<Form>("one_time_keys", &RespClaimKeys::OneTimeKeys));
  }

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

  // Two MapOf layers here, for user and device; the message body below them is carried as JSON
  // text and not interpreted.
  static constexpr auto JSONFields() {
    using korvalin::json::Field;
    using korvalin::json::MapOf;
    using R = ToDeviceMessage;
    return std::make_tuple(
        Field("sender", &R::Sender), Field("type", &R::Type), Field("message_id", &R::MessageID),
        korvalin::json::FieldAs<NoNullEntries<1, false, MapOf<MapOf<RawJSONText>>>>("messages", &R::Messages));
  }

  boost::json::value ToJSON() const;
  static Result<ToDeviceMessage> FromJSON(const boost::json::value& v);
};

// The content of an "m.device_list_update" EDU.
struct DeviceListUpdateEvent {
  std::string UserID;                          // "user_id"
  std::string DeviceID;                        // "device_id"
  std::string DeviceDisplayName;               // "device_display_name"
  int64_t StreamID = 0;                        // "stream_id"
  // Being optional keeps a missing list apart from an empty one.
  std::optional<std::vector<int64_t>> PrevID;  // "prev_id", null when absent
  // Set here for the same reason as StreamID: a default-initialised record must not hold an
  // indeterminate flag.
  bool Deleted = false;                        // "deleted"
  // Text, not a RespUserDeviceKeys, so reading this record does not check the members inside; code
  // that needs them has to parse the string itself.
  std::string Keys;                            // raw JSON "keys"; null when empty

  static constexpr auto JSONFields() {
    using korvalin::json::Field;
    using korvalin::json::FieldAs;
    using R = DeviceListUpdateEvent;
    return std::make_tuple(Field("user_id", &R::UserID), Field("device_id", &R::DeviceID),
                           Field("device_display_name", &R::DeviceDisplayName), Field("stream_id", &R::StreamID),
                           FieldAs<NoNullEntries<1>>("prev_id", &R::PrevID), Field("deleted", &R::Deleted),
                           FieldAs<RawJSONText>("keys", &R::Keys));
  }

  boost::json::value ToJSON() const;
  static Result<DeviceListUpdateEvent> FromJSON(const boost::json::value& v);
};

// One send-to-device message.
struct SendToDeviceEvent {
  std::string Sender;   // "sender"
  std::string Type;     // "type"
  // The record names no recipient, so whoever passes it on has to keep the user and device beside
  // it.
  std::string Content;  // raw JSON "content"

  static constexpr auto JSONFields() {
    using korvalin::json::Field;
    using R = SendToDeviceEvent;
    return std::make_tuple(Field("sender", &R::Sender), Field("type", &R::Type),
                           korvalin::json::FieldAs<RawJSONText>("content", &R::Content));
  }

  boost::json::value ToJSON() const;
  static Result<SendToDeviceEvent> FromJSON(const boost::json::value& v);
};

}  // namespace hollowmere
