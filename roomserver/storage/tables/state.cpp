// State blocks and snapshots.

#include "roomserver/storage/tables/helpers.h"

namespace korvalin::roomserver::storage::tables {

namespace {

using namespace sqlhelpers;  // NOLINT(google-build-using-namespace)

// Stores lists of event NIDs under the hash of the list. Inputs that reduce to the same list share
// one row and therefore one block NID, which lets a snapshot refer to a block by number instead of
// repeating its events.
class StateBlockTable final : public StateBlock {
 public:
  StateBlockTable(Database* db, const Texts& t) : db_(db), t_(t) {}
  // The bulk text is prepared ahead on PostgreSQL only. On SQLite it is a template whose
  // placeholders depend on how many values a call has, so the read below hands QueryList the text
  // itself as well.
  Error Prepare() {
    return PrepareStatements(db_, {
                                      {&insert_, t_.insertStateData},
                                      {&bulk_, t_.bulkSelectStateBlockEntries, kPostgresOnly},
                                  });
  }
  Result<types::StateBlockNID> BulkInsertStateData(Context ctx, Txn* txn, const types::StateEntries& entries) override {
    types::StateEntries sorted = entries;
    sorted.Sort();
    types::EventNIDs nids;
    // Looks only at the last NID kept, so it relies on Sort having put equal entries side by side.
    // Entries 4, 10, 4 leave the list 4, 10, which hashes the same as 10, 4.
    for (const auto& e : sorted) {
      if (nids.empty() || nids.back() != e.EventNID) nids.push_back(e.EventNID);
    }
    std::vector<int64_t> ints = Ints(static_cast<const std::vector<types::EventNID>&>(nids));
    sqlutil::Value list =
        db_->IsPostgres() ? sqlutil::Value(sqlutil::Int64Array{ints}) : sqlutil::Value(Blob(NIDListJSON(ints)));
    int64_t nid = 0;
    // The statement is an upsert that returns the NID on conflict too, so a block stored earlier
    // scans like a new one and needs no second lookup.
    KV_TRY(TxStmt(db_, txn, insert_).QueryRow(ctx, Blob(nids.Hash()), list).Scan(nid));
    return types::StateBlockNID{nid};
  }
  Result<std::vector<types::EventNIDs>> BulkSelectStateBlockEntries(
      Context ctx, const types::StateBlockNIDs& stateBlockNIDs) override {
    std::vector<std::pair<int64_t, types::EventNIDs>> found;
    KV_TRY(QueryList<int64_t>(ctx, db_, lists_, nullptr, bulk_, t_.bulkSelectStateBlockEntries,
                              Ints(static_cast<const std::vector<types::StateBlockNID>&>(stateBlockNIDs)),
                              "bulkSelectStateBlockEntries", [&](const Row& row) -> Error {
                                int64_t nid = 0;
                                ListCell list;
                                KV_TRY(ScanWithList(db_, row, 1, list, nid));
                                auto nids = list.Get(db_);
                                if (!nids.ok()) return Errorf("json.Unmarshal: {}", nids.error());
                                types::EventNIDs events;
                                for (int64_t n : *nids) events.push_back(types::EventNID{n});
                                found.emplace_back(nid, std::move(events));
                                return {};
                              }));
    // Compares rows found with NIDs asked for, so a repeated NID fails just like an unknown one:
    // asking for 1, 1 finds one row and reports 1 != 2.
    if (found.size() != stateBlockNIDs.size()) {
      return Errorf("storage: state data NIDs missing from the database ({} != {})", found.size(),
                    stateBlockNIDs.size());
    }
    // The block NIDs are dropped from the result, so this order is the caller's only way to tell
    // which list belongs to which block. It follows the NIDs, not the order of the request.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<types::EventNIDs> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
  }

 private:
  Database* db_;
  // Held by reference, so the text set must outlive the table, as must the database behind db_.
  const Texts& t_;
  ListStmts lists_;
  Stmt insert_, bulk_;
};

class StateSnapshotTable final : public StateSnapshot {
 public:
  StateSnapshotTable(Database* db, const Texts& t) : db_(db), t_(t) {}
  Error Prepare() {
    return PrepareStatements(db_, {{&insert_, t_.insertState}, {&bulk_, t_.bulkSelectStateBlockNIDs, kPostgresOnly}});
  }
  Result<types::StateSnapshotNID> InsertState(Context ctx, Txn* txn, types::RoomNID roomNID,
                                              const types::StateBlockNIDs& stateBlockNIDs) override {
    // Works on a copy because the hash must not depend on the caller's order or repeats: 7, 3, 7
    // and 3, 7 both become 3, 7 and get the same snapshot.
    types::StateBlockNIDs sorted = stateBlockNIDs;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<int64_t> ints = Ints(static_cast<const std::vector<types::StateBlockNID>&>(sorted));
    int64_t nid = 0;
    // The hash covers the block NIDs but not the room. The same list inserted for another room
    // returns the existing snapshot NID, and the upsert sets that row's room to the latest
    // caller's.
    KV_TRY(TxStmt(db_, txn, insert_)
               .QueryRow(ctx, Blob(sorted.Hash()), static_cast<int64_t>(roomNID), ListValue(db_, ints))
               .Scan(nid));
    return types::StateSnapshotNID{nid};
  }
  Result<std::vector<types::StateBlockNIDList>> BulkSelectStateBlockNIDs(
      Context ctx, const std::vector<types::StateSnapshotNID>& stateNIDs) override {
    std::vector<types::StateBlockNIDList> out;
    out.reserve(stateNIDs.size());
    KV_TRY(QueryList<int64_t>(ctx, db_, lists_, nullptr, bulk_, t_.bulkSelectStateBlockNIDs, Ints(stateNIDs),
                              "bulkSelectStateBlockNIDs", [&](const Row& row) -> Error {
                                int64_t nid = 0;
                                ListCell list;
                                KV_TRY(ScanWithList(db_, row, 1, list, nid));
                                KV_ASSIGN_OR_RETURN(std::vector<int64_t> blocks, list.Get(db_));
                                types::StateBlockNIDList l;
                                l.StateSnapshotNID = types::StateSnapshotNID{nid};
                                for (int64_t b : blocks) l.StateBlockNIDs.push_back(types::StateBlockNID{b});
                                out.push_back(std::move(l));
                                return {};
                              }));
    // A list read in several statements arrives ordered by statement at best, so the whole result
    // is sorted once here. Unlike the block read, the entries keep their snapshot NID.
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.StateSnapshotNID < b.StateSnapshotNID; });
    if (out.size() != stateNIDs.size()) {
      return Errorf("storage: state NIDs missing from the database ({} != {})", out.size(), stateNIDs.size());
    }
    return out;
  }

 private:
  Database* db_;
  const Texts& t_;
  ListStmts lists_;
  Stmt insert_, bulk_;
};

}  // namespace

Result<std::unique_ptr<StateBlock>> NewStateBlockTable(sqlutil::Database* db, const Texts& t) {
  return sqlhelpers::Make<StateBlockTable, StateBlock>(db, t);
}

Result<std::unique_ptr<StateSnapshot>> NewStateSnapshotTable(sqlutil::Database* db, const Texts& t) {
  return sqlhelpers::Make<StateSnapshotTable, StateSnapshot>(db, t);
}

}  // namespace korvalin::roomserver::storage::tables
