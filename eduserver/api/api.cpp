/*
 * Packs a typing notice, a to-device message or a receipt into its request and passes it to the
 * EDUServerInputAPI the caller supplies, returning that call's error unchanged. The to-device
 * input borrows its JSON form from the output type, so both share one set of keys.
 */
#include "eduserver/api/api.h"

#include "internal/json/json.h"

namespace korvalin::eduserver::api {

Error SendTyping(Context ctx, EDUServerInputAPI& eduAPI, const std::string& userID, const std::string& roomID,
                 bool typing, int64_t timeoutMS) {
  InputTypingEventRequest req;
  // The input server adds timeoutMS to this stamp to get the expiry, so the timeout runs from this
  // call.
  req.InputTypingEvent = {userID, roomID, typing, timeoutMS, hollowmere::TimestampNow()};
  InputTypingEventResponse res;
  return eduAPI.InputTypingEvent(std::move(ctx), req, res);
}

Error SendToDevice(Context ctx, EDUServerInputAPI& eduAPI, const std::string& sender, const std::string& userID,
                   const std::string& deviceID, const std::string& eventType, const boost::json::value& message) {
  // Encoding comes first, so a failure returns before eduAPI is called.
  KV_ASSIGN_OR_RETURN(std::string js, json::Marshal(message));
  InputSendToDeviceEventRequest req;
  req.InputSendToDeviceEvent = {userID, deviceID, {sender, eventType, json::RawJSON(std::move(js))}};
  InputSendToDeviceEventResponse res;
  return eduAPI.InputSendToDeviceEvent(std::move(ctx), req, res);
}

Error SendReceipt(Context ctx, EDUServerInputAPI& eduAPI, const std::string& userID, const std::string& roomID,
                  const std::string& eventID, const std::string& receiptType, hollowmere::Timestamp timestamp) {
  InputReceiptEventRequest req;
  // The braces fill fields by position: the first four are all strings, so a swapped pair would
  // still compile.
  req.InputReceiptEvent = {userID, roomID, eventID, receiptType, timestamp};
  InputReceiptEventResponse res;
  return eduAPI.InputReceiptEvent(std::move(ctx), req, res);
}

boost::json::value InputSendToDeviceEvent::ToJSON() const {
  return OutputSendToDeviceEvent{UserID, DeviceID, SendToDeviceEvent}.ToJSON();
}

Result<InputSendToDeviceEvent> InputSendToDeviceEvent::FromJSON(const boost::json::value& v) {
  KV_ASSIGN_OR_RETURN(OutputSendToDeviceEvent out, OutputSendToDeviceEvent::FromJSON(v));
  return InputSendToDeviceEvent{std::move(out.UserID), std::move(out.DeviceID), std::move(out.SendToDeviceEvent)};
}

}  // namespace korvalin::eduserver::api
