// The updaters of forward extremities and of memberships, and their openers.

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <set>
#include <string_view>
#include <utility>

#include "hollowmere/content.h"
#include "internal/json/json.h"
#include "internal/log.h"
#include "internal/task.h"
#include "roomserver/storage/shared/internal.h"

namespace korvalin::roomserver::storage::shared {

// Keeps a room's latest events, or one user's membership of a room, open for change until the
// caller commits or rolls back. An opener reads the present state, in a transaction where there is
// one, and builds an updater whose getters go on reporting that state. The setters write through
// Database::write on the same transaction. A latest events updater can open membership updaters
// that borrow its transaction, so that their rows commit with its own. The new room state reaches
// the cache only once its write is committed. Commit and Rollback also release the updater's
// binding to the database object.
Error storePreviousEvents(Context ctx, Database& d, Txn* txn, types::EventNID eventNID,
                          const std::vector<hollowmere::EventReference>& refs) {
  // Stops at the first reference that fails. Those before it have been sent already, so undoing
  // them is left to the caller's transaction. With no references nothing is written and the result
  // is success.
  for (const auto& ref : refs) {
    if (Error e = d.PrevEventsTable->InsertPreviousEvent(ctx, txn, ref.EventID, ref.EventSHA256, eventNID)) {
      return Errorf("u.d.PrevEventsTable.InsertPreviousEvent: {}", e);
    }
  }
  return {};
}

namespace {

// The room info cache update of SetLatestEvents, applied once the change
// is committed.
struct PendingRoomInfo {
  types::RoomNID RoomNID{0};
  types::StateSnapshotNID StateSnapshotNID{0};
};

// The setters compare with membership_, which is the state read when the updater was opened. They
// don't change it, so after SetToJoin on an invited user IsInvite still answers true.
class MembershipUpdaterImpl final : public MembershipUpdater {
 public:
  // txn is the transaction to write on, owned the one to end, and owned is null when the
  // transaction belongs to someone else. binding_ is declared last, so owned_ already holds the
  // transaction when binding_ is built from it.
  MembershipUpdaterImpl(Context ctx, Txn* txn, std::unique_ptr<sqlutil::Txn> owned, Database* d, types::RoomNID roomNID,
                        types::EventStateKeyNID targetUserNID, tables::MembershipState m)
      : ctx_(std::move(ctx)),
        txn_(txn),
        owned_(std::move(owned)),
        d_(d),
        roomNID_(roomNID),
        targetUserNID_(targetUserNID),
        membership_(m),
        binding_(d, owned_.get()) {}

  bool IsInvite() const override { return membership_ == tables::MembershipStateInvite; }
  bool IsJoin() const override { return membership_ == tables::MembershipStateJoin; }
  bool IsLeave() const override { return membership_ == tables::MembershipStateLeaveOrBan; }

  // Stores the invite even when the user is invited already, and returns what the invite table
  // reports about the insert. The closure hands that result out through the captured flag, as
  // write itself only returns an error.
  Result<bool> SetToInvite(const hollowmere::Event& event) override {
    bool inserted = false;
    KV_TRY(d_->write(txn_, [&](Txn*) -> Error {
      auto sender = d_->assignStateKeyNID(ctx_, txn_, event.Sender());
      if (!sender.ok()) return Errorf("u.d.AssignStateKeyNID: {}", sender.error());
      auto ins = d_->InvitesTable->InsertInviteEvent(ctx_, txn_, event.EventID(), roomNID_, targetUserNID_, *sender,
                                                     event.JSON());
      if (!ins.ok()) return Errorf("u.d.InvitesTable.InsertInviteEvent: {}", ins.error());
      inserted = *ins;
      // A user who is already invited keeps the membership row as it is, with the sender of the
      // earlier invite. For any other state the row takes the new sender and event NID 0, since no
      // event NID is passed in for an invite.
      if (membership_ != tables::MembershipStateInvite) {
        if (Error e = d_->MembershipTable->UpdateMembership(ctx_, txn_, roomNID_, targetUserNID_, *sender,
                                                            tables::MembershipStateInvite, types::EventNID{0}, false)) {
          return Errorf("u.d.MembershipTable.UpdateMembership: {}", e);
        }
      }
      return {};
    }));
    return inserted;
  }

