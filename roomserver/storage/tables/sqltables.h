#pragma once
// The table sets of both engines over the SQL layer. The engines differ in
// their texts (texts.h), in how a list of values is bound (one array on
// PostgreSQL; one placeholder per value on SQLite, in chunks that stay
// within the engine's bound-variable limit), in how a stored list of NIDs
// is encoded (an int8 array; JSON text), and in how an insert reports its
// new row (RETURNING; the inserting connection's last row ID).

#include <memory>

#include "internal/errors.h"
#include "internal/sqlutil/sql.h"
#include "roomserver/storage/tables/tables.h"
#include "roomserver/storage/tables/texts.h"

namespace korvalin::roomserver::storage::tables {

struct TableSet {
  std::unique_ptr<EventJSON> EventJSONTable;
  std::unique_ptr<EventTypes> EventTypesTable;
  std::unique_ptr<EventStateKeys> EventStateKeysTable;
  std::unique_ptr<Events> EventsTable;
  std::unique_ptr<Rooms> RoomsTable;
  std::unique_ptr<Transactions> TransactionsTable;
  std::unique_ptr<StateSnapshot> StateSnapshotTable;
  std::unique_ptr<StateBlock> StateBlockTable;
  std::unique_ptr<RoomAliases> RoomAliasesTable;
  std::unique_ptr<PreviousEvents> PrevEventsTable;
  std::unique_ptr<Invites> InvitesTable;
  std::unique_ptr<Membership> MembershipTable;
  std::unique_ptr<Published> PublishedTable;
  std::unique_ptr<Redactions> RedactionsTable;
};

// Runs every schema text on the pool, in creation order; the first failure
// is returned unchanged.
Error CreateTables(Context ctx, sqlutil::Database* db, const Texts& texts);

// Prepares every table's statements, in creation order.
Result<TableSet> PrepareTables(sqlutil::Database* db, const Texts& texts);

// The JSON text of a NID list as SQLite stores it ("[2,5]").
std::string NIDListJSON(const std::vector<int64_t>& nids);
// Parses a stored JSON NID list; the text null is the empty list.
Result<std::vector<int64_t>> ParseNIDListJSON(std::string_view text);

}  // namespace korvalin::roomserver::storage::tables
