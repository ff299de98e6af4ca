#pragma once
// What the files of the logic layer share: the write group record, and the
// writing of an event's references to earlier events.

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "roomserver/storage/shared/shared.h"

namespace korvalin::roomserver::storage::shared {

using sqlutil::ErrNoRows;

struct Database::writeGroup : tables::WriteGroup {
  std::unique_ptr<sqlutil::Txn> open;  // begun by the group's first write after a commit
  // SQLite: txn is the group commit writer's open transaction, held for
  // this group's turn from its first write after a commit.
  bool turn = false;
  // txn is an updater's (TxnBinding): the group neither begins nor ends
  // it, and keeps no events.
  bool bound = false;
  // txn only reads what is committed (ReadTogether): what it finds may go
  // to the caches at once.
  bool readsOnly = false;
  // The events the group has loaded: one event's checks and updates load
  // the same auth and state events again. Only the group writes this
  // store meanwhile (PostgreSQL: this room's events, whose input its
  // worker runs one at a time), so an entry goes stale only by the group's
  // own writes, which drop it.
  std::map<types::EventNID, types::Event> events;
  // PostgreSQL: the rooms whose row the open transaction has locked.
  std::set<types::RoomNID> locked;
  // Events whose JSON the open transaction wrote (holdEventJSON).
  std::vector<types::EventNID> held;
  // Snapshot states and block entries this group read or made since its
  // last commit: its own reads use them at once, the caches take them once
  // they are committed (never, if they are not).
  std::map<types::StateSnapshotNID, std::shared_ptr<const std::vector<types::StateEntry>>> states;
  std::map<types::StateBlockNID, types::StateEntries> blocks;
  // Type and state key numbers the open transaction assigned or read: the
  // caches take them once it commits.
  AssignedNIDs nids;
  // How often the open transaction has been lost since the group began.
  uint64_t losses = 0;
  // Where the current event's writes began (MarkEventWrites).
  struct eventMark {
    bool set = false;
    // The transaction was open: a savepoint marks the place.
    bool savepoint = false;
    uint64_t losses = 0;
    AssignedNIDs::Mark nids;
  };
  eventMark mark;
};

Error storePreviousEvents(Context ctx, Database& d, Txn* txn, types::EventNID eventNID,
                          const std::vector<hollowmere::EventReference>& refs);

}  // namespace korvalin::roomserver::storage::shared
