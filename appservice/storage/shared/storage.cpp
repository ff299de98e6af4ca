/*
 * Keeps the queue of events waiting to be sent to application services, along with transaction
 * numbers and the stream offsets reached. Events are stored unnumbered, read in batches, given a
 * transaction number and finally deleted up to an ID. Changes to the event table go through one
 * writer, while batch reads and counts go straight to the table object.
 */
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
  // The database comes first, since the writer, the events table and the offsets all receive its
  // pointer. An error in any step returns early and frees the partly built object.
  KV_ASSIGN_OR_RETURN(d->db_, sqlutil::Open(opts));
  d->postgres_ = opts.ConnectionString.IsPostgres();
  d->writer_ = sqlutil::NewWriterFor(d->db_.get());
  KV_ASSIGN_OR_RETURN(d->events_, tables::NewEventsTable(d->db_.get(), texts, d->postgres_));
  KV_TRY(d->offsets_.Prepare(d->db_.get(), d->writer_, "appservice"));
  return d;
}

Result<int64_t> Database::CountEventsWithAppServiceID(Context ctx, const std::string& appServiceID) {
  return events_->CountEvents(ctx, appServiceID);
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
  // Widened before adding 1, so the largest int cannot overflow. A negative limit counts as 0 and
  // still reads one row.
  const int64_t rowLimit = static_cast<int64_t>(std::max(limit, 0)) + 1;
  KV_ASSIGN_OR_RETURN(EventsBatch out, selectEventsUpTo(ctx, appServiceID, limit, rowLimit));
  // With limit 20, 21 rows are read. If all 21 belong to one numbered transaction, more of it may
  // lie beyond the cut, so it is read again without a row limit. A transaction of exactly 21
  // events also takes this path and merely costs a second read.
  if (out.TxnID > 0 && !out.EventsRemaining && static_cast<int64_t>(out.Events.size()) == rowLimit) {
    return selectEventsUpTo(ctx, appServiceID, limit, std::numeric_limits<int64_t>::max());
  }
  return out;
}

Result<EventsBatch> Database::selectEventsUpTo(Context ctx, const std::string& appServiceID, int limit,
                                               int64_t rowLimit) {
  return events_->SelectEvents(ctx, appServiceID, limit, rowLimit, clock_->NowMillis());
}

Result<int64_t> Database::GetLatestTxnID(Context ctx) {
  // PostgreSQL's sequence advances as it is read, so neither a transaction nor an increment is
  // needed.
  if (postgres_) return events_->SelectTxnID(ctx, nullptr);
  int64_t id = 0;
  KV_TRY(writer_->Do(db_.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    // Read and increment share one write transaction, so two callers cannot get the same number.
    // The caller receives the value from before the increment.
    KV_ASSIGN_OR_RETURN(id, events_->SelectTxnID(ctx, txn));
    return events_->IncrementTxnID(ctx, txn);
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
    return events_->DeleteEvents(ctx, txn, appServiceID, eventTableID);
  });
}

Error Database::StoreEvent(Context ctx, const std::string& appServiceID, const hollowmere::HeaderedEvent& event) {
  return StoreEvents(ctx, {QueuedEvent{appServiceID, event}});
}

Error Database::StoreEvents(Context ctx, const std::vector<QueuedEvent>& events) {
  // An empty list succeeds without opening a transaction.
  if (events.empty()) return {};
  std::vector<std::string> jsons;
  jsons.reserve(events.size());
  // Serialised before the writer is entered, so the transaction covers only the inserts. jsons[i]
  // belongs to events[i].
  for (const auto& e : events) jsons.push_back(e.Event.ToJSON());
  return writer_->Do(db_.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    for (size_t i = 0; i < events.size(); ++i) {
      // The -1 marks a row as waiting: it sorts below any positive transaction number, so numbered
      // rows are read first. An error stops the loop and is handed to the writer, so the list is
      // stored as one unit.
      KV_TRY(events_->InsertEvent(ctx, txn, events[i].AppServiceID, jsons[i], int64_t{-1}));
    }
    return Error();
  });
}

Error Database::UpdateTxnIDForEvents(Context ctx, const std::string& appServiceID, int64_t maxID, int64_t txnID) {
  return writer_->Do(db_.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    // The argument order differs from this method's own: txnID comes before maxID. Both are
    // int64_t, so swapping them would still compile.
    return events_->UpdateTxnID(ctx, txn, txnID, appServiceID, maxID);
  });
}

}  // namespace korvalin::appservice::storage::shared
