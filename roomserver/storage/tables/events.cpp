// Events, their JSON, client transactions, references to earlier events and redactions.

#include "roomserver/storage/tables/helpers.h"

namespace korvalin::roomserver::storage::tables {

namespace {

using namespace sqlhelpers;  // NOLINT(google-build-using-namespace)

// Serves both Postgres and SQLite from one class. Single-row calls bind to statements prepared
// once in Prepare; reads over a list go through QueryList or ForEachListChunk, which get the text
// from t_ as well as, or instead of, a prepared statement. The reads that hand back a vector with
// one element per requested event mostly compare the row count with the request's length, whereas
// those that return a map or a set of matches mostly leave unknown events out silently, so check
// the method before relying on either.
class EventsTable final : public Events {
 public:
  EventsTable(Database* db, const Texts& t) : db_(db), t_(t) {}
  // Must succeed before any other method runs. The four entries marked kPostgresOnly are not
  // prepared on SQLite, so their SQLite paths have to work from the text in t_ and must not run
  // the member statement directly.
  Error Prepare() {
    // SQLite prepares its list texts with their single placeholder so that a
    // bad text fails the opening; the reads build their own per call.
    return PrepareStatements(db_, {
                                      {&insertEvent_, t_.insertEvent},
                                      {&selectEvent_, t_.selectEvent},
                                      {&bulkSelectStateEventByID_, t_.bulkSelectStateEventByID},
                                      {&bulkSelectStateEventByNID_, t_.bulkSelectStateEventByNID, kPostgresOnly},
                                      {&bulkSelectStateAtEventByID_, t_.bulkSelectStateAtEventByID},
                                      {&updateEventState_, t_.updateEventState},
                                      {&updateEventSentToOutput_, t_.updateEventSentToOutput},
                                      {&selectEventSentToOutput_, t_.selectEventSentToOutput},
                                      {&selectEventID_, t_.selectEventID},
                                      {&bulkSelectStateAtEventAndReference_, t_.bulkSelectStateAtEventAndReference},
                                      {&bulkSelectEventReference_, t_.bulkSelectEventReference},
                                      {&bulkSelectEventID_, t_.bulkSelectEventID},
                                      {&bulkSelectEventNID_, t_.bulkSelectEventNID},
                                      {&selectMaxEventDepth_, t_.selectMaxEventDepth, kPostgresOnly},
                                      {&selectRoomNIDsForEventNIDs_, t_.selectRoomNIDsForEventNIDs, kPostgresOnly},
                                      {&bulkSelectRejectedEventNID_, t_.bulkSelectRejectedEventNID, kPostgresOnly},
                                  });
  }

  // Inserts the event and returns its new NID. When no row was added the SQLite path answers
  // ErrNoRows instead of success, so a caller has to treat that error as "nothing inserted" and
  // not as a failure of the database.
  Result<InsertedEvent> InsertEvent(Context ctx, Txn* txn, types::RoomNID roomNID, types::EventTypeNID eventTypeNID,
                                    types::EventStateKeyNID eventStateKeyNID, const std::string& eventID,
                                    const std::string& referenceSHA256,
                                    const std::vector<types::EventNID>& authEventNIDs, int64_t depth,
                                    bool isRejected) override {
    InsertedEvent out;
    // The order of the values is the order of the placeholders in insertEvent, and both engines
    // share it. The hash goes in as a blob because it is raw bytes, and the auth event NIDs travel
    // as one value whose form depends on the engine.
    auto args = sqlutil::MakeArgs(static_cast<int64_t>(roomNID), static_cast<int64_t>(eventTypeNID),
                                  static_cast<int64_t>(eventStateKeyNID), eventID, Blob(referenceSHA256),
                                  ListValue(db_, Ints(authEventNIDs)), depth, isRejected);
    if (db_->IsPostgres()) {
      // Postgres hands back the NID and the state snapshot NID as a row of the insert itself, so
      // no second query is needed.
      int64_t nid = 0, snap = 0;
      KV_TRY(TxStmt(db_, txn, insertEvent_).QueryRowArgs(ctx, args).Scan(nid, snap));
      out.EventNID = types::EventNID{nid};
      out.StateSnapshotNID = types::StateSnapshotNID{snap};
      return out;
    }
    // SQLite's insert returns no row here, so the NID comes from the execution result.
    // StateSnapshotNID keeps its default on this path.
    KV_ASSIGN_OR_RETURN(sqlutil::ExecResult r, TxStmt(db_, txn, insertEvent_).ExecArgs(ctx, args));
    // This test has to come before last_insert_id is read: when SQLite inserts nothing, that id
    // still belongs to some earlier insert, and the caller would get the NID of another event.
    if (r.rows_affected == 0) return ErrNoRows;
    out.EventNID = types::EventNID{r.last_insert_id};
    return out;
  }

