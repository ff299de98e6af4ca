#include "roomserver/storage/shared/shared.h"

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

namespace korvalin::roomserver::storage::shared {

using sqlutil::ErrNoRows;

namespace {

// The room info cache update of SetLatestEvents, applied once the change
// is committed.
struct PendingRoomInfo {
  types::RoomNID RoomNID{0};
  types::StateSnapshotNID StateSnapshotNID{0};
};

void ApplyRoomInfo(caching::RoomServerCaches* cache, const PendingRoomInfo& p) {
  if (!cache) return;
  auto roomID = cache->GetRoomServerRoomID(p.RoomNID);
  if (!roomID) return;
  auto info = cache->GetRoomInfo(*roomID);
  if (!info) return;
  info->StateSnapshotNID = p.StateSnapshotNID;
  info->IsStub = false;
  (void)cache->StoreRoomInfo(*roomID, *info);
}

Error storePreviousEvents(const Context& ctx, Database& d, Txn* txn, types::EventNID eventNID,
                          const std::vector<hollowmere::EventReference>& refs) {
  for (const auto& ref : refs) {
    if (Error e = d.PrevEventsTable->InsertPreviousEvent(ctx, txn, ref.EventID, ref.EventSHA256, eventNID)) {
      return Errorf("u.d.PrevEventsTable.InsertPreviousEvent: {}", e);
    }
  }
  return {};
}

class MembershipUpdaterImpl final : public MembershipUpdater {
 public:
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

