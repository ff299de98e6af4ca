// The join handshake of a user of another server: make_join hands out a
// template of the join event, send_join takes the completed, signed join,
// submits it and answers with the room's state before it.

#include <fmt/format.h>

#include <algorithm>

#include "federationapi/routing/handlers.h"
#include "federationapi/routing/responses.h"
#include "hollowmere/auth.h"
#include "internal/eventutil/eventutil.h"
#include "internal/goformat.h"
#include "internal/log.h"
#include "roomserver/api/wrappers.h"

namespace korvalin::federationapi::routing {

namespace api = roomserver::api;
namespace json = boost::json;

namespace {

// Builds the membership event of userID in the room from the room
// server's view and checks the room's rules allow it. Gives the builder as
// filled, the event's room version and the state the build fetched, or
// the answer to send.
struct builtMembership {
  hollowmere::EventBuilder builder;
  hollowmere::RoomVersion roomVersion;
  std::vector<hollowmere::Event> stateEvents;
  hollowmere::Event event;
};

// Does not run the room's auth rules itself: MakeJoin and MakeLeave pass event and stateEvents to
// hollowmere::Allowed afterwards, and any new caller has to do the same before handing out the
// template. Sender and state key are both userID, so this builds only a user's change of their own
// membership.
std::variant<builtMembership, util::JSONResponse> buildMembership(Context ctx, const config::FederationAPI& cfg,
                                                                  RoomserverInternalAPI& rsAPI,
                                                                  const std::string& roomID, const std::string& userID,
                                                                  const std::string& membership) {
  builtMembership out;
  out.builder.Sender = userID;
  out.builder.RoomID = roomID;
  out.builder.Type = "m.room.member";
  out.builder.StateKey = userID;
  if (Error err = out.builder.SetContent(json::object{{"membership", membership}})) {
    return InternalServerError(ctx, "builder.SetContent failed", err);
  }
  // QueryAndBuildEvent fills this response while it builds, so the state the callers check against
  // is the state the event was built on, without a second query that could see a newer room.
  api::QueryLatestEventsAndStateResponse queryRes;
  auto event = eventutil::QueryAndBuildEvent(ctx, out.builder, cfg.Matrix->SigningIdentity(),
                                             std::chrono::system_clock::now(), rsAPI, &queryRes);
  // An unknown room and content the builder rejects are answered as the requester's errors;
  // anything else counts as a failure of this server and is logged as such.
  if (!event.ok()) {
    if (event.error() == eventutil::ErrRoomNoExists) return NotFound("Room does not exist");
    if (As<hollowmere::BadJSONError>(event.error())) return BadJSON(event.error().Message());
    return InternalServerError(ctx, "eventutil.BuildEvent failed", event.error());
  }
  out.roomVersion = event->RoomVersion;
  // The built event serves the callers' rule check only. What goes out to the other server is the
  // builder's JSON, which that server completes and signs.
  out.event = event->EventRef();
  out.stateEvents = hollowmere::UnwrapEventHeaders(queryRes.StateEvents);
  return out;
}

// An empty list offers nothing, so MakeJoin then refuses whatever version the room has.
bool versionOffered(const std::vector<hollowmere::RoomVersion>& remoteVersions, const hollowmere::RoomVersion& v) {
  return std::find(remoteVersions.begin(), remoteVersions.end(), v) != remoteVersions.end();
}

// The events ordered by ascending depth, without their headers.
std::vector<hollowmere::Event> byDepth(std::vector<hollowmere::HeaderedEvent> events) {
  // The list was taken by value, so the caller's response keeps its order. Depths 5, 1, 3 come out
  // as 1, 3, 5; events of equal depth may come out in either order, since std::sort is not stable.
  std::sort(events.begin(), events.end(), [](const hollowmere::HeaderedEvent& a, const hollowmere::HeaderedEvent& b) {
    return a.EventRef().Depth() < b.EventRef().Depth();
  });
  return hollowmere::UnwrapEventHeaders(events);
}

}  // namespace

// Refuses in steps, cheapest first: room version, then the user's server, then this server's own
// presence in the room, and only then builds the event and runs the auth rules on it. Nothing is
// stored or submitted; the join takes effect only through SendJoin.
util::JSONResponse MakeJoin(http::Request& httpReq, const FederationRequest& request, const config::FederationAPI& cfg,
                            RoomserverInternalAPI& rsAPI, const std::string& roomID, const std::string& userID,
                            const std::vector<hollowmere::RoomVersion>& remoteVersions) {
  Context ctx = httpReq.ctx;
  api::QueryRoomVersionForRoomRequest verReq{roomID};
  api::QueryRoomVersionForRoomResponse verRes;
  if (rsAPI.QueryRoomVersionForRoom(ctx, verReq, verRes)) return InternalServerError();
  // The joining server has to be able to handle the room's version, or it could not complete the
  // template. The refusal names the version so that it can tell why.
  if (!versionOffered(remoteVersions, verRes.RoomVersion)) return IncompatibleRoomVersion(verRes.RoomVersion);

  // A server may ask only for its own users. An ID that yields no server name is a malformed
  // request, while a valid ID of a different server is a forbidden one.
  std::optional<hollowmere::ServerName> server = userServer(userID);
  if (!server) return BadJSON("Invalid UserID");
  if (*server != request.Origin()) return Forbidden("The join must be sent by the server of the user");

  api::QueryServerJoinedToRoomRequest joinedReq;
  // The question is whether this server itself is in the room, not the server that wants to join.
  joinedReq.ServerName = cfg.Matrix->ServerName;
  joinedReq.RoomID = roomID;
  api::QueryServerJoinedToRoomResponse joinedRes;
  if (Error err = rsAPI.QueryServerJoinedToRoom(ctx, joinedReq, joinedRes)) {
    return InternalServerError(ctx, "rsAPI.QueryServerJoinedToRoom failed", err);
  }
  // RoomExists is read before IsInRoom so that an unknown room and a room that the local users
  // have all left get different messages, though both are answered as not found.
  if (!joinedRes.RoomExists) return NotFound(fmt::format("Room ID {} was not found on this server", GoQuote(roomID)));
  if (!joinedRes.IsInRoom) {
    return NotFound(fmt::format("Room ID {} has no remaining users on this server", GoQuote(roomID)));
  }

  auto built = buildMembership(ctx, cfg, rsAPI, roomID, userID, "join");
  // The variant holds either the answer to send or the built event, so once this test has passed,
  // the std::get below cannot throw.
  if (auto* answer = std::get_if<util::JSONResponse>(&built)) return std::move(*answer);
  builtMembership& b = std::get<builtMembership>(built);

  // The template is tested against the same state it was built on, so a join the rules forbid is
  // refused here, before the other server signs anything.
  if (Error err = hollowmere::Allowed(b.event, hollowmere::NewAuthEvents(b.stateEvents))) {
    return Forbidden(err.Message());
  }
  return OK(json::object{{"event", b.builder.ToJSON()}, {"room_version", verRes.RoomVersion.str()}});
}

// The checks run from the request inwards: the event must parse, match the path, come from the
// requesting server, be that server's user's own join, and carry a valid signature. Only then is
// the room's state fetched, a ban looked for and the event submitted. Later steps lean on earlier
// ones, so keep the order.
util::JSONResponse SendJoin(http::Request& httpReq, const FederationRequest& request, const config::FederationAPI& cfg,
                            RoomserverInternalAPI& rsAPI, hollowmere::JSONVerifier& keys, const std::string& roomID,
                            const std::string& eventID) {
  Context ctx = httpReq.ctx;
  // The version has to be known before the body is parsed, because the event format, including how
  // the event ID comes about, depends on it.
  api::QueryRoomVersionForRoomRequest verReq{roomID};
  api::QueryRoomVersionForRoomResponse verRes;
  if (Error err = rsAPI.QueryRoomVersionForRoom(ctx, verReq, verRes)) {
    return InternalServerError(ctx, "rsAPI.QueryRoomVersionForRoom failed", err);
  }
  auto event = hollowmere::NewEventFromUntrustedJSON(request.Content(), verRes.RoomVersion);
  if (!event.ok()) return BadJSON("The request body could not be decoded into valid JSON: " + event.error().Message());
  // Both an absent and an empty state key stop here. The dereferences of StateKey() further down
  // rely on this check.
  if (!event->StateKey() || event->StateKey()->empty()) return BadJSON("No state key was provided in the join event.");
  if (event->RoomID() != roomID) {
    return BadJSON(
        fmt::format("The room ID in the request path ({}) must match the room ID in the join event JSON ({})",
                    GoQuote(roomID), GoQuote(event->RoomID())));
  }
  // Ties the path to the body, so that the event submitted below is the one the request names.
  if (event->EventID() != eventID) {
    return BadJSON(
        fmt::format("The event ID in the request path ({}) must match the event ID in the join event JSON ({})",
                    GoQuote(eventID), GoQuote(event->EventID())));
  }
  if (event->Origin() != request.Origin()) return Forbidden("The join must be sent by the server it originated on");
  // Only a user's own join, made by that user's server, is taken here.
  if (event->Type() != "m.room.member") return BadJSON("The join event must be an m.room.member event");
  auto membership = event->Membership();
  // An unreadable membership and any value other than join get the same answer. A leave or an
  // invite sent to this endpoint ends here.
  if (!membership.ok() || *membership != "join") {
    return BadJSON("The membership in the event content must be set to join");
  }
  if (event->Sender() != *event->StateKey()) return BadJSON("The sender of the join event must be the joining user");
  // userServer gives an optional; for a sender without a server name it is empty, compares unequal
  // to the origin and is refused too.
  if (userServer(event->Sender()) != request.Origin()) {
    return Forbidden("The join must be sent by the server of the user");
  }
  // An answer comes back only when the check fails; the lambda words the message. It runs before
  // the state query, so an event with a bad signature costs no state lookup.
  if (auto answer = checkEventSignature(ctx, keys, *event, request.Origin(),
                                        [](const Error& err) { return "Signature check failed: " + err.Message(); })) {
    return std::move(*answer);
  }

  api::QueryStateAndAuthChainRequest stateReq;
  stateReq.RoomID = roomID;
  // The state is asked for at the join's own prev events, not at the room's latest ones. The same
  // response serves the ban check and the answer to the joining server.
  stateReq.PrevEventIDs = event->PrevEventIDs();
  stateReq.AuthEventIDs = event->AuthEventIDs();
  stateReq.ResolveState = true;
  api::QueryStateAndAuthChainResponse stateRes;
  if (Error err = rsAPI.QueryStateAndAuthChain(ctx, stateReq, stateRes)) {
    return InternalServerError(ctx, "rsAPI.QueryStateAndAuthChain failed", err);
  }
  if (!stateRes.RoomExists) return NotFound("Room does not exist");

  bool alreadyJoined = false;
  // Looks for the user's present membership. Events with another state key, or without a readable
  // membership, are passed over. A ban refuses the join before anything is submitted; any other
  // value ends the search, so join sets alreadyJoined and leave or invite keeps it false.
  for (const hollowmere::HeaderedEvent& h : stateRes.StateEvents) {
    const hollowmere::Event& se = h.EventRef();
    if (!se.StateKeyEquals(*event->StateKey())) continue;
    auto m = se.Membership();
    if (!m.ok()) continue;
    if (*m == "ban") return Forbidden("user is banned");
    alreadyJoined = *m == "join";
    break;
  }

  // A repeated send_join for a user who is already in the room submits nothing, yet still gets the
  // full state below, so a server that missed the first answer can ask again.
  if (!alreadyJoined) {
    if (Error err = api::SendEvents(ctx, rsAPI, api::KindNew, {event->Headered(stateRes.RoomVersion)},
                                    cfg.Matrix->ServerName, std::nullopt)) {
      return InternalServerError(ctx, "SendEvents failed", err);
    }
  }

  hollowmere::RespSendJoin answer;
  // Both lists come from the response fetched before SendEvents, so submitting the join does not
  // change what is returned.
  answer.StateEvents = byDepth(stateRes.StateEvents);
  answer.AuthEvents = byDepth(stateRes.AuthChainEvents);
  answer.Origin = cfg.Matrix->ServerName;
  return OK(answer.ToJSON());
}

// Needs no list of offered versions, unlike MakeJoin: the version of the built event is reported
// in the answer. An unknown room is noticed by buildMembership.
util::JSONResponse MakeLeave(http::Request& httpReq, const FederationRequest& request, const config::FederationAPI& cfg,
                             RoomserverInternalAPI& rsAPI, const std::string& roomID, const std::string& userID) {
  Context ctx = httpReq.ctx;
  std::optional<hollowmere::ServerName> server = userServer(userID);
  if (!server) return BadJSON("Invalid UserID");
  if (*server != request.Origin()) return Forbidden("The leave must be sent by the server of the user");

  auto built = buildMembership(ctx, cfg, rsAPI, roomID, userID, "leave");
  if (auto* answer = std::get_if<util::JSONResponse>(&built)) return std::move(*answer);
  builtMembership& b = std::get<builtMembership>(built);

  // A user who has already left gets the existing leave event back instead of a new template. This
  // comes before the rule check, so the answer does not depend on whether a second leave would be
  // allowed.
  for (const hollowmere::Event& se : b.stateEvents) {
    if (!se.StateKeyEquals(userID)) continue;
    auto m = se.Membership();
    if (!m.ok() || *m != "leave") continue;
    return OK(json::object{{"room_version", b.roomVersion.str()},
                           {"event", json::parse(se.Headered(b.roomVersion).ToJSON())}});
  }

  if (Error err = hollowmere::Allowed(b.event, hollowmere::NewAuthEvents(b.stateEvents))) {
    return Forbidden(err.Message());
  }
  return OK(json::object{{"room_version", b.roomVersion.str()}, {"event", b.builder.ToJSON()}});
}

// Follows SendJoin's checks of path, origin and sender, but answers an empty object where the
// leave would change nothing, so that sending it again succeeds.
util::JSONResponse SendLeave(http::Request& httpReq, const FederationRequest& request, const config::FederationAPI& cfg,
                             RoomserverInternalAPI& rsAPI, hollowmere::JSONVerifier& keys, const std::string& roomID,
                             const std::string& eventID) {
  Context ctx = httpReq.ctx;
  api::QueryRoomVersionForRoomRequest verReq{roomID};
  api::QueryRoomVersionForRoomResponse verRes;
  if (Error err = rsAPI.QueryRoomVersionForRoom(ctx, verReq, verRes)) return UnsupportedRoomVersion(err.Message());

  auto event = hollowmere::NewEventFromUntrustedJSON(request.Content(), verRes.RoomVersion);
  if (!event.ok()) {
    if (As<hollowmere::BadJSONError>(event.error())) return BadJSON(event.error().Message());
    return NotJSON("The request body could not be decoded into valid JSON. " + event.error().Message());
  }
  if (event->RoomID() != roomID) {
    return BadJSON("The room ID in the request path must match the room ID in the leave event JSON");
  }
  if (event->EventID() != eventID) {
    return BadJSON("The event ID in the request path must match the event ID in the leave event JSON");
  }
  if (event->Origin() != request.Origin()) return Forbidden("The leave must be sent by the server it originated on");
  if (!event->StateKey()) return BadJSON("No state key was provided in the leave event.");
  // Only a user's own leave, made by that user's server, is taken here.
  if (event->Type() != "m.room.member") return BadJSON("The leave event must be an m.room.member event");
  // The state key was found present above, so it can be dereferenced. Requiring it to equal the
  // sender keeps kicks, where one user sets another's membership to leave, out of this path.
  if (event->Sender() != *event->StateKey()) return BadJSON("The sender of the leave event must be the leaving user");
  if (userServer(event->Sender()) != request.Origin()) {
    return Forbidden("The leave must be sent by the server of the user");
  }

  // Only the leaving user's membership is asked for, so the state in the response is at most that
  // one event, and front() below is the user's current membership.
  api::QueryLatestEventsAndStateRequest stateReq{roomID, {{"m.room.member", *event->StateKey()}}};
  api::QueryLatestEventsAndStateResponse stateRes;
  if (Error err = rsAPI.QueryLatestEventsAndState(ctx, stateReq, stateRes)) {
    return InternalServerError(ctx, "rsAPI.QueryLatestEventsAndState failed", err);
  }
  // Nothing to do: no membership to leave, this very leave already
  // accepted, or the user already gone.
  if (!stateRes.RoomExists || stateRes.StateEvents.empty()) return OK(json::object{});
  // front() may be read because an empty list has already been answered above.
  if (stateRes.StateEvents.front().EventRef().EventID() == event->EventID()) return OK(json::object{});
  if (stateRes.StateEvents.size() == 1) {
    auto m = stateRes.StateEvents.front().EventRef().Membership();
    if (m.ok() && *m == "leave") return OK(json::object{});
  }

  // Reached only when the leave would change the room; the cases answered above submit nothing.
  if (auto answer = checkEventSignature(ctx, keys, *event, request.Origin(), [](const Error&) {
        return std::string("The leave must be signed by the server it originated on");
      })) {
    return std::move(*answer);
  }
  // The membership is tested before submission, so a signed join or invite sent to this endpoint
  // goes no further.
  auto membership = event->Membership();
  if (!membership.ok()) return InternalServerError(ctx, "event.Membership failed", membership.error());
  if (*membership != "leave") return BadJSON("The membership in the event content must be set to leave");

  if (Error err = api::SendEvents(ctx, rsAPI, api::KindNew, {event->Headered(verRes.RoomVersion)},
                                  cfg.Matrix->ServerName, std::nullopt)) {
    return InternalServerError(ctx, "producer.SendEvents failed", err);
  }
  return OK(json::object{});
}

}  // namespace korvalin::federationapi::routing