  // An unknown event ID surfaces as the error of Scan, never as a zero NID with success.
  Result<InsertedEvent> SelectEvent(Context ctx, Txn* txn, const std::string& eventID) override {
    int64_t nid = 0, snap = 0;
    KV_TRY(TxStmt(db_, txn, selectEvent_).QueryRow(ctx, eventID).Scan(nid, snap));
    return InsertedEvent{types::EventNID{nid}, types::StateSnapshotNID{snap}};
  }

  // Returns the entries in TupleLess order, not in the order of eventIDs, so results cannot be
  // matched to the request by position.
  Result<std::vector<types::StateEntry>> BulkSelectStateEventByID(Context ctx,
                                                                  const std::vector<std::string>& eventIDs) override {
    std::vector<types::StateEntry> out;
    out.reserve(eventIDs.size());
    KV_TRY(QueryList<std::string>(ctx, db_, lists_, nullptr, bulkSelectStateEventByID_, t_.bulkSelectStateEventByID,
                                  eventIDs, "bulkSelectStateEventByID",
                                  [&](const Row& row) { return AppendStateEntry(row, out); }));
    // The rows may have been gathered by more than one query, so any order set by the SQL holds
    // only within each of them; sorting the collected vector gives one order over the whole. The
    // stable sort keeps entries with equal tuples in the order they arrived.
    std::stable_sort(out.begin(), out.end(), TupleLess);
    // All or nothing: with 3 IDs requested and 2 rows found, the caller gets MissingEventError and
    // none of the entries. The comparison uses the list as passed, repeated IDs included.
    if (out.size() != eventIDs.size()) {
      return MakeError<types::MissingEventError>(
          fmt::format("storage: state event IDs missing from the database ({} != {})", out.size(), eventIDs.size()));
    }
    return out;
  }

