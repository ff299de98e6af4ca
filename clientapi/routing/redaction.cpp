// Redacting an event: the caller must be joined, the event must be of this
// room, and the caller must have sent it or hold the redaction level.

#include <boost/json.hpp>
#include <chrono>

#include "clientapi/httputil/httputil.h"
#include "clientapi/routing/routing.h"
#include "hollowmere/content.h"
#include "internal/eventutil/eventutil.h"
#include "roomserver/api/wrappers.h"
#include "util/jsonerror.h"

namespace korvalin::clientapi::routing {

namespace rsapi = roomserver::api;
using Resp = util::JSONResponse;

Resp SendRedaction(http::Request& req, const Device& dev, const std::string& roomID, const std::string& eventID,
                   const config::ClientAPI& cfg, RoomserverAPI& rsAPI) {
  if (auto notMember = checkMemberInRoom(req.ctx, rsAPI, dev.UserID, roomID)) return *notMember;
  if (auto refused = guestAccessRefusal(req.ctx, rsAPI, dev, roomID)) return *refused;

  auto target = rsapi::GetEvent(req.ctx, rsAPI, eventID);
  if (!target) return jsonerror::Respond(400, "M_NOT_FOUND", "unknown event ID");
  const hollowmere::Event& ev = target->EventRef();
  if (ev.RoomID() != roomID) return jsonerror::Respond(400, "M_NOT_FOUND", "cannot redact event in another room");

  if (ev.Sender() != dev.UserID) {
    auto plEvent = rsapi::GetStateEvent(req.ctx, rsAPI, roomID, {"m.room.power_levels", ""});
    if (!plEvent) {
      return jsonerror::Respond(403, "M_FORBIDDEN",
                                "You don't have permission to redact this event, no power_levels event in this room.");
    }
    auto levels = plEvent->EventRef().PowerLevels();
    if (!levels.ok()) {
      return jsonerror::Respond(403, "M_FORBIDDEN",
                                "You don't have permission to redact this event, the power_levels event for this "
                                "room is malformed so auth checks cannot be performed.");
    }
    if (levels->UserLevel(dev.UserID) < levels->Redact) {
      return jsonerror::Respond(403, "M_FORBIDDEN",
                                "You don't have permission to redact this event, power level too low.");
    }
  }

  std::string reason;
  if (auto bad = httputil::UnmarshalJSONRequest(req, [&](const boost::json::value& v) -> Error {
        if (!v.is_object()) return NewError("json: cannot unmarshal a non-object into the redaction");
        return httputil::ObjectReader(v).String("reason", &reason).Err();
      })) {
    return *bad;
  }

  hollowmere::EventBuilder builder;
  builder.Sender = dev.UserID;
  builder.RoomID = roomID;
  builder.Type = "m.room.redaction";
  builder.Redacts = eventID;
  if (Error err = builder.SetContent(boost::json::object{{"reason", reason}})) {
    util::GetLogger(req.ctx).WithError(err).Error("builder.SetContent failed");
    return jsonerror::InternalServerError();
  }
  auto event = eventutil::QueryAndBuildEvent(req.ctx, builder, cfg.Matrix->SigningIdentity(),
                                             std::chrono::system_clock::now(), rsAPI, nullptr);
  if (!event.ok()) {
    if (Is(event.error(), eventutil::ErrRoomNoExists)) {
      return jsonerror::Respond(404, "M_NOT_FOUND", event.error().Message());
    }
    util::GetLogger(req.ctx).WithError(event.error()).Error("eventutil.QueryAndBuildEvent failed");
    return jsonerror::InternalServerError();
  }
  // A client that goes away does not take the redaction with it.
  if (Error err = rsapi::SendEvents(WithoutCancel(req.ctx), rsAPI, rsapi::KindNew, {*event}, cfg.Matrix->ServerName,
                                    std::nullopt)) {
    return SubmissionFailure(req.ctx, "SendEvents", err);
  }
  return Resp{200, boost::json::object{{"event_id", event->EventRef().EventID()}}, {}};
}

}  // namespace korvalin::clientapi::routing
