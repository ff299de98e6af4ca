#pragma once
// The application-service store's logic over one engine's statements.

#include <memory>
#include <string>
#include <vector>

#include "appservice/storage/storage.h"
#include "internal/sqlutil/migrate.h"
#include "internal/sqlutil/sql.h"

namespace korvalin::appservice::storage::shared {

// One engine's schema and statement texts.
struct Dialect {
  // The events table, its index and the counter, all "IF NOT EXISTS" (and
  // on SQLite the counter's row, kept when present).
  std::string schema;
  std::string selectEvents;  // as_id, row limit -> id, headered_event_json, txn_id
  std::string countEvents;   // as_id -> count
  std::string insertEvent;   // as_id, headered_event_json, txn_id
  std::string updateTxnID;   // txn_id, as_id, max id
  std::string deleteEvents;  // as_id, max id
  // SQLite: read, then increment, in one write. PostgreSQL: nextTxnID alone.
  std::string selectTxnID;
  std::string incrementTxnID;
  std::string nextTxnID;
};

const Dialect& SQLiteDialect();
const Dialect& PostgresDialect();

class Database final : public storage::Database {
 public:
  static Result<std::unique_ptr<Database>> Open(const config::DatabaseOptions& opts, const Dialect& dialect,
                                                std::shared_ptr<clocks::Clock> clock);

  Result<int64_t> CountEventsWithAppServiceID(Context ctx, const std::string& appServiceID) override;
  Result<EventsBatch> GetEventsWithAppServiceID(Context ctx, const std::string& appServiceID, int limit) override;
  Result<int64_t> GetLatestTxnID(Context ctx) override;
  Result<std::vector<consumers::PartitionOffset>> PartitionOffsets(Context ctx, const std::string& topic) override;
  Error RemoveEventsBeforeAndIncludingID(Context ctx, const std::string& appServiceID, int64_t eventTableID) override;
  Error SetPartitionOffset(Context ctx, const std::string& topic, int32_t partition, int64_t offset) override;
  Error StoreEvent(Context ctx, const std::string& appServiceID, const hollowmere::HeaderedEvent& event) override;
  Error StoreEvents(Context ctx, const std::vector<QueuedEvent>& events) override;
  Error UpdateTxnIDForEvents(Context ctx, const std::string& appServiceID, int64_t maxID, int64_t txnID) override;

 private:
  Database() = default;
  Result<EventsBatch> selectEvents(Context ctx, const std::string& appServiceID, int limit);
  Result<EventsBatch> selectEventsUpTo(Context ctx, const std::string& appServiceID, int limit, int64_t rowLimit);

  std::unique_ptr<sqlutil::Database> db_;
  std::shared_ptr<sqlutil::Writer> writer_;
  sqlutil::PartitionOffsetStatements offsets_;
  std::shared_ptr<clocks::Clock> clock_;
  bool postgres_ = false;
  sqlutil::Stmt selectEventsByApplicationServiceIDStmt_;
  sqlutil::Stmt countEventsByApplicationServiceIDStmt_;
  sqlutil::Stmt insertEventStmt_;
  sqlutil::Stmt updateTxnIDForEventsStmt_;
  sqlutil::Stmt deleteEventsBeforeAndIncludingIDStmt_;
  sqlutil::Stmt selectTxnIDStmt_;
  sqlutil::Stmt updateTxnIDStmt_;  // SQLite only
};

}  // namespace korvalin::appservice::storage::shared
