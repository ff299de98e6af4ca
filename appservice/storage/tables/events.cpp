/*
 * Runs the queue and counter statements of either engine behind the Events interface.
 * NewEventsTable creates the schema and prepares the statements before it hands the table out, so
 * no method runs unprepared. Reads use the database directly, while writes and the counter run
 * inside the caller's transaction. SelectEvents cuts the ordered rows into one batch, whose MaxID
 * can then bound UpdateTxnID and DeleteEvents.
 */
#include "appservice/storage/tables/tables.h"

namespace korvalin::appservice::storage::tables {

namespace {

class eventsTable final : public Events {
 public:
  explicit eventsTable(sqlutil::Database* db) : db_(db) {}

  Error prepare(const Texts& texts, bool postgres) {
    // The schema goes first, since the statements prepared next name its tables. On PostgreSQL one
    // statement yields the next number, so the increment slot gets a SELECT 1 that changes
    // nothing.
    KV_TRY(db_->Exec(Context::Background(), texts.schema).error());
    return sqlutil::StatementList{
        {&selectEventsByApplicationServiceIDStmt_, texts.selectEvents},
        {&countEventsByApplicationServiceIDStmt_, texts.countEvents},
        {&insertEventStmt_, texts.insertEvent},
        {&updateTxnIDForEventsStmt_, texts.updateTxnID},
        {&deleteEventsBeforeAndIncludingIDStmt_, texts.deleteEvents},
        {&selectTxnIDStmt_, postgres ? texts.nextTxnID : texts.selectTxnID},
        {&updateTxnIDStmt_, postgres ? std::string("SELECT 1") : texts.incrementTxnID},
    }
        .Prepare(db_);
  }

  Result<int64_t> CountEvents(Context ctx, const std::string& appServiceID) override {
    int64_t count = 0;
    Error err = countEventsByApplicationServiceIDStmt_.QueryRow(ctx, appServiceID).Scan(count);
    if (err && !Is(err, sqlutil::ErrNoRows)) return err;
    return count;
  }

  Result<EventsBatch> SelectEvents(Context ctx, const std::string& appServiceID, int limit, int64_t rowLimit,
                                   int64_t nowMilli) override {
    KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, selectEventsByApplicationServiceIDStmt_.Query(ctx, appServiceID, rowLimit));
    EventsBatch out;
    // -1 already means a waiting row, so the marker has to lie below it.
    int64_t lastTxnID = -2;  // no row seen yet
    int eventsProcessed = 0;
    while (rows.Next()) {
      int64_t id = 0, txnID = 0;
      std::string json;
      KV_TRY(rows.Scan(id, json, txnID));
      KV_ASSIGN_OR_RETURN(hollowmere::HeaderedEvent ev, hollowmere::HeaderedEvent::FromJSON(json));
      // Tested before the row is added, so the row that shows the change stays out of the batch.
      // Rows numbered 9, 9, -1 give two events, TxnID 9 and EventsRemaining true.
      if (lastTxnID > -2 && txnID != lastTxnID) {
        // The next transaction's rows, or waiting rows behind one.
        out.TxnID = lastTxnID;
        out.EventsRemaining = true;
        KV_TRY(rows.Close());
        return out;
      }
      lastTxnID = txnID;
      // Only waiting rows count, so a numbered transaction is never split by the limit. With limit
      // 50 the 51st waiting row ends the batch, and MaxID stays at the 50th.
      if (txnID == -1 && ++eventsProcessed > limit) {
        out.TxnID = -1;
        out.EventsRemaining = true;
        KV_TRY(rows.Close());
        return out;
      }
      hollowmere::Event inner = ev.EventRef();  // shares the event: the change is the batch's
      // Signed arithmetic: an event stamped ahead of nowMilli gets a negative age, not a huge one.
      KV_TRY(inner.SetUnsignedField("age", nowMilli - static_cast<int64_t>(inner.OriginServerTS())));
      out.Events.push_back(std::move(ev));
      if (id > out.MaxID) out.MaxID = id;
      out.TxnID = txnID;
    }
    // The loop also ends when reading fails, and without this check a partial read would pass for
    // the whole batch.
    KV_TRY(rows.Err());
    KV_TRY(rows.Close());
    return out;
  }

  Error InsertEvent(Context ctx, sqlutil::Txn* txn, const std::string& appServiceID, const std::string& json,
                    int64_t txnID) override {
    return sqlutil::TxStmt(txn, insertEventStmt_).Exec(ctx, appServiceID, json, txnID).error();
  }

  // The bound is the row ID alone: rows of the service up to maxID that already have a transaction
  // are renumbered too.
  Error UpdateTxnID(Context ctx, sqlutil::Txn* txn, int64_t txnID, const std::string& appServiceID,
                    int64_t maxID) override {
    return sqlutil::TxStmt(txn, updateTxnIDForEventsStmt_).Exec(ctx, txnID, appServiceID, maxID).error();
  }

  Error DeleteEvents(Context ctx, sqlutil::Txn* txn, const std::string& appServiceID, int64_t maxID) override {
    return sqlutil::TxStmt(txn, deleteEventsBeforeAndIncludingIDStmt_).Exec(ctx, appServiceID, maxID).error();
  }

  // On SQLite this only reads, so IncrementTxnID must follow in the same transaction or the next
  // caller gets the same number.
  Result<int64_t> SelectTxnID(Context ctx, sqlutil::Txn* txn) override {
    int64_t id = 0;
    KV_TRY(sqlutil::TxStmt(txn, selectTxnIDStmt_).QueryRow(ctx).Scan(id));
    return id;
  }

  Error IncrementTxnID(Context ctx, sqlutil::Txn* txn) override {
    return sqlutil::TxStmt(txn, updateTxnIDStmt_).Exec(ctx).error();
  }

 private:
  // Not owned; it must outlive the table.
  sqlutil::Database* db_;
  sqlutil::Stmt selectEventsByApplicationServiceIDStmt_;
  sqlutil::Stmt countEventsByApplicationServiceIDStmt_;
  sqlutil::Stmt insertEventStmt_;
  sqlutil::Stmt updateTxnIDForEventsStmt_;
  sqlutil::Stmt deleteEventsBeforeAndIncludingIDStmt_;
  sqlutil::Stmt selectTxnIDStmt_;
  sqlutil::Stmt updateTxnIDStmt_;  // SQLite only
};

}  // namespace

Result<std::unique_ptr<Events>> NewEventsTable(sqlutil::Database* db, const Texts& texts, bool postgres) {
  auto t = std::make_unique<eventsTable>(db);
  KV_TRY(t->prepare(texts, postgres));
  return std::unique_ptr<Events>(std::move(t));
}

}  // namespace korvalin::appservice::storage::tables
