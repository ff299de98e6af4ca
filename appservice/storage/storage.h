#pragma once
// The application-service store: for each registered service the queue of
// room events it is still to receive, the counter that numbers the
// transactions pushed to the services, and the read positions of the
// component's message-log consumer.
//
// A row waits with txn_id -1 until a worker takes it into a transaction;
// the transaction keeps its ID and its rows until the service accepts it,
// and only then are the rows deleted.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hollowmere/event.h"
#include "internal/clock.h"
#include "internal/consumers/partition.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "setup/config/config.h"

namespace korvalin::appservice::storage {

// One read of a service's queue.
struct EventsBatch {
  // The transaction the batch belongs to: -1 for rows that belong to none
  // yet, 0 for an empty queue.
  int64_t TxnID = 0;
  // The largest row ID of the batch (0 when empty).
  int64_t MaxID = 0;
  // In queue order, each with "unsigned.age" set afresh.
  std::vector<hollowmere::HeaderedEvent> Events;
  // More rows wait behind the batch.
  bool EventsRemaining = false;
};

// One row to queue: the event for the service of that ID.
struct QueuedEvent {
  std::string AppServiceID;
  hollowmere::HeaderedEvent Event;
};

class Database : public consumers::PartitionStorer {
 public:
  ~Database() override = default;

  virtual Result<int64_t> CountEventsWithAppServiceID(Context ctx, const std::string& appServiceID) = 0;
  // The next batch: every row of the one transaction that already has an
  // ID, else at most limit waiting rows, oldest first. A failure to read
  // the queue stops the process.
  virtual Result<EventsBatch> GetEventsWithAppServiceID(Context ctx, const std::string& appServiceID, int limit) = 0;
  // A fresh transaction ID from the counter shared by every service: 1, 2,
  // 3, …, each once, across restarts.
  virtual Result<int64_t> GetLatestTxnID(Context ctx) = 0;
  virtual Error RemoveEventsBeforeAndIncludingID(Context ctx, const std::string& appServiceID,
                                                 int64_t eventTableID) = 0;
  virtual Error StoreEvent(Context ctx, const std::string& appServiceID, const hollowmere::HeaderedEvent& event) = 0;
  // Every row in one write: all of them are queued, or none.
  virtual Error StoreEvents(Context ctx, const std::vector<QueuedEvent>& events) = 0;
  virtual Error UpdateTxnIDForEvents(Context ctx, const std::string& appServiceID, int64_t maxID, int64_t txnID) = 0;
};

// Opens the store: a connection string beginning "file:" selects SQLite,
// any other PostgreSQL. Creates the tables, the index and the counter when
// missing and prepares every statement; the first failure is returned.
// The store reads clock once per batch for the events' ages; the system's
// when null.
Result<std::unique_ptr<Database>> NewDatabase(const config::DatabaseOptions& opts,
                                              std::shared_ptr<clocks::Clock> clock = nullptr);

}  // namespace korvalin::appservice::storage
