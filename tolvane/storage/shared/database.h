#pragma once
// The logic layer of the message log's store, shared by both engines.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/sqlutil/sql.h"
#include "tolvane/storage/tables/tables.h"
#include "tolvane/tolvane.h"

namespace korvalin::tolvane::shared {

class Database final : public tolvane::Database {
 public:
  Database(std::unique_ptr<sqlutil::Database> db, std::shared_ptr<sqlutil::Writer> writer,
           std::unique_ptr<tables::TolvaneTopics> topics)
      : DB(std::move(db)), Writer(std::move(writer)), TopicsTable(std::move(topics)) {}

  Result<std::vector<Message>> FetchMessages(Context ctx, const std::string& topic, int64_t startOffset,
                                             int64_t endOffset) override;
  Result<std::map<std::string, int64_t>> MaxOffsets(Context ctx) override;
  Error StoreMessages(Context ctx, const std::string& topic, const std::vector<Message>& msgs) override;

  // Empties the topic NID cache.
  void CreateCache();

  const std::unique_ptr<sqlutil::Database> DB;
  const std::shared_ptr<sqlutil::Writer> Writer;
  const std::unique_ptr<tables::TolvaneTopics> TopicsTable;

 private:
  // 0 when the topic has no NID yet.
  Result<int64_t> getTopicNID(Context ctx, const std::string& topic);
  Result<int64_t> assignTopicNID(Context ctx, const std::string& topic);
  void cacheTopicNID(const std::string& topic, int64_t nid);

  std::mutex topicsMutex;
  std::map<std::string, int64_t> topicNIDs;  // absent or 0: unknown
};

}  // namespace korvalin::tolvane::shared