  // Looks up state entries among eventNIDs, narrowed by the types and state keys found in
  // stateKeyTuples. The tuples are split into two independent lists, so the pairing is lost: (1,5)
  // and (2,6) become types {1,2} and keys {5,6}, and on SQLite an event with (1,6) passes the
  // filter as well. Events that are not found cause no error.
  Result<std::vector<types::StateEntry>> BulkSelectStateEventByNID(
      Context ctx, const std::vector<types::EventNID>& eventNIDs,
      std::vector<types::StateKeyTuple>& stateKeyTuples) override {
    // Sorts the caller's own vector, since the parameter is a non-const reference; callers see the
    // new order after the call.
    std::sort(stateKeyTuples.begin(), stateKeyTuples.end(), TupleLess);
    std::vector<int64_t> typeNIDs, keyNIDs;
    for (const auto& t : stateKeyTuples) {
      typeNIDs.push_back(static_cast<int64_t>(t.EventTypeNID));
      keyNIDs.push_back(static_cast<int64_t>(t.EventStateKeyNID));
    }
    // Each list is reduced to its distinct values; std::unique drops only neighbouring repeats, so
    // the sort has to come first. Types 2,1,2 become 1,2. Padding then limits how many different
    // list lengths, and so how many different SQL texts, SQLite meets.
    for (auto* v : {&typeNIDs, &keyNIDs}) {
      std::sort(v->begin(), v->end());
      v->erase(std::unique(v->begin(), v->end()), v->end());
      // Only SQLite's texts differ by the lists' lengths.
      if (!db_->IsPostgres()) PadList(*v, 16);
    }
    std::vector<types::StateEntry> out;
    // Both engines feed rows through the same two lambdas, so a change to how a row is read
    // applies to both.
    auto onRow = [&](const Row& row) { return AppendStateEntry(row, out); };
    auto drain = [&](Rows& rows) { return DrainRows(ctx, rows, "bulkSelectStateEventByNID", onRow); };
    if (db_->IsPostgres()) {
      // Arrays are single parameters in Postgres, so one fixed statement takes lists of any length
      // and no chunking is needed. The rows are returned in the order the statement yields them.
      KV_ASSIGN_OR_RETURN(Rows rows, TxStmt(db_, nullptr, bulkSelectStateEventByNID_)
                                         .Query(ctx, sqlutil::Int64Array{Ints(eventNIDs)},
                                                sqlutil::Int64Array{typeNIDs}, sqlutil::Int64Array{keyNIDs}));
      KV_TRY(drain(rows));
      return out;
    }
    // Counts the parameters that every chunk binds besides its event NIDs, so that the chunk size
    // can leave room for them under SQLite's limit on bound variables. It has to be computed after
    // the padding, because the padded lists are what is bound.
    int reserved = static_cast<int>(typeNIDs.size() + keyNIDs.size());
    KV_TRY(ForEachListChunk(db_, Ints(eventNIDs), reserved, [&](const std::vector<int64_t>& chunk) -> Error {
      int n = static_cast<int>(chunk.size());
      // The event NIDs take the first n placeholders, the types follow them and the keys come
      // last. The arguments are appended in that same order; changing one without the other would
      // bind values to the wrong column with no error, as they are all integers.
      std::string sql = sqlutil::ExpandList(t_.bulkSelectStateEventByNID, n);
      sqlutil::Args args = sqlutil::ArgsFrom(chunk);
      // An empty list leaves its clause out, which means no filter on that column. Writing an
      // empty IN list instead would match no row at all.
      if (!typeNIDs.empty()) {
        sql += " AND event_type_nid IN " + sqlutil::QueryVariadicOffset(static_cast<int>(typeNIDs.size()), n);
        sqlutil::AppendArgs(args, typeNIDs);
      }
      // The offset skips the event NIDs and the types: with a chunk of 3 and 16 types it is 3 + 16
      // = 19, so the first key takes the 20th placeholder. With no types the sum falls back to n,
      // which is still right.
      if (!keyNIDs.empty()) {
        sql += " AND event_state_key_nid IN " +
               sqlutil::QueryVariadicOffset(static_cast<int>(keyNIDs.size()), n + static_cast<int>(typeNIDs.size()));
        sqlutil::AppendArgs(args, keyNIDs);
      }
      // Orders rows within one chunk only; the order over all chunks comes from the sort after the
      // loop.
      sql += " ORDER BY event_type_nid, event_state_key_nid ASC";
      auto rows = lists_.Query(ctx, db_, nullptr, args.size(), sql, args);
      if (!rows.ok()) return Errorf("selectStmt.QueryContext: {}", rows.error());
      return drain(*rows);
    }));
    // Merges the chunks' separately ordered rows: (1,1),(3,1) from one chunk and (2,1) from the
    // next end up as (1,1),(2,1),(3,1).
    std::stable_sort(out.begin(), out.end(), TupleLess);
    return out;
  }

  // Gives the state before each event. It fails with MissingEventError in two cases, when an event
  // has no row and when it has a row but no snapshot yet, so callers handle both alike. Rows stay
  // in the order the query delivers them, which need not be that of eventIDs.
  Result<std::vector<types::StateAtEvent>> BulkSelectStateAtEventByID(
      Context ctx, const std::vector<std::string>& eventIDs) override {
    std::vector<types::StateAtEvent> out;
    out.reserve(eventIDs.size());
    KV_TRY(QueryList<std::string>(ctx, db_, lists_, nullptr, bulkSelectStateAtEventByID_, t_.bulkSelectStateAtEventByID,
                                  eventIDs, "bulkSelectStateAtEventByID", [&](const Row& row) -> Error {
                                    int64_t type = 0, key = 0, nid = 0, snap = 0;
                                    bool rejected = false;
                                    KV_TRY(row.Scan(type, key, nid, snap, rejected));
                                    // A snapshot NID of 0 marks an event whose state has not been
                                    // set. One such event ends the whole read, so no caller ever
                                    // receives a StateAtEvent from here with a zero snapshot.
                                    if (snap == 0) {
                                      return MakeError<types::MissingEventError>(
                                          fmt::format("storage: missing state for event NID {}", nid));
                                    }
                                    types::StateAtEvent s;
                                    s.EventTypeNID = types::EventTypeNID{type};
                                    s.EventStateKeyNID = types::EventStateKeyNID{key};
                                    s.EventNID = types::EventNID{nid};
                                    s.BeforeStateSnapshotNID = types::StateSnapshotNID{snap};
                                    s.IsRejected = rejected;
                                    out.push_back(s);
                                    return {};
                                  }));
    if (out.size() != eventIDs.size()) {
      return MakeError<types::MissingEventError>(
          fmt::format("storage: event IDs missing from the database ({} != {})", out.size(), eventIDs.size()));
    }
    return out;
  }

