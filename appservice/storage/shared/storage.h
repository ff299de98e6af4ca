/*
 * Declares the one store class both engines share; they differ in the statement texts handed to
 * Open. NewDatabase picks the texts and returns the object as a storage::Database, which also
 * makes it the consumer's PartitionStorer. The queue and the transaction counter are reached
 * through events_.
 */
#pragma once
// The application-service store's logic over one engine's statement texts.

#include <memory>
#include <string>
#include <vector>

#include "appservice/storage/storage.h"
#include "appservice/storage/tables/tables.h"
#include "internal/sqlutil/migrate.h"
#include "internal/sqlutil/sql.h"

namespace korvalin::appservice::storage::shared {

class Database final : public storage::Database {
 public:
  static Result<std::unique_ptr<Database>> Open(const config::DatabaseOptions& opts, const tables::Texts& texts,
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
  // Private, so outside code gets a store only from Open; std::make_unique cannot reach it either.
  Database() = default;
  Result<EventsBatch> selectEvents(Context ctx, const std::string& appServiceID, int limit);
  // limit bounds the waiting rows in the batch, rowLimit the rows the query returns. With 120 rows
  // waiting and 50 for both, the read would end at row 50 and EventsRemaining would stay false.
  Result<EventsBatch> selectEventsUpTo(Context ctx, const std::string& appServiceID, int limit, int64_t rowLimit);

  // Declared before events_ and so destroyed after it: the events table keeps a raw
  // sqlutil::Database pointer.
  std::unique_ptr<sqlutil::Database> db_;
  std::shared_ptr<sqlutil::Writer> writer_;
  sqlutil::PartitionOffsetStatements offsets_;
  std::shared_ptr<clocks::Clock> clock_;
  bool postgres_ = false;
  std::unique_ptr<tables::Events> events_;
};

}  // namespace korvalin::appservice::storage::shared