  // isUpdate marks a join that replaces a join, such as a changed profile. It makes Move leave the
  // invites alone but write the membership row although the state stays the same.
  Result<std::vector<std::string>> SetToJoin(const std::string& senderUserID, const std::string& eventID,
                                             bool isUpdate) override {
    return Move(senderUserID, eventID, tables::MembershipStateJoin, isUpdate);
  }
  Result<std::vector<std::string>> SetToLeave(const std::string& senderUserID, const std::string& eventID) override {
    return Move(senderUserID, eventID, tables::MembershipStateLeaveOrBan, false);
  }

  // With a borrowed transaction there is nothing to commit here: the call succeeds and only
  // releases the binding, and the rows wait for the owner's Commit. Release is told whether the
  // commit went through.
  Error Commit() override {
    Error err = owned_ ? owned_->Commit() : Error();
    binding_.Release(!err);
    return err;
  }
  Error Rollback() override {
    Error err = owned_ ? owned_->Rollback() : Error();
    binding_.Release(false);
    return err;
  }

 private:
  // The shared body of SetToJoin and SetToLeave. It returns the IDs of the invites it retired,
  // which is an empty list when isUpdate is set, as the retiring step is then skipped.
  Result<std::vector<std::string>> Move(const std::string& senderUserID, const std::string& eventID,
                                        tables::MembershipState to, bool isUpdate) {
    // Only picks the error text below; the steps are the same for a join and a leave.
    const bool join = to == tables::MembershipStateJoin;
    std::vector<std::string> retired;
    KV_TRY(d_->write(txn_, [&](Txn*) -> Error {
      auto sender = d_->assignStateKeyNID(ctx_, txn_, senderUserID);
      if (!sender.ok()) return Errorf("u.d.AssignStateKeyNID: {}", sender.error());
      if (!isUpdate) {
        auto r = d_->InvitesTable->UpdateInviteRetired(ctx_, txn_, roomNID_, targetUserNID_);
        if (!r.ok()) {
          return join ? Errorf("u.d.InvitesTables.UpdateInviteRetired: {}", r.error())
                      : Errorf("u.d.InvitesTable.updateInviteRetired: {}", r.error());
        }
        retired = std::move(*r);
      }
      auto nids = d_->EventsTable->BulkSelectEventNID(ctx_, {eventID});
      if (!nids.ok()) return Errorf("u.d.EventNIDs: {}", nids.error());
      // An event ID that the lookup doesn't find is no error: the NID stays 0 and is written to
      // the membership row like that.
      types::EventNID eventNID{0};
      if (auto it = nids->find(eventID); it != nids->end()) eventNID = it->second;
      // A user already in the target state keeps the old row unless isUpdate is set. So a second
      // leave retires open invites but leaves the row's event NID, while a join over a join with
      // isUpdate moves the row to the new event.
      if (membership_ != to || isUpdate) {
        if (Error e = d_->MembershipTable->UpdateMembership(ctx_, txn_, roomNID_, targetUserNID_, *sender, to, eventNID,
                                                            false)) {
          return Errorf("u.d.MembershipTable.UpdateMembership: {}", e);
        }
      }
      return {};
    }));
    return retired;
  }

  Context ctx_;
  Txn* txn_;
  std::unique_ptr<sqlutil::Txn> owned_;
  Database* d_;
  types::RoomNID roomNID_;
  types::EventStateKeyNID targetUserNID_;
  tables::MembershipState membership_;
  Database::TxnBinding binding_;
};

// Carries the room's latest events, last sent event and state snapshot as they were at opening.
// SetLatestEvents writes new values to the database but leaves these members, so the getters keep
// giving the old ones to compare with.
class LatestEventsUpdaterImpl final : public LatestEventsUpdater {
 public:
  // t_ is the first member and binding_ the last, because binding_ is built from the transaction
  // that t_ has taken over. Moving either declaration would change that order.
  LatestEventsUpdaterImpl(transaction t, Database* d, types::RoomInfo info,
                          std::vector<types::StateAtEventAndReference> latest, std::string lastSent,
                          types::StateSnapshotNID current)
      : t_(std::move(t)),
        d_(d),
        roomInfo_(std::move(info)),
        latestEvents_(std::move(latest)),
        lastEventIDSent_(std::move(lastSent)),
        currentStateSnapshotNID_(current),
        binding_(d, t_.txn()) {}