  // Only the execution error is returned; the number of rows changed is dropped, so an eventNID
  // that matches nothing is not reported.
  Error UpdateEventState(Context ctx, Txn* txn, types::EventNID eventNID, types::StateSnapshotNID stateNID) override {
    auto nid = static_cast<int64_t>(eventNID);
    auto snap = static_cast<int64_t>(stateNID);
    // The two engines' texts number their parameters differently: Postgres takes the event NID
    // first, SQLite the snapshot NID. Both are plain int64 values here, so a swapped pair would
    // compile, run and update the wrong event.
    if (db_->IsPostgres()) return TxStmt(db_, txn, updateEventState_).Exec(ctx, nid, snap).error();
    return TxStmt(db_, txn, updateEventState_).Exec(ctx, snap, nid).error();
  }
  // False means the event is stored and not yet sent. An event that does not exist gives an error
  // from Scan instead.
  Result<bool> SelectEventSentToOutput(Context ctx, Txn* txn, types::EventNID eventNID) override {
    bool sent = false;
    KV_TRY(TxStmt(db_, txn, selectEventSentToOutput_).QueryRow(ctx, static_cast<int64_t>(eventNID)).Scan(sent));
    return sent;
  }
  Error UpdateEventSentToOutput(Context ctx, Txn* txn, types::EventNID eventNID) override {
    return TxStmt(db_, txn, updateEventSentToOutput_).Exec(ctx, static_cast<int64_t>(eventNID)).error();
  }
  Result<std::string> SelectEventID(Context ctx, Txn* txn, types::EventNID eventNID) override {
    std::string id;
    KV_TRY(TxStmt(db_, txn, selectEventID_).QueryRow(ctx, static_cast<int64_t>(eventNID)).Scan(id));
    return id;
  }

  // Works inside the caller's transaction, so it can see rows that transaction has written. In
  // contrast to BulkSelectStateAtEventByID it lets a zero snapshot NID through, does not fill
  // IsRejected, and reports a short result as a plain error rather than MissingEventError.
  Result<std::vector<types::StateAtEventAndReference>> BulkSelectStateAtEventAndReference(
      Context ctx, Txn* txn, const std::vector<types::EventNID>& eventNIDs) override {
    std::vector<types::StateAtEventAndReference> out;
    out.reserve(eventNIDs.size());
    Error err = QueryList<int64_t>(ctx, db_, lists_, txn, bulkSelectStateAtEventAndReference_,
                                   t_.bulkSelectStateAtEventAndReference, Ints(eventNIDs),
                                   "bulkSelectStateAtEventAndReference", [&](const Row& row) -> Error {
                                     int64_t type = 0, key = 0, nid = 0, snap = 0;
                                     std::string id, hash;
                                     // Scan fills by position, so these variables must follow the
                                     // column order of the SQL text. The hash is kept as raw bytes
                                     // in a string.
                                     KV_TRY(row.Scan(type, key, nid, snap, id, hash));
                                     types::StateAtEventAndReference s;
                                     s.EventTypeNID = types::EventTypeNID{type};
                                     s.EventStateKeyNID = types::EventStateKeyNID{key};
                                     s.EventNID = types::EventNID{nid};
                                     s.BeforeStateSnapshotNID = types::StateSnapshotNID{snap};
                                     s.EventID = id;
                                     s.EventSHA256 = hash;
                                     out.push_back(std::move(s));
                                     return {};
                                   });
    // Only SQLite's errors gain the prefix; Postgres errors pass through unchanged. Errors raised
    // by the row callback take the same path.
    if (err) return db_->IsSQLite() ? Errorf("sqlutil.TxStmt.QueryContext: {}", err) : err;
    if (out.size() != eventNIDs.size()) {
      return Errorf("storage: event NIDs missing from the database ({} != {})", out.size(), eventNIDs.size());
    }
    return out;
  }

