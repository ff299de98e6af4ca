#pragma once
// EDUServerInputAPI: how typing notices, read receipts and send-to-device
// messages reach the EDU server, which turns each into messages of its
// output topics. The client API and the federation API call it through
// the helpers at the end.

#include <boost/json.hpp>
#include <cstdint>
#include <string>

#include "eduserver/api/output.h"
#include "hollowmere/identifiers.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/eventutil/recordjson.h"

namespace korvalin::eduserver::api {

// "user_id", "room_id", "typing", "timeout" (milliseconds),
// "origin_server_ts".
struct InputTypingEvent {
  std::string UserID;
  std::string RoomID;
  bool Typing = false;
  int64_t TimeoutMS = 0;
  hollowmere::Timestamp OriginServerTS = 0;
  static auto JSONFields() {
    using R = api::InputTypingEvent;
    using eventutil::Field;
    return std::tuple{Field("user_id", &R::UserID), Field("room_id", &R::RoomID), Field("typing", &R::Typing),
                      Field("timeout", &R::TimeoutMS), Field("origin_server_ts", &R::OriginServerTS)};
  }
};
struct InputTypingEventRequest {
  api::InputTypingEvent InputTypingEvent;  // "input_typing_event"
  static auto JSONFields() {
    return std::tuple{eventutil::Field("input_typing_event", &InputTypingEventRequest::InputTypingEvent)};
  }
};
struct InputTypingEventResponse {
  static auto JSONFields() { return std::tuple{}; }
};

// "user_id" (the target user), "device_id" (a device, or "*" for every
// device of a local target), and the three keys of SendToDeviceEvent.
struct InputSendToDeviceEvent {
  std::string UserID;
  std::string DeviceID;
  api::SendToDeviceEvent SendToDeviceEvent;

  // The JSON of OutputSendToDeviceEvent, which has the same shape.
  boost::json::value ToJSON() const;
  static Result<api::InputSendToDeviceEvent> FromJSON(const boost::json::value& v);
};
struct InputSendToDeviceEventRequest {
  api::InputSendToDeviceEvent InputSendToDeviceEvent;  // "input_send_to_device_event"
  static auto JSONFields() {
    return std::tuple{
        eventutil::Field("input_send_to_device_event", &InputSendToDeviceEventRequest::InputSendToDeviceEvent)};
  }
};
struct InputSendToDeviceEventResponse {
  static auto JSONFields() { return std::tuple{}; }
};

// "user_id", "room_id", "event_id", "type" (the receipt type),
// "timestamp".
struct InputReceiptEvent {
  std::string UserID;
  std::string RoomID;
  std::string EventID;
  std::string Type;
  hollowmere::Timestamp Timestamp = 0;
  static auto JSONFields() {
    using R = api::InputReceiptEvent;
    using eventutil::Field;
    return std::tuple{Field("user_id", &R::UserID), Field("room_id", &R::RoomID), Field("event_id", &R::EventID),
                      Field("type", &R::Type), Field("timestamp", &R::Timestamp)};
  }
};
struct InputReceiptEventRequest {
  api::InputReceiptEvent InputReceiptEvent;  // "input_receipt_event"
  static auto JSONFields() {
    return std::tuple{eventutil::Field("input_receipt_event", &InputReceiptEventRequest::InputReceiptEvent)};
  }
};
struct InputReceiptEventResponse {
  static auto JSONFields() { return std::tuple{}; }
};

class EDUServerInputAPI {
 public:
  virtual ~EDUServerInputAPI() = default;
  virtual Error InputReceiptEvent(Context ctx, const InputReceiptEventRequest& req, InputReceiptEventResponse& res) = 0;
  virtual Error InputSendToDeviceEvent(Context ctx, const InputSendToDeviceEventRequest& req,
                                       InputSendToDeviceEventResponse& res) = 0;
  virtual Error InputTypingEvent(Context ctx, const InputTypingEventRequest& req, InputTypingEventResponse& res) = 0;
};

// InputTypingEvent with origin_server_ts = now.
Error SendTyping(Context ctx, EDUServerInputAPI& eduAPI, const std::string& userID, const std::string& roomID,
                 bool typing, int64_t timeoutMS);

// InputSendToDeviceEvent of message, encoded as JSON (a value that JSON
// cannot carry is refused and nothing is sent).
Error SendToDevice(Context ctx, EDUServerInputAPI& eduAPI, const std::string& sender, const std::string& userID,
                   const std::string& deviceID, const std::string& eventType, const boost::json::value& message);

Error SendReceipt(Context ctx, EDUServerInputAPI& eduAPI, const std::string& userID, const std::string& roomID,
                  const std::string& eventID, const std::string& receiptType, hollowmere::Timestamp timestamp);

}  // namespace korvalin::eduserver::api
