// The alias operations of the room server record, and the m.room.aliases
// event that announces this server's aliases of a room after each change.

#include <boost/json.hpp>
#include <chrono>
#include <exception>
#include <utility>

#include "hollowmere/auth.h"
#include "internal/goformat.h"
#include "roomserver/internal/api.h"
#include "roomserver/internal/helpers/helpers.h"

namespace korvalin::roomserver::internal {

namespace {

// The content of m.room.aliases.
struct roomAliasesContent {
  std::vector<std::string> Aliases;  // "aliases"

  // A room without aliases gives {"aliases": []}, not an object without the key, so the event sent
  // after the last removal states plainly that none are left.
  boost::json::value ToJSON() const {
    boost::json::array list;
    list.reserve(Aliases.size());
    for (const std::string& a : Aliases) list.emplace_back(a);
    return boost::json::object{{"aliases", std::move(list)}};
  }
};

}  // namespace

Error RoomserverInternalAPI::SetRoomAlias(Context ctx, const api::SetRoomAliasRequest& req,
                                          api::SetRoomAliasResponse& res) {
  // An unknown alias comes back as an empty string, not as an error.
  KV_ASSIGN_OR_RETURN(std::string roomID, DB->GetRoomIDForAlias(ctx, req.Alias));
  if (!roomID.empty()) {
    // Taken, by this room or another: nothing changes.
    res.AliasExists = true;
    // This is a success to the caller, who has to read AliasExists to learn that the alias was not
    // set.
    return {};
  }
  res.AliasExists = false;

  // Only a member may name a room: otherwise anyone could point an alias
  // of this server at any room, and the aliases event, refused for a
  // non-member, would not undo it.
  auto info = DB->RoomInfo(ctx, req.RoomID);
  // A room the store does not know is no failure here. It leaves joined false and ends in the same
  // refusal as for a user who is not a member; a stub room does too, without a membership query.
  if (!info.ok() && !Is(info.error(), sqlutil::ErrNoRows)) return info.error();
  bool joined = false;
  if (info.ok() && !info->IsStub) {
    KV_ASSIGN_OR_RETURN(storage::Membership membership, DB->GetMembership(ctx, info->RoomNID, req.UserID));
    joined = membership.StillInRoom;
  }
  if (!joined) {
    api::PerformError refusal;
    refusal.Code = api::PerformErrorNotAllowed;
    refusal.Msg = fmt::format("User {} is not joined to room {}", GoQuote(req.UserID), GoQuote(req.RoomID));
    return refusal.ToError();
  }

  // The alias must be stored before the announcement, which reads the room's list back from the
  // database and would otherwise miss the new one.
  KV_TRY(DB->SetRoomAlias(ctx, req.Alias, req.RoomID, req.UserID));
  // The alias stays even when the announcement fails; the caller hears of
  // the failure.
  return sendUpdatedAliasesEvent(Context::Background(), req.UserID, req.RoomID);
}

Error RoomserverInternalAPI::GetRoomIDForAlias(Context ctx, const api::GetRoomIDForAliasRequest& req,
                                               api::GetRoomIDForAliasResponse& res) {
  // A failure is held back, not returned at once, so that an application service can still answer
  // for the alias; it is reported at the end if none does.
  Result<std::string> roomID = DB->GetRoomIDForAlias(ctx, req.Alias);
  if (roomID.ok() && !roomID->empty()) {
    res.RoomID = *roomID;
    return {};
  }
  // Without an application service API, or when the request does not ask for it, only the local
  // answer counts.
  if (asAPI != nullptr && req.IncludeAppservices) {
    appservice::api::RoomAliasExistsRequest asReq;
    asReq.Alias = req.Alias;
    appservice::api::RoomAliasExistsResponse asRes;
    // An error from this query is returned straight away and takes the place of a local failure
    // held back above.
    KV_TRY(asAPI->RoomAliasExists(ctx, asReq, asRes));
    if (asRes.AliasExists) {
      // The application service has just created it here.
      KV_ASSIGN_OR_RETURN(res.RoomID, DB->GetRoomIDForAlias(ctx, req.Alias));
      return {};
    }
  }
  // A failed lookup is a failure, never "no such alias".
  if (!roomID.ok()) return roomID.error();
  // An unknown alias is a success that leaves res.RoomID as the caller passed it, so the caller
  // has to test for an empty ID.
  return {};
}

Error RoomserverInternalAPI::GetAliasesForRoomID(Context ctx, const api::GetAliasesForRoomIDRequest& req,
                                                 api::GetAliasesForRoomIDResponse& res) {
  KV_ASSIGN_OR_RETURN(res.Aliases, DB->GetAliasesForRoomID(ctx, req.RoomID));
  return {};
}

Error RoomserverInternalAPI::GetCreatorIDForAlias(Context ctx, const api::GetCreatorIDForAliasRequest& req,
                                                  api::GetCreatorIDForAliasResponse& res) {
  KV_ASSIGN_OR_RETURN(res.UserID, DB->GetCreatorIDForAlias(ctx, req.Alias));
  return {};
}

Error RoomserverInternalAPI::RemoveRoomAlias(Context ctx, const api::RemoveRoomAliasRequest& req,
                                             api::RemoveRoomAliasResponse&) {
  // The room has to be read before the alias is deleted: afterwards nothing links the two, and the
  // announcement needs the room.
  KV_ASSIGN_OR_RETURN(std::string roomID, DB->GetRoomIDForAlias(ctx, req.Alias));
  KV_TRY(DB->RemoveRoomAlias(ctx, req.Alias));
  return sendUpdatedAliasesEvent(Context::Background(), req.UserID, roomID);
}

// Builds, signs and submits one m.room.aliases event on behalf of userID. It takes the aliases
// from the database, so callers change the table first; the event still has to pass the input
// path, which can refuse it.
Error RoomserverInternalAPI::sendUpdatedAliasesEvent(Context ctx, const std::string& userID,
                                                     const std::string& roomID) {
  hollowmere::EventBuilder builder;
  builder.Sender = userID;
  builder.RoomID = roomID;
  builder.Type = "m.room.aliases";
  // The server name as state key gives each server its own aliases event in the room, so a new one
  // replaces only this server's previous list.
  builder.StateKey = ServerName;

  roomAliasesContent content;
  // The event carries the full list, not the change. With "#a" and "#b" stored and "#b" removed,
  // it holds just "#a".
  KV_ASSIGN_OR_RETURN(content.Aliases, DB->GetAliasesForRoomID(ctx, roomID));
  KV_TRY(builder.SetContent(content.ToJSON()));

  KV_ASSIGN_OR_RETURN(hollowmere::StateNeeded eventsNeeded, hollowmere::StateNeededForEventBuilder(builder));
  std::vector<hollowmere::StateKeyTuple> tuples = eventsNeeded.Tuples();
  if (tuples.empty()) return NewError("expecting state tuples for event builder, got none");

  api::QueryLatestEventsAndStateRequest queryReq;
  queryReq.RoomID = roomID;
  // Only the tuples needed to authorise this event are fetched, not the room's whole state.
  // eventsNeeded stays intact for choosing the references below.
  queryReq.StateToFetch = std::move(tuples);
  api::QueryLatestEventsAndStateResponse queryRes;
  KV_TRY(helpers::QueryLatestEventsAndState(ctx, *DB, queryReq, queryRes));
  // Depth comes from the same answer as the LatestEvents used for PrevEvents, so the two describe
  // the same point in the room.
  builder.Depth = queryRes.Depth;

  hollowmere::AuthEvents authEvents;
  for (const hollowmere::HeaderedEvent& ev : queryRes.StateEvents) {
    if (!ev.EventRef()) continue;
    KV_TRY(authEvents.AddEvent(ev.EventRef()));
  }
  KV_ASSIGN_OR_RETURN(std::vector<hollowmere::EventReference> authRefs, eventsNeeded.AuthEventReferences(authEvents));

  auto info = DB->RoomInfo(ctx, roomID);
  if (!info.ok() && !Is(info.error(), sqlutil::ErrNoRows)) return info.error();
  if (!info.ok()) return Errorf("room {} does not exist", roomID);
  // Room versions differ in how they write references, some as ID and hash pairs and others as
  // plain IDs, so both lists have to wait until the version is known.
  KV_ASSIGN_OR_RETURN(hollowmere::EventFormatVersion format, info->RoomVersion.EventFormat());
  builder.AuthEvents = hollowmere::EventReferencesJSON(authRefs, format);
  builder.PrevEvents = hollowmere::EventReferencesJSON(queryRes.LatestEvents, format);

  // Either pointer may be null; that ends in an error below, as there would be no identity to sign
  // with.
  const config::Global* global = Cfg != nullptr ? Cfg->Matrix : nullptr;
  if (global == nullptr) return NewError("sendUpdatedAliasesEvent: no global configuration");
  // Every builder field has to be set by now, since the signature covers the finished event and a
  // later change would break it.
  KV_ASSIGN_OR_RETURN(hollowmere::Event event,
                      builder.Build(std::chrono::system_clock::now(), global->SigningIdentity(), info->RoomVersion));

  api::InputRoomEvent ire;
  ire.Kind = api::KindNew;
  ire.Event = event.Headered(info->RoomVersion);
  ire.AuthEventIDs.reserve(authRefs.size());
  // The same references that went into the event, so the input path is told exactly the auth
  // events that the event itself names.
  for (const auto& ref : authRefs) ire.AuthEventIDs.push_back(ref.EventID);
  ire.SendAsServer = ServerName;
  api::InputRoomEventsRequest inputReq;
  inputReq.InputRoomEvents.push_back(std::move(ire));
  api::InputRoomEventsResponse inputRes;
  InputRoomEvents(ctx, inputReq, inputRes);
  // InputRoomEvents returns nothing itself; a refusal or failure is found only in the response, so
  // it has to be passed on from here.
  return inputRes.Err();
}

}  // namespace korvalin::roomserver::internal
