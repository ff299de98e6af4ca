#pragma once
// The topics the federation sender reads, and the messages of the EDU
// server's three as far as it reads them (the EDU server's own records
// replace these once that component is in the tree; the JSON forms are the
// contract).

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "hollowmere/identifiers.h"
#include "internal/errors.h"

namespace korvalin::federationsender::consumers {

inline constexpr const char* kOutputRoomEventTopic = "OutputRoomEvent";
inline constexpr const char* kOutputTypingEventTopic = "OutputTypingEvent";
inline constexpr const char* kOutputSendToDeviceEventTopic = "OutputSendToDeviceEvent";
inline constexpr const char* kOutputReceiptEventTopic = "OutputReceiptEvent";
inline constexpr const char* kOutputKeyChangeEventTopic = "OutputKeyChangeEvent";

// {"event": {"type", "room_id", "user_id", "typing"}, "ExpireTime"}.
struct TypingMessage {
  std::string Type;
  std::string RoomID;
  std::string UserID;
  bool Typing = false;
  static Result<TypingMessage> FromJSON(const boost::json::value& v);
};

// {"user_id", "device_id", "sender", "type", "content"}: the recipient,
// then the message.
struct SendToDeviceMessage {
  std::string UserID;
  std::string DeviceID;
  std::string Sender;
  std::string Type;
  std::string Content;  // raw JSON
  static Result<SendToDeviceMessage> FromJSON(const boost::json::value& v);
};

// {"user_id", "room_id", "event_id", "type", "timestamp"}.
struct ReceiptMessage {
  std::string UserID;
  std::string RoomID;
  std::string EventID;
  std::string Type;
  hollowmere::Timestamp Timestamp = 0;
  static Result<ReceiptMessage> FromJSON(const boost::json::value& v);
};

}  // namespace korvalin::federationsender::consumers
