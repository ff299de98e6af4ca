/*
 * Ends a local user's membership or pending invite by one of two routes. PerformLeave checks the
 * IDs and passes on to performLeaveRoomByID, which looks for a pending invite before it looks at
 * room state, because a room known only through a remote invite would fail the existence check. An
 * invite from another server's user goes to performFederatedRejectInvite, which retires it in the
 * database and returns an output event. The other route builds a membership event and hands it to
 * Inputer, which writes its own outputs, so the returned list is empty.
 */
#include "roomserver/internal/perform/leave.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <utility>

#include "hollowmere/identifiers.h"
#include "internal/goformat.h"
#include "internal/log.h"
#include "internal/task.h"
#include "roomserver/internal/helpers/helpers.h"
#include "roomserver/internal/perform/join.h"

namespace korvalin::roomserver::perform {

// Refusals here are plain errors, not PerformErrors. An alias is not resolved: "#room:test" fails
// the '!' test and is reported as an invalid room ID.
Result<std::vector<api::OutputEvent>> Leaver::PerformLeave(Context ctx, const api::PerformLeaveRequest& req,
                                                           api::PerformLeaveResponse&) {
  auto user = hollowmere::SplitID('@', req.UserID);
  if (!user.ok()) return Errorf("Supplied user ID {} in incorrect format", GoQuote(req.UserID));
  if (user->server != localServer()) {
    return Errorf("User {} does not belong to this homeserver", GoQuote(req.UserID));
  }
  if (req.RoomID.starts_with('!')) return performLeaveRoomByID(ctx, req);
  return Errorf("Room ID {} is invalid", GoQuote(req.RoomID));
}

Result<std::vector<api::OutputEvent>> Leaver::performLeaveRoomByID(Context ctx, const api::PerformLeaveRequest& req) {
  // A failed lookup is treated like no pending invite: control falls through to the membership
  // check, which decides on its own.
  auto invite = helpers::IsInvitePending(ctx, *DB, req.RoomID, req.UserID);
  if (invite.ok() && invite->Pending) {
    auto inviter = hollowmere::SplitID('@', invite->SenderUserID);
    if (!inviter.ok()) return Errorf("Sender {} is invalid", GoQuote(invite->SenderUserID));
    // Only a remote sender diverts. With local server "test", an invite from "@dave:remote" is
    // rejected over federation, while one from "@alice:test" falls through and is left by an
    // event, which is why "invite" is accepted below.
    if (inviter->server != localServer()) {
      return performFederatedRejectInvite(ctx, req, invite->SenderUserID, invite->EventID);
    }
  }

  api::QueryLatestEventsAndStateRequest latestReq;
  latestReq.RoomID = req.RoomID;
  // Asking for this one state tuple means front() below can only be the user's own membership
  // event; an empty list means the user never had one.
  latestReq.StateToFetch = {{"m.room.member", req.UserID}};
  api::QueryLatestEventsAndStateResponse latestRes;
  KV_TRY(helpers::QueryLatestEventsAndState(ctx, *DB, latestReq, latestRes));
  if (!latestRes.RoomExists) return Errorf("Room {} does not exist", GoQuote(req.RoomID));
  if (latestRes.StateEvents.empty() || !latestRes.StateEvents.front().EventRef()) {
    return Errorf("User {} is not a member of room {}", GoQuote(req.UserID), GoQuote(req.RoomID));
  }
  auto membership = latestRes.StateEvents.front().EventRef().Membership();
  if (!membership.ok()) return Errorf("Error getting membership: {}", membership.error());
  // Any other membership stops here, before an event is built, so a banned user cannot replace
  // "ban" with "leave".
  if (*membership != "join" && *membership != "invite") {
    return Errorf("User {} is not joined to the room (membership is {})", GoQuote(req.UserID), GoQuote(*membership));
  }

  hollowmere::EventBuilder eb;
  eb.Type = "m.room.member";
  // Sender and state key must be the same user: a "leave" whose sender differs from its state key
  // is a kick, with other authorization rules.
  eb.Sender = req.UserID;
  eb.StateKey = req.UserID;
  eb.RoomID = req.RoomID;
  if (Error err = eb.SetContent(boost::json::object{{"membership", "leave"}})) return Errorf("eb.SetContent: {}", err);
  if (Error err = eb.SetUnsigned(boost::json::object{})) return Errorf("eb.SetUnsigned: {}", err);

  auto built = BuildEvent(ctx, *DB, *Cfg->Matrix, eb);
  if (!built.ok()) return Errorf("eventutil.BuildEvent: {}", built.error());

  api::InputRoomEvent ire;
  ire.Kind = api::KindNew;
  // Read before the next line moves the event out of built.
  ire.AuthEventIDs = built->Event.EventRef().AuthEventIDs();
  ire.Event = std::move(built->Event);
  ire.SendAsServer = localServer();
  api::InputRoomEventsRequest inputReq;
  inputReq.InputRoomEvents.push_back(std::move(ire));
  api::InputRoomEventsResponse inputRes;
  Inputer->InputRoomEvents(ctx, inputReq, inputRes);
  // InputRoomEvents returns nothing; a rejected or failed event shows up only in the response.
  if (Error err = inputRes.Err()) return Errorf("r.InputRoomEvents: {}", err);
  return std::vector<api::OutputEvent>{};
}

// A failure of the remote call is only logged, while a storage failure is returned and yields no
// output event. eventID is the invite's own ID, which consumers need to find the invite being
// retired.
Result<std::vector<api::OutputEvent>> Leaver::performFederatedRejectInvite(Context ctx,
                                                                           const api::PerformLeaveRequest& req,
                                                                           const std::string& inviterUserID,
                                                                           const std::string& eventID) {
  auto inviter = hollowmere::SplitID('@', inviterUserID);
  if (!inviter.ok()) return Errorf("User ID {} invalid: {}", GoQuote(inviterUserID), inviter.error());

  federationsender::api::PerformLeaveRequest leaveReq;
  leaveReq.RoomID = req.RoomID;
  leaveReq.UserID = req.UserID;
  leaveReq.ServerNames = {inviter->server};
  federationsender::api::PerformLeaveResponse leaveRes;
  if (Error err = FSAPI->PerformLeave(ctx, leaveReq, leaveRes)) {
    // The user may always dismiss an invite, even from a server that
    // cannot be reached.
    LoggerFromContext(ctx).WithError(err).Error("failed to PerformLeave, still retiring invite event");
  }

  // Retired here too: otherwise it stays pending, and every later leave or
  // join of the room would go to the inviter's server again. No leave event
  // of ours exists to record.
  auto info = DB->RoomInfo(ctx, req.RoomID);
  if (!info.ok() && !Is(info.error(), sqlutil::ErrNoRows)) return info.error();
  if (!info.ok()) return Errorf("Room {} does not exist", GoQuote(req.RoomID));
  auto updater = DB->MembershipUpdater(ctx, req.RoomID, req.UserID, true, info->RoomVersion);
  if (!updater.ok()) return Errorf("r.DB.MembershipUpdater: {}", updater.error());
  // Covers the early return when SetToLeave fails. It is dismissed just before Commit, so a
  // transaction that has been committed is not rolled back.
  ScopeGuard rollback([&] { (void)(*updater)->Rollback(); });
  if (auto retired = (*updater)->SetToLeave(req.UserID, ""); !retired.ok()) {
    return Errorf("updater.SetToLeave: {}", retired.error());
  }
  rollback.Dismiss();
  if (Error err = (*updater)->Commit()) return Errorf("updater.Commit: {}", err);

  // Built only after the commit, so a retirement that was not stored is not announced.
  api::OutputEvent out;
  out.Type = api::OutputTypeRetireInviteEvent;
  api::OutputRetireInviteEvent retire;
  retire.EventID = eventID;
  retire.Membership = "leave";
  retire.TargetUserID = req.UserID;
  out.RetireInviteEvent = std::move(retire);
  return std::vector<api::OutputEvent>{std::move(out)};
}

}  // namespace korvalin::roomserver::perform
