#pragma once
// The application-service store's table: appservice_events, the events
// queued for each service, with the counter that numbers their
// transactions. Writes take the transaction the store's writer gives.

#include <cstdint>
#include <memory>
#include <string>

#include "appservice/storage/storage.h"
#include "appservice/storage/tables/texts.h"
#include "internal/sqlutil/sql.h"

namespace korvalin::appservice::storage::tables {

class Events {
 public:
  virtual ~Events() = default;
  virtual Result<int64_t> CountEvents(Context ctx, const std::string& appServiceID) = 0;
  // At most rowLimit rows, transaction first, then by arrival: the events
  // up to the first change of transaction, or the limit-th waiting one
  // (EventsRemaining then); each event's age is taken at nowMilli.
  virtual Result<EventsBatch> SelectEvents(Context ctx, const std::string& appServiceID, int limit, int64_t rowLimit,
                                           int64_t nowMilli) = 0;
  virtual Error InsertEvent(Context ctx, sqlutil::Txn* txn, const std::string& appServiceID, const std::string& json,
                            int64_t txnID) = 0;
  virtual Error UpdateTxnID(Context ctx, sqlutil::Txn* txn, int64_t txnID, const std::string& appServiceID,
                            int64_t maxID) = 0;
  virtual Error DeleteEvents(Context ctx, sqlutil::Txn* txn, const std::string& appServiceID, int64_t maxID) = 0;
  // PostgreSQL: the next number. SQLite: the counter, which
  // IncrementTxnID then moves on, in the same transaction.
  virtual Result<int64_t> SelectTxnID(Context ctx, sqlutil::Txn* txn) = 0;
  virtual Error IncrementTxnID(Context ctx, sqlutil::Txn* txn) = 0;
};

// Creates the schema and prepares the statements of the engine the texts
// are for (postgres: the counter is a sequence).
Result<std::unique_ptr<Events>> NewEventsTable(sqlutil::Database* db, const Texts& texts, bool postgres);

}  // namespace korvalin::appservice::storage::tables
