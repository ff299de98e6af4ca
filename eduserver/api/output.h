#pragma once
// The EDU server's output messages, the values of its three topics, and the
// records "m.receipt" contents are made of. The sync API and the federation
// sender read these.

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hollowmere/identifiers.h"
#include "internal/errors.h"
#include "internal/json/json.h"

namespace korvalin::eduserver::api {

// Topic suffixes, after the configured prefix.
inline constexpr const char* kOutputTypingEventTopic = "OutputTypingEvent";
inline constexpr const char* kOutputSendToDeviceEventTopic = "OutputSendToDeviceEvent";
inline constexpr const char* kOutputReceiptEventTopic = "OutputReceiptEvent";

using TimePoint = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05.5Z": UTC, a fraction only when not zero, trailing
// zeros dropped.
std::string FormatRFC3339(TimePoint t);
// Reads that form and offsets other than "Z" ("+02:00"); at most nine
// fraction digits.
Result<TimePoint> ParseRFC3339(std::string_view text);

// "type" (always "m.typing"), "room_id", "user_id", "typing".
struct TypingEvent {
  std::string Type = "m.typing";
  std::string RoomID;
  std::string UserID;
  bool Typing = false;
};

// {"event": TypingEvent, "ExpireTime": RFC 3339 text, or null when not
// typing}.
struct OutputTypingEvent {
  TypingEvent Event;
  std::optional<TimePoint> ExpireTime;

  boost::json::value ToJSON() const;
  static Result<OutputTypingEvent> FromJSON(const boost::json::value& v);
};

// "sender", "type", "content" (raw JSON).
struct SendToDeviceEvent {
  std::string Sender;
  std::string Type;
  json::RawJSON Content;
};

// "user_id" (the target), "device_id" (the target device, or "*"), and the
// three keys of SendToDeviceEvent at the same level.
struct OutputSendToDeviceEvent {
  std::string UserID;
  std::string DeviceID;
  api::SendToDeviceEvent SendToDeviceEvent;

  boost::json::value ToJSON() const;
  static Result<OutputSendToDeviceEvent> FromJSON(const boost::json::value& v);
};

// "user_id", "room_id", "event_id", "type", "timestamp" (milliseconds).
struct OutputReceiptEvent {
  std::string UserID;
  std::string RoomID;
  std::string EventID;
  std::string Type;
  hollowmere::Timestamp Timestamp = 0;

  boost::json::value ToJSON() const;
  static Result<OutputReceiptEvent> FromJSON(const boost::json::value& v);
};

// "ts".
struct ReceiptTS {
  hollowmere::Timestamp TS = 0;
};

// "m.read": user ID -> ReceiptTS. A client "m.receipt" content maps each
// event ID to one of these.
struct ReceiptMRead {
  std::map<std::string, ReceiptTS> User;
  boost::json::value ToJSON() const;
};

// "data" and "event_ids".
struct FederationReceiptData {
  ReceiptTS Data;
  std::vector<std::string> EventIDs;
};

// "m.read": user ID -> FederationReceiptData. An "m.receipt" EDU maps each
// room ID to one of these.
struct FederationReceiptMRead {
  std::map<std::string, FederationReceiptData> User;
  boost::json::value ToJSON() const;
};

}  // namespace korvalin::eduserver::api
