#pragma once
// The sync database on SQLite: one write at a time, positions from the
// stream counters.

#include <memory>

#include "internal/sqlutil/sql.h"
#include "syncapi/storage/storage.h"

namespace korvalin::syncapi::storage::sqlite3 {

// The store's writer (sqlutil::SerialWriter): the room-event consumer makes
// two writes per message (the event, then the log offset), and handing each
// to a writer task and back set its pace under many senders.
std::shared_ptr<sqlutil::Writer> NewSerialWriter();

Result<std::unique_ptr<storage::Database>> NewDatabase(const config::DatabaseOptions& dbProperties);

}  // namespace korvalin::syncapi::storage::sqlite3