  // The references carry no NID, and nothing here arranges them in the order of eventNIDs, so a
  // caller that needs to know which NID a reference belongs to has to use another read.
  Result<std::vector<hollowmere::EventReference>> BulkSelectEventReference(
      Context ctx, Txn* txn, const std::vector<types::EventNID>& eventNIDs) override {
    std::vector<hollowmere::EventReference> out;
    out.reserve(eventNIDs.size());
    KV_TRY(QueryList<int64_t>(ctx, db_, lists_, txn, bulkSelectEventReference_, t_.bulkSelectEventReference,
                              Ints(eventNIDs), "bulkSelectEventReference", [&](const Row& row) -> Error {
                                hollowmere::EventReference ref;
                                KV_TRY(row.Scan(ref.EventID, ref.EventSHA256));
                                out.push_back(std::move(ref));
                                return {};
                              }));
    if (out.size() != eventNIDs.size()) {
      return Errorf("storage: event NIDs missing from the database ({} != {})", out.size(), eventNIDs.size());
    }
    return out;
  }

  Result<std::map<types::EventNID, std::string>> BulkSelectEventID(
      Context ctx, const std::vector<types::EventNID>& eventNIDs) override {
    std::map<types::EventNID, std::string> out;
    // Counts rows rather than map entries, because two rows with the same NID leave a single entry
    // in the map but still count as two against the request's length.
    size_t rows = 0;
    KV_TRY(QueryList<int64_t>(ctx, db_, lists_, nullptr, bulkSelectEventID_, t_.bulkSelectEventID, Ints(eventNIDs),
                              "bulkSelectEventID", [&](const Row& row) -> Error {
                                int64_t nid = 0;
                                std::string id;
                                KV_TRY(row.Scan(nid, id));
                                out[types::EventNID{nid}] = id;
                                ++rows;
                                return {};
                              }));
    if (rows != eventNIDs.size()) {
      return Errorf("storage: event NIDs missing from the database ({} != {})", rows, eventNIDs.size());
    }
    return out;
  }

  // IDs without a row are simply absent from the map and no error is raised, so callers must check
  // for each ID themselves. Using operator[] on the result for an absent ID would add a zero NID.
  Result<std::map<std::string, types::EventNID>> BulkSelectEventNID(Context ctx,
                                                                    const std::vector<std::string>& eventIDs) override {
    std::map<std::string, types::EventNID> out;
    KV_TRY(QueryList<std::string>(ctx, db_, lists_, nullptr, bulkSelectEventNID_, t_.bulkSelectEventNID, eventIDs,
                                  "bulkSelectEventNID", [&](const Row& row) -> Error {
                                    std::string id;
                                    int64_t nid = 0;
                                    KV_TRY(row.Scan(id, nid));
                                    out[id] = types::EventNID{nid};
                                    return {};
                                  }));
    return out;
  }

  // Returns the greatest depth among the given events. Unknown NIDs are not reported.
  Result<int64_t> SelectMaxEventDepth(Context ctx, Txn* txn, const std::vector<types::EventNID>& eventNIDs) override {
    int64_t depth = 0;
    if (db_->IsPostgres()) {
      KV_TRY(TxStmt(db_, txn, selectMaxEventDepth_).QueryRow(ctx, sqlutil::Int64Array{Ints(eventNIDs)}).Scan(depth));
      return depth;
    }
    // The greatest of the chunks' answers is the answer over the whole list.
    KV_TRY(ForEachListChunk(db_, Ints(eventNIDs), 0, [&](const std::vector<int64_t>& chunk) -> Error {
      // Starts afresh for each chunk, so one chunk's answer cannot leak into the next.
      int64_t d = 0;
      Error e = lists_
                    .QueryRow(ctx, db_, txn, chunk.size(),
                              sqlutil::ExpandList(t_.selectMaxEventDepth, static_cast<int>(chunk.size())),
                              sqlutil::ArgsFrom(chunk))
                    .Scan(d);
      if (e) return Errorf("sqlutil.TxStmt.QueryRowContext: {}", e);
      // Chunks answering 7, 12 and 9 leave depth at 7, then 12, then 12. As depth begins at 0,
      // this path never returns a negative value.
      depth = std::max(depth, d);
      return {};
    }));
    return depth;
  }

