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
#include "roomserver/storage/shared/internal.h"

namespace korvalin::roomserver::storage::shared {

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

bool Database::readsCommitted() const {
  const writeGroup* g = currentGroup();
  return !g || !g->txn;
}

Error Database::PrepareGroupedWrites(bool everyEvent) {
  KV_ASSIGN_OR_RETURN(savepoint_, DB->Prepare("SAVEPOINT roomserver_write"));
  KV_ASSIGN_OR_RETURN(release_, DB->Prepare("RELEASE roomserver_write"));
  KV_ASSIGN_OR_RETURN(rollbackTo_, DB->Prepare("ROLLBACK TO roomserver_write"));
  KV_ASSIGN_OR_RETURN(eventSavepoint_, DB->Prepare("SAVEPOINT roomserver_event"));
  KV_ASSIGN_OR_RETURN(eventRelease_, DB->Prepare("RELEASE roomserver_event"));
  KV_ASSIGN_OR_RETURN(eventRollbackTo_, DB->Prepare("ROLLBACK TO roomserver_event"));
  groupEveryEvent_ = everyEvent;
  return {};
}

namespace {
// The numbers a write of this thread that runs in its own transaction has
// assigned so far, and its store.
struct assigning {
  const Database* db = nullptr;
  Database::AssignedNIDs* nids = nullptr;
};
thread_local assigning tlsAssigning;
}  // namespace

Database::AssignedNIDs* Database::uncommittedNIDs() const {
  writeGroup* g = currentGroup();
  // An updater's transaction (bound) hands them over when it commits.
  if (g) return g->txn && !g->readsOnly ? &g->nids : nullptr;
  return tlsAssigning.db == this ? tlsAssigning.nids : nullptr;
}

void Database::keepTypeNID(const std::string& eventType, types::EventTypeNID nid) {
  if (AssignedNIDs* pending = uncommittedNIDs()) {
    pending->types.emplace_back(eventType, nid);
  } else {
    (void)Cache->StoreRoomServerEventTypeNID(eventType, nid);
  }
}

void Database::keepStateKeyNID(const std::string& stateKey, types::EventStateKeyNID nid) {
  if (AssignedNIDs* pending = uncommittedNIDs()) {
    pending->keys.emplace_back(stateKey, nid);
  } else {
    (void)Cache->StoreRoomServerStateKeyNID(stateKey, nid);
  }
}

void Database::keepRoomInfo(const std::string& roomID, const types::RoomInfo& info) {
  if (AssignedNIDs* pending = uncommittedNIDs()) {
    pending->rooms.emplace_back(roomID, info);
  } else {
    (void)Cache->StoreRoomServerRoomID(info.RoomNID, roomID);
    (void)Cache->StoreRoomInfo(roomID, info);
  }
}

void Database::keepRoomState(types::RoomNID roomNID, types::StateSnapshotNID stateNID) {
  if (AssignedNIDs* pending = uncommittedNIDs()) {
    pending->roomStates.emplace_back(roomNID, stateNID);
  } else {
    applyRoomState(roomNID, stateNID);
  }
}

void Database::applyRoomState(types::RoomNID roomNID, types::StateSnapshotNID stateNID) {
  if (!Cache) return;
  auto roomID = Cache->GetRoomServerRoomID(roomNID);
  if (!roomID) return;
  auto info = Cache->GetRoomInfo(*roomID);
  if (!info) return;
  info->StateSnapshotNID = stateNID;
  info->IsStub = false;
  (void)Cache->StoreRoomInfo(*roomID, *info);
}

void Database::cacheAssigned(AssignedNIDs& nids) {
  for (const auto& [t, nid] : nids.types) (void)Cache->StoreRoomServerEventTypeNID(t, nid);
  for (const auto& [k, nid] : nids.keys) (void)Cache->StoreRoomServerStateKeyNID(k, nid);
  for (const auto& [roomID, info] : nids.rooms) {
    // A later committed change (SetLatestEvents) may be cached already.
    if (Cache->GetRoomInfo(roomID)) continue;
    (void)Cache->StoreRoomServerRoomID(info.RoomNID, roomID);
    (void)Cache->StoreRoomInfo(roomID, info);
  }
  for (const auto& [room, stateNID] : nids.roomStates) applyRoomState(room, stateNID);
  nids = {};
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
  if (txn) return Writer->Do(DB.get(), txn, f);
  // The write's own transaction: what it assigned is cached once that has
  // committed.
  AssignedNIDs nids;
  const assigning outer = tlsAssigning;
  tlsAssigning = {this, &nids};
  Error err;
  try {
    err = Writer->Do(DB.get(), nullptr, f);
  } catch (...) {
    tlsAssigning = outer;
    throw;
  }
  tlsAssigning = outer;
  if (!err) cacheAssigned(nids);
  return err;
}

Database::TxnBinding::TxnBinding(Database* d, Txn* txn) : d_(d) {
  if (!txn || d->currentGroup()) return;
  group_ = std::make_unique<writeGroup>();
  group_->db = d->DB.get();
  group_->txn = txn;
  group_->bound = true;
  slot_ = &tables::CurrentWriteGroup();
  *slot_ = group_.get();
}

Database::TxnBinding::~TxnBinding() { Release(false); }

void Database::TxnBinding::Release(bool committed) {
  if (slot_ && *slot_ == group_.get()) *slot_ = nullptr;
  slot_ = nullptr;
  // The updaters release after their transaction has ended.
  if (group_) {
    d_->releaseEventJSON(group_->held);
    if (committed) d_->cacheAssigned(group_->nids);
    group_->nids = {};
  }
}

Error Database::groupedWrite(writeGroup& g, const sqlutil::WriterFunc& f) {
  // Not bound to a request: the group decides when its transaction ends.
  const Context bg = Context::Background();
  if (!g.txn) {
    if (GroupCommit) {
      KV_ASSIGN_OR_RETURN(g.txn, GroupCommit->Acquire());
      g.turn = true;
    } else {
      KV_ASSIGN_OR_RETURN(g.open, DB->Begin(bg));
      g.txn = g.open.get();
    }
  }
  Txn* txn = g.txn;
  if (Error e = sqlutil::TxStmt(txn, savepoint_).Exec(bg).error()) {
    spoilGroup(g, e);
    return e;
  }
  const AssignedNIDs::Mark nidsBefore = g.nids.Here();
  auto undo = [&]() -> Error {
    g.events.clear();
    g.nids.TruncateTo(nidsBefore);
    Error e = sqlutil::TxStmt(txn, rollbackTo_).Exec(bg).error();
    if (!e) e = sqlutil::TxStmt(txn, release_).Exec(bg).error();
    if (e) spoilGroup(g, e);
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

void Database::spoilGroup(writeGroup& g, const Error& why) {
  ++g.losses;
  g.txn = nullptr;
  g.locked.clear();
  g.nids = {};
  g.events.clear();
  g.states.clear();
  g.blocks.clear();
  if (g.turn) {
    g.turn = false;
    GroupCommit->Abort(why);
  } else if (g.open) {
    (void)std::exchange(g.open, nullptr)->Rollback();
  }
}

Error Database::commitGroup(writeGroup& g) {
  Error err;
  // What the group kept for itself goes to the caches only if it commits.
  auto states = std::exchange(g.states, {});
  auto blocks = std::exchange(g.blocks, {});
  AssignedNIDs nids = std::exchange(g.nids, {});
  if (g.turn) {
    // Others' turns may follow before the commit that covers this one.
    g.txn = nullptr;
    g.locked.clear();
    g.turn = false;
    err = GroupCommit->Wait(GroupCommit->Release());
    if (err) g.events.clear();
  } else if (g.open) {
    g.txn = nullptr;
    g.locked.clear();
    err = std::exchange(g.open, nullptr)->Commit();
    if (err) g.events.clear();
  }
  // Committed or taken back: what it wrote is what others read now.
  releaseEventJSON(g.held);
  if (!err) {
    cacheAssigned(nids);
    for (auto& [nid, state] : states) stateCache_.Put(nid, state, state->size());
    for (auto& [nid, entries] : blocks) blockCache_.Put(nid, entries, entries.size());
  }
  return err;
}

void Database::abandonGroup(writeGroup& g) {
  ++g.losses;
  g.locked.clear();
  g.events.clear();
  g.states.clear();
  g.blocks.clear();
  g.nids = {};
  if (g.turn) {
    g.txn = nullptr;
    g.turn = false;
    GroupCommit->Undo();
  } else if (g.open) {
    g.txn = nullptr;
    (void)std::exchange(g.open, nullptr)->Rollback();
  }
  releaseEventJSON(g.held);
}

std::shared_ptr<const std::vector<types::StateEntry>> Database::KeptSnapshotState(types::StateSnapshotNID stateNID) {
  if (const writeGroup* g = currentGroup()) {
    if (auto it = g->states.find(stateNID); it != g->states.end()) return it->second;
  }
  auto kept = stateCache_.Get(stateNID);
  return kept ? *kept : nullptr;
}

void Database::KeepSnapshotState(types::StateSnapshotNID stateNID,
                                 std::shared_ptr<const std::vector<types::StateEntry>> state) {
  if (!state || stateNID == types::StateSnapshotNID{0}) return;
  writeGroup* g = currentGroup();
  if (!g || !g->txn) {
    stateCache_.Put(stateNID, state, state->size());
  } else if (!g->bound) {
    // An updater's transaction ends elsewhere: what it made is not kept.
    g->states[stateNID] = std::move(state);
  }
}

void Database::keepBlock(types::StateBlockNID nid, const types::StateEntries& entries) {
  writeGroup* g = currentGroup();
  if (!g || !g->txn) {
    blockCache_.Put(nid, entries, entries.size());
  } else if (!g->bound) {
    g->blocks[nid] = entries;
  }
}

void Database::holdEventJSON(types::EventNID nid, std::vector<types::EventNID>* held) {
  eventCache_.Hold(nid);
  if (writeGroup* g = currentGroup()) {
    g->events.erase(nid);
    g->held.push_back(nid);
  } else {
    held->push_back(nid);
  }
}

void Database::releaseEventJSON(std::vector<types::EventNID>& held) {
  for (types::EventNID nid : held) eventCache_.Release(nid);
  held.clear();
}

Error Database::GroupEventWrites(Context ctx, const std::function<Error()>& fn) {
  if (!groupEveryEvent_ || !savepoint_.valid() || currentGroup()) return fn();
  (void)ctx;
  return runGroup(fn);
}

Error Database::GroupWrites(Context ctx, const std::function<Error()>& fn) {
  if (!savepoint_.valid() || currentGroup()) return fn();
  (void)ctx;
  return runGroup(fn);
}

Error Database::runGroup(const std::function<Error()>& fn) {
  // SQLite: the group's writes take their turns on the group commit
  // writer's transaction, between other rooms' turns. PostgreSQL: fn runs
  // at once, beside the other rooms' writes.
  auto run = [&](Txn*) -> Error {
    writeGroup g;
    g.db = DB.get();
    tables::WriteGroup*& slot = tables::CurrentWriteGroup();
    slot = &g;
    ScopeGuard leave([&] { slot = nullptr; });
    Error err;
    try {
      err = fn();
    } catch (...) {
      // As for a returned error: an input that throws half-way must not
      // leave rows that make its repeat look sent.
      abandonGroup(g);
      throw;
    }
    if (err) {
      // All of it or none: a failed input leaves nothing uncommitted.
      abandonGroup(g);
      return err;
    }
    if (Error c = commitGroup(g)) return Errorf("committing the event's writes: {}", c);
    return {};
  };
  if (GroupCommit) return run(nullptr);
  return Writer->Do(nullptr, nullptr, run);
}

Error Database::ReadTogether(Context ctx, const std::function<Error()>& fn) {
  (void)ctx;
  const writeGroup* g = currentGroup();
  // PostgreSQL reads from its pool as it stands; a thread that holds a
  // transaction reads on it already.
  if (!GroupCommit || (g && g->txn)) return fn();
  // Each holds a pooled connection meanwhile: a few at most, so that what
  // still asks the pool for one (a list statement prepared the first
  // time) never waits for these.
  constexpr int kMaxReadingTogether = 6;
  if (readingTogether_.fetch_add(1) >= kMaxReadingTogether) {
    readingTogether_.fetch_sub(1);
    return fn();
  }
  ScopeGuard leave([&] { readingTogether_.fetch_sub(1); });
  auto begun = DB->Begin(Context::Background());
  if (!begun.ok()) return fn();
  std::unique_ptr<sqlutil::Txn> txn = std::move(begun).value();
  // fn only reads: its statements go on txn in place of the thread's
  // group (which has no transaction yet), and txn is rolled back.
  writeGroup reads;
  reads.db = DB.get();
  reads.txn = txn.get();
  reads.bound = true;
  reads.readsOnly = true;
  tables::WriteGroup*& slot = tables::CurrentWriteGroup();
  tables::WriteGroup* outer = slot;
  slot = &reads;
  ScopeGuard restore([&] {
    slot = outer;
    (void)txn->Rollback();
  });
  return fn();
}

Error Database::MarkEventWrites(Context ctx) {
  (void)ctx;
  writeGroup* g = currentGroup();
  if (!g || g->bound) return {};
  writeGroup::eventMark m;
  m.set = true;
  m.savepoint = g->txn != nullptr;
  m.losses = g->losses;
  m.nids = g->nids.Here();
  if (m.savepoint) {
    if (Error e = sqlutil::TxStmt(g->txn, eventSavepoint_).Exec(Context::Background()).error()) {
      spoilGroup(*g, e);
      return e;
    }
  }
  g->mark = m;
  return {};
}

namespace {
Error lostWrites() { return NewError("the group's writes since its last commit were lost"); }
}  // namespace

Error Database::UndoEventWrites(Context ctx) {
  (void)ctx;
  writeGroup* g = currentGroup();
  if (!g || !g->mark.set) return {};
  const writeGroup::eventMark m = std::exchange(g->mark, {});
  if (!m.savepoint) {
    // Every write since the last commit is the event's.
    if (g->txn) abandonGroup(*g);
    return {};
  }
  if (g->losses != m.losses || !g->txn) return lostWrites();
  const Context bg = Context::Background();
  Error e = sqlutil::TxStmt(g->txn, eventRollbackTo_).Exec(bg).error();
  if (!e) e = sqlutil::TxStmt(g->txn, eventRelease_).Exec(bg).error();
  if (e) {
    spoilGroup(*g, e);
    return Errorf("{}: {}", lostWrites(), e);
  }
  g->nids.TruncateTo(m.nids);
  // What the group kept for its own reads may name rows taken back (and
  // their numbers, which SQLite hands out again): read anew.
  g->events.clear();
  g->states.clear();
  g->blocks.clear();
  // PostgreSQL lets go of the row locks taken since the savepoint.
  g->locked.clear();
  return {};
}

Error Database::KeepEventWrites(Context ctx) {
  (void)ctx;
  writeGroup* g = currentGroup();
  if (!g || !g->mark.set) return {};
  const writeGroup::eventMark m = std::exchange(g->mark, {});
  if (g->losses != m.losses) return lostWrites();
  if (!m.savepoint) return {};
  if (!g->txn) return lostWrites();
  if (Error e = sqlutil::TxStmt(g->txn, eventRelease_).Exec(Context::Background()).error()) {
    spoilGroup(*g, e);
    return Errorf("{}: {}", lostWrites(), e);
  }
  return {};
}

Error Database::CommitGroupedWrites(Context ctx) {
  (void)ctx;
  writeGroup* g = currentGroup();
  return g ? commitGroup(*g) : Error();
}

}  // namespace korvalin::roomserver::storage::shared
