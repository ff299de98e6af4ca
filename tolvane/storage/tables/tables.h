#pragma once
// The table operations of the message log's store. Each takes an optional
// transaction; the prepared statement is bound to it when one is given.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/context.h"
#include "internal/errors.h"
#include "internal/sqlutil/sql.h"
#include "tolvane/tolvane.h"

namespace korvalin::tolvane::tables {

class TolvaneTopics {
 public:
  virtual ~TolvaneTopics() = default;
  virtual Error InsertTopic(Context ctx, sqlutil::Txn* txn, const std::string& topicName, int64_t topicNID) = 0;
  // Inserts one message.
  virtual Error InsertTopics(Context ctx, sqlutil::Txn* txn, int64_t topicNID, int64_t messageOffset,
                             const std::optional<std::string>& key, const std::optional<std::string>& value,
                             int64_t timestampNS, const std::vector<consumers::MessageHeader>& headers) = 0;
  // -1 when the topic has no stored message.
  virtual Result<int64_t> SelectMaxOffset(Context ctx, sqlutil::Txn* txn, int64_t topicNID) = 0;
  // start <= offset < end, ascending.
  virtual Result<std::vector<Message>> SelectMessages(Context ctx, sqlutil::Txn* txn, int64_t topicNID,
                                                      int64_t startOffset, int64_t endOffset) = 0;
  // 0 when the statement yields no row.
  virtual Result<int64_t> SelectNextTopicNID(Context ctx, sqlutil::Txn* txn) = 0;
  // 0 when the topic is unknown.
  virtual Result<int64_t> SelectTopic(Context ctx, sqlutil::Txn* txn, const std::string& topicName) = 0;
  // Topic name -> topic NID.
  virtual Result<std::map<std::string, int64_t>> SelectTopics(Context ctx, sqlutil::Txn* txn) = 0;
};

}  // namespace korvalin::tolvane::tables
