#pragma once
// Building the tables: each creates its schema on the pool, in the engine
// the texts are for, and prepares its statements. On SQLite the tables that
// draw positions take the stream counters; on PostgreSQL sequences give
// them and ids is null.

#include <initializer_list>
#include <memory>

#include "internal/errors.h"
#include "internal/sqlutil/sql.h"
#include "syncapi/storage/tables/tables.h"
#include "syncapi/storage/tables/texts.h"

namespace korvalin::syncapi::storage::tables {

Result<std::unique_ptr<StreamIDs>> NewStreamIDs(sqlutil::Database* db);
Result<std::unique_ptr<AccountData>> NewAccountDataTable(sqlutil::Database* db, const Texts& texts, StreamIDs* ids);
Result<std::unique_ptr<Events>> NewEventsTable(sqlutil::Database* db, const Texts& texts, StreamIDs* ids);
Result<std::unique_ptr<CurrentRoomState>> NewCurrentRoomStateTable(sqlutil::Database* db, const Texts& texts,
                                                                   StreamIDs* ids);
Result<std::unique_ptr<Invites>> NewInvitesTable(sqlutil::Database* db, const Texts& texts, StreamIDs* ids);
Result<std::unique_ptr<Peeks>> NewPeeksTable(sqlutil::Database* db, const Texts& texts, StreamIDs* ids);
Result<std::unique_ptr<Topology>> NewTopologyTable(sqlutil::Database* db, const Texts& texts);
Result<std::unique_ptr<BackwardsExtremities>> NewBackwardExtremitiesTable(sqlutil::Database* db, const Texts& texts);
Result<std::unique_ptr<SendToDevice>> NewSendToDeviceTable(sqlutil::Database* db, const Texts& texts);
Result<std::unique_ptr<Filter>> NewFilterTable(sqlutil::Database* db, const Texts& texts);
Result<std::unique_ptr<Receipts>> NewReceiptsTable(sqlutil::Database* db, const Texts& texts, StreamIDs* ids);
Result<std::unique_ptr<Memberships>> NewMembershipsTable(sqlutil::Database* db, const Texts& texts);

// Runs a schema text (several statements) on the pool; an empty one is
// not there on this engine.
Error CreateSchema(sqlutil::Database* db, const char* schema);
// The same for a schema written once for both engines: each "$ID_TYPE" in
// it stands for idType, the type of the id column on this engine.
Error CreateSchema(sqlutil::Database* db, const char* schema, const char* idType);

// Prepares each statement whose text this engine has; a statement with an
// empty text stays unprepared.
Error PrepareStatements(sqlutil::Database* db, std::initializer_list<sqlutil::StatementList::Entry> entries);

// Makes a table of type T and prepares it (its schema and statements).
template <class Interface, class T, class... A>
Result<std::unique_ptr<Interface>> Prepared(A&&... a) {
  auto t = std::make_unique<T>(std::forward<A>(a)...);
  KV_TRY(t->prepare());
  return std::unique_ptr<Interface>(std::move(t));
}

}  // namespace korvalin::syncapi::storage::tables
