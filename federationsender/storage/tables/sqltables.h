#pragma once
// The table sets of both engines over the SQL layer. The engines differ in
// their texts (texts.h), in how a list of values is bound (one array on
// PostgreSQL; one placeholder per value on SQLite, in a text built for the
// call) and in how an insert reports its new row (RETURNING; the inserting
// connection's last row ID).

#include <cstdint>
#include <functional>
#include <memory>

#include "federationsender/storage/tables/tables.h"
#include "federationsender/storage/tables/texts.h"
#include "internal/clock.h"
#include "internal/errors.h"
#include "internal/sqlutil/sql.h"

namespace korvalin::federationsender::storage::tables {

struct TableSet {
  std::unique_ptr<FederationSenderJoinedHosts> JoinedHosts;
  std::unique_ptr<FederationSenderQueuePDUs> QueuePDUs;
  std::unique_ptr<FederationSenderQueueEDUs> QueueEDUs;
  std::unique_ptr<FederationSenderQueueJSON> QueueJSON;
  std::unique_ptr<FederationSenderBlacklist> Blacklist;
  std::unique_ptr<FederationSenderOutboundPeeks> OutboundPeeks;
  std::unique_ptr<FederationSenderInboundPeeks> InboundPeeks;
  std::unique_ptr<FederationSenderNotaryServerKeysJSON> NotaryServerKeysJSON;
  std::unique_ptr<FederationSenderNotaryServerKeysMetadata> NotaryServerKeysMetadata;
};

// Creates each table (if missing) and prepares its statements, in the
// engine's order; the first failure is returned as the engine reports it.
// Peeks are stamped with clock's time in milliseconds since the epoch.
Result<TableSet> NewTables(sqlutil::Database* db, const Texts& texts, std::shared_ptr<clocks::Clock> clock);

}  // namespace korvalin::federationsender::storage::tables
