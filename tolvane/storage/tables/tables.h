#pragma once
// The table operations of the message log's store. Each takes an optional
// transaction; the prepared statement is bound to it when one is given.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/context.h"
#include "internal/errors.h"
#include "internal/sqlutil/options.h"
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

// The statement texts of one engine (sqlite3/, postgres/). The engines
// differ only in their schema and in how a new topic NID is chosen.
struct Texts {
  std::string schema;
  std::string selectNextTopicNID;
  // The migration that adds "message_headers" to "tolvane_messages" (its
  // type differs; dropping it is the same on both engines).
  std::string addHeadersUp;
  // How many "message_headers" columns "tolvane_messages" has (0 or 1).
  std::string countHeadersColumn;
};

// The version and name of the migration that adds the headers column. It
// was recorded as 20261231120000 before each store kept versions of its
// own, a number the device store's session-ID counter also had: such a
// row cannot tell which of the two ran, so this one has a number of its
// own and leaves a column already added alone.
inline constexpr const char* kMessageHeadersMigration = "20270101010000_tolvane_message_headers";

// Executes the schema, runs the migrations and prepares the seven
// statements, in order.
Result<std::unique_ptr<TolvaneTopics>> NewTopicsTable(sqlutil::Database* db, const sqlutil::DatabaseOptions& opts,
                                                      const Texts& t);

}  // namespace korvalin::tolvane::tables
