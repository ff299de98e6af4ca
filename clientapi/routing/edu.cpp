// Read receipts, typing notices and to-device messages: nothing is stored
// here; each goes to the EDU server, which publishes it.

#include <boost/json.hpp>

#include "clientapi/httputil/httputil.h"
#include "clientapi/routing/routing.h"
#include "util/jsonerror.h"

namespace korvalin::clientapi::routing {

using Resp = util::JSONResponse;

// A receipt passes its checks in order, type and then membership, before it is sent; a failed send
// becomes a 500 carrying the error's own text. The time comes from the clock passed in, not from
// the client.
Resp SetReceipt(http::Request& req, EDUAPI& eduAPI, RoomserverAPI& rsAPI, const Device& dev, const std::string& roomID,
                const std::string& receiptType, const std::string& eventID, clocks::Clock& clock) {
  hollowmere::Timestamp timestamp = hollowmere::AsTimestamp(clock.Now());
  util::GetLogger(req.ctx)
      .WithField("roomId", roomID)
      .WithField("receiptType", receiptType)
      .WithField("eventId", eventID)
      .WithField("userId", dev.UserID)
      .WithField("timestamp", timestamp)
      .Debug("Setting receipt");
  // Checked before the room server is asked, so "m.read.private", for example, gets its 400
  // without a membership lookup.
  if (receiptType != "m.read") {
    return Resp{400, util::MessageBody("receipt type must be m.read not '" + receiptType + "'"), {}};
  }
  // Only members tell the room what they have read.
  if (auto notMember = checkMemberInRoom(req.ctx, rsAPI, dev.UserID, roomID)) return *notMember;
  if (Error err = eduserver::api::SendReceipt(req.ctx, eduAPI, dev.UserID, roomID, eventID, receiptType, timestamp)) {
    return Resp{500, util::MessageBody(err.Message()), {}};
  }
  return Resp{200, boost::json::object{}, {}};
}

Resp SendTyping(http::Request& req, const Device& dev, const std::string& roomID, const std::string& userID,
                EDUAPI& eduAPI, RoomserverAPI& rsAPI) {
  // The named user must be the owner of the device: @bob:x named by @alice:x ends here with a 403.
  // Past this line userID and dev.UserID are equal.
  if (dev.UserID != userID) return jsonerror::Respond(403, "M_FORBIDDEN", "Cannot set another user's typing state");
  if (auto notMember = checkMemberInRoom(req.ctx, rsAPI, userID, roomID)) return *notMember;
  // These starting values go out as they stand if the reader leaves them alone: not typing, with a
  // timeout of 0.
  bool typing = false;
  int64_t timeout = 0;
  if (auto bad = httputil::UnmarshalJSONRequest(req, [&](const boost::json::value& v) {
        return httputil::ObjectReader(v).Bool("typing", &typing).Int("timeout", &timeout).Err();
      })) {
    return *bad;
  }
  if (Error err = eduserver::api::SendTyping(req.ctx, eduAPI, userID, roomID, typing, timeout)) {
    util::GetLogger(req.ctx).WithError(err).Error("eduProducer.Send failed");
    return jsonerror::InternalServerError();
  }
  return Resp{200, boost::json::object{}, {}};
}

Resp SendToDevice(http::Request& req, const Device& dev, EDUAPI& eduAPI, transactions::Cache& txnCache,
                  const std::string& eventType, const std::optional<std::string>& txnID) {
  if (txnID) {
    // A repeated transaction gets its earlier answer before the body is even read, and nothing is
    // sent twice. The access token is part of the key, so equal transaction IDs under different
    // tokens do not meet.
    if (auto done = txnCache.FetchTransaction(dev.AccessToken, *txnID)) return *done;
  }
  // user ID -> device ID -> content
  std::vector<std::tuple<std::string, std::string, boost::json::value>> messages;
  // The whole body is flattened before the first send: {"@a:x":{"D1":1,"D2":2}} becomes two
  // tuples. A malformed entry for a later user therefore refuses the request with nothing sent.
  if (auto bad = httputil::UnmarshalJSONRequest(req, [&](const boost::json::value& v) -> Error {
        return httputil::ObjectReader(v)
            .Object("messages",
                    [&](const boost::json::value& users) -> Error {
                      for (const auto& [userID, devices] : users.as_object()) {
                        if (!devices.is_object()) {
                          return NewError("json: cannot decode the devices of a user into an object");
                        }
                        for (const auto& [deviceID, content] : devices.as_object()) {
                          messages.emplace_back(userID, deviceID, content);
                        }
                      }
                      return {};
                    })
            .Err();
      })) {
    return *bad;
  }
  for (const auto& [userID, deviceID, content] : messages) {
    // Messages go out one by one, and the first failure ends the loop.
    if (Error err = eduserver::api::SendToDevice(req.ctx, eduAPI, dev.UserID, userID, deviceID, eventType, content)) {
      util::GetLogger(req.ctx).WithError(err).Error("eduProducer.SendToDevice failed");
      return jsonerror::InternalServerError();
    }
  }
  Resp res{200, boost::json::object{}, {}};
  // Reached only when the loop sent everything, so a request that failed leaves no answer behind
  // and a repeat of it is worked through again.
  if (txnID) txnCache.AddTransaction(dev.AccessToken, *txnID, res);
  return res;
}

}  // namespace korvalin::clientapi::routing
