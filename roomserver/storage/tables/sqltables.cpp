/*
 * Creates the database schema, builds the full set of table objects, and holds helpers that table
 * code shares. On a new database CreateTables has to run before PrepareTables, because a statement
 * cannot be prepared against a table that does not exist. The NID list functions convert between
 * integers and JSON text, and GroupTxn picks the transaction for a statement from the caller's
 * argument or the thread's current write group.
 */
#include "roomserver/storage/tables/sqltables.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "roomserver/storage/tables/helpers.h"

namespace korvalin::roomserver::storage::tables {

// An empty list gives "[]", not an empty string, which ParseNIDListJSON would reject as invalid
// JSON.
std::string NIDListJSON(const std::vector<int64_t>& nids) {
  std::string out = "[";
  for (size_t i = 0; i < nids.size(); ++i) {
    if (i) out += ",";
    out += fmt::format("{}", nids[i]);
  }
  out += "]";
  return out;
}

Result<std::vector<int64_t>> ParseNIDListJSON(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return Errorf("{}", ec.message());
  std::vector<int64_t> out;
  if (v.is_null()) return out;
  const auto* arr = v.if_array();
  if (!arr) return NewError("json: cannot unmarshal into a list of numbers");
  out.reserve(arr->size());
  for (const auto& e : *arr) {
    // One bad element fails the whole list: "[2,5.0]" is an error, because 5.0 parses as a double,
    // and the 2 is not returned.
    if (e.is_int64()) {
      out.push_back(e.as_int64());
    } else if (e.is_uint64() && e.as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
      out.push_back(static_cast<int64_t>(e.as_uint64()));
    } else {
      return NewError("json: cannot unmarshal a non-integer into a numeric ID");
    }
  }
  return out;
}

// Returns a reference so that a caller can set the pointer and later restore it. Each thread has
// its own, initially null, so a group set on one thread is not seen by another.
WriteGroup*& CurrentWriteGroup() {
  thread_local WriteGroup* group = nullptr;
  return group;
}

Txn* GroupTxn(const sqlutil::Database* db, Txn* txn) {
  if (txn) return txn;
  const WriteGroup* g = CurrentWriteGroup();
  // A group open on another database is ignored, since its transaction belongs to a different
  // connection.
  return g && g->db == db ? g->txn : nullptr;
}

Error CreateTables(Context ctx, sqlutil::Database* db, const Texts& t) {
  for (const std::string* schema :
       {&t.eventStateKeysSchema, &t.eventTypesSchema, &t.eventJSONSchema, &t.eventsSchema, &t.roomsSchema,
        &t.transactionsSchema, &t.stateBlockSchema, &t.stateSnapshotSchema, &t.previousEventsSchema,
        &t.roomAliasesSchema, &t.invitesSchema, &t.membershipSchema, &t.publishedSchema, &t.redactionsSchema}) {
    KV_TRY(db->Exec(ctx, *schema).error());
  }
  return {};
}

// If one table fails, the set is dropped and the unique_ptrs free the tables already built.
Result<TableSet> PrepareTables(sqlutil::Database* db, const Texts& t) {
  TableSet s;
  KV_ASSIGN_OR_RETURN(s.EventStateKeysTable, NewEventStateKeysTable(db, t));
  KV_ASSIGN_OR_RETURN(s.EventTypesTable, NewEventTypesTable(db, t));
  KV_ASSIGN_OR_RETURN(s.EventJSONTable, NewEventJSONTable(db, t));
  KV_ASSIGN_OR_RETURN(s.EventsTable, NewEventsTable(db, t));
  KV_ASSIGN_OR_RETURN(s.RoomsTable, NewRoomsTable(db, t));
  KV_ASSIGN_OR_RETURN(s.TransactionsTable, NewTransactionsTable(db, t));
  KV_ASSIGN_OR_RETURN(s.StateBlockTable, NewStateBlockTable(db, t));
  KV_ASSIGN_OR_RETURN(s.StateSnapshotTable, NewStateSnapshotTable(db, t));
  KV_ASSIGN_OR_RETURN(s.PrevEventsTable, NewPreviousEventsTable(db, t));
  KV_ASSIGN_OR_RETURN(s.RoomAliasesTable, NewRoomAliasesTable(db, t));
  KV_ASSIGN_OR_RETURN(s.InvitesTable, NewInvitesTable(db, t));
  KV_ASSIGN_OR_RETURN(s.MembershipTable, NewMembershipTable(db, t));
  KV_ASSIGN_OR_RETURN(s.PublishedTable, NewPublishedTable(db, t));
  KV_ASSIGN_OR_RETURN(s.RedactionsTable, NewRedactionsTable(db, t));
  return s;
}

}  // namespace korvalin::roomserver::storage::tables
