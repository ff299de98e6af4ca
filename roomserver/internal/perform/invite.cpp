/*
 * Runs an invite through common checks, then down one of two paths chosen by the event's origin.
 * An invite from another server is written straight to the membership table in one updater
 * transaction, and its outputs go back to the caller. An invite from this server is checked
 * against its auth events, sent through the federation sender when the invitee is remote and a
 * sending server is named, and then handed to the inputer as a new event. Both paths first settle
 * the stripped room state and refuse an invitee who is still in the room.
 */
#include "roomserver/internal/perform/invite.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "hollowmere/identifiers.h"
#include "internal/goformat.h"
#include "internal/log.h"
#include "internal/task.h"
#include "roomserver/auth/auth.h"
#include "roomserver/internal/helpers/helpers.h"
#include "roomserver/state/state.h"

namespace korvalin::roomserver::perform {

namespace {

api::PerformError notAllowed(std::string msg) {
  api::PerformError e;
  e.Code = api::PerformErrorNotAllowed;
  e.Msg = std::move(msg);
  return e;
}

boost::json::array strippedStateJSON(const std::vector<hollowmere::InviteV2StrippedState>& state) {
  boost::json::array out;
  out.reserve(state.size());
  for (const auto& s : state) out.push_back(s.ToJSON());
  return out;
}

}  // namespace

// Failure has two channels. A returned error means a precondition or a storage step failed; a
// refusal sets res.Error and returns an empty, successful result, so a caller has to look at both.
// Failures of the auth check, the federation call and the input count as refusals too.
Result<std::vector<api::OutputEvent>> Inviter::PerformInvite(Context ctx, const api::PerformInviteRequest& req,
                                                             api::PerformInviteResponse& res) {
  if (!req.Event || !req.Event->EventRef()) return NewError("PerformInvite: the request carries no invite event");
  // Every step below reads the event through its header.
  if (req.Event->RoomVersion.empty()) return NewError("hollowmere: missing room version from event header");
  hollowmere::Event event = req.Event->EventRef();
  if (!event.StateKey()) return NewError("invite must be a state event");

  const std::string& localServer = Cfg->Matrix->ServerName;
  const std::string roomID = event.RoomID();
  const std::string targetUserID = *event.StateKey();
  auto found = DB->RoomInfo(ctx, roomID);
  // An unknown room is no failure, since another server may invite a local user to a room this one
  // has never seen; other lookup errors stop here.
  if (!found.ok() && !Is(found.error(), sqlutil::ErrNoRows)) {
    return Errorf("Failed to load RoomInfo: {}", found.error());
  }
  std::optional<types::RoomInfo> info;  // empty for a room not known here
  if (found.ok()) info = *found;

  Logger logger = LoggerFromContext(ctx)
                      .WithField("event_id", event.EventID())
                      .WithField("room_id", roomID)
                      .WithField("room_version", req.RoomVersion.str())
                      .WithField("target_user_id", targetUserID);
  logger.WithField("room_info_exists", info.has_value()).Info("processing invite event");

  auto target = hollowmere::SplitID('@', targetUserID);
  // A state key that doesn't parse as a user ID counts as not local, so an invite from another
  // server for it is refused below.
  const bool isTargetLocal = target.ok() && target->server == localServer;
  const bool isOriginLocal = event.Origin() == localServer;

  std::vector<hollowmere::InviteV2StrippedState> inviteState = req.InviteRoomState;
  // State supplied in the request wins. Building it here is best effort: on failure the list stays
  // empty and the invite still goes ahead.
  if (inviteState.empty() && info) {
    auto built = buildInviteStrippedState(ctx, *DB, *info, req);
    if (built.ok()) inviteState = std::move(*built);
  }
  // Must come before the branch for other servers' invites, which records this event and its
  // unsigned data.
  if (Error err = event.SetUnsignedField("invite_room_state", strippedStateJSON(inviteState))) {
    return Errorf("event.SetUnsignedField: {}", err);
  }

  // Without room info there is no room NID to look a membership up by, so the check is skipped.
  if (info) {
    auto membership = DB->GetMembership(ctx, info->RoomNID, targetUserID);
    if (!membership.ok()) return Errorf("r.DB.GetMembership: {}", membership.error());
    if (membership->StillInRoom) {
      res.Error = notAllowed("User is already joined to room");
      return std::vector<api::OutputEvent>{};
    }
  }

  if (!isOriginLocal) {
    // Taken on the inviting server's word, so only for our own users: an
    // invite for anyone else is not ours to record.
    if (!isTargetLocal) {
      res.Error = notAllowed(fmt::format("User {} does not belong to this homeserver", GoQuote(targetUserID)));
      return std::vector<api::OutputEvent>{};
    }
    auto updater = DB->MembershipUpdater(ctx, roomID, targetUserID, isTargetLocal, req.RoomVersion);
    if (!updater.ok()) return Errorf("r.DB.MembershipUpdater: {}", updater.error());
    // Undoes the transaction if the membership update fails. It is dismissed just before Commit,
    // so a rollback never follows a commit attempt.
    ScopeGuard rollback([&] { (void)(*updater)->Rollback(); });
    auto outputs = helpers::UpdateToInviteMembership(**updater, event, {}, req.Event->RoomVersion);
    if (!outputs.ok()) return Errorf("updateToInviteMembership: {}", outputs.error());
    rollback.Dismiss();
    if (Error err = (*updater)->Commit()) return Errorf("updater.Commit: {}", err);
    return outputs;
  }

  // Runs before anything is sent, so an invite the auth rules reject never reaches the invitee's
  // server.
  if (auto checked = auth::CheckAuthEvents(ctx, *DB, *req.Event, event.AuthEventIDs()); !checked.ok()) {
    logger.WithError(checked.error())
        .WithField("auth_event_ids", GoStrings(event.AuthEventIDs()))
        .Error("processInviteEvent.checkAuthEvents failed for event");
    res.Error = notAllowed(checked.error().Message());
    return std::vector<api::OutputEvent>{};
  }

  hollowmere::HeaderedEvent toInput = *req.Event;
  // With this server named "test" and SendAsServer "test", an invite for "@dave:remote" goes out
  // first, while one for a user on "test" goes straight to the input.
  if (!req.SendAsServer.empty() && !isTargetLocal) {
    federationsender::api::PerformInviteRequest fsReq;
    fsReq.RoomVersion = req.RoomVersion;
    fsReq.Event = *req.Event;
    fsReq.InviteRoomState = inviteState;
    federationsender::api::PerformInviteResponse fsRes;
    Error err = FSAPI->PerformInvite(ctx, fsReq, fsRes);
    // The invitee's server only adds its signature; anything else in its
    // place is not our invite.
    if (!err && (!fsRes.Event.EventRef() || fsRes.Event.EventRef().EventID() != event.EventID())) {
      err = NewError("the invitee's server returned a different event");
    }
    if (err) {
      res.Error = notAllowed(err.Message());
      logger.WithError(err).Error("r.FSAPI.PerformInvite failed");
      return std::vector<api::OutputEvent>{};
    }
    // The returned copy replaces the request's, so the event that is input carries the signature
    // the invitee's server added.
    toInput = fsRes.Event.EventRef().Headered(req.Event->RoomVersion);
  }

  api::InputRoomEvent ire;
  ire.Kind = api::KindNew;
  // Read before the next line moves toInput away.
  ire.AuthEventIDs = toInput.EventRef().AuthEventIDs();
  ire.Event = std::move(toInput);
  ire.SendAsServer = req.SendAsServer;
  api::InputRoomEventsRequest inputReq;
  inputReq.InputRoomEvents.push_back(std::move(ire));
  api::InputRoomEventsResponse inputRes;
  // The invite has gone out: its input must not depend on the caller
  // staying.
  Inputer->InputRoomEvents(Context::Background(), inputReq, inputRes);
  if (Error err = inputRes.Err()) {
    res.Error = notAllowed(fmt::format("r.InputRoomEvents: {}", err.Message()));
    logger.WithError(err).Error("r.InputRoomEvents failed");
  }
  // Empty on success as well: on this path the invite goes to the inputer, and the caller has
  // nothing to write.
  return std::vector<api::OutputEvent>{};
}

Result<std::vector<hollowmere::InviteV2StrippedState>> buildInviteStrippedState(Context ctx, storage::Database& db,
                                                                                const types::RoomInfo& info,
                                                                                const api::PerformInviteRequest& req) {
  // Each type is looked up under the empty state key only; an event with another state key is not
  // picked up.
  static const std::vector<hollowmere::StateKeyTuple> kWanted = {
      {"m.room.name", ""},   {"m.room.canonical_alias", ""}, {"m.room.aliases", ""}, {"m.room.join_rules", ""},
      {"m.room.avatar", ""}, {"m.room.encryption", ""},      {"m.room.create", ""},
  };
  auto roomState = state::NewStateResolution(db, info);
  KV_ASSIGN_OR_RETURN(auto stateEntries,
                      roomState.LoadStateAtSnapshotForStringTuples(ctx, info.StateSnapshotNID, kWanted));
  std::vector<types::EventNID> eventNIDs;
  eventNIDs.reserve(stateEntries.size());
  for (const auto& entry : stateEntries) eventNIDs.push_back(entry.EventNID);
  KV_ASSIGN_OR_RETURN(auto stateEvents, db.Events(ctx, eventNIDs));

  std::vector<hollowmere::InviteV2StrippedState> out;
  out.reserve(stateEvents.size() + 1);
  // The invite leads and the room's events follow, so three state events found give four entries,
  // and a room with none of them still gives one.
  out.push_back(hollowmere::NewInviteV2StrippedState(req.Event->EventRef()));
  for (const auto& ev : stateEvents) out.push_back(hollowmere::NewInviteV2StrippedState(ev));
  return out;
}

}  // namespace korvalin::roomserver::perform