  Result<bool> SetToInvite(const hollowmere::Event& event) override {
    bool inserted = false;
    KV_TRY(d_->write(txn_, [&](Txn*) -> Error {
      auto sender = d_->assignStateKeyNID(ctx_, txn_, event.Sender());
      if (!sender.ok()) return Errorf("u.d.AssignStateKeyNID: {}", sender.error());
      auto ins = d_->InvitesTable->InsertInviteEvent(ctx_, txn_, event.EventID(), roomNID_, targetUserNID_, *sender,
                                                     event.JSON());
      if (!ins.ok()) return Errorf("u.d.InvitesTable.InsertInviteEvent: {}", ins.error());
      inserted = *ins;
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

  Result<std::vector<std::string>> SetToJoin(const std::string& senderUserID, const std::string& eventID,
                                             bool isUpdate) override {
    return Move(senderUserID, eventID, tables::MembershipStateJoin, isUpdate);
  }
  Result<std::vector<std::string>> SetToLeave(const std::string& senderUserID, const std::string& eventID) override {
    return Move(senderUserID, eventID, tables::MembershipStateLeaveOrBan, false);
  }

  Error Commit() override {
    binding_.Release();
    return owned_ ? owned_->Commit() : Error();
  }
  Error Rollback() override {
    binding_.Release();
    return owned_ ? owned_->Rollback() : Error();
  }

 private:
  Result<std::vector<std::string>> Move(const std::string& senderUserID, const std::string& eventID,
                                        tables::MembershipState to, bool isUpdate) {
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
      types::EventNID eventNID{0};
      if (auto it = nids->find(eventID); it != nids->end()) eventNID = it->second;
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

class LatestEventsUpdaterImpl final : public LatestEventsUpdater {
 public:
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
      pending_ = p;
    } else {
      ApplyRoomInfo(d_->Cache.get(), p);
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

  Result<std::unique_ptr<storage::MembershipUpdater>> MembershipUpdater(types::EventStateKeyNID targetUserNID,
                                                                        bool targetLocal) override {
    return d_->NewMembershipUpdater(t_.ctx(), txn(), nullptr, roomInfo_.RoomNID, targetUserNID, targetLocal);
  }

  Error Commit() override {
    binding_.Release();
    KV_TRY(t_.Commit());
    if (pending_) ApplyRoomInfo(d_->Cache.get(), *pending_);
    pending_.reset();
    return {};
  }
  Error Rollback() override {
    binding_.Release();
    pending_.reset();
    return t_.Rollback();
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

void Database::SetTables(tables::TableSet&& t) {
  EventJSONTable = std::move(t.EventJSONTable);
  EventTypesTable = std::move(t.EventTypesTable);
  EventStateKeysTable = std::move(t.EventStateKeysTable);
  EventsTable = std::move(t.EventsTable);
  RoomsTable = std::move(t.RoomsTable);
  RoomAliasesTable = std::move(t.RoomAliasesTable);
  InvitesTable = std::move(t.InvitesTable);
  MembershipTable = std::move(t.MembershipTable);
  PublishedTable = std::move(t.PublishedTable);
  TransactionsTable = std::move(t.TransactionsTable);
  StateSnapshotTable = std::move(t.StateSnapshotTable);
  StateBlockTable = std::move(t.StateBlockTable);
  PrevEventsTable = std::move(t.PrevEventsTable);
  RedactionsTable = std::move(t.RedactionsTable);
}

// ---------------------------------------------------------------------------
// Writes and write groups

struct Database::writeGroup : tables::WriteGroup {
  std::unique_ptr<sqlutil::Txn> open;  // begun by the group's first write after a commit
  // txn is an updater's (TxnBinding): the group neither begins nor ends
  // it, and keeps no events.
  bool bound = false;
  // The events the group has loaded: one event's checks and updates load
  // the same auth and state events again. Only the group writes this
  // store meanwhile (PostgreSQL: this room's events, whose input its
  // worker runs one at a time), so an entry goes stale only by the group's
  // own writes, which drop it.
  std::map<types::EventNID, types::Event> events;
  // PostgreSQL: the rooms whose row the open transaction has locked.
  std::set<types::RoomNID> locked;
};

bool Database::readsCommitted() const {
  const writeGroup* g = currentGroup();
  return !g || !g->txn;
}

Error Database::PrepareGroupedWrites(bool everyEvent) {
  KV_ASSIGN_OR_RETURN(savepoint_, DB->Prepare("SAVEPOINT roomserver_write"));
  KV_ASSIGN_OR_RETURN(release_, DB->Prepare("RELEASE roomserver_write"));
  KV_ASSIGN_OR_RETURN(rollbackTo_, DB->Prepare("ROLLBACK TO roomserver_write"));
  groupEveryEvent_ = everyEvent;
  return {};
}

Database::writeGroup* Database::currentGroup() const {
  tables::WriteGroup* g = tables::CurrentWriteGroup();
  return g && g->db == DB.get() ? static_cast<writeGroup*>(g) : nullptr;
}

Error Database::write(Txn* txn, const sqlutil::WriterFunc& f) {
  if (writeGroup* g = currentGroup()) {
    if (txn) return f(txn);
    // A failed statement spoils a PostgreSQL transaction for what follows:
    // the updater that bound it fails and rolls back with it.
    if (g->bound) return f(g->txn);
    return groupedWrite(*g, f);
  }
  return Writer->Do(DB.get(), txn, f);
}

Database::TxnBinding::TxnBinding(Database* d, Txn* txn) {
  if (!txn || d->currentGroup()) return;
  group_ = std::make_unique<writeGroup>();
  group_->db = d->DB.get();
  group_->txn = txn;
  group_->bound = true;
  slot_ = &tables::CurrentWriteGroup();
  *slot_ = group_.get();
}

Database::TxnBinding::~TxnBinding() { Release(); }

void Database::TxnBinding::Release() {
  if (slot_ && *slot_ == group_.get()) *slot_ = nullptr;
  slot_ = nullptr;
}

Error Database::groupedWrite(writeGroup& g, const sqlutil::WriterFunc& f) {
  // Not bound to a request: the group decides when its transaction ends.
  const Context bg = Context::Background();
  if (!g.open) {
    KV_ASSIGN_OR_RETURN(g.open, DB->Begin(bg));
    g.txn = g.open.get();
  }
  Txn* txn = g.txn;
  KV_TRY(sqlutil::TxStmt(txn, savepoint_).Exec(bg).error());
  auto undo = [&]() -> Error {
    g.events.clear();
    Error e = sqlutil::TxStmt(txn, rollbackTo_).Exec(bg).error();
    if (!e) e = sqlutil::TxStmt(txn, release_).Exec(bg).error();
    if (e) {
      // The failed write could not be taken back alone: take back the
      // group's open transaction with it rather than commit half a write.
      g.txn = nullptr;
      g.locked.clear();
      (void)std::exchange(g.open, nullptr)->Rollback();
    }
    return e;
  };
  Error err;
  try {
    err = f(txn);
  } catch (...) {
    (void)undo();
    throw;
  }
  if (err) {
    if (Error u = undo()) return Errorf("{} (and undoing it: {})", err, u);
    return err;
  }
  return sqlutil::TxStmt(txn, release_).Exec(bg).error();
}

Error Database::commitGroup(writeGroup& g) {
  if (!g.open) return {};
  g.txn = nullptr;
  g.locked.clear();
  Error err = std::exchange(g.open, nullptr)->Commit();
  if (err) g.events.clear();
  return err;
}

Error Database::GroupEventWrites(const Context& ctx, const std::function<Error()>& fn) {
  if (!groupEveryEvent_ || !savepoint_.valid() || currentGroup()) return fn();
  (void)ctx;
  return runGroup(fn);
}

Error Database::GroupWrites(const Context& ctx, const std::function<Error()>& fn) {
  if (!savepoint_.valid() || currentGroup()) return fn();
  (void)ctx;
  return runGroup(fn);
}

Error Database::runGroup(const std::function<Error()>& fn) {
  // SQLite: the writer runs nothing else meanwhile, so the group's
  // transaction meets no other write of this store. PostgreSQL: fn runs
  // at once, beside the other rooms' writes.
  return Writer->Do(nullptr, nullptr, [&](Txn*) -> Error {
    writeGroup g;
    g.db = DB.get();
    tables::WriteGroup*& slot = tables::CurrentWriteGroup();
    slot = &g;
    ScopeGuard leave([&] { slot = nullptr; });
    Error err;
    try {
      err = fn();
    } catch (...) {
      // What was written before stays, as each write's own commit kept it.
      (void)commitGroup(g);
      throw;
    }
    if (Error c = commitGroup(g)) {
      if (err) {
        Log().WithError(c).Error("roomserver: committing the writes of a failed event input failed");
        return err;
      }
      return Errorf("committing the event's writes: {}", c);
    }
    return err;
  });
}

Error Database::CommitGroupedWrites(const Context& ctx) {
  (void)ctx;
  writeGroup* g = currentGroup();
  return g ? commitGroup(*g) : Error();
}

// ---------------------------------------------------------------------------
// Numeric IDs and event loading

Result<std::map<std::string, types::EventTypeNID>> Database::EventTypeNIDs(const Context& ctx,
                                                                           const std::vector<std::string>& eventTypes) {
  std::map<std::string, types::EventTypeNID> out;
  std::vector<std::string> remaining;
  for (const auto& t : eventTypes) {
    if (auto nid = Cache->GetRoomServerEventTypeNID(t)) {
      out[t] = *nid;
    } else {
      remaining.push_back(t);
    }
  }
  if (!remaining.empty()) {
    KV_ASSIGN_OR_RETURN(auto found, EventTypesTable->BulkSelectEventTypeNID(ctx, remaining));
    for (const auto& [t, nid] : found) {
      out[t] = nid;
      (void)Cache->StoreRoomServerEventTypeNID(t, nid);
    }
  }
  return out;
}

Result<std::map<std::string, types::EventStateKeyNID>> Database::EventStateKeyNIDs(
    const Context& ctx, const std::vector<std::string>& stateKeys) {
  std::map<std::string, types::EventStateKeyNID> out;
  std::vector<std::string> remaining;
  for (const auto& k : stateKeys) {
    if (auto nid = Cache->GetRoomServerStateKeyNID(k)) {
      out[k] = *nid;
    } else {
      remaining.push_back(k);
    }
  }
  if (!remaining.empty()) {
    KV_ASSIGN_OR_RETURN(auto found, EventStateKeysTable->BulkSelectEventStateKeyNID(ctx, remaining));
    for (const auto& [k, nid] : found) {
      out[k] = nid;
      (void)Cache->StoreRoomServerStateKeyNID(k, nid);
    }
  }
  return out;
}

Error Database::AssignStateKeyNIDs(const Context& ctx, const std::vector<std::string>& stateKeys) {
  std::vector<std::string> missing;
  std::set<std::string_view> seen;
  for (const auto& k : stateKeys) {
    if (seen.insert(k).second && !Cache->GetRoomServerStateKeyNID(k)) missing.push_back(k);
  }
  if (missing.empty()) return {};
  KV_TRY(write(nullptr, [&](Txn* txn) -> Error {
    return EventStateKeysTable->BulkInsertEventStateKeyNID(ctx, txn, missing);
  }));
  // Cached as assignStateKeyNID caches what it assigns.
  return EventStateKeyNIDs(ctx, missing).error();
}

Result<std::map<types::EventStateKeyNID, std::string>> Database::EventStateKeys(
    const Context& ctx, const std::vector<types::EventStateKeyNID>& nids) {
  return EventStateKeysTable->BulkSelectEventStateKey(ctx, nids);
}

Result<std::map<std::string, types::EventNID>> Database::EventNIDs(const Context& ctx,
                                                                   const std::vector<std::string>& eventIDs) {
  return EventsTable->BulkSelectEventNID(ctx, eventIDs);
}

Result<std::map<types::EventNID, std::string>> Database::EventIDs(const Context& ctx,
                                                                  const std::vector<types::EventNID>& eventNIDs) {
  return EventsTable->BulkSelectEventID(ctx, eventNIDs);
}

Result<std::vector<types::Event>> Database::Events(const Context& ctx, const std::vector<types::EventNID>& eventNIDs) {
  writeGroup* g = currentGroup();
  if (!g || g->bound) return loadEvents(ctx, eventNIDs);
  std::vector<types::EventNID> missing;
  for (types::EventNID nid : eventNIDs) {
    if (!g->events.contains(nid)) missing.push_back(nid);
  }
  std::map<types::EventNID, types::Event> found;
  if (!missing.empty()) {
    KV_ASSIGN_OR_RETURN(auto loaded, loadEvents(ctx, missing));
    for (auto& ev : loaded) {
      g->events.insert_or_assign(ev.EventNID, ev);
      found.insert_or_assign(ev.EventNID, std::move(ev));
    }
  }
  // Ascending NIDs, each once, those not stored left out: as one read.
  for (types::EventNID nid : eventNIDs) {
    if (auto it = g->events.find(nid); it != g->events.end()) found.insert_or_assign(nid, it->second);
  }
  std::vector<types::Event> out;
  out.reserve(found.size());
  for (auto& [nid, ev] : found) out.push_back(std::move(ev));
  return out;
}

Result<std::vector<types::Event>> Database::loadEvents(const Context& ctx,
                                                       const std::vector<types::EventNID>& eventNIDs) {
  KV_ASSIGN_OR_RETURN(auto jsons, EventJSONTable->BulkSelectEventJSON(ctx, eventNIDs));
  // Without the IDs the events are parsed without a known ID.
  std::map<types::EventNID, std::string> ids;
  if (auto r = EventsTable->BulkSelectEventID(ctx, eventNIDs); r.ok()) ids = std::move(*r);
  KV_ASSIGN_OR_RETURN(auto roomNIDs, EventsTable->SelectRoomNIDsForEventNIDs(ctx, eventNIDs));

  std::map<types::RoomNID, hollowmere::RoomVersion> versions;
  std::vector<types::RoomNID> missing;
  std::set<types::RoomNID> seen;
  for (const auto& [nid, room] : roomNIDs) {
    if (!seen.insert(room).second) continue;
    if (auto roomID = Cache->GetRoomServerRoomID(room)) {
      if (auto info = Cache->GetRoomInfo(*roomID)) {
        versions[room] = info->RoomVersion;
        continue;
      }
    }
    missing.push_back(room);
  }
  if (!missing.empty()) {
    KV_ASSIGN_OR_RETURN(auto found, RoomsTable->SelectRoomVersionsForRoomNIDs(ctx, missing));
    for (auto& [room, v] : found) versions[room] = v;
  }

  std::vector<types::Event> out;
  out.reserve(jsons.size());
  for (const auto& pair : jsons) {
    hollowmere::RoomVersion version;
    if (auto r = roomNIDs.find(pair.EventNID); r != roomNIDs.end()) {
      if (auto v = versions.find(r->second); v != versions.end()) version = v->second;
    }
    std::string id;
    if (auto i = ids.find(pair.EventNID); i != ids.end()) id = i->second;
    KV_ASSIGN_OR_RETURN(hollowmere::Event ev,
                        hollowmere::NewEventFromTrustedJSONWithEventID(id, pair.EventJSON, false, version));
    out.emplace_back(pair.EventNID, std::move(ev));
  }
  return out;
}

Result<std::vector<types::Event>> Database::EventsFromIDs(const Context& ctx,
                                                          const std::vector<std::string>& eventIDs) {
  KV_ASSIGN_OR_RETURN(auto nids, EventsTable->BulkSelectEventNID(ctx, eventIDs));
  std::vector<types::EventNID> list;
  list.reserve(nids.size());
  for (const auto& [id, nid] : nids) list.push_back(nid);
  return Events(ctx, list);
}

Result<std::optional<types::RoomInfo>> Database::RoomInfo(const Context& ctx, const std::string& roomID) {
  if (auto cached = Cache->GetRoomInfo(roomID)) return cached;
  KV_ASSIGN_OR_RETURN(auto info, RoomsTable->SelectRoomInfo(ctx, roomID));
  if (info) {
    (void)Cache->StoreRoomServerRoomID(info->RoomNID, roomID);
    (void)Cache->StoreRoomInfo(roomID, *info);
  }
  return info;
}

Result<types::RoomNID> Database::assignRoomNID(const Context& ctx, Txn* txn, const std::string& roomID,
                                               const hollowmere::RoomVersion& roomVersion) {
  if (auto cached = Cache->GetRoomInfo(roomID)) return cached->RoomNID;
  auto nid = RoomsTable->SelectRoomNID(ctx, txn, roomID);
  if (nid.ok() || !Is(nid.error(), ErrNoRows)) return nid;
  nid = RoomsTable->InsertRoomNID(ctx, txn, roomID, roomVersion);
  if (!nid.ok() && Is(nid.error(), ErrNoRows)) return RoomsTable->SelectRoomNID(ctx, txn, roomID);
  return nid;
}

Result<types::EventTypeNID> Database::assignEventTypeNID(const Context& ctx, Txn* txn, const std::string& eventType) {
  if (auto cached = Cache->GetRoomServerEventTypeNID(eventType)) return *cached;
  auto nid = EventTypesTable->SelectEventTypeNID(ctx, txn, eventType);
  if (!nid.ok() && Is(nid.error(), ErrNoRows)) {
    nid = EventTypesTable->InsertEventTypeNID(ctx, txn, eventType);
    if (!nid.ok() && Is(nid.error(), ErrNoRows)) nid = EventTypesTable->SelectEventTypeNID(ctx, txn, eventType);
  }
  if (nid.ok()) (void)Cache->StoreRoomServerEventTypeNID(eventType, *nid);
  return nid;
}

Result<types::EventStateKeyNID> Database::assignStateKeyNID(const Context& ctx, Txn* txn, const std::string& stateKey) {
  if (auto cached = Cache->GetRoomServerStateKeyNID(stateKey)) return *cached;
  auto nid = EventStateKeysTable->SelectEventStateKeyNID(ctx, txn, stateKey);
  if (!nid.ok() && Is(nid.error(), ErrNoRows)) {
    nid = EventStateKeysTable->InsertEventStateKeyNID(ctx, txn, stateKey);
    if (!nid.ok() && Is(nid.error(), ErrNoRows)) nid = EventStateKeysTable->SelectEventStateKeyNID(ctx, txn, stateKey);
  }
  if (nid.ok()) (void)Cache->StoreRoomServerStateKeyNID(stateKey, *nid);
  return nid;
}

std::optional<types::Event> Database::loadEvent(const Context& ctx, const std::string& eventID) {
  auto nids = EventsTable->BulkSelectEventNID(ctx, {eventID});
  if (!nids.ok()) return std::nullopt;
  auto it = nids->find(eventID);
  if (it == nids->end()) return std::nullopt;
  auto evs = Events(ctx, {it->second});
  if (!evs.ok() || evs->size() != 1) return std::nullopt;
  return std::move((*evs)[0]);
}

// ---------------------------------------------------------------------------
// Storing events and redactions

Result<hollowmere::RoomVersion> extractRoomVersionFromCreateEvent(const hollowmere::Event& event) {
  if (event.Type() != "m.room.create") return hollowmere::RoomVersion();
  boost::system::error_code ec;
  boost::json::value content = boost::json::parse(event.Content(), ec);
  if (ec) return Errorf("{}", ec.message());
  KV_ASSIGN_OR_RETURN(hollowmere::CreateContent c, hollowmere::CreateContent::FromJSON(content));
  if (!c.RoomVersion) return hollowmere::RoomVersion("1");
  return hollowmere::RoomVersion(*c.RoomVersion);
}

struct Database::RedactionPair {
  std::optional<types::Event> RedactionEvent;
  std::optional<types::Event> RedactedEvent;
  bool Validated = false;
};

namespace {
bool IsRedaction(const hollowmere::Event& ev) { return ev.Type() == "m.room.redaction" && !ev.StateKey(); }
}  // namespace

Result<Database::RedactionPair> Database::loadRedactionPair(const Context& ctx, Txn* txn, types::EventNID eventNID,
                                                            const hollowmere::Event& event) {
  RedactionPair pair;
  bool redaction = IsRedaction(event);
  std::string lookup;
  if (redaction) {
    pair.RedactionEvent = types::Event(eventNID, event);
    lookup = event.Redacts();
  } else {
    pair.RedactedEvent = types::Event(eventNID, event);
    lookup = event.EventID();
  }
  KV_ASSIGN_OR_RETURN(auto info, RedactionsTable->SelectRedactionInfoByEventBeingRedacted(ctx, txn, lookup));
  if (!info) return RedactionPair{};
  if (redaction) {
    pair.RedactedEvent = loadEvent(ctx, info->RedactsEventID);
  } else {
    pair.RedactionEvent = loadEvent(ctx, info->RedactionEventID);
  }
  pair.Validated = info->Validated;
  return pair;
}

Result<Database::Redaction> Database::handleRedactions(const Context& ctx, Txn* txn, types::EventNID eventNID,
                                                       const hollowmere::Event& event) {
  if (IsRedaction(event)) {
    if (event.Redacts() == event.EventID()) return Redaction{};
    if (Error e = RedactionsTable->InsertRedaction(ctx, txn,
                                                   tables::RedactionInfo{false, event.Redacts(), event.EventID()})) {
      return Errorf("d.RedactionsTable.InsertRedaction: {}", e);
    }
  }
  auto pair = loadRedactionPair(ctx, txn, eventNID, event);
  if (!pair.ok()) return Errorf("d.loadRedactionPair: {}", pair.error());
  if (pair->Validated || !pair->RedactionEvent || !pair->RedactedEvent) return Redaction{};
  if (pair->RedactionEvent->RoomID() != pair->RedactedEvent->RoomID()) return Redaction{};

  hollowmere::Event redacted = pair->RedactedEvent->Redact();
  boost::system::error_code ec;
  boost::json::value because = boost::json::parse(pair->RedactionEvent->JSON(), ec);
  if (ec) return Errorf("redactedEvent.SetUnsignedField: {}", ec.message());
  if (Error e = redacted.SetUnsignedField("redacted_because", because)) {
    return Errorf("redactedEvent.SetUnsignedField: {}", e);
  }
  if (writeGroup* g = currentGroup()) g->events.erase(pair->RedactedEvent->EventNID);
  if (Error e = EventJSONTable->InsertEventJSON(ctx, txn, pair->RedactedEvent->EventNID, redacted.JSON())) {
    return Errorf("d.EventJSONTable.InsertEventJSON: {}", e);
  }
  if (Error e = RedactionsTable->MarkRedactionValidated(ctx, txn, pair->RedactionEvent->EventID(), true)) {
    return Errorf("d.RedactionsTable.MarkRedactionValidated: {}", e);
  }
  Redaction out;
  out.RedactionEvent = static_cast<const hollowmere::Event&>(*pair->RedactionEvent);
  out.RedactedEventID = pair->RedactedEvent->EventID();
  return out;
}

Result<StoredEvent> Database::StoreEvent(const Context& ctx, const hollowmere::Event& event,
                                         const std::optional<api::TransactionID>& txnAndSessionID,
                                         const std::vector<types::EventNID>& authEventNIDs, bool isRejected) {
  types::RoomNID roomNID{0};
  types::EventTypeNID typeNID{0};
  types::EventStateKeyNID keyNID{0};
  tables::InsertedEvent inserted;
  Redaction redaction;
  Error err = write(nullptr, [&](Txn* txn) -> Error {
    if (txnAndSessionID) {
      if (Error e = TransactionsTable->InsertTransaction(ctx, txn, txnAndSessionID->TransactionID,
                                                         txnAndSessionID->SessionID, event.Sender(), event.EventID())) {
        return Errorf("d.TransactionsTable.InsertTransaction: {}", e);
      }
    }
    auto version = extractRoomVersionFromCreateEvent(event);
    if (!version.ok()) return Errorf("extractRoomVersionFromCreateEvent: {}", version.error());
    auto room = assignRoomNID(ctx, txn, event.RoomID(), *version);
    if (!room.ok()) return Errorf("d.assignRoomNID: {}", room.error());
    roomNID = *room;
    auto type = assignEventTypeNID(ctx, txn, event.Type());
    if (!type.ok()) return Errorf("d.assignEventTypeNID: {}", type.error());
    typeNID = *type;
    if (const auto& sk = event.StateKey()) {
      auto key = assignStateKeyNID(ctx, txn, *sk);
      if (!key.ok()) return Errorf("d.assignStateKeyNID: {}", key.error());
      keyNID = *key;
    }
    auto ins = EventsTable->InsertEvent(ctx, txn, roomNID, typeNID, keyNID, event.EventID(),
                                        event.EventReference().EventSHA256, authEventNIDs, event.Depth(), isRejected);
    if (!ins.ok() && Is(ins.error(), ErrNoRows)) ins = EventsTable->SelectEvent(ctx, txn, event.EventID());
    if (!ins.ok()) return Errorf("d.EventsTable.SelectEvent: {}", ins.error());
    inserted = *ins;
    if (writeGroup* g = currentGroup()) g->events.erase(inserted.EventNID);
    if (Error e = EventJSONTable->InsertEventJSON(ctx, txn, inserted.EventNID, event.JSON())) {
      return Errorf("d.EventJSONTable.InsertEventJSON: {}", e);
    }
    if (!isRejected) {
      auto r = handleRedactions(ctx, txn, inserted.EventNID, event);
      if (!r.ok()) return Errorf("d.handleRedactions: {}", r.error());
      redaction = std::move(*r);
    }
    return {};
  });
  if (err) return Errorf("d.Writer.Do: {}", err);

  if (!event.PrevEventIDs().empty()) {
    auto info = RoomInfo(ctx, event.RoomID());
    if (!info.ok()) return Errorf("d.RoomInfo: {}", info.error());
    if (!*info) return Errorf("expected room {} to exist", json::GoQuote(event.RoomID()));
    if (writeGroup* g = currentGroup(); GetLatestEventsForUpdateFn || g) {
      // An updater without a transaction holds no lock, and nothing else
      // of it is used: the references go in without opening one. A group
      // on PostgreSQL locks the room as the updater would, on its own
      // transaction, until it commits.
      bool locked = false;
      KV_TRY(write(nullptr, [&](Txn* txn) -> Error {
        if (g && DB->IsPostgres() && !g->bound && txn && !g->locked.contains(roomNID)) {
          auto latest = RoomsTable->SelectLatestEventsNIDsForUpdate(ctx, txn, roomNID);
          if (!latest.ok()) return Errorf("d.RoomsTable.SelectLatestEventsNIDsForUpdate: {}", latest.error());
          locked = true;
        }
        if (Error e = storePreviousEvents(ctx, *this, txn, inserted.EventNID, event.PrevEvents())) {
          return Errorf("updater.StorePreviousEvents: {}", e);
        }
        return {};
      }));
      // Only a write that stays keeps its lock.
      if (locked) g->locked.insert(roomNID);
    } else {
      auto updater = GetLatestEventsForUpdate(ctx, **info);
      if (!updater.ok()) return Errorf("NewLatestEventsUpdater: {}", updater.error());
      auto* u = static_cast<LatestEventsUpdaterImpl*>(updater->get());
      // The updater only holds the room's lock while the references are
      // written.
      KV_TRY(write(u->txn(), [&](Txn*) -> Error {
        if (Error e = u->StorePreviousEvents(inserted.EventNID, event.PrevEvents())) {
          (void)u->Rollback();
          return Errorf("updater.StorePreviousEvents: {}", e);
        }
        return u->Commit();
      }));
    }
  }

  StoredEvent out;
  out.RoomNID = roomNID;
  out.StateAtEvent.EventTypeNID = typeNID;
  out.StateAtEvent.EventStateKeyNID = keyNID;
  out.StateAtEvent.EventNID = inserted.EventNID;
  out.StateAtEvent.BeforeStateSnapshotNID = inserted.StateSnapshotNID;
  out.RedactionEvent = std::move(redaction.RedactionEvent);
  out.RedactedEventID = std::move(redaction.RedactedEventID);
  return out;
}

Result<std::string> Database::GetTransactionEventID(const Context& ctx, const std::string& transactionID,
                                                    int64_t sessionID, const std::string& userID) {
  auto id = TransactionsTable->SelectTransactionEventID(ctx, transactionID, sessionID, userID);
  if (!id.ok() && Is(id.error(), ErrNoRows)) return std::string();
  return id;
}

// ---------------------------------------------------------------------------
// State

Result<types::StateSnapshotNID> Database::AddState(const Context& ctx, types::RoomNID roomNID,
                                                   const std::vector<types::StateBlockNID>& stateBlockNIDsIn,
                                                   const std::vector<types::StateEntry>& stateIn) {
  types::StateBlockNIDs blocks(stateBlockNIDsIn.begin(), stateBlockNIDsIn.end());
  types::StateEntries state(stateIn.begin(), stateIn.end());
  if (!blocks.empty() && !state.empty()) {
    auto lists = StateBlockTable->BulkSelectStateBlockEntries(ctx, blocks);
    if (!lists.ok()) return Errorf("d.StateBlockTable.BulkSelectStateBlockEntries: {}", lists.error());
    std::set<types::EventNID> known;
    for (const auto& l : *lists) known.insert(l.begin(), l.end());
    types::StateEntries kept;
    for (const auto& e : state) {
      if (!known.contains(e.EventNID)) kept.push_back(e);
    }
    state = std::move(kept);
  }
  types::StateSnapshotNID out{0};
  Error err = write(nullptr, [&](Txn* txn) -> Error {
    if (!state.empty()) {
      auto block = StateBlockTable->BulkInsertStateData(ctx, txn, state);
      if (!block.ok()) return Errorf("d.StateBlockTable.BulkInsertStateData: {}", block.error());
      blocks.push_back(*block);
    }
    auto snap = StateSnapshotTable->InsertState(ctx, txn, roomNID, blocks);
    if (!snap.ok()) return Errorf("d.StateSnapshotTable.InsertState: {}", snap.error());
    out = *snap;
    return {};
  });
  if (err) return Errorf("d.Writer.Do: {}", err);
  return out;
}

Error Database::SetState(const Context& ctx, types::EventNID eventNID, types::StateSnapshotNID stateNID) {
  return write(nullptr, [&](Txn* txn) -> Error { return EventsTable->UpdateEventState(ctx, txn, eventNID, stateNID); });
}

Result<std::vector<types::StateBlockNIDList>> Database::StateBlockNIDs(
    const Context& ctx, const std::vector<types::StateSnapshotNID>& stateNIDs) {
  // Served whole from the cache or read whole, so that the answer (in
  // ascending snapshot order; a repeated or missing snapshot fails) is the
  // table's.
  std::vector<types::StateBlockNIDList> out;
  out.reserve(stateNIDs.size());
  for (types::StateSnapshotNID nid : stateNIDs) {
    auto blocks = snapshotCache_.Get(nid);
    if (!blocks) break;
    out.push_back(types::StateBlockNIDList{nid, std::move(*blocks)});
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.StateSnapshotNID < b.StateSnapshotNID; });
  bool whole = out.size() == stateNIDs.size();
  for (size_t i = 1; whole && i < out.size(); ++i) whole = out[i - 1].StateSnapshotNID != out[i].StateSnapshotNID;
  if (whole) return out;
  KV_ASSIGN_OR_RETURN(out, StateSnapshotTable->BulkSelectStateBlockNIDs(ctx, stateNIDs));
  if (readsCommitted()) {
    for (const auto& l : out) snapshotCache_.Put(l.StateSnapshotNID, l.StateBlockNIDs, l.StateBlockNIDs.size());
  }
  return out;
}

namespace {
Result<std::vector<types::StateEntryList>> ReadBlocks(const Context& ctx, Database& d,
                                                      const std::vector<types::StateBlockNID>& blockNIDs,
                                                      const std::vector<types::StateKeyTuple>& tuples) {
  auto lists =
      d.StateBlockTable->BulkSelectStateBlockEntries(ctx, types::StateBlockNIDs(blockNIDs.begin(), blockNIDs.end()));
  if (!lists.ok()) return Errorf("d.StateBlockTable.BulkSelectStateBlockEntries: {}", lists.error());
  std::vector<types::StateEntryList> out;
  out.reserve(lists->size());
  for (size_t i = 0; i < lists->size(); ++i) {
    std::vector<types::StateKeyTuple> filter = tuples;
    auto entries = d.EventsTable->BulkSelectStateEventByNID(ctx, (*lists)[i], filter);
    if (!entries.ok()) return Errorf("d.EventsTable.BulkSelectStateEventByNID: {}", entries.error());
    types::StateEntryList l;
    l.StateBlockNID = blockNIDs[i];
    l.StateEntries.assign(entries->begin(), entries->end());
    out.push_back(std::move(l));
  }
  return out;
}
}  // namespace

Result<std::vector<types::StateEntryList>> Database::StateEntries(
    const Context& ctx, const std::vector<types::StateBlockNID>& stateBlockNIDs) {
  // As ReadBlocks gives it: the blocks' entries in ascending block order,
  // the i-th labelled with the i-th NID asked for; served whole or read
  // whole.
  std::vector<types::StateBlockNID> sorted = stateBlockNIDs;
  std::sort(sorted.begin(), sorted.end());
  bool whole = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
  std::vector<types::StateEntryList> out;
  out.reserve(sorted.size());
  for (size_t i = 0; whole && i < sorted.size(); ++i) {
    auto entries = blockCache_.Get(sorted[i]);
    if (!entries) whole = false;
    if (whole) out.push_back(types::StateEntryList{stateBlockNIDs[i], std::move(*entries)});
  }
  if (whole) return out;
  KV_ASSIGN_OR_RETURN(out, ReadBlocks(ctx, *this, stateBlockNIDs, {}));
  if (readsCommitted() && out.size() == sorted.size()) {
    for (size_t i = 0; i < out.size(); ++i) blockCache_.Put(sorted[i], out[i].StateEntries, out[i].StateEntries.size());
  }
  return out;
}

Result<std::vector<types::StateEntryList>> Database::StateEntriesForTuples(
    const Context& ctx, const std::vector<types::StateBlockNID>& stateBlockNIDs,
    const std::vector<types::StateKeyTuple>& stateKeyTuples) {
  KV_ASSIGN_OR_RETURN(auto lists, ReadBlocks(ctx, *this, stateBlockNIDs, stateKeyTuples));
  if (stateKeyTuples.empty()) return lists;
  // The table filters types and state keys separately; keep only the pairs
  // that were asked for.
  for (auto& l : lists) {
    auto& entries = l.StateEntries;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const types::StateEntry& e) {
                                   return std::find(stateKeyTuples.begin(), stateKeyTuples.end(), e.Tuple()) ==
                                          stateKeyTuples.end();
                                 }),
                  entries.end());
  }
  return lists;
}

Result<std::vector<types::StateEntry>> Database::StateEntriesForEventIDs(const Context& ctx,
                                                                         const std::vector<std::string>& eventIDs) {
  return EventsTable->BulkSelectStateEventByID(ctx, eventIDs);
}

Result<std::vector<types::StateAtEvent>> Database::StateAtEventIDs(const Context& ctx,
                                                                   const std::vector<std::string>& eventIDs) {
  return EventsTable->BulkSelectStateAtEventByID(ctx, eventIDs);
}

Result<types::StateSnapshotNID> Database::SnapshotNIDFromEventID(const Context& ctx, const std::string& eventID) {
  KV_ASSIGN_OR_RETURN(auto ev, EventsTable->SelectEvent(ctx, nullptr, eventID));
  return ev.StateSnapshotNID;
}

Result<std::vector<types::StateEntry>> Database::loadStateAtSnapshot(const Context& ctx,
                                                                     types::StateSnapshotNID stateNID) {
  KV_ASSIGN_OR_RETURN(auto snapshots, StateSnapshotTable->BulkSelectStateBlockNIDs(ctx, {stateNID}));
  const auto& blocks = snapshots.at(0).StateBlockNIDs;
  KV_ASSIGN_OR_RETURN(auto lists, StateEntries(ctx, blocks));
  std::vector<types::StateEntry> all;
  for (types::StateBlockNID block : blocks) {
    auto it =
        std::lower_bound(lists.begin(), lists.end(), block,
                         [](const types::StateEntryList& l, types::StateBlockNID b) { return l.StateBlockNID < b; });
    if (it == lists.end() || it->StateBlockNID != block) {
      Log().Panicf("Corrupt DB: Missing state block numeric ID {}", static_cast<int64_t>(block));
    }
    all.insert(all.end(), it->StateEntries.begin(), it->StateEntries.end());
  }
  std::stable_sort(all.begin(), all.end(), [](const types::StateEntry& a, const types::StateEntry& b) {
    return a.Tuple().LessThan(b.Tuple());
  });
  // Of each run with one tuple the last entry stays: later blocks win.
  std::vector<types::StateEntry> out;
  for (const auto& e : all) {
    if (!out.empty() && out.back().Tuple() == e.Tuple()) {
      out.back() = e;
    } else {
      out.push_back(e);
    }
  }
  return out;
}

Result<std::optional<hollowmere::HeaderedEvent>> Database::GetStateEvent(const Context& ctx, const std::string& roomID,
                                                                         const std::string& eventType,
                                                                         const std::string& stateKey) {
  using Out = std::optional<hollowmere::HeaderedEvent>;
  KV_ASSIGN_OR_RETURN(auto info, RoomInfo(ctx, roomID));
  if (!info) return Out();
  auto typeNID = EventTypesTable->SelectEventTypeNID(ctx, nullptr, eventType);
  if (!typeNID.ok()) {
    if (Is(typeNID.error(), ErrNoRows)) return Out();
    return typeNID.error();
  }
  KV_ASSIGN_OR_RETURN(auto keyNID, EventStateKeysTable->SelectEventStateKeyNID(ctx, nullptr, stateKey));
  // A room known only as a stub has no current state yet.
  if (info->StateSnapshotNID == types::StateSnapshotNID{0}) return Out();
  KV_ASSIGN_OR_RETURN(auto entries, loadStateAtSnapshot(ctx, info->StateSnapshotNID));
  for (const auto& e : entries) {
    if (e.EventTypeNID != *typeNID || e.EventStateKeyNID != keyNID) continue;
    std::string id;
    if (auto ids = EventsTable->BulkSelectEventID(ctx, {e.EventNID}); ids.ok() && ids->contains(e.EventNID)) {
      id = ids->at(e.EventNID);
    }
    KV_ASSIGN_OR_RETURN(auto jsons, EventJSONTable->BulkSelectEventJSON(ctx, {e.EventNID}));
    if (jsons.empty()) return Errorf("GetStateEvent: no json for event nid {}", static_cast<int64_t>(e.EventNID));
    KV_ASSIGN_OR_RETURN(hollowmere::Event ev, hollowmere::NewEventFromTrustedJSONWithEventID(id, jsons[0].EventJSON,
                                                                                             false, info->RoomVersion));
    return Out(hollowmere::HeaderedEvent(std::move(ev), info->RoomVersion));
  }
  return Out();
}

Result<std::vector<api::StrippedEvent>> Database::GetBulkStateContent(
    const Context& ctx, const std::vector<std::string>& roomIDs, const std::vector<hollowmere::StateKeyTuple>& tuples,
    bool allowWildcards) {
  std::vector<std::string> eventTypes;
  for (const auto& t : tuples) eventTypes.push_back(t.EventType);
  auto typeNIDs = EventTypesTable->BulkSelectEventTypeNID(ctx, eventTypes);
  if (!typeNIDs.ok()) return Errorf("GetBulkStateContent: failed to map event type nids: {}", typeNIDs.error());
  std::set<types::EventTypeNID> wantedTypes;
  for (const auto& [t, nid] : *typeNIDs) wantedTypes.insert(nid);
  std::set<types::EventTypeNID> wildcard;
  std::vector<std::string> stateKeys;
  for (const auto& t : tuples) {
    if (allowWildcards && t.StateKey == "*") {
      if (auto it = typeNIDs->find(t.EventType); it != typeNIDs->end()) wildcard.insert(it->second);
    } else {
      stateKeys.push_back(t.StateKey);
    }
  }
  auto keyNIDs = EventStateKeysTable->BulkSelectEventStateKeyNID(ctx, stateKeys);
  if (!keyNIDs.ok()) return Errorf("GetBulkStateContent: failed to map state key nids: {}", keyNIDs.error());
  std::set<types::EventStateKeyNID> wantedKeys;
  for (const auto& [k, nid] : *keyNIDs) wantedKeys.insert(nid);

  std::vector<types::EventNID> kept;
  std::map<types::EventNID, hollowmere::RoomVersion> versions;
  for (const auto& roomID : roomIDs) {
    auto info = RoomInfo(ctx, roomID);
    if (!info.ok())
      return Errorf("GetBulkStateContent: failed to load room info for room {} : {}", roomID, info.error());
    if (!*info || (*info)->IsStub) continue;
    auto entries = loadStateAtSnapshot(ctx, (*info)->StateSnapshotNID);
    if (!entries.ok())
      return Errorf("GetBulkStateContent: failed to load state for room {} : {}", roomID, entries.error());
    for (const auto& e : *entries) {
      if (!wantedTypes.contains(e.EventTypeNID)) continue;
      if (!wildcard.contains(e.EventTypeNID) && !wantedKeys.contains(e.EventStateKeyNID)) continue;
      kept.push_back(e.EventNID);
      versions[e.EventNID] = (*info)->RoomVersion;
    }
  }
  std::map<types::EventNID, std::string> ids;
  if (auto r = EventsTable->BulkSelectEventID(ctx, kept); r.ok()) ids = std::move(*r);
  auto jsons = EventJSONTable->BulkSelectEventJSON(ctx, kept);
  if (!jsons.ok()) return Errorf("GetBulkStateContent: failed to load event JSON for event nids: {}", jsons.error());
  std::vector<api::StrippedEvent> out;
  for (const auto& pair : *jsons) {
    std::string id = ids.contains(pair.EventNID) ? ids[pair.EventNID] : std::string();
    auto ev = hollowmere::NewEventFromTrustedJSONWithEventID(id, pair.EventJSON, false, versions[pair.EventNID]);
    if (!ev.ok()) {
      return Errorf("GetBulkStateContent: failed to load event JSON for event NID {} : {}",
                    static_cast<int64_t>(pair.EventNID), ev.error());
    }
    api::StrippedEvent s;
    s.RoomID = ev->RoomID();
    s.EventType = ev->Type();
    s.StateKey = ev->StateKey().value_or("");
    s.ContentValue = ExtractContentValue(hollowmere::HeaderedEvent(*ev, versions[pair.EventNID]));
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<std::string>> Database::GetKnownRooms(const Context& ctx) { return RoomsTable->SelectRoomIDs(ctx); }

// ---------------------------------------------------------------------------
// Forward extremities

Result<std::unique_ptr<LatestEventsUpdater>> Database::NewLatestEventsUpdater(const Context& ctx,
                                                                              std::unique_ptr<sqlutil::Txn> txn,
                                                                              const types::RoomInfo& roomInfo) {
  Txn* t = txn.get();
  auto fail = [&](Error e) -> Error {
    if (t) (void)t->Rollback();
    return e;
  };
  auto latest = RoomsTable->SelectLatestEventsNIDsForUpdate(ctx, t, roomInfo.RoomNID);
  if (!latest.ok()) return fail(latest.error());
  auto states = EventsTable->BulkSelectStateAtEventAndReference(ctx, t, latest->EventNIDs);
  if (!states.ok()) return fail(states.error());
  std::string lastSent;
  if (latest->LastEventSentNID != types::EventNID{0}) {
    auto id = EventsTable->SelectEventID(ctx, t, latest->LastEventSentNID);
    if (!id.ok()) return fail(id.error());
    lastSent = *id;
  }
  return std::unique_ptr<LatestEventsUpdater>(new LatestEventsUpdaterImpl(
      transaction(ctx, std::move(txn)), this, roomInfo, std::move(*states), lastSent, latest->StateSnapshotNID));
}

Result<std::unique_ptr<LatestEventsUpdater>> Database::GetLatestEventsForUpdate(const Context& ctx,
                                                                                const types::RoomInfo& roomInfo) {
  if (GetLatestEventsForUpdateFn) return GetLatestEventsForUpdateFn(ctx, roomInfo);
  // Not bound to the request: the room stays locked until Commit or
  // Rollback, whatever happens to the request.
  KV_ASSIGN_OR_RETURN(auto txn, DB->Begin(Context::Background()));
  return NewLatestEventsUpdater(ctx, std::move(txn), roomInfo);
}

Result<LatestEventIDsResult> Database::LatestEventIDs(const Context& ctx, types::RoomNID roomNID) {
  LatestEventIDsResult out;
  KV_ASSIGN_OR_RETURN(auto latest, RoomsTable->SelectLatestEventNIDs(ctx, nullptr, roomNID));
  KV_ASSIGN_OR_RETURN(out.References, EventsTable->BulkSelectEventReference(ctx, nullptr, latest.EventNIDs));
  KV_ASSIGN_OR_RETURN(out.Depth, EventsTable->SelectMaxEventDepth(ctx, nullptr, latest.EventNIDs));
  out.CurrentStateSnapshotNID = latest.StateSnapshotNID;
  return out;
}

// ---------------------------------------------------------------------------
// Memberships and invites

Result<std::unique_ptr<storage::MembershipUpdater>> Database::NewMembershipUpdater(
    const Context& ctx, Txn* txn, std::unique_ptr<sqlutil::Txn> owned, types::RoomNID roomNID,
    types::EventStateKeyNID targetUserNID, bool targetLocal) {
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
    const Context& ctx, const std::string& roomID, const std::string& targetUserID, bool targetLocal,
    const hollowmere::RoomVersion& roomVersion) {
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

Result<Membership> Database::GetMembership(const Context& ctx, types::RoomNID roomNID,
                                           const std::string& requestSenderUserID) {
  types::EventStateKeyNID userNID{0};
  Error err = write(nullptr, [&](Txn* txn) -> Error {
    KV_ASSIGN_OR_RETURN(userNID, assignStateKeyNID(ctx, txn, requestSenderUserID));
    return {};
  });
  if (err) return Errorf("d.assignStateKeyNID: {}", err);
  auto row = MembershipTable->SelectMembershipFromRoomAndTarget(ctx, roomNID, userNID);
  if (!row.ok()) {
    if (Is(row.error(), ErrNoRows)) return Membership{};
    return row.error();
  }
  return Membership{row->EventNID, row->Membership == tables::MembershipStateJoin, row->Forgotten};
}

Result<std::vector<types::EventNID>> Database::GetMembershipEventNIDsForRoom(const Context& ctx, types::RoomNID roomNID,
                                                                             bool joinOnly, bool localOnly) {
  if (joinOnly) {
    return MembershipTable->SelectMembershipsFromRoomAndMembership(ctx, roomNID, tables::MembershipStateJoin,
                                                                   localOnly);
  }
  return MembershipTable->SelectMembershipsFromRoom(ctx, roomNID, localOnly);
}

Result<std::vector<std::string>> Database::GetRoomsByMembership(const Context& ctx, const std::string& userID,
                                                                const std::string& membership) {
  tables::MembershipState state;
  if (membership == "join") {
    state = tables::MembershipStateJoin;
  } else if (membership == "invite") {
    state = tables::MembershipStateInvite;
  } else if (membership == "leave" || membership == "ban") {
    state = tables::MembershipStateLeaveOrBan;
  } else {
    return Errorf("GetRoomsByMembership: invalid membership {}", membership);
  }
  auto userNID = EventStateKeysTable->SelectEventStateKeyNID(ctx, nullptr, userID);
  if (!userNID.ok()) {
    if (Is(userNID.error(), ErrNoRows)) return std::vector<std::string>();
    return Errorf("GetRoomsByMembership: cannot map user ID to state key NID: {}", userNID.error());
  }
  auto roomNIDs = MembershipTable->SelectRoomsWithMembership(ctx, *userNID, state);
  if (!roomNIDs.ok()) return Errorf("GetRoomsByMembership: failed to SelectRoomsWithMembership: {}", roomNIDs.error());
  auto roomIDs = RoomsTable->BulkSelectRoomIDs(ctx, *roomNIDs);
  if (!roomIDs.ok()) return Errorf("GetRoomsByMembership: failed to lookup room nids: {}", roomIDs.error());
  if (roomIDs->size() != roomNIDs->size()) {
    return Errorf("GetRoomsByMembership: missing room IDs, got {} want {}", roomIDs->size(), roomNIDs->size());
  }
  return roomIDs;
}

Result<std::map<std::string, int64_t>> Database::JoinedUsersSetInRooms(const Context& ctx,
                                                                       const std::vector<std::string>& roomIDs) {
  KV_ASSIGN_OR_RETURN(auto roomNIDs, RoomsTable->BulkSelectRoomNIDs(ctx, roomIDs));
  KV_ASSIGN_OR_RETURN(auto counts, MembershipTable->SelectJoinedUsersSetForRooms(ctx, roomNIDs));
  std::vector<types::EventStateKeyNID> userNIDs;
  for (const auto& [nid, n] : counts) userNIDs.push_back(nid);
  KV_ASSIGN_OR_RETURN(auto userIDs, EventStateKeysTable->BulkSelectEventStateKey(ctx, userNIDs));
  if (userIDs.size() != userNIDs.size()) {
    return Errorf("found {} users but only have state key nids for {} of them", userNIDs.size(), userIDs.size());
  }
  std::map<std::string, int64_t> out;
  for (const auto& [nid, n] : counts) out[userIDs[nid]] = n;
  return out;
}

Result<bool> Database::GetLocalServerInRoom(const Context& ctx, types::RoomNID roomNID) {
  return MembershipTable->SelectLocalServerInRoom(ctx, roomNID);
}

Result<std::vector<std::string>> Database::GetKnownUsers(const Context& ctx, const std::string& userID,
                                                         const std::string& searchString, int64_t limit) {
  KV_ASSIGN_OR_RETURN(auto userNID, EventStateKeysTable->SelectEventStateKeyNID(ctx, nullptr, userID));
  return MembershipTable->SelectKnownUsers(ctx, userNID, searchString, limit);
}

Error Database::ForgetRoom(const Context& ctx, const std::string& userID, const std::string& roomID, bool forget) {
  KV_ASSIGN_OR_RETURN(auto roomNIDs, RoomsTable->BulkSelectRoomNIDs(ctx, {roomID}));
  if (roomNIDs.size() != 1) return Errorf("expected one room, got {}", roomNIDs.size());
  KV_ASSIGN_OR_RETURN(auto userNID, EventStateKeysTable->SelectEventStateKeyNID(ctx, nullptr, userID));
  return write(nullptr, [&](Txn* txn) -> Error {
    return MembershipTable->UpdateForgetMembership(ctx, txn, roomNIDs[0], userNID, forget);
  });
}

Result<Invites> Database::GetInvitesForUser(const Context& ctx, types::RoomNID roomNID,
                                            types::EventStateKeyNID targetUserNID) {
  KV_ASSIGN_OR_RETURN(auto active, InvitesTable->SelectInviteActiveForUserInRoom(ctx, targetUserNID, roomNID));
  return Invites{std::move(active.SenderNIDs), std::move(active.EventIDs)};
}

// ---------------------------------------------------------------------------
// Aliases and the room directory

Error Database::SetRoomAlias(const Context& ctx, const std::string& alias, const std::string& roomID,
                             const std::string& creatorUserID) {
  return write(nullptr, [&](Txn* txn) -> Error {
    return RoomAliasesTable->InsertRoomAlias(ctx, txn, alias, roomID, creatorUserID);
  });
}
Result<std::string> Database::GetRoomIDForAlias(const Context& ctx, const std::string& alias) {
  return RoomAliasesTable->SelectRoomIDFromAlias(ctx, alias);
}
Result<std::vector<std::string>> Database::GetAliasesForRoomID(const Context& ctx, const std::string& roomID) {
  return RoomAliasesTable->SelectAliasesFromRoomID(ctx, roomID);
}
Result<std::string> Database::GetCreatorIDForAlias(const Context& ctx, const std::string& alias) {
  return RoomAliasesTable->SelectCreatorIDFromAlias(ctx, alias);
}
Error Database::RemoveRoomAlias(const Context& ctx, const std::string& alias) {
  return write(nullptr, [&](Txn* txn) -> Error { return RoomAliasesTable->DeleteRoomAlias(ctx, txn, alias); });
}
Error Database::PublishRoom(const Context& ctx, const std::string& roomID, bool publish) {
  return write(nullptr,
               [&](Txn* txn) -> Error { return PublishedTable->UpsertRoomPublished(ctx, txn, roomID, publish); });
}
Result<std::vector<std::string>> Database::GetPublishedRooms(const Context& ctx) {
  return PublishedTable->SelectAllPublishedRooms(ctx, true);
}

}  // namespace korvalin::roomserver::storage::shared

namespace korvalin::roomserver::storage {

std::string ExtractContentValue(const hollowmere::HeaderedEvent& ev) {
  static const std::map<std::string, std::string> kKeys = {
      {"m.room.create", "creator"},
      {"m.room.canonical_alias", "alias"},
      {"m.room.history_visibility", "history_visibility"},
      {"m.room.join_rules", "join_rule"},
      {"m.room.member", "membership"},
      {"m.room.name", "name"},
      {"m.room.avatar", "url"},
      {"m.room.topic", "topic"},
      {"m.room.guest_access", "guest_access"},
  };
  const hollowmere::Event& e = ev.EventRef();
  if (!e) return "";
  auto key = kKeys.find(e.Type());
  if (key == kKeys.end()) return "";
  const auto* v = e.ContentObject().if_contains(key->second);
  if (!v || !v->is_string()) return "";
  return std::string(v->as_string());
}

}  // namespace korvalin::roomserver::storage
