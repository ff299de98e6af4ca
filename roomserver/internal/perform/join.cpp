/*
 * Carries a join from the request to either a locally signed membership event or a handshake by
 * the federation sender. PerformJoin works on a copy of the request, which passes through user
 * checks, alias resolution and the join by room ID, each stage editing it for the next. The list
 * of servers to try built up on the way, together with whether this server is in the room and who
 * sent a pending invite, decides between the two routes. Errors travel up as plain Error values
 * and become a PerformError at the top. BuildEvent stands apart from the class and needs just a
 * database, the global config and a builder.
 */
#include "roomserver/internal/perform/join.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <utility>
#include <vector>

#include "hollowmere/auth.h"
#include "internal/eventutil/eventutil.h"
#include "internal/goformat.h"
#include "internal/log.h"
#include "roomserver/internal/helpers/helpers.h"
#include "roomserver/internal/perform/alias.h"
#include "roomserver/internal/perform/failure.h"

namespace korvalin::roomserver::perform {

// Works out which state the event's authorization needs, fetches that together with the room's
// latest events, and signs the result. The query answer is returned too, so a caller can look at
// the same state without a second query, as performJoinRoomByID does for the user's membership.
Result<BuiltEvent> BuildEvent(Context ctx, storage::Database& db, const config::Global& cfg,
                              hollowmere::EventBuilder& builder) {
  auto eventsNeeded = hollowmere::StateNeededForEventBuilder(builder);
  if (!eventsNeeded.ok()) return Errorf("hollowmere.StateNeededForEventBuilder: {}", eventsNeeded.error());
  std::vector<hollowmere::StateKeyTuple> tuples = eventsNeeded->Tuples();
  // With no tuples there would be no state to take auth events from, so this stops before the
  // query.
  if (tuples.empty()) return NewError("expecting state tuples for event builder, got none");

  api::QueryLatestEventsAndStateRequest queryReq;
  queryReq.RoomID = builder.RoomID;
  // Moves just the tuple list; eventsNeeded itself is used again below to pick the auth events.
  queryReq.StateToFetch = std::move(tuples);
  BuiltEvent out;
  if (Error err = helpers::QueryLatestEventsAndState(ctx, db, queryReq, out.QueryRes)) {
    return Errorf("QueryLatestEventsAndState: {}", err);
  }
  // This error gets no prefix, unlike the ones above: performJoinRoomByID tests it against
  // ErrRoomNoExists.
  KV_ASSIGN_OR_RETURN(out.Event, eventutil::BuildEvent(ctx, builder, cfg.SigningIdentity(),
                                                       std::chrono::system_clock::now(), *eventsNeeded, out.QueryRes));
  return out;
}

void Joiner::PerformJoin(Context ctx, const api::PerformJoinRequest& request, api::PerformJoinResponse& res) {
  api::PerformJoinRequest req = request;
  joined out;
  if (Error err = performJoin(ctx, req, out)) {
    ReportFailure(ctx, err);
    res.Error = AsPerformError(err);
  }
  // Copied on failure as well. A join refused by a remote server still names its room, while an
  // early refusal leaves both fields empty.
  res.RoomID = std::move(out.RoomID);
  res.JoinedVia = std::move(out.JoinedVia);
}

Error Joiner::performJoin(Context ctx, api::PerformJoinRequest& req, joined& out) {
  auto user = hollowmere::SplitID('@', req.UserID);
  if (!user.ok()) {
    return Refuse(api::PerformErrorBadRequest,
                  fmt::format("Supplied user ID {} in incorrect format", GoQuote(req.UserID)));
  }
  // The event is signed with this server's key, so the user has to be one of its own. On server
  // "test", "@dave:remote" is refused here.
  if (user->server != localServer()) {
    return Refuse(api::PerformErrorBadRequest,
                  fmt::format("User {} does not belong to this homeserver", GoQuote(req.UserID)));
  }
  if (req.RoomIDOrAlias.starts_with('!')) return performJoinRoomByID(ctx, req, out);
  if (req.RoomIDOrAlias.starts_with('#')) return performJoinRoomByAlias(ctx, req, out);
  return Refuse(api::PerformErrorBadRequest, fmt::format("Room ID or alias {} is invalid", GoQuote(req.RoomIDOrAlias)));
}

Error Joiner::performJoinRoomByAlias(Context ctx, api::PerformJoinRequest& req, joined& out) {
  // Looks the alias up through the room server's own API. A failed query is returned as an error
  // rather than as an empty room ID, which keeps a database failure apart from an unknown alias.
  LocalAliasLookup lookup = [this](Context c, const std::string& alias) -> Result<std::string> {
    api::GetRoomIDForAliasRequest aliasReq;
    aliasReq.Alias = alias;
    aliasReq.IncludeAppservices = true;
    api::GetRoomIDForAliasResponse aliasRes;
    KV_TRY(RSAPI->GetRoomIDForAlias(c, aliasReq, aliasRes));
    return aliasRes.RoomID;
  };
  // Replaces the alias by the room ID and extends the servers to try. For "#a:far" with a
  // directory answer of s1 and s2, the list becomes far, s1, s2.
  KV_ASSIGN_OR_RETURN(req.RoomIDOrAlias,
                      ResolveAlias(ctx, req.RoomIDOrAlias, localServer(), lookup, *FSAPI, req.ServerNames));
  return performJoinRoomByID(ctx, req, out);
}

Error Joiner::performJoinRoomByID(Context ctx, api::PerformJoinRequest& req, joined& out) {
  // This server is never one to join through.
  std::erase(req.ServerNames, localServer());

  auto room = hollowmere::SplitID('!', req.RoomIDOrAlias);
  if (!room.ok()) {
    return Refuse(api::PerformErrorBadRequest,
                  fmt::format("Room ID {} is invalid: {}", GoQuote(req.RoomIDOrAlias), room.error().Message()));
  }
  // The room's own server comes after the names already there: "test" and "other" with "!r:remote"
  // give other, remote. A room of this server adds nothing, so an empty list means there is no one
  // else to ask.
  if (room->server != localServer()) req.ServerNames.push_back(room->server);

  hollowmere::EventBuilder eb;
  eb.Type = "m.room.member";
  eb.Sender = req.UserID;
  eb.StateKey = req.UserID;
  eb.RoomID = req.RoomIDOrAlias;
  eb.Redacts.clear();
  if (Error err = eb.SetUnsigned(boost::json::object{})) return Errorf("eb.SetUnsigned: {}", err);
  // Overrides a membership supplied by the caller. The change is made in req, so the federated
  // route sends it too.
  req.Content["membership"] = "join";
  if (Error err = eb.SetContent(req.Content)) return Errorf("eb.SetContent: {}", err);

  api::QueryServerJoinedToRoomRequest joinedReq;
  joinedReq.RoomID = req.RoomIDOrAlias;
  api::QueryServerJoinedToRoomResponse joinedRes;
  if (Error err = Queryer->QueryServerJoinedToRoom(ctx, joinedReq, joinedRes)) {
    return Errorf("r.Queryer.QueryServerJoinedToRoom: {}", err);
  }
  // Being in the room favours the local route, and so does having no other server to try.
  bool forceFederatedJoin = !req.ServerNames.empty() && !joinedRes.IsInRoom;

  // An invite from another server's user: that server knows the room.
  auto invite = helpers::IsInvitePending(ctx, *DB, req.RoomIDOrAlias, req.UserID);
  // A failed lookup counts as no invite, and the join goes on.
  if (invite.ok() && invite->Pending) {
    auto inviter = hollowmere::SplitID('@', invite->SenderUserID);
    if (!inviter.ok()) return Errorf("hollowmere.SplitID: {}", inviter.error());
    if (inviter->server != localServer()) {
      req.ServerNames.push_back(inviter->server);
      forceFederatedJoin = true;
    }
  }

  if (forceFederatedJoin) return performFederatedJoinRoomByID(ctx, req, out);

  auto built = BuildEvent(ctx, *DB, *Cfg->Matrix, eb);
  if (!built.ok()) {
    if (Is(built.error(), eventutil::ErrRoomNoExists)) {
      // For "!nowhere:test" with "test" as the one server named, the list is empty by now, so
      // nobody can be asked and the room is reported as missing. With another server left to try,
      // the join goes out after all.
      if (room->server == localServer() && req.ServerNames.empty()) {
        return Refuse(api::PerformErrorNoRoom, fmt::format("Room ID {} does not exist", GoQuote(req.RoomIDOrAlias)));
      }
      return performFederatedJoinRoomByID(ctx, req, out);
    }
    return Errorf("Error joining local room: {}", GoQuote(built.error().Message()));
  }

  bool alreadyJoined = false;
  // The type is not compared: BuildEvent fetched just the state the join's authorization needs,
  // where a user ID as state key marks a member event.
  for (const hollowmere::HeaderedEvent& ev : built->QueryRes.StateEvents) {
    const hollowmere::Event& e = ev.EventRef();
    if (!e || !e.StateKeyEquals(req.UserID)) continue;
    auto membership = e.Membership();
    if (!membership.ok()) continue;
    alreadyJoined = *membership == "join";
    break;
  }

  // For a user who is already in, the built event is dropped and the join succeeds without storing
  // anything.
  if (!alreadyJoined) {
    api::InputRoomEvent ire;
    ire.Kind = api::KindNew;
    ire.Event = built->Event;
    ire.AuthEventIDs = built->Event.EventRef().AuthEventIDs();
    ire.SendAsServer = localServer();
    api::InputRoomEventsRequest inputReq;
    inputReq.InputRoomEvents.push_back(std::move(ire));
    api::InputRoomEventsResponse inputRes;
    Inputer->InputRoomEvents(ctx, inputReq, inputRes);
    // Whatever the input failed on is reported as not allowed. RoomID is still unset at this
    // point, so a refused local join names no room.
    if (Error err = inputRes.Err()) {
      return Refuse(api::PerformErrorNotAllowed, fmt::format("InputRoomEvents auth failed: {}", err.Message()));
    }
  }
  out.RoomID = req.RoomIDOrAlias;
  out.JoinedVia = localServer();
  return {};
}

Error Joiner::performFederatedJoinRoomByID(Context ctx, const api::PerformJoinRequest& req, joined& out) {
  federationsender::api::PerformJoinRequest fedReq;
  fedReq.RoomID = req.RoomIDOrAlias;
  fedReq.UserID = req.UserID;
  fedReq.ServerNames = req.ServerNames;
  fedReq.Content = req.Content;
  federationsender::api::PerformJoinResponse fedRes;
  FSAPI->PerformJoin(ctx, fedReq, fedRes);
  // Set before the outcome is known, so that the failure below carries the room ID as well.
  out.RoomID = req.RoomIDOrAlias;
  if (!fedRes.LastError) {
    out.JoinedVia = std::move(fedRes.JoinedVia);
    return {};
  }
  // Wrapping the remote status and message in a PerformError lets them pass through the Error
  // returns up to PerformJoin unchanged.
  api::PerformError perr;
  perr.Code = api::PerformErrRemote;
  perr.Msg = fedRes.LastError->Message;
  perr.RemoteCode = fedRes.LastError->Code;
  return perr.ToError();
}

}  // namespace korvalin::roomserver::perform
