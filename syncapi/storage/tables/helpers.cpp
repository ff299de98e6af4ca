/*
 * Turns event rows into typed events, and builds and runs the SELECT texts that depend on a
 * filter. PrepareWithFilters starts from a base statement with its arguments; each step then
 * appends SQL to the same FilteredQuery along with the arguments it needs, so the next placeholder
 * number comes from the count of arguments already there. The finished text doubles as the key
 * under which FilteredStatements::Query keeps a prepared statement. The row readers close the rows
 * handed to them and give back either the full list or the first error.
 */
#include "syncapi/storage/tables/helpers.h"

#include <fmt/format.h>

namespace korvalin::syncapi::storage::tables {

Result<std::vector<types::StreamEvent>> RowsToStreamEvents(Context ctx, sqlutil::Rows& rows,
                                                           const std::string& readName) {
  // Declared before the loop so that the early returns inside KV_TRY close the rows too.
  sqlutil::CloseRows close(ctx, rows, readName);
  std::vector<types::StreamEvent> out;
  while (rows.Next()) {
    std::string eventID, js;
    int64_t id = 0;
    std::optional<int64_t> sessionID;
    std::optional<std::string> txnID;
    bool exclude = false;
    KV_TRY(rows.Scan(eventID, id, js, sessionID, exclude, txnID));
    KV_ASSIGN_OR_RETURN(hollowmere::HeaderedEvent ev, hollowmere::HeaderedEvent::UnmarshalJSONWithEventID(js, eventID));
    types::StreamEvent se;
    se.Event = std::move(ev);
    se.StreamPosition = id;
    se.ExcludeFromSync = exclude;
    if (sessionID && txnID) se.TransactionID = roomserver::api::TransactionID{*sessionID, *txnID};
    out.push_back(std::move(se));
  }
  // A loop cut short by an error ends just like one that ran out of rows; this check keeps a
  // partial list from passing as complete.
  KV_TRY(rows.Err());
  return out;
}

Result<std::vector<hollowmere::HeaderedEvent>> RowsToEvents(Context ctx, sqlutil::Rows& rows,
                                                            const std::string& readName) {
  sqlutil::CloseRows close(ctx, rows, readName);
  std::vector<hollowmere::HeaderedEvent> out;
  while (rows.Next()) {
    std::string eventID, js;
    KV_TRY(rows.Scan(eventID, js));
    KV_ASSIGN_OR_RETURN(hollowmere::HeaderedEvent ev, hollowmere::HeaderedEvent::UnmarshalJSONWithEventID(js, eventID));
    out.push_back(std::move(ev));
  }
  KV_TRY(rows.Err());
  return out;
}

bool ContainsURL(const hollowmere::HeaderedEvent& event) { return event->ContentObject().contains("url"); }

sqlutil::Value OptionalTextArray(const hollowmere::OptionalStrings& list) {
  if (!list) return sqlutil::Value();
  return sqlutil::TextArray{*list};
}

sqlutil::Value TypePatterns(const hollowmere::OptionalStrings& types) {
  if (!types) return sqlutil::Value();
  std::vector<std::string> out;
  out.reserve(types->size());
  for (const std::string& t : *types) {
    // LIKE's own wildcards in a type are meant literally.
    std::string pattern;
    pattern.reserve(t.size());
    for (char c : t) {
      // The backslash goes in ahead of the character it escapes: "a_b*" becomes "a\_b%".
      if (c == '\\' || c == '%' || c == '_') pattern += '\\';
      pattern += c == '*' ? '%' : c;
    }
    out.push_back(std::move(pattern));
  }
  return sqlutil::TextArray{std::move(out)};
}

Result<types::StreamPosition> ScanMax(const sqlutil::Row& row) {
  // MAX over an empty table still gives one row, holding NULL, so the value is read as optional.
  std::optional<int64_t> max;
  KV_TRY(row.Scan(max));
  return max.value_or(0);
}

namespace {

// An empty list adds no condition, so a caller for whom empty means "match nothing" must add that
// itself. The placeholders are numbered before the values are appended: with three arguments
// present, two values take $4 and $5.
void appendList(FilteredQuery& q, const char* clause, const std::vector<std::string>& values) {
  if (values.empty()) return;
  q.text += clause;
  q.text += sqlutil::QueryVariadicOffset(static_cast<int>(values.size()), static_cast<int>(q.args.size()));
  sqlutil::AppendArgs(q.args, values);
}

// Reserves nothing: the caller must append the value before asking for another number. Three
// arguments present give "$4".
std::string nextParam(FilteredQuery& q) { return fmt::format("${}", q.args.size() + 1); }

// A type pattern as GLOB reads it: "*" is the wildcard, GLOB's other
// special characters are meant literally.
std::string globPattern(const std::string& type) {
  std::string out;
  out.reserve(type.size());
  for (char c : type) {
    // A bracket pair around one character matches just that character: "a?b" becomes "a[?]b".
    if (c == '?' || c == '[') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// "(type IN (…) OR type GLOB $n …)" for a list of type patterns; exact types
// keep the index-friendly IN.
std::string typeCondition(FilteredQuery& q, const std::vector<std::string>& types) {
  // Exact types are held back until the loop ends, so their placeholders run on without gaps. With
  // three arguments present, {"a.*", "b", "c.*"} gives GLOB $4, GLOB $5 and IN ($6). The list must
  // not be empty, or the result would be "()".
  std::vector<std::string> exact;
  std::string cond;
  for (const std::string& t : types) {
    if (t.find('*') == std::string::npos) {
      exact.push_back(t);
      continue;
    }
    if (!cond.empty()) cond += " OR ";
    cond += "type GLOB " + nextParam(q);
    q.args.emplace_back(globPattern(t));
  }
  if (!exact.empty()) {
    if (!cond.empty()) cond += " OR ";
    cond += "type IN " + sqlutil::QueryVariadicOffset(static_cast<int>(exact.size()), static_cast<int>(q.args.size()));
    sqlutil::AppendArgs(q.args, exact);
  }
  return "(" + cond + ")";
}

}  // namespace

void AppendFilterClauses(FilteredQuery& q, const hollowmere::OptionalStrings& senders,
                         const hollowmere::OptionalStrings& notSenders, const hollowmere::OptionalStrings& types,
                         const hollowmere::OptionalStrings& notTypes) {
  static const std::vector<std::string> kNone;
  // A list that is there but empty lets nothing through, as on PostgreSQL.
  if ((senders && senders->empty()) || (types && types->empty())) q.text += " AND 0";
  appendList(q, " AND sender IN ", senders.value_or(kNone));
  appendList(q, " AND sender NOT IN ", notSenders.value_or(kNone));
  if (types && !types->empty()) q.text += " AND " + typeCondition(q, *types);
  // The brackets typeCondition puts round its alternatives make NOT cover them all. An empty
  // notTypes excludes nothing.
  if (notTypes && !notTypes->empty()) q.text += " AND NOT " + typeCondition(q, *notTypes);
}

void AppendContainsURL(FilteredQuery& q, std::optional<bool> containsURL) {
  // Unset means no condition, while false asks for the events without a URL.
  if (!containsURL) return;
  q.text += " AND contains_url = " + nextParam(q);
  q.args.emplace_back(*containsURL);
}

FilteredQuery PrepareWithFilters(std::string base, sqlutil::Args args, const hollowmere::OptionalStrings& senders,
                                 const hollowmere::OptionalStrings& notSenders,
                                 const hollowmere::OptionalStrings& types, const hollowmere::OptionalStrings& notTypes,
                                 const std::vector<std::string>& excludeEventIDs, int64_t limit, Order order,
                                 std::optional<bool> containsURL) {
  FilteredQuery q{std::move(base), std::move(args)};
  AppendFilterClauses(q, senders, notSenders, types, notTypes);
  AppendContainsURL(q, containsURL);
  appendList(q, " AND event_id NOT IN ", excludeEventIDs);
  if (order == Order::Ascending) q.text += " ORDER BY id ASC";
  if (order == Order::Descending) q.text += " ORDER BY id DESC";
  // The limit comes last in both the text and the arguments, after the filters have taken their
  // numbers.
  q.text += fmt::format(" LIMIT ${}", q.args.size() + 1);
  q.args.emplace_back(limit);
  return q;
}

Result<sqlutil::Rows> FilteredStatements::Query(Context ctx, sqlutil::Txn* txn, const FilteredQuery& q) {
  sqlutil::Stmt stmt;
  {
    // The lock spans lookup and preparation, so two callers with one text cannot both prepare it.
    // Running the statement happens after it is released.
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = stmts_.find(q.text); it != stmts_.end()) {
      // Entries are not evicted: the first texts to arrive keep their places.
      stmt = it->second;
    } else if (stmts_.size() < kMaxStatements) {
      KV_ASSIGN_OR_RETURN(stmt, db_->Prepare(q.text));
      stmts_.emplace(q.text, stmt);
    }
  }
  if (!stmt.valid()) return db_->QueryArgs(ctx, txn, q.text, q.args);
  return stmt.Bind(txn).QueryArgs(ctx, q.args);
}

}  // namespace korvalin::syncapi::storage::tables