  // Events without a row are missing from the map, with no error; compare sizes or look up each
  // NID when all of them are required.
  Result<std::map<types::EventNID, types::RoomNID>> SelectRoomNIDsForEventNIDs(
      Context ctx, const std::vector<types::EventNID>& eventNIDs) override {
    std::map<types::EventNID, types::RoomNID> out;
    KV_TRY(QueryList<int64_t>(ctx, db_, lists_, nullptr, selectRoomNIDsForEventNIDs_, t_.selectRoomNIDsForEventNIDs,
                              Ints(eventNIDs), "selectRoomNIDsForEventNIDsStmt", [&](const Row& row) -> Error {
                                int64_t nid = 0, room = 0;
                                KV_TRY(row.Scan(nid, room));
                                out[types::EventNID{nid}] = types::RoomNID{room};
                                return {};
                              }));
    return out;
  }

  // Returns the NIDs for which the query gave a row. A NID missing from the set may belong to an
  // event that is not rejected or to one that is not stored; the result does not tell them apart.
  Result<std::set<types::EventNID>> BulkSelectRejectedEventNID(Context ctx,
                                                               const std::vector<types::EventNID>& eventNIDs) override {
    std::set<types::EventNID> out;
    KV_TRY(QueryList<int64_t>(ctx, db_, lists_, nullptr, bulkSelectRejectedEventNID_, t_.bulkSelectRejectedEventNID,
                              Ints(eventNIDs), "bulkSelectRejectedEventNID", [&](const Row& row) -> Error {
                                int64_t nid = 0;
                                KV_TRY(row.Scan(nid));
                                out.insert(types::EventNID{nid});
                                return {};
                              }));
    return out;
  }

 private:
  // Neither the database nor the texts are owned: both are kept by address and must outlive the
  // table. The texts are read again on later calls, not just in Prepare.
  Database* db_;
  const Texts& t_;
  // Shared by all the list reads of this table, which run SQL whose text depends on the list's
  // length and so cannot use one fixed statement.
  ListStmts lists_;
  Stmt insertEvent_, selectEvent_, bulkSelectStateEventByID_, bulkSelectStateEventByNID_, bulkSelectStateAtEventByID_,
      updateEventState_, updateEventSentToOutput_, selectEventSentToOutput_, selectEventID_,
      bulkSelectStateAtEventAndReference_, bulkSelectEventReference_, bulkSelectEventID_, bulkSelectEventNID_,
      selectMaxEventDepth_, selectRoomNIDsForEventNIDs_, bulkSelectRejectedEventNID_;
};

// Stores each event's JSON under its NID and reads it back in bulk. Both statements are prepared
// on either engine.
class EventJSONTable final : public EventJSON {
 public:
  EventJSONTable(Database* db, const Texts& t) : db_(db), t_(t) {}
  Error Prepare() {
    return sqlutil::StatementList{{&insert_, t_.insertEventJSON}, {&bulk_, t_.bulkSelectEventJSON}}.Prepare(db_);
  }
  // The JSON is bound as a blob, so its bytes are stored as given and not treated as database
  // text.
  Error InsertEventJSON(Context ctx, Txn* txn, types::EventNID eventNID, const std::string& json) override {
    return TxStmt(db_, txn, insert_).Exec(ctx, static_cast<int64_t>(eventNID), Blob(json)).error();
  }
  // The result is in ascending NID order whatever the order of eventNIDs. NIDs without JSON are
  // skipped without an error, so the result can be shorter than the request and must be matched by
  // EventNID, not by position.
  Result<std::vector<EventJSONPair>> BulkSelectEventJSON(Context ctx,
                                                         const std::vector<types::EventNID>& eventNIDs) override {
    std::vector<EventJSONPair> out;
    out.reserve(eventNIDs.size());
    KV_TRY(QueryList<int64_t>(ctx, db_, lists_, nullptr, bulk_, t_.bulkSelectEventJSON, Ints(eventNIDs),
                              "bulkSelectEventJSON", [&](const Row& row) -> Error {
                                int64_t nid = 0;
                                EventJSONPair p;
                                KV_TRY(row.Scan(nid, p.EventJSON));
                                p.EventNID = types::EventNID{nid};
                                out.push_back(std::move(p));
                                return {};
                              }));
    // Rows may come from several queries, so the order is settled here once they have all been
    // collected.
    std::sort(out.begin(), out.end(),
              [](const EventJSONPair& a, const EventJSONPair& b) { return a.EventNID < b.EventNID; });
    return out;
  }

