// The reader of the room server's output topic.

#include "hollowmere/identifiers.h"
#include "internal/log.h"
#include "syncapi/consumers/common.h"

namespace korvalin::syncapi::consumers {

namespace rsapi = roomserver::api;

namespace {

// Peeks use this token as well as room events, since both move the PDU stream.
types::StreamingToken pduToken(types::StreamPosition p) {
  types::StreamingToken t;
  t.PDUPosition = p;
  return t;
}

types::StreamingToken inviteToken(types::StreamPosition p) {
  types::StreamingToken t;
  t.InvitePosition = p;
  return t;
}

std::string joined(const std::vector<std::string>& ids) { return GoStrings(ids); }

}  // namespace

OutputRoomEventConsumer::OutputRoomEventConsumer(ConsumerDeps deps, types::StreamProvider* pduStream,
                                                 types::StreamProvider* inviteStream,
                                                 rsapi::RoomserverInternalAPI* rsAPI)
    : TopicConsumer(std::move(deps), pduStream, "syncapi/roomserver", "OutputRoomEvent"),
      inviteStream_(inviteStream),
      rsAPI_(rsAPI) {}

// Sends each output to the handler for its type. A message that cannot be parsed or has an unknown
// type ends in success, so it is passed over, while a handler's error goes back to the loop.
Error OutputRoomEventConsumer::onMessage(const ConsumerRecord& msg) {
  const Context ctx = Context::Background();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(msg.Value, ec);
  // If the syntax was bad, v is not looked at. Both kinds of failure end up in the same Result.
  Result<rsapi::OutputEvent> output =
      ec ? Result<rsapi::OutputEvent>(NewError(ec.message())) : rsapi::OutputEvent::FromJSON(v);
  if (!output.ok()) {
    Log().WithError(output.error()).Error("roomserver output log: message parse failure");
    return {};
  }
  const rsapi::OutputEvent& out = *output;
  // The type and its payload are both checked, here and below. A known type without its payload
  // falls through to the last branch instead of dereferencing an empty value.
  if (out.Type == rsapi::OutputTypeNewRoomEvent && out.NewRoomEvent) {
    // For example, "$r" redacting "$x" is skipped here and is stored later through onRedactEvent,
    // while "$r" redacting "$r" goes on to be stored now. A redaction type that carries a state
    // key counts as ordinary state.
    const hollowmere::Event& ev = out.NewRoomEvent->Event.Unwrap();
    // A redaction reaches the store through its redacted_event output;
    // one that redacts itself gets none.
    if (ev.Type() == "m.room.redaction" && !ev.StateKey() && ev.Redacts() != ev.EventID()) return {};
    return onNewRoomEvent(ctx, *out.NewRoomEvent);
  }
  if (out.Type == rsapi::OutputTypeOldRoomEvent && out.OldRoomEvent)
    return onOldRoomEvent(ctx, out.OldRoomEvent->Event);
  if (out.Type == rsapi::OutputTypeNewInviteEvent && out.NewInviteEvent)
    return onNewInviteEvent(ctx, *out.NewInviteEvent);
  if (out.Type == rsapi::OutputTypeRetireInviteEvent && out.RetireInviteEvent) {
    return onRetireInviteEvent(ctx, *out.RetireInviteEvent);
  }
  if (out.Type == rsapi::OutputTypeRedactedEvent && out.RedactedEvent) return onRedactEvent(ctx, *out.RedactedEvent);
  if (out.Type == rsapi::OutputTypeNewPeek && out.NewPeek) return onNewPeek(ctx, *out.NewPeek);
  if (out.Type == rsapi::OutputTypeRetirePeek && out.RetirePeek) return onRetirePeek(ctx, *out.RetirePeek);
  Log().WithField("type", out.Type).Debug("roomserver output log: ignoring unknown output type");
  return {};
}

// Looks up the current state with the same room, type and state key. Call it before the event is
// written, or the lookup could find the event itself.
Result<hollowmere::HeaderedEvent> OutputRoomEventConsumer::updateStateEvent(Context ctx, hollowmere::HeaderedEvent ev) {
  const hollowmere::Event& e = ev.Unwrap();
  // The test is for a missing key, not an empty one: state stored under the key "" goes on to the
  // lookup.
  if (!e.StateKey()) return ev;
  // No earlier state is an answer, not a failure to retry.
  auto prev = WithRetry(d_, [&]() -> Result<std::optional<hollowmere::HeaderedEvent>> {
    // ErrNoRows is turned into a successful empty result inside the retried function. Left as an
    // error, a first event of its kind would use up the default policy's four attempts and wait
    // 100 + 200 + 400 = 700 ms for nothing.
    auto got = d_.DB->GetStateEvent(ctx, e.RoomID(), e.Type(), *e.StateKey());
    if (got.ok()) return std::optional<hollowmere::HeaderedEvent>(std::move(*got));
    if (Is(got.error(), sqlutil::ErrNoRows)) return std::optional<hollowmere::HeaderedEvent>();
    return got.error();
  });
  if (!prev.ok()) return prev.error();
  if (!*prev) return ev;
  types::PrevEventRef ref;
  ref.PrevContent = json::RawJSON((**prev)->Content());
  ref.ReplacesState = (**prev)->EventID();
  ref.PrevSender = (**prev)->Sender();
  hollowmere::Event changed = e;
  KV_TRY(changed.SetUnsigned(ref.ToJSON()).error());
  return ev;
}

// The steps depend on their order: previous state is read before the purge and the write can
// replace it, and the purge comes before the write so that it does not remove the state being
// added. The announcement comes last, once there is a stored position.
Error OutputRoomEventConsumer::onNewRoomEvent(Context ctx, rsapi::OutputNewRoomEvent msg) {
  std::vector<hollowmere::HeaderedEvent> addsState = msg.AddsState();
  auto updated = updateStateEvent(ctx, msg.Event);
  // The loop stops at the first failure and puts it in updated, so one branch below handles the
  // event and its added state alike. Nothing has been written at that point.
  for (size_t i = 0; updated.ok() && i < addsState.size(); ++i) {
    auto u = updateStateEvent(ctx, addsState[i]);
    if (!u.ok()) {
      updated = u.error();
      break;
    }
    addsState[i] = *u;
  }
  if (!updated.ok()) {
    Report(updated.error());
    Log()
        .WithError(updated.error())
        .WithField("event_id", msg.Event->EventID())
        .Error("roomserver output log: dropping the event: its previous state could not be read");
    return updated.error();
  }
  const hollowmere::HeaderedEvent& ev = *updated;

  // A failed purge returns before the write, so the new state is not laid over the old.
  if (msg.RewritesState) {
    if (Error err = WithRetry(d_, [&] { return d_.DB->PurgeRoomState(ctx, ev->RoomID()); })) {
      Report(err);
      Log()
          .WithError(err)
          .WithField("event_id", ev->EventID())
          .Error("roomserver output log: dropping the event: the room's state could not be purged");
      return Errorf("s.db.PurgeRoom: {}", err);
    }
  }

  // The last argument is the flag that onOldRoomEvent calls exclude: a new event is not held back
  // from /sync.
  auto pos = WithRetry(d_, [&] {
    return d_.DB->WriteEvent(ctx, ev, addsState, msg.AddsStateEventIDs, msg.RemovesStateEventIDs, msg.TransactionID,
                             false);
  });
  // The log carries the whole event and both state lists, because Panic stops the process here.
  // The dereference of pos below depends on that.
  if (!pos.ok()) {
    Log()
        .WithField("event_id", ev->EventID())
        .WithField("event", ev.ToJSON())
        .WithError(pos.error())
        .WithField("add", joined(msg.AddsStateEventIDs))
        .WithField("del", joined(msg.RemovesStateEventIDs))
        .Panic("roomserver output log: write new event failure");
  }

  return announce(ctx, ev, *pos, true);
}

Error OutputRoomEventConsumer::onOldRoomEvent(Context ctx, const hollowmere::HeaderedEvent& ev) {
  // State of the past never reaches /sync; other old events do.
  const bool exclude = ev->StateKey().has_value();
  // The empty lists leave the current state alone: an old event neither adds nor removes any. It
  // also has no transaction ID to pass on.
  auto pos = WithRetry(d_, [&] { return d_.DB->WriteEvent(ctx, ev, {}, {}, {}, std::nullopt, exclude); });
  if (!pos.ok()) {
    Log()
        .WithField("event_id", ev->EventID())
        .WithField("event", ev.ToJSON())
        .WithError(pos.error())
        .Panic("roomserver output log: write old event failure");
  }
  // The false means a failed announcement of an old event is logged but not sent to the
  // error-reporting service.
  return announce(ctx, ev, *pos, false);
}

// pos is where the event was stored, but the position made public may be a later one. If the event
// is at 10 and ending the peeks gives 11, the stream advances to 11 and the token says 11, so one
// wake-up covers both. On failure the event stays stored, but this call neither advances the
// stream nor wakes the room.
Error OutputRoomEventConsumer::announce(Context ctx, const hollowmere::HeaderedEvent& ev, types::StreamPosition pos,
                                        bool report) {
  auto peeked = notifyJoinedPeeks(ctx, ev, pos);
  if (!peeked.ok()) {
    Log()
        .WithError(peeked.error())
        .WithField("event_id", ev->EventID())
        .Errorf("Failed to notifyJoinedPeeks for PDU pos {}", pos);
    if (report) Report(peeked.error());
    return peeked.error();
  }
  stream_->Advance(*peeked);
  d_.Notifier->OnNewEvent(ev, ev->RoomID(), {}, pduToken(*peeked));
  return {};
}

// Returns the position to announce: sp unchanged unless the event is a join by a local user who
// had peeks to end. Despite its name it notifies nobody; announce does that.
Result<types::StreamPosition> OutputRoomEventConsumer::notifyJoinedPeeks(Context ctx,
                                                                         const hollowmere::HeaderedEvent& ev,
                                                                         types::StreamPosition sp) {
  if (ev->Type() != "m.room.member") return sp;
  auto membership = ev->Membership();
  if (!membership.ok()) return Errorf("ev.Membership: {}", membership.error());
  if (*membership != "join") return sp;
  // A join without a usable state key gets no further than these checks, so the dereference in the
  // DeletePeeks call finds a value.
  auto user = hollowmere::SplitID('@', ev->StateKey().value_or(""));
  if (!user.ok()) return Errorf("hollowmere.SplitID: {}", user.error());
  if (user->server != d_.Cfg->Matrix->ServerName) return sp;
  // A local user's join ends that user's peeks of the room.
  auto deleted = WithRetry(d_, [&] { return d_.DB->DeletePeeks(ctx, ev->RoomID(), *ev->StateKey()); });
  if (!deleted.ok()) return Errorf("s.db.DeletePeeks: {}", deleted.error());
  // A result above 0 replaces sp; otherwise sp stands. With sp at 10, a result of 11 gives 11 and
  // a result of 0 gives 10.
  return *deleted > 0 ? *deleted : sp;
}

Error OutputRoomEventConsumer::onNewInviteEvent(Context ctx, const rsapi::OutputNewInviteEvent& msg) {
  const hollowmere::HeaderedEvent& ev = msg.Event;
  // The state key of an invite names the invited user. Without it there would be nobody to wake,
  // so this stops before anything is stored.
  if (!ev->StateKey()) {
    Log().WithField("event", ev.ToJSON()).Panic("roomserver output log: invite has no state key");
  }
  auto pos = WithRetry(d_, [&] { return d_.DB->AddInviteEvent(ctx, ev); });
  if (!pos.ok()) {
    Report(pos.error());
    Log()
        .WithField("event_id", ev->EventID())
        .WithField("event", ev.ToJSON())
        .WithField("pdupos", 0)
        .WithError(pos.error())
        .Panic("roomserver output log: write invite failure");
  }
  // pos belongs to the invite stream, which has its own provider. It must not go to stream_, which
  // tracks PDU positions.
  inviteStream_->Advance(*pos);
  d_.Notifier->OnNewInvite(inviteToken(*pos), *ev->StateKey());
  return {};
}

Error OutputRoomEventConsumer::onRetireInviteEvent(Context ctx, const rsapi::OutputRetireInviteEvent& msg) {
  auto pos = WithRetry(d_, [&] { return d_.DB->RetireInviteEvent(ctx, msg.EventID); });
  if (!pos.ok()) {
    Report(pos.error());
    Log()
        .WithField("event_id", msg.EventID)
        .WithError(pos.error())
        .Panic("roomserver output log: remove invite failure");
  }
  inviteStream_->Advance(*pos);
  // A retired invite is announced like a new one: the target's waiting requests wake at the new
  // invite position and see the change. The user comes from the message, since the store is given
  // only the event ID.
  d_.Notifier->OnNewInvite(inviteToken(*pos), msg.TargetUserID);
  return {};
}

// Works in two steps: it redacts the stored event, then stores the redaction as an event of its
// own. If the first step fails, the second is not tried.
Error OutputRoomEventConsumer::onRedactEvent(Context ctx, const rsapi::OutputRedactedEvent& msg) {
  if (Error err = WithRetry(d_, [&] { return d_.DB->RedactEvent(ctx, msg.RedactedEventID, msg.RedactedBecause); })) {
    Log().WithError(err).WithField("event_id", msg.RedactedBecause->EventID()).Error("RedactEvent error'd");
    return err;
  }
  // Only Event is filled in, so the redaction brings no state changes with it. Calling
  // onNewRoomEvent directly matters, because onMessage would skip this redaction.
  rsapi::OutputNewRoomEvent redaction;
  redaction.Event = msg.RedactedBecause;
  return onNewRoomEvent(ctx, std::move(redaction));
}

Error OutputRoomEventConsumer::onNewPeek(Context ctx, const rsapi::OutputNewPeek& msg) {
  auto pos = WithRetry(d_, [&] { return d_.DB->AddPeek(ctx, msg.RoomID, msg.UserID, msg.DeviceID); });
  if (!pos.ok()) {
    Report(pos.error());
    Log().WithError(pos.error()).Panic("roomserver output log: write peek failure");
  }
  // Peeks have no stream of their own: their positions advance the PDU stream and travel in its
  // token.
  stream_->Advance(*pos);
  d_.Notifier->OnNewPeek(msg.RoomID, msg.UserID, msg.DeviceID, pduToken(*pos));
  return {};
}

Error OutputRoomEventConsumer::onRetirePeek(Context ctx, const rsapi::OutputRetirePeek& msg) {
  // Ends the peek of one device. A join goes through DeletePeeks instead, which takes no device
  // ID.
  auto pos = WithRetry(d_, [&] { return d_.DB->DeletePeek(ctx, msg.RoomID, msg.UserID, msg.DeviceID); });
  if (!pos.ok()) Log().WithError(pos.error()).Panic("roomserver output log: write peek failure");
  stream_->Advance(*pos);
  d_.Notifier->OnRetirePeek(msg.RoomID, msg.UserID, msg.DeviceID, pduToken(*pos));
  return {};
}

}  // namespace korvalin::syncapi::consumers
