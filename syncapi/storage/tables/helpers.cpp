#include "syncapi/storage/tables/helpers.h"

#include <fmt/format.h>

namespace korvalin::syncapi::storage::tables {

Result<std::vector<types::StreamEvent>> RowsToStreamEvents(const Context& ctx, sqlutil::Rows& rows,
                                                           const std::string& readName) {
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
  KV_TRY(rows.Err());
  return out;
}

Result<std::vector<hollowmere::HeaderedEvent>> RowsToEvents(const Context& ctx, sqlutil::Rows& rows,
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
  for (std::string t : *types) {
    for (char& c : t) {
      if (c == '*') c = '%';
    }
    out.push_back(std::move(t));
  }
  return sqlutil::TextArray{std::move(out)};
}

Result<types::StreamPosition> ScanMax(const sqlutil::Row& row) {
  std::optional<int64_t> max;
  KV_TRY(row.Scan(max));
  return max.value_or(0);
}

namespace {

void appendList(FilteredQuery& q, const char* clause, const std::vector<std::string>& values) {
  if (values.empty()) return;
  q.text += clause;
  q.text += sqlutil::QueryVariadicOffset(static_cast<int>(values.size()), static_cast<int>(q.args.size()));
  sqlutil::AppendArgs(q.args, values);
}

}  // namespace

void AppendFilterClauses(FilteredQuery& q, const hollowmere::OptionalStrings& senders,
                         const hollowmere::OptionalStrings& notSenders, const hollowmere::OptionalStrings& types,
                         const hollowmere::OptionalStrings& notTypes) {
  static const std::vector<std::string> kNone;
  appendList(q, " AND sender IN ", senders.value_or(kNone));
  appendList(q, " AND sender NOT IN ", notSenders.value_or(kNone));
  appendList(q, " AND type IN ", types.value_or(kNone));
  appendList(q, " AND type NOT IN ", notTypes.value_or(kNone));
}

FilteredQuery PrepareWithFilters(std::string base, sqlutil::Args args, const hollowmere::OptionalStrings& senders,
                                 const hollowmere::OptionalStrings& notSenders,
                                 const hollowmere::OptionalStrings& types, const hollowmere::OptionalStrings& notTypes,
                                 const std::vector<std::string>& excludeEventIDs, int64_t limit, Order order) {
  FilteredQuery q{std::move(base), std::move(args)};
  AppendFilterClauses(q, senders, notSenders, types, notTypes);
  appendList(q, " AND event_id NOT IN ", excludeEventIDs);
  if (order == Order::Ascending) q.text += " ORDER BY id ASC";
  if (order == Order::Descending) q.text += " ORDER BY id DESC";
  q.text += fmt::format(" LIMIT ${}", q.args.size() + 1);
  q.args.emplace_back(limit);
  return q;
}

Result<sqlutil::Rows> FilteredStatements::Query(const Context& ctx, sqlutil::Txn* txn, const FilteredQuery& q) {
  sqlutil::Stmt stmt;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = stmts_.find(q.text); it != stmts_.end()) {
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