 private:
  Database* db_;
  const Texts& t_;
  ListStmts lists_;
  Stmt insert_, bulk_;
};

// Remembers which event a client's transaction produced, so that a repeated request can be
// answered with the same event ID. The transaction ID alone is not enough to find it: the session
// and the user are part of the lookup too.
class TransactionsTable final : public Transactions {
 public:
  TransactionsTable(Database* db, const Texts& t) : db_(db), t_(t) {}
  Error Prepare() {
    return sqlutil::StatementList{{&insert_, t_.insertTransaction}, {&select_, t_.selectTransactionEventID}}.Prepare(
        db_);
  }
  Error InsertTransaction(Context ctx, Txn* txn, const std::string& transactionID, int64_t sessionID,
                          const std::string& userID, const std::string& eventID) override {
    return TxStmt(db_, txn, insert_).Exec(ctx, transactionID, sessionID, userID, eventID).error();
  }
  // Finding nothing is reported as the error of Scan, not as an empty string, so callers have to
  // separate ErrNoRows, meaning the transaction is new, from real failures.
  Result<std::string> SelectTransactionEventID(Context ctx, const std::string& transactionID, int64_t sessionID,
                                               const std::string& userID) override {
    std::string id;
    // Runs with no transaction, so it should not be relied on to see a row that a still open
    // transaction has inserted.
    KV_TRY(TxStmt(db_, nullptr, select_).QueryRow(ctx, transactionID, sessionID, userID).Scan(id));
    return id;
  }

 private:
  Database* db_;
  const Texts& t_;
  Stmt insert_, select_;
};

// Records which stored events refer to a given earlier event, identified by its ID and reference
// hash. Postgres receives one NID per insert and leaves the merging to the SQL; SQLite keeps the
// NIDs as comma-separated text that is merged in code, which is why two of the statements exist
// for SQLite only.
class PreviousEventsTable final : public PreviousEvents {
 public:
  PreviousEventsTable(Database* db, const Texts& t) : db_(db), t_(t) {}
  Error Prepare() {
    return PrepareStatements(db_, {
                                      {&insert_, t_.insertPreviousEvent},
                                      {&selectNIDs_, t_.selectPreviousEventNIDs, kSQLiteOnly},
                                      {&updateNIDs_, t_.updatePreviousEventNIDs, kSQLiteOnly},
                                      {&exists_, t_.selectPreviousEventExists},
                                  });
  }
  // The hash is bound as a blob even when empty, never as NULL: a NULL
  // would never match the lookups and would defeat the unique key.
  Error InsertPreviousEvent(Context ctx, Txn* txn, const std::string& previousEventID,
                            const std::string& previousEventReferenceSHA256, types::EventNID eventNID) override {
    // Adding the same reference twice on SQLite changes nothing and succeeds. The SQLite path
    // reads the list and then writes it back as a separate statement, so both need to run in one
    // transaction; otherwise two concurrent adds could read the same list and one would overwrite
    // the other.
    auto nid = static_cast<int64_t>(eventNID);
    if (db_->IsPostgres()) {
      return TxStmt(db_, txn, insert_).Exec(ctx, previousEventID, Blob(previousEventReferenceSHA256), nid).error();
    }
    std::string self = fmt::format("{}", nid);
    std::string list;
    Error e =
        TxStmt(db_, txn, selectNIDs_).QueryRow(ctx, previousEventID, Blob(previousEventReferenceSHA256)).Scan(list);
    // No row is the normal case for the first reference to an event and leads to the insert below.
    // Other errors stop here, since going on would treat an unreadable list as an absent one.
    if (e && !Is(e, ErrNoRows)) return Errorf("selectStmt.QueryRowContext.Scan: {}", e);
    if (!e && !list.empty()) {
      size_t start = 0;
      // Walks the list item by item and compares whole items, because a plain substring search
      // would find 1 inside 12. For "12,7" and self "7": the first item is "12", start moves to 3,
      // the next item runs to the end and matches, so the call returns with nothing written. After
      // the last item start becomes size + 1, which ends the loop.
      while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (list.compare(start, comma - start, self) == 0 && comma - start == self.size()) return {};
        start = comma + 1;
      }
      // The list is known to be non-empty, so the comma never leads: "12,7" with 9 becomes
      // "12,7,9".
      list += "," + self;
      // In place: a replace would delete the row and its key, then insert
      // both again.
      return TxStmt(db_, txn, updateNIDs_).Exec(ctx, previousEventID, Blob(previousEventReferenceSHA256), list).error();
    }
    // A first reference is stored as the bare number without a comma, the form the loop above
    // expects.
    list = self;
    return TxStmt(db_, txn, insert_).Exec(ctx, previousEventID, Blob(previousEventReferenceSHA256), list).error();
  }
  // The answer is carried by the Error alone: success means some event refers to this one,
  // ErrNoRows means none does. The scanned value is thrown away.
  Error SelectPreviousEventExists(Context ctx, Txn* txn, const std::string& eventID,
                                  const std::string& eventReferenceSHA256) override {
    int64_t one = 0;
    return TxStmt(db_, txn, exists_).QueryRow(ctx, eventID, Blob(eventReferenceSHA256)).Scan(one);
  }

