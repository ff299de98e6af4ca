/*
 * Takes typing notices, to-device messages and receipts and writes them as JSON records to one
 * topic each. Typing notices also change the typing cache before they are written, and to-device
 * messages for all devices of a local user are first expanded through the user API. A failed
 * encode or write is returned to the caller; no step retries or undoes earlier work.
 */
#include "eduserver/input/input.h"

#include <vector>

#include "hollowmere/identifiers.h"
#include "internal/log.h"

namespace korvalin::eduserver::input {

namespace {

// Both the cache and the outgoing message take their expiry from here, so they agree. Origin
// 1700000000000 with timeout 30500 gives 22:13:50.5Z for an origin of 22:13:20Z.
caching::TimePoint expiryOf(const api::InputTypingEvent& ite) {
  return hollowmere::Time(ite.OriginServerTS) + std::chrono::milliseconds(ite.TimeoutMS);
}

// The record is filled only once the value has been encoded, so an encoding error writes nothing.
Error send(consumers::LogProducer& producer, const std::string& topic, const std::string& key,
           const boost::json::value& value) {
  KV_ASSIGN_OR_RETURN(std::string js, json::Marshal(value));
  consumers::ProducerRecord m;
  m.Topic = topic;
  m.Key = consumers::Bytes(key);
  m.Value = consumers::Bytes(std::move(js));
  return producer.SendMessage(m).error();
}

}  // namespace

Error EDUServerInputAPI::InputTypingEvent(Context ctx, const api::InputTypingEventRequest& req,
                                          api::InputTypingEventResponse& res) {
  const api::InputTypingEvent& ite = req.InputTypingEvent;
  // The cache changes first and stays changed if the write below fails, so this server's view of
  // who is typing does not depend on the log.
  if (ite.Typing) {
    (void)Cache->AddTypingUser(ite.UserID, ite.RoomID, expiryOf(ite));
  } else {
    (void)Cache->RemoveUser(ite.UserID, ite.RoomID);
  }
  return sendTypingEvent(ite);
}

Error EDUServerInputAPI::sendTypingEvent(const api::InputTypingEvent& ite) {
  api::OutputTypingEvent ote;
  ote.Event.RoomID = ite.RoomID;
  ote.Event.UserID = ite.UserID;
  ote.Event.Typing = ite.Typing;
  // A stop notice has no expiry and goes out with a null ExpireTime.
  if (ite.Typing) ote.ExpireTime = expiryOf(ite);
  Log()
      .WithField("room_id", ite.RoomID)
      .WithField("user_id", ite.UserID)
      .WithField("typing", ite.Typing)
      .Infof("Producing to topic '{}'", OutputTypingEventTopic);
  return send(*Producer, OutputTypingEventTopic, ite.RoomID, ote.ToJSON());
}

Error EDUServerInputAPI::InputSendToDeviceEvent(Context ctx, const api::InputSendToDeviceEventRequest& req,
                                                api::InputSendToDeviceEventResponse& res) {
  return sendToDeviceEvent(req.InputSendToDeviceEvent);
}

Error EDUServerInputAPI::sendToDeviceEvent(const api::InputSendToDeviceEvent& ise) {
  // The ID is split even when a single device is named, so a malformed user ID such as "alice"
  // fails before anything is queried or written.
  KV_ASSIGN_OR_RETURN(hollowmere::SplitIDResult target, hollowmere::SplitID('@', ise.UserID));
  std::vector<std::string> devices;
  // "*" is expanded only for users of this server. For a remote user it is passed on as the device
  // ID in a single message. A local user with no devices yields no message and still succeeds.
  if (target.server == ServerName && ise.DeviceID == "*") {
    userapi::api::QueryDevicesRequest q{ise.UserID};
    userapi::api::QueryDevicesResponse r;
    // Not the caller's context: the fan-out is not cut short by it.
    KV_TRY(UserAPI->QueryDevices(Context::Background(), q, r));
    for (const auto& d : r.Devices) devices.push_back(d.ID);
  } else {
    devices.push_back(ise.DeviceID);
  }
  Log()
      .WithField("user_id", ise.UserID)
      .WithField("num_devices", devices.size())
      .WithField("type", ise.SendToDeviceEvent.Type)
      .Infof("Producing to topic '{}'", OutputSendToDeviceEventTopic);
  // Messages go out one by one and the first failure ends the loop, so devices earlier in the list
  // may already have theirs when an error is returned.
  for (const std::string& device : devices) {
    api::OutputSendToDeviceEvent ote{ise.UserID, device, ise.SendToDeviceEvent};
    auto js = json::Marshal(ote.ToJSON());
    if (!js.ok()) {
      Log().WithError(js.error()).Error("sendToDevice failed json.Marshal");
      return js.error();
    }
    consumers::ProducerRecord m;
    m.Topic = OutputSendToDeviceEventTopic;
    m.Key = consumers::Bytes(ise.UserID);
    m.Value = consumers::Bytes(std::move(*js));
    if (Error err = Producer->SendMessage(m).error()) {
      Log().WithError(err).Error("sendToDevice failed t.Producer.SendMessage");
      return err;
    }
  }
  return {};
}

Error EDUServerInputAPI::InputReceiptEvent(Context ctx, const api::InputReceiptEventRequest& req,
                                           api::InputReceiptEventResponse& res) {
  Log().Infof("Producing to topic '{}'", OutputReceiptEventTopic);
  const api::InputReceiptEvent& r = req.InputReceiptEvent;
  api::OutputReceiptEvent out{r.UserID, r.RoomID, r.EventID, r.Type, r.Timestamp};
  // The key joins room and user, as in "!r:a:@u:b", so receipts of different users in a room have
  // different keys.
  return send(*Producer, OutputReceiptEventTopic, r.RoomID + ":" + r.UserID, out.ToJSON());
}

}  // namespace korvalin::eduserver::input
