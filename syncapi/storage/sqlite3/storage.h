#pragma once
// The sync database on SQLite: one write at a time, positions from the
// stream counters.

#include <memory>

#include "internal/sqlutil/sql.h"
#include "syncapi/storage/storage.h"

namespace korvalin::syncapi::storage::sqlite3 {

// The store's writer: the writes one at a time, each in the thread that
// asks, under the contract of sqlutil::Writer. Handing each to a writer task
// and back cost two thread switches per write, and the room-event consumer
// makes two per message (the event, then the log offset): under many
// senders that set its pace and the readers waited for it.
std::shared_ptr<sqlutil::Writer> NewSerialWriter();

Result<std::unique_ptr<storage::Database>> NewDatabase(const config::DatabaseOptions& dbProperties);

}  // namespace korvalin::syncapi::storage::sqlite3
