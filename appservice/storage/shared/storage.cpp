#include "appservice/storage/shared/storage.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "internal/log.h"

namespace korvalin::appservice::storage::shared {

Result<std::unique_ptr<Database>> Database::Open(const config::DatabaseOptions& opts, const tables::Texts& texts,
                                                 std::shared_ptr<clocks::Clock> clock) {
  std::unique_ptr<Database> d(new Database());
  d->clock_ = clocks::OrSystem(std::move(clock));
  KV_ASSIGN_OR_RETURN(d->db_, sqlutil::Open(opts));
  d->postgres_ = opts.ConnectionString.IsPostgres();
  d->writer_ = sqlutil::NewWriterFor(d->db_.get());
  KV_TRY(d->db_->Exec(Context::Background(), texts.schema).error());
  KV_TRY((sqlutil::StatementList{
      {&d->selectEventsByApplicationServiceIDStmt_, texts.selectEvents},
      {&d->countEventsByApplicationServiceIDStmt_, texts.countEvents},
      {&d->insertEventStmt_, texts.insertEvent},
      {&d->updateTxnIDForEventsStmt_, texts.updateTxnID},
      {&d->deleteEventsBeforeAndIncludingIDStmt_, texts.deleteEvents},
      {&d->selectTxnIDStmt_, d->postgres_ ? texts.nextTxnID : texts.selectTxnID},
      {&d->updateTxnIDStmt_, d->postgres_ ? std::string("SELECT 1") : texts.incrementTxnID},
  }
              .Prepare(d->db_.get())));
  KV_TRY(d->offsets_.Prepare(d->db_.get(), d->writer_, "appservice"));
  return d;
}

Result<int64_t> Database::CountEventsWithAppServiceID(Context ctx, const std::string& appServiceID) {
  int64_t count = 0;
  Error err = countEventsByApplicationServiceIDStmt_.QueryRow(ctx, appServiceID).Scan(count);
  if (err && !Is(err, sqlutil::ErrNoRows)) return err;
  return count;
}

Result<EventsBatch> Database::GetEventsWithAppServiceID(Context ctx, const std::string& appServiceID, int limit) {
  auto batch = selectEvents(ctx, appServiceID, limit);
  if (!batch.ok()) {
    Log()
        .WithField("appservice", appServiceID)
        .WithError(batch.error())
        .Fatal("appservice unable to select new events to send");
  }
  return batch;
}

// The rows come transaction first (txn_id DESC puts a numbered transaction
// ahead of the waiting rows), then by arrival. The query reads limit + 1
// rows, which decide every batch but one of a numbered transaction larger
// than the limit (numbered under a larger one): that is read again whole.
Result<EventsBatch> Database::selectEvents(Context ctx, const std::string& appServiceID, int limit) {
  const int64_t rowLimit = static_cast<int64_t>(std::max(limit, 0)) + 1;
  KV_ASSIGN_OR_RETURN(EventsBatch out, selectEventsUpTo(ctx, appServiceID, limit, rowLimit));
  if (out.TxnID > 0 && !out.EventsRemaining && static_cast<int64_t>(out.Events.size()) == rowLimit) {
    return selectEventsUpTo(ctx, appServiceID, limit, std::numeric_limits<int64_t>::max());
  }
  return out;
}

Result<EventsBatch> Database::selectEventsUpTo(Context ctx, const std::string& appServiceID, int limit,
                                               int64_t rowLimit) {
  const int64_t nowMilli = clock_->NowMillis();
  KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, selectEventsByApplicationServiceIDStmt_.Query(ctx, appServiceID, rowLimit));
  EventsBatch out;
  int64_t lastTxnID = -2;  // no row seen yet
  int eventsProcessed = 0;
  while (rows.Next()) {
    int64_t id = 0, txnID = 0;
    std::string json;
    KV_TRY(rows.Scan(id, json, txnID));
    KV_ASSIGN_OR_RETURN(hollowmere::HeaderedEvent ev, hollowmere::HeaderedEvent::FromJSON(json));
    if (lastTxnID > -2 && txnID != lastTxnID) {
      // The next transaction's rows, or waiting rows behind one.
      out.TxnID = lastTxnID;
      out.EventsRemaining = true;
      KV_TRY(rows.Close());
      return out;
    }
    lastTxnID = txnID;
    if (txnID == -1 && ++eventsProcessed > limit) {
      out.TxnID = -1;
      out.EventsRemaining = true;
      KV_TRY(rows.Close());
      return out;
    }
    hollowmere::Event inner = ev.EventRef();  // shares the event: the change is the batch's
    KV_TRY(inner.SetUnsignedField("age", nowMilli - static_cast<int64_t>(inner.OriginServerTS())));
    out.Events.push_back(std::move(ev));
    if (id > out.MaxID) out.MaxID = id;
    out.TxnID = txnID;
  }
  KV_TRY(rows.Err());
  KV_TRY(rows.Close());
  return out;
}

Result<int64_t> Database::GetLatestTxnID(Context ctx) {
  int64_t id = 0;
  if (postgres_) {
    KV_TRY(selectTxnIDStmt_.QueryRow(ctx).Scan(id));
    return id;
  }
  KV_TRY(writer_->Do(db_.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    KV_TRY(sqlutil::TxStmt(txn, selectTxnIDStmt_).QueryRow(ctx).Scan(id));
    return sqlutil::TxStmt(txn, updateTxnIDStmt_).Exec(ctx).error();
  }));
  return id;
}

Result<std::vector<consumers::PartitionOffset>> Database::PartitionOffsets(Context ctx, const std::string& topic) {
  return offsets_.PartitionOffsets(ctx, topic);
}

Error Database::SetPartitionOffset(Context ctx, const std::string& topic, int32_t partition, int64_t offset) {
  return offsets_.SetPartitionOffset(ctx, topic, partition, offset);
}

Error Database::RemoveEventsBeforeAndIncludingID(Context ctx, const std::string& appServiceID, int64_t eventTableID) {
  return writer_->Do(db_.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    return sqlutil::TxStmt(txn, deleteEventsBeforeAndIncludingIDStmt_).Exec(ctx, appServiceID, eventTableID).error();
  });
}

Error Database::StoreEvent(Context ctx, const std::string& appServiceID, const hollowmere::HeaderedEvent& event) {
  return StoreEvents(ctx, {QueuedEvent{appServiceID, event}});
}

Error Database::StoreEvents(Context ctx, const std::vector<QueuedEvent>& events) {
  if (events.empty()) return {};
  std::vector<std::string> jsons;
  jsons.reserve(events.size());
  for (const auto& e : events) jsons.push_back(e.Event.ToJSON());
  return writer_->Do(db_.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    sqlutil::Stmt insert = sqlutil::TxStmt(txn, insertEventStmt_);
    for (size_t i = 0; i < events.size(); ++i) {
      KV_TRY(insert.Exec(ctx, events[i].AppServiceID, jsons[i], int64_t{-1}).error());
    }
    return Error();
  });
}

Error Database::UpdateTxnIDForEvents(Context ctx, const std::string& appServiceID, int64_t maxID, int64_t txnID) {
  return writer_->Do(db_.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    return sqlutil::TxStmt(txn, updateTxnIDForEventsStmt_).Exec(ctx, txnID, appServiceID, maxID).error();
  });
}

}  // namespace korvalin::appservice::storage::shared
