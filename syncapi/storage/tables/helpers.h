#pragma once
// What the table implementations share: reading event rows, the filter
// clauses of each engine, and the small conversions of values.

#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hollowmere/event.h"
#include "hollowmere/filter.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/sqlutil/sql.h"
#include "syncapi/types/types.h"

namespace korvalin::syncapi::storage::tables {

// Reads rows of (event_id, id, headered_event_json, session_id,
// exclude_from_sync, transaction_id); a transaction ID is attached only when
// both of its columns are set. Stops at the first row that fails, and
// closes the rows (a failed close is logged under readName).
Result<std::vector<types::StreamEvent>> RowsToStreamEvents(Context ctx, sqlutil::Rows& rows,
                                                           const std::string& readName);

// Reads rows of (event_id, headered_event_json).
Result<std::vector<hollowmere::HeaderedEvent>> RowsToEvents(Context ctx, sqlutil::Rows& rows,
                                                            const std::string& readName);

// True when the event's content is an object with the key "url".
bool ContainsURL(const hollowmere::HeaderedEvent& event);

// A list parameter of PostgreSQL: NULL when absent (no condition), else the
// array (empty included).
sqlutil::Value OptionalTextArray(const hollowmere::OptionalStrings& list);
// The same for type patterns as LIKE reads them: every "*" turned into "%",
// LIKE's own "%", "_" and "\" escaped.
sqlutil::Value TypePatterns(const hollowmere::OptionalStrings& types);

// A limit the statements can take: below zero reads as zero.
inline int64_t Limit(int limit) { return limit < 0 ? 0 : limit; }

// MAX(id) read from a row, 0 when NULL (an empty table).
Result<types::StreamPosition> ScanMax(const sqlutil::Row& row);

enum class Order { None, Ascending, Descending };

// A SQLite statement built for one call: the base query with its
// parameters, then the sender and type conditions (as PostgreSQL's
// statements apply them: an empty list matches nothing, "*" in a type is a
// wildcard), " AND contains_url = $n" when asked, " AND event_id NOT IN (…)",
// the order by id, and " LIMIT $n". Every value travels as a parameter.
struct FilteredQuery {
  std::string text;
  sqlutil::Args args;
};
// Only the sender and type clauses, appended to q.
void AppendFilterClauses(FilteredQuery& q, const hollowmere::OptionalStrings& senders,
                         const hollowmere::OptionalStrings& notSenders, const hollowmere::OptionalStrings& types,
                         const hollowmere::OptionalStrings& notTypes);
void AppendContainsURL(FilteredQuery& q, std::optional<bool> containsURL);
FilteredQuery PrepareWithFilters(std::string base, sqlutil::Args args, const hollowmere::OptionalStrings& senders,
                                 const hollowmere::OptionalStrings& notSenders,
                                 const hollowmere::OptionalStrings& types, const hollowmere::OptionalStrings& notTypes,
                                 const std::vector<std::string>& excludeEventIDs, int64_t limit, Order order,
                                 std::optional<bool> containsURL = std::nullopt);

// Runs the texts PrepareWithFilters builds as prepared statements, each
// prepared once: the texts differ only by the shape of the filter (how many
// senders, types…), so a few cover every request, and compiling one for
// each call was most of an incremental sync's work on SQLite. Past
// kMaxStatements texts the rest run unprepared.
class FilteredStatements {
 public:
  static constexpr size_t kMaxStatements = 256;
  explicit FilteredStatements(sqlutil::Database* db) : db_(db) {}
  Result<sqlutil::Rows> Query(Context ctx, sqlutil::Txn* txn, const FilteredQuery& q);

 private:
  sqlutil::Database* db_;
  std::mutex mu_;
  std::map<std::string, sqlutil::Stmt, std::less<>> stmts_;  // text ->
};

// The event as stored: its headered JSON.
inline std::string EventJSON(const hollowmere::HeaderedEvent& event) { return event.ToJSON(); }

}  // namespace korvalin::syncapi::storage::tables
