/*
 * Checks requests to start or stop following a room without joining it, and turns accepted ones
 * into output events keyed by room ID. Peeker narrows step by step: user ID, alias to room ID, an
 * outbound peek if the room is another server's, then visibility and encryption, then the event.
 * Unpeeker checks only the IDs. InboundPeeker fills its response from stored state and announces
 * the peek last. Peeker and Unpeeker put failures in the response, InboundPeeker returns them;
 * isWorldReadable is the gate that Peeker and InboundPeeker share.
 */
#include "roomserver/internal/perform/peek.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "hollowmere/stateres.h"
#include "internal/goformat.h"
#include "internal/log.h"
#include "roomserver/internal/helpers/helpers.h"
#include "roomserver/internal/perform/alias.h"
#include "roomserver/internal/perform/failure.h"
#include "roomserver/internal/query/query.h"
#include "roomserver/state/state.h"

namespace korvalin::roomserver::perform {

namespace {

constexpr const char* kNotWorldReadable = "Room is not world-readable";

// Whether the room's current history visibility is "world_readable". A
// room whose visibility event cannot be read counts as not readable; one
// whose content is not a map of strings is an error.
Result<bool> isWorldReadable(Context ctx, storage::Database& db, const std::string& roomID) {
  auto ev = db.GetStateEvent(ctx, roomID, "m.room.history_visibility", "");
  if (!ev.ok() || !ev->EventRef()) return false;
  const std::string& raw = ev->EventRef().Content();
  boost::system::error_code ec;
  boost::json::value content = boost::json::parse(raw, ec);
  Error err;
  if (ec) {
    err = Errorf("invalid character in history visibility content: {}", ec.message());
  } else if (!content.is_object()) {
    err = NewError("json: cannot unmarshal history visibility content into a map of strings");
  } else {
    // Every value has to be a string, not just the one wanted: {"history_visibility":
    // "world_readable", "x": 1} is an error, not a yes. The check also makes the as_string() call
    // at the end valid, as it would throw on another kind.
    for (const auto& [key, value] : content.as_object()) {
      if (!value.is_string()) {
        err =
            Errorf("json: cannot unmarshal the value of {} in history visibility content into a string", GoQuote(key));
        break;
      }
    }
  }
  if (err) {
    LoggerFromContext(ctx).WithError(err).Error("json.Unmarshal for history visibility failed");
    return err;
  }
  // An object without the key gives a null pointer and so counts as not readable, without an
  // error.
  const auto* visibility = content.as_object().if_contains("history_visibility");
  return visibility != nullptr && visibility->as_string() == "world_readable";
}

// The user ID checks shared by peeking and unpeeking.
Error checkLocalUser(const std::string& userID, const hollowmere::ServerName& localServer) {
  auto user = hollowmere::SplitID('@', userID);
  if (!user.ok()) {
    return Refuse(api::PerformErrorBadRequest, fmt::format("Supplied user ID {} in incorrect format", GoQuote(userID)));
  }
  if (user->server != localServer) {
    return Refuse(api::PerformErrorBadRequest,
                  fmt::format("User {} does not belong to this homeserver", GoQuote(userID)));
  }
  return {};
}

}  // namespace

// Works on a copy because resolving an alias rewrites the room and the server list in the request.
// The room ID is copied to the response even on failure; it stays empty unless performPeekRoomByID
// got far enough to set it. AsPerformError also wraps plain errors, which then carry their text
// and a default code.
void Peeker::PerformPeek(Context ctx, const api::PerformPeekRequest& request, api::PerformPeekResponse& res) {
  api::PerformPeekRequest req = request;
  std::string roomID;
  Error err = performPeek(ctx, req, roomID);
  res.RoomID = std::move(roomID);
  if (err) res.Error = AsPerformError(err);
}

// The user is checked before the room, so a foreign user is refused without an alias lookup or any
// federation traffic.
Error Peeker::performPeek(Context ctx, api::PerformPeekRequest& req, std::string& roomID) {
  KV_TRY(checkLocalUser(req.UserID, localServer()));
  if (req.RoomIDOrAlias.starts_with('!')) return performPeekRoomByID(ctx, req, roomID);
  if (req.RoomIDOrAlias.starts_with('#')) return performPeekRoomByAlias(ctx, req, roomID);
  return Refuse(api::PerformErrorBadRequest, fmt::format("Room ID or alias {} is invalid", GoQuote(req.RoomIDOrAlias)));
}

Error Peeker::performPeekRoomByAlias(Context ctx, api::PerformPeekRequest& req, std::string& roomID) {
  storage::Database* db = DB;
  LocalAliasLookup lookup = [db](Context c, const std::string& alias) { return db->GetRoomIDForAlias(c, alias); };
  // The resolved ID replaces the alias in req, and ResolveAlias adds the servers it learned of to
  // req.ServerNames. For "#p:far" with directory answer {"s1"} the list becomes {"far", "s1"},
  // ready for the outbound peek.
  KV_ASSIGN_OR_RETURN(req.RoomIDOrAlias,
                      ResolveAlias(ctx, req.RoomIDOrAlias, localServer(), lookup, *FSAPI, req.ServerNames));
  return performPeekRoomByID(ctx, req, roomID);
}

Error Peeker::performPeekRoomByID(Context ctx, api::PerformPeekRequest& req, std::string& roomID) {
  const std::string id = req.RoomIDOrAlias;
  // The leading '!' alone does not make a room ID: "!room" gets this far and is refused for its
  // missing ':'.
  auto room = hollowmere::SplitID('!', id);
  if (!room.ok()) {
    return Refuse(api::PerformErrorBadRequest,
                  fmt::format("Room ID {} is invalid: {}", GoQuote(id), room.error().Message()));
  }

  if (room->server != localServer()) {
    // The room's own server goes last, after those named by the caller or the alias: {"far", "s1"}
    // becomes {"far", "s1", "remote"}.
    req.ServerNames.push_back(room->server);
    federationsender::api::PerformOutboundPeekRequest fsReq;
    fsReq.RoomID = id;
    fsReq.ServerNames = req.ServerNames;
    federationsender::api::PerformOutboundPeekResponse fsRes;
    Error err = FSAPI->PerformOutboundPeek(ctx, fsReq, fsRes);
    // Looked at before err, since a refusal by the remote server can set both. Its message and
    // code, such as 403, are worth more to the client than the wrapped call error, which would
    // lose the code.
    if (fsRes.LastError) {
      api::PerformError perr;
      perr.Code = api::PerformErrRemote;
      perr.Msg = fsRes.LastError->Message;
      perr.RemoteCode = fsRes.LastError->Code;
      return perr.ToError();
    }
    // Without the remote peek, whatever this server still knows of the
    // room is no ground for one.
    if (err) return Errorf("r.FSAPI.PerformOutboundPeek: {}", err);
  }

  auto readable = isWorldReadable(ctx, *DB, id);
  // An unreadable visibility event still reports the room ID, whereas the refusals around it leave
  // it empty.
  if (!readable.ok()) {
    roomID = id;
    return readable.error();
  }
  if (!*readable) return Refuse(api::PerformErrorNotAllowed, kNotWorldReadable);

  // A read failure here must not let a peek into an encrypted room through.
  auto encryption = DB->GetStateEvent(ctx, id, "m.room.encryption", "");
  // No row is the good case here: the room has no encryption event. Any event found refuses the
  // peek, whatever its content says.
  if (!encryption.ok() && !Is(encryption.error(), sqlutil::ErrNoRows)) {
    return Errorf("r.DB.GetStateEvent: {}", encryption.error());
  }
  if (encryption.ok()) return Refuse(api::PerformErrorNotAllowed, "Cannot peek into an encrypted room");

  roomID = id;
  api::OutputEvent out;
  out.Type = api::OutputTypeNewPeek;
  out.NewPeek = api::OutputNewPeek{id, req.UserID, req.DeviceID};
  return Inputer->WriteOutputEvents(id, {out});
}

// Needs no context, as it neither reads the database nor calls another server. Whether the device
// was peeking at all is not checked: a well-formed request is announced even for a room this
// server does not know.
void Unpeeker::PerformUnpeek(Context, const api::PerformUnpeekRequest& req, api::PerformUnpeekResponse& res) {
  if (Error err = performUnpeek(req)) res.Error = AsPerformError(err);
}

Error Unpeeker::performUnpeek(const api::PerformUnpeekRequest& req) {
  KV_TRY(checkLocalUser(req.UserID, Cfg->Matrix->ServerName));
  if (!req.RoomID.starts_with('!')) {
    return Refuse(api::PerformErrorBadRequest, fmt::format("Room ID {} is invalid", GoQuote(req.RoomID)));
  }
  if (auto room = hollowmere::SplitID('!', req.RoomID); !room.ok()) {
    return Refuse(api::PerformErrorBadRequest,
                  fmt::format("Room ID {} is invalid: {}", GoQuote(req.RoomID), room.error().Message()));
  }
  api::OutputEvent out;
  out.Type = api::OutputTypeRetirePeek;
  out.RetirePeek = api::OutputRetirePeek{req.RoomID, req.UserID, req.DeviceID};
  return Inputer->WriteOutputEvents(req.RoomID, {out});
}

// Runs in three stages: decide whether the server may peek, load the latest event and state with
// its auth chain, then announce. A refusal comes back before the response is filled in.
Error InboundPeeker::PerformInboundPeek(Context ctx, const api::PerformInboundPeekRequest& req,
                                        api::PerformInboundPeekResponse& res) {
  auto info = DB->RoomInfo(ctx, req.RoomID);
  if (!info.ok() && !Is(info.error(), sqlutil::ErrNoRows)) return info.error();
  // A stub is a room known by ID but without usable state, so it is answered like an unknown one:
  // success with RoomExists false.
  if (!info.ok() || info->IsStub) {
    res.RoomExists = false;
    return {};
  }

  KV_ASSIGN_OR_RETURN(bool readable, isWorldReadable(ctx, *DB, req.RoomID));
  if (!readable) return Refuse(api::PerformErrorNotAllowed, kNotWorldReadable);
  if (ACLs != nullptr && ACLs->IsServerBannedFromRoom(req.ServerName, req.RoomID)) {
    return Refuse(api::PerformErrorNotAllowed, fmt::format("Server {} is banned from this room", req.ServerName));
  }

  res.RoomExists = true;
  res.RoomVersion = info->RoomVersion;

  // The latest event and the state snapshot used below both come from this one read, so they
  // describe the same moment in the room. latestID refers into latest, which must therefore
  // outlive it.
  KV_ASSIGN_OR_RETURN(auto latest, DB->LatestEventIDs(ctx, info->RoomNID));
  if (latest.References.empty()) return Errorf("PerformInboundPeek: room {} has no latest events", req.RoomID);
  const std::string& latestID = latest.References.front().EventID;
  KV_ASSIGN_OR_RETURN(auto fetched, DB->EventsFromIDs(ctx, {latestID}));
  // Keeps the front() call below valid when the ID is known but its event could not be fetched.
  if (fetched.empty()) return Errorf("PerformInboundPeek: latest event {} is not stored", latestID);
  std::vector<hollowmere::Event> latestEvents(fetched.begin(), fetched.end());
  latestEvents =
      hollowmere::stateResolverV2().reverseTopologicalOrdering(latestEvents, hollowmere::TopologicalOrderByPrevEvents);
  const hollowmere::Event latestEvent = latestEvents.front();
  res.LatestEvent = latestEvent.Headered(info->RoomVersion);

  auto roomState = state::NewStateResolution(*DB, *info);
  KV_ASSIGN_OR_RETURN(auto stateEntries, roomState.LoadStateAtSnapshot(ctx, latest.CurrentStateSnapshotNID));
  KV_ASSIGN_OR_RETURN(auto stateEvents, helpers::LoadStateEvents(ctx, *DB, stateEntries));

  std::vector<std::string> authEventIDs;
  for (const auto& ev : stateEvents) {
    authEventIDs.insert(authEventIDs.end(), ev.AuthEventIDs().begin(), ev.AuthEventIDs().end());
  }
  // State events largely cite the same few auth events, such as the create event. Sorting comes
  // first because std::unique drops only neighbouring duplicates.
  std::sort(authEventIDs.begin(), authEventIDs.end());
  authEventIDs.erase(std::unique(authEventIDs.begin(), authEventIDs.end()), authEventIDs.end());
  storage::Database* db = DB;
  // The walk starts from the cited auth events, not from the state events themselves, so a state
  // event is in the chain only if some other event's authorization leads to it.
  KV_ASSIGN_OR_RETURN(
      auto authChain,
      query::GetAuthChain(
          ctx, [db](Context c, const std::vector<std::string>& ids) { return db->EventsFromIDs(c, ids); },
          authEventIDs));

  // Cleared first, so a response object used before does not keep old events.
  res.StateEvents.clear();
  for (const auto& ev : stateEvents) res.StateEvents.push_back(ev.Headered(info->RoomVersion));
  res.AuthChainEvents.clear();
  for (const auto& ev : authChain) res.AuthChainEvents.push_back(ev.Headered(info->RoomVersion));

  // Comes after every load, so a peek that could not be answered is not announced to the
  // consumers.
  api::OutputEvent out;
  out.Type = api::OutputTypeNewInboundPeek;
  out.NewInboundPeek =
      api::OutputNewInboundPeek{req.RoomID, req.PeekID, latestEvent.EventID(), req.ServerName, req.RenewalInterval};
  return Inputer->WriteOutputEvents(req.RoomID, {out});
}

}  // namespace korvalin::roomserver::perform