  Txn* txn() const { return t_.txn(); }

  const hollowmere::RoomVersion& RoomVersion() const override { return roomInfo_.RoomVersion; }
  const std::vector<types::StateAtEventAndReference>& LatestEvents() const override { return latestEvents_; }
  const std::string& LastEventIDSent() const override { return lastEventIDSent_; }
  types::StateSnapshotNID CurrentStateSnapshotNID() const override { return currentStateSnapshotNID_; }

  Error StorePreviousEvents(types::EventNID eventNID, const std::vector<hollowmere::EventReference>& refs) override {
    return storePreviousEvents(t_.ctx(), *d_, txn(), eventNID, refs);
  }

  // The lookup reports through its error: none means that some event names this one as a previous
  // event, ErrNoRows means that none does. Other errors are passed on, so a failed read is not
  // mistaken for false.
  Result<bool> IsReferenced(const hollowmere::EventReference& ref) override {
    Error e = d_->PrevEventsTable->SelectPreviousEventExists(t_.ctx(), txn(), ref.EventID, ref.EventSHA256);
    if (!e) return true;
    if (Is(e, ErrNoRows)) return false;
    return Errorf("u.d.PrevEventsTable.SelectPreviousEventExists: {}", e);
  }

  Error SetLatestEvents(types::RoomNID roomNID, const std::vector<types::StateAtEventAndReference>& latest,
                        types::EventNID lastEventNIDSent, types::StateSnapshotNID currentStateSnapshotNID) override {
    std::vector<types::EventNID> nids;
    nids.reserve(latest.size());
    // The table takes bare NIDs, so the list is cut down to them, in the caller's order. An empty
    // list is passed on as such.
    for (const auto& l : latest) nids.push_back(l.EventNID);
    KV_TRY(d_->write(txn(), [&](Txn*) -> Error {
      if (Error e = d_->RoomsTable->UpdateLatestEventNIDs(t_.ctx(), txn(), roomNID, nids, lastEventNIDSent,
                                                          currentStateSnapshotNID)) {
        return Errorf("u.d.RoomsTable.updateLatestEventNIDs: {}", e);
      }
      return {};
    }));
    // The cache must never show a current state the database did not
    // commit: without a transaction the write is committed already,
    // otherwise the update waits for Commit.
    PendingRoomInfo p{roomNID, currentStateSnapshotNID};
    if (txn()) {
      // Only the last call counts: a second SetLatestEvents before Commit replaces the pending
      // state, just as its row update replaces the first.
      pending_ = p;
    } else {
      d_->keepRoomState(roomNID, currentStateSnapshotNID);
    }
    return {};
  }

  Result<bool> HasEventBeenSent(types::EventNID eventNID) override {
    return d_->EventsTable->SelectEventSentToOutput(t_.ctx(), txn(), eventNID);
  }
  Error MarkEventAsSent(types::EventNID eventNID) override {
    return d_->write(
        txn(), [&](Txn*) -> Error { return d_->EventsTable->UpdateEventSentToOutput(t_.ctx(), txn(), eventNID); });
  }

  // The null argument leaves the transaction with this updater, so Commit on the returned object
  // ends nothing and its rows stand or fall with the Commit below. The returned object holds a
  // plain pointer to the transaction and must not be used once this updater is gone.
  Result<std::unique_ptr<storage::MembershipUpdater>> MembershipUpdater(types::EventStateKeyNID targetUserNID,
                                                                        bool targetLocal) override {
    return d_->NewMembershipUpdater(t_.ctx(), txn(), nullptr, roomInfo_.RoomNID, targetUserNID, targetLocal);
  }