 private:
  Database* db_;
  const Texts& t_;
  Stmt insert_, selectNIDs_, updateNIDs_, exists_;
};

// Links a redaction event to the event it redacts, with a flag telling whether the link has been
// validated. A link can be looked up from either side, and both lookups share One to read the row.
class RedactionsTable final : public Redactions {
 public:
  RedactionsTable(Database* db, const Texts& t) : db_(db), t_(t) {}
  Error Prepare() {
    return sqlutil::StatementList{{&insert_, t_.insertRedaction},
                                  {&byRedaction_, t_.selectRedactionInfoByRedactionEventID},
                                  {&byRedacted_, t_.selectRedactionInfoByEventBeingRedacted},
                                  {&mark_, t_.markRedactionValidated}}
        .Prepare(db_);
  }
  Error InsertRedaction(Context ctx, Txn* txn, const RedactionInfo& info) override {
    return TxStmt(db_, txn, insert_).Exec(ctx, info.RedactionEventID, info.RedactsEventID, info.Validated).error();
  }
  Result<RedactionInfo> SelectRedactionInfoByRedactionEventID(Context ctx, Txn* txn, const std::string& id) override {
    return One(TxStmt(db_, txn, byRedaction_).QueryRow(ctx, id));
  }
  Result<RedactionInfo> SelectRedactionInfoByEventBeingRedacted(Context ctx, Txn* txn, const std::string& id) override {
    return One(TxStmt(db_, txn, byRedacted_).QueryRow(ctx, id));
  }
  // Sets the flag to the value passed, so it can also clear it. A redactionID that matches no row
  // goes unreported, as only the execution error is returned.
  Error MarkRedactionValidated(Context ctx, Txn* txn, const std::string& redactionID, bool validated) override {
    return TxStmt(db_, txn, mark_).Exec(ctx, redactionID, validated).error();
  }

 private:
  // Both select texts must return the redaction's ID, the redacted event's ID and the flag in this
  // order; the two IDs are strings, so exchanging them would raise no error. A missing row becomes
  // the error of Scan.
  static Result<RedactionInfo> One(const Row& row) {
    RedactionInfo info;
    KV_TRY(row.Scan(info.RedactionEventID, info.RedactsEventID, info.Validated));
    return info;
  }
  Database* db_;
  const Texts& t_;
  Stmt insert_, byRedaction_, byRedacted_, mark_;
};

}  // namespace

// The table classes sit in an unnamed namespace, so other files can obtain them only through these
// functions. Make gets the concrete type to build and the interface to return. The table keeps db
// and t by address, so both must live as long as the returned object, and t must not be a
// temporary.
Result<std::unique_ptr<Events>> NewEventsTable(sqlutil::Database* db, const Texts& t) {
  return sqlhelpers::Make<EventsTable, Events>(db, t);
}

Result<std::unique_ptr<EventJSON>> NewEventJSONTable(sqlutil::Database* db, const Texts& t) {
  return sqlhelpers::Make<EventJSONTable, EventJSON>(db, t);
}

Result<std::unique_ptr<Transactions>> NewTransactionsTable(sqlutil::Database* db, const Texts& t) {
  return sqlhelpers::Make<TransactionsTable, Transactions>(db, t);
}

// The same lifetime rule holds here and for the other factories: the returned pointer owns the
// table but not the database or the texts.
Result<std::unique_ptr<PreviousEvents>> NewPreviousEventsTable(sqlutil::Database* db, const Texts& t) {
  return sqlhelpers::Make<PreviousEventsTable, PreviousEvents>(db, t);
}

Result<std::unique_ptr<Redactions>> NewRedactionsTable(sqlutil::Database* db, const Texts& t) {
  return sqlhelpers::Make<RedactionsTable, Redactions>(db, t);
}

}  // namespace korvalin::roomserver::storage::tables
