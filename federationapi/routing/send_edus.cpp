// The EDUs of an inbound transaction: typing notices, receipts and
// send-to-device messages for the EDU server, device-list updates for the
// key server. Each must concern a user of the sending server; nothing of
// them reaches the transaction's answer.

#include <fmt/format.h>

#include "federationapi/routing/jsonread.h"
#include "federationapi/routing/send.h"
#include "hollowmere/canonicaljson.h"
#include "internal/goformat.h"
#include "internal/log.h"
#include "roomserver/api/wrappers.h"

namespace korvalin::federationapi::routing {

namespace json = boost::json;

namespace {

// Failure to parse comes back as the Result's error instead of being thrown or logged here; the
// callers log it and drop that EDU.
Result<json::value> parseContent(const std::string& content) { return parseJSON(content); }

// Holds what the sender claims. Nothing at this stage shows that UserID is a user ID or belongs to
// the sending server; processEDUs settles both before using it.
struct typingContent {
  std::string RoomID, UserID;
  bool Typing = false;
};

// Reads the three fields in turn and gives up at the first that cannot be read, so the caller gets
// either a filled struct or an error, never a half-read notice.
Result<typingContent> parseTyping(const std::string& content) {
  KV_ASSIGN_OR_RETURN(json::value v, parseContent(content));
  // The kind is tested before get_object(), which requires that the value is an object; an array
  // or a string has to be turned away here.
  if (!v.is_object()) return NewError("json: typing content must be an object");
  typingContent out;
  KV_TRY(korvalin::json::ReadString(v.get_object(), "room_id", out.RoomID));
  KV_TRY(korvalin::json::ReadString(v.get_object(), "user_id", out.UserID));
  KV_TRY(korvalin::json::ReadBool(v.get_object(), "typing", out.Typing));
  return out;
}

// TS stays 0 when "data" or "ts" is absent or null, and EventIDs stays empty when "event_ids" is.
// Neither is an error: a receipt without event IDs simply leads to no calls in
// processReceiptEvent.
struct receiptData {
  hollowmere::Timestamp TS = 0;
  std::vector<std::string> EventIDs;
};
// room ID -> user ID -> the user's "m.read" receipt
using receiptContent = std::map<std::string, std::map<std::string, receiptData>>;

// Walks room, then "m.read", then user, and ignores receipts of other types. It is all or nothing:
// one malformed receipt fails the whole EDU, including the rooms and users already read, because
// the error returns before `out` does.
Result<receiptContent> parseReceipts(const std::string& content) {
  KV_ASSIGN_OR_RETURN(json::value v, parseContent(content));
  if (!v.is_object()) return NewError("json: receipt content must be an object");
  receiptContent out;
  for (const auto& [roomID, room] : v.get_object()) {
    if (!room.is_object()) return NewError("json: receipts of a room must be an object");
    // The room gets its entry before "m.read" is looked up, so a room holding just {"m.hidden":
    // ...} ends up with an empty user map. processEDUs skips such rooms.
    auto& users = out[std::string(roomID)];
    const json::value* read = room.get_object().if_contains("m.read");
    if (!read || read->is_null()) continue;
    if (!read->is_object()) return NewError("json: \"m.read\" must be an object");
    for (const auto& [userID, d] : read->get_object()) {
      if (!d.is_object()) return NewError("json: a receipt must be an object");
      receiptData r;
      if (const json::value* data = d.get_object().if_contains("data"); data && !data->is_null()) {
        if (!data->is_object()) return NewError("json: \"data\" must be an object");
        if (const json::value* ts = data->get_object().if_contains("ts"); ts && !ts->is_null()) {
          // Boost.JSON keeps an integer as int64 when it fits and as uint64 above that, so both
          // kinds have to be accepted: 1234 takes the second branch, 9223372036854775808 the
          // first. A value of -1 or 1.5 matches neither and fails the EDU.
          if (ts->is_uint64()) {
            r.TS = ts->get_uint64();
          } else if (ts->is_int64() && ts->get_int64() >= 0) {
            r.TS = static_cast<hollowmere::Timestamp>(ts->get_int64());
          } else {
            return NewError("json: \"ts\" must be a non-negative integer");
          }
        }
      }
      // A missing or null list is accepted as empty, but a list with a single non-string entry is
      // an error.
      if (const json::value* ids = d.get_object().if_contains("event_ids"); ids && !ids->is_null()) {
        if (!ids->is_array()) return NewError("json: \"event_ids\" must be a list");
        for (const json::value& id : ids->get_array()) {
          if (!id.is_string()) return NewError("json: \"event_ids\" must hold strings");
          r.EventIDs.emplace_back(id.get_string());
        }
      }
      users[std::string(userID)] = std::move(r);
    }
  }
  return out;
}

// The server of a user ID, or none when it is not one.
std::optional<hollowmere::ServerName> serverOf(const std::string& userID) {
  // The reason for a failed split is discarded. The typing and receipt branches log that reason,
  // so they call SplitID themselves instead of this helper.
  auto split = hollowmere::SplitID('@', userID);
  if (!split.ok()) return std::nullopt;
  return split->server;
}

}  // namespace

// Has no result to return: a failure is logged and ends just the smallest piece it concerns, which
// may be an EDU, a room, a user or a device, and the loop goes on. The checks run from cheap to
// costly, with parsing and the origin test ahead of any call to another component.
void txnReq::processEDUs(Context ctx) {
  const FederationMetrics& m = Metrics();
  Logger logger = util::GetLogger(ctx);
  for (const hollowmere::EDU& e : Transaction.EDUs) {
    // Counted before the type is examined, so malformed, dropped and unknown EDUs are in the total
    // too.
    m.eduCountTotal->Increment();
    if (e.Type == "m.typing") {
      auto typing = parseTyping(e.Content);
      if (!typing.ok()) {
        logger.WithError(typing.error()).Error("Failed to unmarshal typing event");
        continue;
      }
      auto domain = hollowmere::SplitID('@', typing->UserID);
      if (!domain.ok()) {
        logger.WithError(domain.error()).Error("Failed to split domain from typing event sender");
        continue;
      }
      if (domain->server != Origin()) {
        logger.Warnf("Dropping typing event where sender domain ({}) doesn't match origin ({})",
                     GoQuote(domain->server), GoQuote(Origin()));
        continue;
      }
      // Asked after the origin test, so a notice about another server's user costs no query to the
      // room server.
      if (roomserver::api::IsServerBannedFromRoom(ctx, *rsAPI, typing->RoomID, Origin())) {
        logger.WithField("room_id", typing->RoomID).Warn("Dropping typing event from a server the room's ACL bans");
        continue;
      }
      // eduAPI can be null. This test must stay ahead of the call below, which dereferences it.
      if (!eduAPI) {
        logger.Debug("Dropping typing event: no EDU server");
        continue;
      }
      // The timeout is passed along with a stop notice (Typing false) as well as with a start.
      if (Error err = eduserver::api::SendTyping(ctx, *eduAPI, typing->UserID, typing->RoomID, typing->Typing,
                                                 kTypingTimeoutMS)) {
        logger.WithError(err).Error("Failed to send typing event to edu server");
      }
    } else if (e.Type == "m.receipt") {
      auto receipts = parseReceipts(e.Content);
      if (!receipts.ok()) {
        logger.WithError(receipts.error()).Error("Failed to unmarshal receipt event");
        continue;
      }
      for (const auto& [roomID, users] : *receipts) {
        // Leaves out rooms without "m.read" receipts before the ACL query is spent on them.
        if (users.empty()) continue;
        // The ACL depends on the room and the origin, not on the user, so one query covers all the
        // room's receipts. A ban skips this room; the EDU's other rooms are still handled.
        if (roomserver::api::IsServerBannedFromRoom(ctx, *rsAPI, roomID, Origin())) {
          logger.WithField("room_id", roomID).Warn("Dropping receipts from a server the room's ACL bans");
          continue;
        }
        for (const auto& [userID, receipt] : users) {
          auto domain = hollowmere::SplitID('@', userID);
          if (!domain.ok()) {
            logger.WithError(domain.error()).Error("Failed to split domain from receipt event sender");
            continue;
          }
          // Decided user by user: with receipts of @u:remote.test and @o:elsewhere.test from
          // remote.test, the first is passed on and the second dropped.
          if (domain->server != Origin()) {
            logger.Warnf("Dropping receipt event where sender domain ({}) doesn't match origin ({})",
                         GoQuote(domain->server), GoQuote(Origin()));
            continue;
          }
          // There is no null test for eduAPI in this branch because processReceiptEvent makes it;
          // without an EDU server the receipt is therefore logged as an error, not at debug level.
          if (Error err = processReceiptEvent(ctx, userID, roomID, "m.read", receipt.TS, receipt.EventIDs)) {
            logger.WithError(err)
                .WithField("sender", Origin())
                .WithField("user_id", userID)
                .WithField("room_id", roomID)
                .WithField("events", GoStrings(receipt.EventIDs))
                .Error("Failed to send receipt event to edu server");
          }
        }
      }
    } else if (e.Type == "m.direct_to_device") {
      auto parsed = parseContent(e.Content);
      // Puts a JSON failure into the same Result type as a failure of FromJSON, so that the single
      // test below handles both.
      Result<hollowmere::ToDeviceMessage> msg = parsed.ok() ? hollowmere::ToDeviceMessage::FromJSON(*parsed)
                                                            : Result<hollowmere::ToDeviceMessage>(parsed.error());
      if (!msg.ok()) {
        logger.WithError(msg.error()).Error("Failed to unmarshal send-to-device events");
        continue;
      }
      std::optional<hollowmere::ServerName> senderServer = serverOf(msg->Sender);
      // A sender that is not a user ID has no server and is dropped just like a foreign one; the
      // log line then shows an empty name for it.
      if (!senderServer || *senderServer != Origin()) {
        logger.Warnf("Dropping send-to-device event where sender domain ({}) doesn't match origin ({})",
                     GoQuote(senderServer.value_or("")), GoQuote(Origin()));
        continue;
      }
      for (const auto& [userID, byDevice] : msg->Messages) {
        // Only this server's users receive messages here.
        std::optional<hollowmere::ServerName> recipientServer = serverOf(userID);
        if (!recipientServer || *recipientServer != Transaction.Destination) {
          logger.WithField("user_id", userID).Warn("Dropping send-to-device messages for a user of another server");
          continue;
        }
        // Device IDs are handed on as they came, so "*" gets no special treatment here.
        for (const auto& [deviceID, content] : byDevice) {
          if (!eduAPI) {
            logger.Debug("Dropping send-to-device event: no EDU server");
            // Leaves this user's devices only. The next user meets the same test, so the debug
            // line appears at most once per user.
            break;
          }
          // Parsed device by device, so content that fails to parse is logged and the user's other
          // devices still get theirs.
          auto message = parseJSON(content);
          Error err = message.ok() ? eduserver::api::SendToDevice(ctx, *eduAPI, msg->Sender, userID, deviceID,
                                                                  msg->Type, *message)
                                   : message.error();
          if (err) {
            logger.WithError(err)
                .WithField("sender", msg->Sender)
                .WithField("user_id", userID)
                .WithField("device_id", deviceID)
                .Error("Failed to send send-to-device event to edu server");
          }
        }
      }
    } else if (e.Type == "m.device_list_update") {
      processDeviceListUpdate(ctx, e);
    } else {
      logger.WithField("type", e.Type).Debug("Unhandled EDU");
    }
  }
}

// Makes one call per event ID in list order and stops at the first failure, without undoing
// earlier calls. If "$b" fails in "$a", "$b", "$c", then "$a" has been sent and "$c" is not tried.
// An empty list succeeds without a call.
Error txnReq::processReceiptEvent(Context ctx, const std::string& userID, const std::string& roomID,
                                  const std::string& receiptType, hollowmere::Timestamp timestamp,
                                  const std::vector<std::string>& eventIDs) {
  if (!eduAPI) return NewError("no EDU server");
  for (const std::string& eventID : eventIDs) {
    if (Error err = eduserver::api::SendReceipt(ctx, *eduAPI, userID, roomID, eventID, receiptType, timestamp)) {
      return Errorf("unable to set receipt event: {}", err);
    }
  }
  return Error();
}

// Applies the same sequence as the other EDU types: parse, compare the user's server with the
// origin, then look for the component. Failures end in the log, as the caller has nothing to act
// on.
void txnReq::processDeviceListUpdate(Context ctx, const hollowmere::EDU& e) {
  Logger logger = util::GetLogger(ctx);
  auto parsed = parseContent(e.Content);
  Result<hollowmere::DeviceListUpdateEvent> payload = parsed.ok()
                                                          ? hollowmere::DeviceListUpdateEvent::FromJSON(*parsed)
                                                          : Result<hollowmere::DeviceListUpdateEvent>(parsed.error());
  if (!payload.ok()) {
    logger.WithError(payload.error()).Error("Failed to unmarshal device list update event");
    return;
  }
  std::optional<hollowmere::ServerName> domain = serverOf(payload->UserID);
  if (!domain || *domain != Origin()) {
    logger.Warnf("Dropping device list update event where sender domain ({}) doesn't match origin ({})",
                 GoQuote(domain.value_or("")), GoQuote(Origin()));
    return;
  }
  if (!keyAPI) {
    logger.Debug("Dropping device list update event: no key server");
    return;
  }
  deps::InputDeviceListUpdateRequest req;
  // The payload is moved from here; code below must read the event through req.Event, as the error
  // log does.
  req.Event = std::move(*payload);
  deps::InputDeviceListUpdateResponse res;
  // The update is not cut short when the request ends.
  keyAPI->InputDeviceListUpdate(WithoutCancel(ctx), req, res);
  // The key server reports failure through the response, so this field has to be examined after
  // the call.
  if (res.Error) {
    logger.WithField("error", res.Error->Err)
        .WithField("user_id", req.Event.UserID)
        .Error("failed to InputDeviceListUpdate");
  }
}

}  // namespace korvalin::federationapi::routing