  Error Commit() override {
    Error err = t_.Commit();
    // The binding is released before the error is looked at, so that a failed commit releases it
    // too. The cached room state is touched only after the check, when the rows are known to be in
    // the database.
    binding_.Release(!err);
    KV_TRY(err);
    if (pending_) d_->applyRoomState(pending_->RoomNID, pending_->StateSnapshotNID);
    pending_.reset();
    return {};
  }
  Error Rollback() override {
    // Dropped first, so that a later Commit can't put a state into the cache whose rows were
    // rolled back.
    pending_.reset();
    Error err = t_.Rollback();
    binding_.Release(false);
    return err;
  }

 private:
  transaction t_;
  Database* d_;
  types::RoomInfo roomInfo_;
  std::vector<types::StateAtEventAndReference> latestEvents_;
  std::string lastEventIDSent_;
  types::StateSnapshotNID currentStateSnapshotNID_;
  std::optional<PendingRoomInfo> pending_;
  Database::TxnBinding binding_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Forward extremities

Result<std::unique_ptr<LatestEventsUpdater>> Database::NewLatestEventsUpdater(Context ctx,
                                                                              std::unique_ptr<sqlutil::Txn> txn,
                                                                              const types::RoomInfo& roomInfo) {
  // A plain pointer for the reads below, since the ownership moves into the updater at the end.
  // fail uses it too and so may only be called before that move.
  Txn* t = txn.get();
  // Ends the transaction, and with it any lock on the room, when opening fails. The rollback's own
  // error is dropped so that the caller sees the one that caused it.
  auto fail = [&](Error e) -> Error {
    if (t) (void)t->Rollback();
    return e;
  };
  // This read comes first because it is the one that locks the room where the engine has row
  // locks. The events are then looked up from a list that no other updater can change meanwhile.
  auto latest = RoomsTable->SelectLatestEventsNIDsForUpdate(ctx, t, roomInfo.RoomNID);
  if (!latest.ok()) return fail(latest.error());
  auto states = EventsTable->BulkSelectStateAtEventAndReference(ctx, t, latest->EventNIDs);
  if (!states.ok()) return fail(states.error());
  std::string lastSent;
  // NID 0 means that no event of the room has been sent yet. There is no ID to look up then, and
  // lastSent stays empty.
  if (latest->LastEventSentNID != types::EventNID{0}) {
    auto id = EventsTable->SelectEventID(ctx, t, latest->LastEventSentNID);
    if (!id.ok()) return fail(id.error());
    lastSent = *id;
  }
  return std::unique_ptr<LatestEventsUpdater>(new LatestEventsUpdaterImpl(
      transaction(ctx, std::move(txn)), this, roomInfo, std::move(*states), lastSent, latest->StateSnapshotNID));
}

Result<std::unique_ptr<LatestEventsUpdater>> Database::GetLatestEventsForUpdate(Context ctx,
                                                                                const types::RoomInfo& roomInfo) {
  // An engine can put its own opener here, and it comes before both the group and Begin. SQLite's
  // opener sets it to call its override, which opens an updater without a transaction and doesn't
  // look at this hook, so the call doesn't come back here.
  if (GetLatestEventsForUpdateFn) return GetLatestEventsForUpdateFn(ctx, roomInfo);
  // An event's input: the updater's reads and writes are the group's, whose
  // transaction holds the room's lock already (or takes it now), so that
  // the event's rows, memberships and state commit together.
  if (const writeGroup* g = currentGroup(); g && !g->bound) return NewLatestEventsUpdater(ctx, nullptr, roomInfo);
  // Not bound to the request: the room stays locked until Commit or
  // Rollback, whatever happens to the request.
  KV_ASSIGN_OR_RETURN(auto txn, DB->Begin(Context::Background()));
  return NewLatestEventsUpdater(ctx, std::move(txn), roomInfo);
}

// Reads without a transaction and takes no lock, so the answer can be out of date as soon as it is
// returned. Use GetLatestEventsForUpdate when the events are to be changed.
Result<LatestEventIDsResult> Database::LatestEventIDs(Context ctx, types::RoomNID roomNID) {
  LatestEventIDsResult out;
  KV_ASSIGN_OR_RETURN(auto latest, RoomsTable->SelectLatestEventNIDs(ctx, nullptr, roomNID));
  KV_ASSIGN_OR_RETURN(out.References, EventsTable->BulkSelectEventReference(ctx, nullptr, latest.EventNIDs));
  KV_ASSIGN_OR_RETURN(out.Depth, EventsTable->SelectMaxEventDepth(ctx, nullptr, latest.EventNIDs));
  out.CurrentStateSnapshotNID = latest.StateSnapshotNID;
  return out;
}

Error Database::storePreviousEventsLocked(Context ctx, const types::RoomInfo& roomInfo, types::EventNID eventNID,
                                          const std::vector<hollowmere::EventReference>& refs) {
  auto updater = GetLatestEventsForUpdate(ctx, roomInfo);
  if (!updater.ok()) return Errorf("NewLatestEventsUpdater: {}", updater.error());
  // The cast holds because the openers build this one class through NewLatestEventsUpdater. An
  // opener that returned another type would break it.
  auto* u = static_cast<LatestEventsUpdaterImpl*>(updater->get());
  // The updater only holds the room's lock while the references are
  // written.
  return write(u->txn(), [&](Txn*) -> Error {
    // storePreviousEvents doesn't call write itself, so the call is made inside one here. Commit
    // belongs in the same closure, so that the references are written and committed in one turn.
    if (Error e = u->StorePreviousEvents(eventNID, refs)) {
      (void)u->Rollback();
      return Errorf("updater.StorePreviousEvents: {}", e);
    }
    return u->Commit();
  });
}

// ---------------------------------------------------------------------------
// Membership updaters

Result<std::unique_ptr<storage::MembershipUpdater>> Database::NewMembershipUpdater(
    Context ctx, Txn* txn, std::unique_ptr<sqlutil::Txn> owned, types::RoomNID roomNID,
    types::EventStateKeyNID targetUserNID, bool targetLocal) {
  // The row is put in before it is read, so that the select below finds one to read and lock even
  // for a user the room has not seen before.
  Error err = write(txn, [&](Txn* w) -> Error {
    if (Error e = MembershipTable->InsertMembership(ctx, w, roomNID, targetUserNID, targetLocal)) {
      return Errorf("d.MembershipTable.InsertMembership: {}", e);
    }
    return {};
  });
  if (err) return Errorf("u.d.Writer.Do: {}", err);
  KV_ASSIGN_OR_RETURN(tables::MembershipState m,
                      MembershipTable->SelectMembershipForUpdate(ctx, txn, roomNID, targetUserNID));
  return std::unique_ptr<storage::MembershipUpdater>(
      new MembershipUpdaterImpl(ctx, txn, std::move(owned), this, roomNID, targetUserNID, m));
}

Result<std::unique_ptr<storage::MembershipUpdater>> Database::MembershipUpdater(
    Context ctx, const std::string& roomID, const std::string& targetUserID, bool targetLocal,
    const hollowmere::RoomVersion& roomVersion) {
  // Stays null on SQLite. The updater then works without a transaction, and its writes go through
  // write with a null pointer.
  std::unique_ptr<sqlutil::Txn> owned;
  if (DB->IsPostgres()) {
    // Not bound to the request: the row stays locked until Commit or Rollback.
    KV_ASSIGN_OR_RETURN(owned, DB->Begin(Context::Background()));
  }
  Txn* txn = owned.get();
  auto fail = [&](Error e) -> Error {
    if (txn) (void)txn->Rollback();
    return e;
  };
  types::RoomNID roomNID{0};
  types::EventStateKeyNID targetNID{0};
  // Both NIDs are assigned in one write, creating them where they are missing, and leave the
  // closure through the captured variables. They are needed before the membership row, which is
  // keyed by the pair.
  Error err = write(txn, [&](Txn* w) -> Error {
    KV_ASSIGN_OR_RETURN(roomNID, assignRoomNID(ctx, w, roomID, roomVersion));
    KV_ASSIGN_OR_RETURN(targetNID, assignStateKeyNID(ctx, w, targetUserID));
    return {};
  });
  if (err) return fail(err);
  auto u = NewMembershipUpdater(ctx, txn, std::move(owned), roomNID, targetNID, targetLocal);
  if (!u.ok()) return fail(u.error());
  return u;
}

}  // namespace korvalin::roomserver::storage::shared
