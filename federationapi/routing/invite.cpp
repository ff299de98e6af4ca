// Invites of this server's users by users of other servers: the inviting
// server sends the invite event, this server counter-signs it, records it
// through the room server and hands it back.

#include <fmt/format.h>

#include "federationapi/routing/handlers.h"
#include "federationapi/routing/jsonread.h"
#include "federationapi/routing/responses.h"
#include "hollowmere/canonicaljson.h"
#include "hollowmere/federationtypes.h"
#include "internal/goformat.h"
#include "internal/log.h"
#include "roomserver/api/wrappers.h"

namespace korvalin::federationapi::routing {

namespace api = roomserver::api;
namespace json = boost::json;

namespace {

// Answers both invite routes by decoding the body into an event, a room version and the stripped
// state of the room, then passing these to one shared function. That function compares the event
// with the path, checks that the invited user is local and the sender belongs to the requesting
// server, and verifies that server's signature. Only after these checks does it add this server's
// signature, so a refused invite is never counter-signed. The room server has the last word: the
// signed event goes back to the caller only if it accepts the invite.
util::JSONResponse processInvite(Context ctx, bool isInviteV2, const hollowmere::Event& event,
                                 const hollowmere::RoomVersion& roomVersion,
                                 std::vector<hollowmere::InviteV2StrippedState> strippedState,
                                 const FederationRequest& request, const std::string& roomID,
                                 const std::string& eventID, const config::FederationAPI& cfg,
                                 RoomserverInternalAPI& rsAPI, hollowmere::JSONVerifier& keys) {
  auto desc = hollowmere::GetRoomVersion(roomVersion);
  if (!desc.ok() || !desc->Supported) {
    return UnsupportedRoomVersion(
        fmt::format("Room version {} is not supported by this server.", GoQuote(roomVersion.str())));
  }
  // The route checked the server ACL for the room named in the path. That result applies to this
  // event only if both name the same room.
  if (event.RoomID() != roomID) {
    return BadJSON("The room ID in the request path must match the room ID in the invite event JSON");
  }
  if (event.EventID() != eventID) {
    return BadJSON("The event ID in the request path must match the event ID in the invite event JSON");
  }
  // Only invites of this server's users, sent by a user of the requesting
  // server, are counter-signed.
  auto membership = event.Membership();
  // The order matters: membership is dereferenced only once ok() has held, so an event without a
  // readable membership ends here.
  if (event.Type() != "m.room.member" || !membership.ok() || *membership != "invite") {
    return BadJSON("The invite event must be an m.room.member event with membership invite");
  }
  if (userServer(*event.StateKey()) != cfg.Matrix->ServerName) {
    return Forbidden("The invited user does not belong to this server");
  }
  // A sender that is not a user ID yields no server, and an empty optional equals no name, so it
  // is refused too. A sender @x:other.test in a request from remote.test gets 403.
  if (userServer(event.Sender()) != request.Origin()) {
    return Forbidden("The invite must be sent by the server of the inviting user");
  }
  // The callback ignores the error, so any failed verification gets the same text. A failure of
  // the key ring itself is still answered with 500.
  if (auto answer = checkEventSignature(ctx, keys, event, request.Origin(), [](const Error&) {
        return std::string("The invite must be signed by the server it originated on");
      })) {
    return std::move(*answer);
  }

  const config::Global& g = *cfg.Matrix;
  // Sign returns a new event and leaves the received one as it was. The signed one is both
  // recorded and returned.
  hollowmere::Event signedEvent = event.Sign(g.ServerName, g.KeyID, g.PrivateKey);
  if (Error err =
          api::SendInvite(ctx, rsAPI, signedEvent.Headered(roomVersion), std::move(strippedState), "", std::nullopt)) {
    // A PerformError is a refusal by the room server and brings its own answer, such as 403 for a
    // user who has already joined. Other errors become a 500.
    if (const api::PerformError* refused = api::FindPerformError(err)) return refused->JSONResponse();
    return InternalServerError(ctx, "api.SendInvite failed", err);
  }
  if (isInviteV2) return OK(hollowmere::RespInviteV2{signedEvent}.ToJSON());
  return OK(hollowmere::RespInvite{signedEvent}.ToJSON());
}

}  // namespace

util::JSONResponse InviteV1(http::Request& httpReq, const FederationRequest& request, const std::string& roomID,
                            const std::string& eventID, const config::FederationAPI& cfg, RoomserverInternalAPI& rsAPI,
                            hollowmere::JSONVerifier& keys) {
  // The v1 body is the bare event and has no field for a room version, so version 1 is assumed.
  const hollowmere::RoomVersion roomVersion = "1";
  auto event = hollowmere::NewEventFromTrustedJSON(request.Content(), false, roomVersion);
  if (!event.ok()) {
    if (As<hollowmere::BadJSONError>(event.error())) return BadJSON(event.error().Message());
    return NotJSON("The request body could not be decoded into an invite v1 request. " + event.error().Message());
  }
  // The v1 body is parsed as it is, without the checks of an untrusted
  // event; the one the room's order relies on is made here.
  if (event->Depth() < 0) {
    return NotJSON(fmt::format(
        "The request body could not be decoded into an invite v1 request. hollowmere: event \"depth\" must not be "
        "negative, got {}",
        event->Depth()));
  }
  std::vector<hollowmere::InviteV2StrippedState> strippedState;
  // Stays false if the list is absent, is not an array or has an unreadable entry. An empty array
  // counts as extracted and logs no warning.
  bool extracted = false;
  if (!event->Unsigned().empty()) {
    auto u = parseJSON(event->Unsigned());
    const json::value* list = u.ok() && u->is_object() ? u->get_object().if_contains("invite_room_state") : nullptr;
    if (list && list->is_array()) {
      extracted = true;
      for (const json::value& s : list->get_array()) {
        auto st = hollowmere::InviteV2StrippedState::FromJSON(s);
        if (!st.ok()) {
          // The list is taken whole or not at all: if the second of three entries fails, the first
          // is dropped as well. The invite still goes ahead, with no stripped state.
          extracted = false;
          strippedState.clear();
          break;
        }
        strippedState.push_back(std::move(*st));
      }
    }
  }
  if (!extracted) util::GetLogger(httpReq.ctx).Warn("failed to extract stripped state from invite event");
  return processInvite(httpReq.ctx, false, *event, roomVersion, std::move(strippedState), request, roomID, eventID, cfg,
                       rsAPI, keys);
}

util::JSONResponse InviteV2(http::Request& httpReq, const FederationRequest& request, const std::string& roomID,
                            const std::string& eventID, const config::FederationAPI& cfg, RoomserverInternalAPI& rsAPI,
                            hollowmere::JSONVerifier& keys) {
  auto body = parseJSON(request.Content());
  // A parse error is rewrapped in the type of the decoded request, so the branch below handles
  // both kinds of failure. A negative depth is already refused by this decoding, so v2 needs no
  // check of its own.
  Result<hollowmere::InviteV2Request> inviteReq =
      body.ok() ? hollowmere::InviteV2Request::FromJSON(*body) : Result<hollowmere::InviteV2Request>(body.error());
  if (!inviteReq.ok()) {
    if (As<hollowmere::BadJSONError>(inviteReq.error())) return BadJSON(inviteReq.error().Message());
    return NotJSON("The request body could not be decoded into an invite request. " + inviteReq.error().Message());
  }
  return processInvite(httpReq.ctx, true, inviteReq->Event, inviteReq->RoomVersion,
                       std::move(inviteReq->InviteRoomState), request, roomID, eventID, cfg, rsAPI, keys);
}

}  // namespace korvalin::federationapi::routing
