// syncapi_output_room_events, every room event in stream order, and
// syncapi_output_room_events_topology, the same events filed by depth. The
// room-event table is read a room at a time between two positions: its
// index on (room_id, id) keeps a room's timeline from scanning every
// other room's events.

#include <algorithm>

#include "internal/log.h"
#include "syncapi/storage/tables/helpers.h"
#include "syncapi/storage/tables/prepare.h"

namespace korvalin::syncapi::storage::tables {

namespace {

using sqlutil::Stmt;
using sqlutil::TxStmt;

// The column order must stay in step with the Scan in RowsToStreamEvents, which reads by position.
// This text is the start of SQLite's per-call statements; PostgreSQL's come whole from Texts.
const char* kEventColumns =
    "SELECT event_id, id, headered_event_json, session_id, exclude_from_sync, transaction_id "
    "FROM syncapi_output_room_events";

// Uses $1 to $3, which queryFiltered fills with the room and the two ends, so the filter's own
// placeholders begin at $4.
const char* kRangeOfRoom = " WHERE room_id = $1 AND id > $2 AND id <= $3";
// Carries no parameter, so adding it leaves the numbering of later placeholders alone.
const char* kOnlySync = " AND exclude_from_sync = FALSE";

// Writes a list as a JSON array, such as ["a","b"], but an empty one as empty text rather than
// "[]".
Result<std::string> stateIDsJSON(const std::vector<std::string>& ids) {
  if (ids.empty()) return std::string();
  boost::json::array a;
  for (const auto& id : ids) a.emplace_back(id);
  return json::Marshal(a);
}

// Reads back what stateIDsJSON wrote. NULL and empty text both mean an empty list; anything else
// must be an array made up of strings, and one element of another kind fails the whole list.
Result<std::vector<std::string>> unmarshalStateIDs(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text || text->empty()) return out;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*text, ec);
  if (ec || !v.is_array()) return Errorf("json.Unmarshal: stored state IDs {} are no list of text", *text);
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return Errorf("json.Unmarshal: stored state IDs {} are no list of text", *text);
    out.emplace_back(e.as_string());
  }
  return out;
}

// Events with equal positions keep the order in which they were read.
void stableSortByPosition(std::vector<types::StreamEvent>& events) {
  std::stable_sort(events.begin(), events.end(), [](const types::StreamEvent& a, const types::StreamEvent& b) {
    return a.StreamPosition < b.StreamPosition;
  });
}

// Stores each room event under a stream position and reads ranges that leave out the low end and
// include the high end. On PostgreSQL the filtered reads use fixed statements in which an absent
// list is a NULL parameter; on SQLite their text is built for each call and goes through
// filtered_. Insertion differs too: SQLite is given a position drawn from ids_, PostgreSQL is not.
class eventsTable final : public Events {
 public:
  eventsTable(sqlutil::Database* db, const Texts& t, StreamIDs* ids)
      : db_(db), pg_(t.engine == sqlutil::Engine::Postgres), t_(t.Events), ids_(ids), filtered_(db) {}

  // Has to run before any other method, with the schema ahead of the statements that name its
  // tables. The texts SQLite builds per call are not prepared here but on first use, by filtered_.
  Error prepare() {
    KV_TRY(CreateSchema(db_, t_.Schema));
    return PrepareStatements(
        db_,
        {
            {&insertEventStmt_, t_.InsertEvent},
            {&selectEventsStmt_, t_.SelectEvents},
            {&selectStoredEventIDsStmt_, t_.SelectStoredEventIDs},
            {&selectMaxEventIDStmt_, "SELECT MAX(id) FROM syncapi_output_room_events"},
            {&updateEventJSONStmt_, "UPDATE syncapi_output_room_events SET headered_event_json=$1 WHERE event_id=$2"},
            {&deleteEventsForRoomStmt_, "DELETE FROM syncapi_output_room_events WHERE room_id = $1"},
            {&selectRecentEventsStmt_, t_.SelectRecentEvents},
            {&selectRecentEventsForSyncStmt_, t_.SelectRecentEventsForSync},
            {&selectEarlyEventsStmt_, t_.SelectEarlyEvents},
            {&selectStateInRangeStmt_, t_.SelectStateInRange},
        });
  }

  // Leaves the topology rows alone: they are in a table of their own, cleared by
  // DeleteTopologyForRoom.
  Error DeleteEventsForRoom(Context ctx, Txn* txn, const std::string& roomID) override {
    return TxStmt(txn, deleteEventsForRoomStmt_).Exec(ctx, roomID).error();
  }

  Result<StreamPosition> InsertEvent(Context ctx, Txn* txn, const hollowmere::HeaderedEvent& event,
                                     const std::vector<std::string>& addState,
                                     const std::vector<std::string>& removeState,
                                     const std::optional<roomserver::api::TransactionID>& transactionID,
                                     bool excludeFromSync) override {
    bool containsURL = ContainsURL(event);
    std::string js = EventJSON(event);
    // Both values stay NULL without a transaction ID and are set together otherwise, since
    // RowsToStreamEvents needs both to rebuild it.
    sqlutil::Value sessionID, txnID;
    if (transactionID) {
      sessionID = transactionID->SessionID;
      txnID = transactionID->TransactionID;
    }
    StreamPosition id = 0;
    if (pg_) {
      // No list is stored as NULL, as the state-change selection expects.
      sqlutil::Value adds = addState.empty() ? sqlutil::Value() : sqlutil::Value(addState);
      sqlutil::Value removes = removeState.empty() ? sqlutil::Value() : sqlutil::Value(removeState);
      KV_TRY(TxStmt(txn, insertEventStmt_)
                 .QueryRow(ctx, event->RoomID(), event->EventID(), js, event->Type(), event->Sender(), containsURL,
                           adds, removes, sessionID, txnID, excludeFromSync)
                 .Scan(id));
      return id;
    }
    // SQLite keeps the two lists as JSON text. They are encoded before a position is drawn, so a
    // failure here uses none up.
    auto adds = stateIDsJSON(addState);
    if (!adds.ok()) return Errorf("json.Marshal(addState): {}", adds.error());
    auto removes = stateIDsJSON(removeState);
    if (!removes.ok()) return Errorf("json.Marshal(removeState): {}", removes.error());
    KV_ASSIGN_OR_RETURN(StreamPosition drawn, ids_->nextPDUID(ctx, txn));
    KV_TRY(TxStmt(txn, insertEventStmt_)
               .QueryRow(ctx, drawn, event->RoomID(), event->EventID(), js, event->Type(), event->Sender(), containsURL,
                         *adds, *removes, sessionID, txnID, excludeFromSync)
               .Scan(id));
    // This is the id the statement reported, not the drawn one, so the caller gets the position
    // the database gives for the row.
    return id;
  }

  // Returns the events from the old end of the range, up to the filter's limit, in ascending
  // order; SelectRecentEvents works from the new end.
  Result<std::vector<types::StreamEvent>> SelectEarlyEvents(Context ctx, Txn* txn, const std::string& roomID,
                                                            const Range& r,
                                                            const hollowmere::RoomEventFilter& filter) override {
    KV_ASSIGN_OR_RETURN(sqlutil::Rows rows,
                        queryFiltered(ctx, txn, selectEarlyEventsStmt_, std::string(kEventColumns) + kRangeOfRoom,
                                      roomID, r, filter, Limit(filter.Limit), Order::Ascending));
    KV_ASSIGN_OR_RETURN(std::vector<types::StreamEvent> events, RowsToStreamEvents(ctx, rows, "selectEarlyEvents"));
    // Makes the result ascending whatever order the rows arrived in.
    stableSortByPosition(events);
    return events;
  }

  Result<std::vector<types::StreamEvent>> SelectEvents(Context ctx, Txn* txn,
                                                       const std::vector<std::string>& eventIDs) override {
    if (pg_) {
      // PostgreSQL takes the whole list as one array parameter, and a row that cannot be read
      // fails the call.
      KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, TxStmt(txn, selectEventsStmt_).Query(ctx, eventIDs));
      return RowsToStreamEvents(ctx, rows, "selectEvents");
    }
    std::vector<types::StreamEvent> out;
    // One query for each ID, so the result follows the order of eventIDs, and an ID listed twice
    // gives its event twice.
    for (const auto& id : eventIDs) {
      KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, TxStmt(txn, selectEventsStmt_).Query(ctx, id));
      // A row that cannot be read is skipped, as a missing one is.
      auto found = RowsToStreamEvents(ctx, rows, "selectEvents");
      // Only a failure while reading the rows is passed over; a query that fails to start has
      // already returned its error above.
      if (!found.ok()) continue;
      for (auto& ev : *found) out.push_back(std::move(ev));
    }
    return out;
  }

  // Tells which of the given IDs are stored. The set drops repeats and does not keep the caller's
  // order.
  Result<std::set<std::string>> SelectStoredEventIDs(Context ctx, Txn* txn,
                                                     const std::vector<std::string>& eventIDs) override {
    std::set<std::string> out;
    // With nothing to look for, the database is not asked.
    if (eventIDs.empty()) return out;
    // The IDs travel as a single parameter, an array on PostgreSQL and JSON text on SQLite, so one
    // prepared statement serves a list of any length.
    sqlutil::Value list;
    if (pg_) {
      list = eventIDs;
    } else {
      boost::json::array a;
      for (const auto& id : eventIDs) a.emplace_back(id);
      list = boost::json::serialize(a);
    }
    KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, TxStmt(txn, selectStoredEventIDsStmt_).Query(ctx, list));
    sqlutil::CloseRows close(ctx, rows, "selectStoredEventIDs");
    while (rows.Next()) {
      std::string id;
      KV_TRY(rows.Scan(id));
      out.insert(std::move(id));
    }
    KV_TRY(rows.Err());
    return out;
  }

  Result<StreamPosition> SelectMaxEventID(Context ctx, Txn* txn) override {
    return ScanMax(TxStmt(txn, selectMaxEventIDStmt_).QueryRow(ctx));
  }

  Result<RecentEvents> SelectRecentEvents(Context ctx, Txn* txn, const std::string& roomID, const Range& r,
                                          const hollowmere::RoomEventFilter& filter, bool chronologicalOrder,
                                          bool onlySyncEvents) override {
    // onlySyncEvents has to be applied twice: in this base text for SQLite and in the choice of
    // prepared statement for PostgreSQL.
    std::string base = std::string(kEventColumns) + kRangeOfRoom + (onlySyncEvents ? kOnlySync : "");
    const int64_t limit = Limit(filter.Limit);
    // Asks newest first, so that the limit cuts off old events, and for one row more than wanted,
    // to learn whether the range holds more. With a limit of 20, 21 rows mean Limited, while 20
    // rows mean the range was read to its end.
    KV_ASSIGN_OR_RETURN(
        sqlutil::Rows rows,
        queryFiltered(ctx, txn, onlySyncEvents ? selectRecentEventsForSyncStmt_ : selectRecentEventsStmt_, base, roomID,
                      r, filter, limit + 1, Order::Descending));
    RecentEvents res;
    KV_ASSIGN_OR_RETURN(res.Events, RowsToStreamEvents(ctx, rows, "selectRecentEvents"));
    // Sorting comes before the trimming below, which relies on it to know at which end the oldest
    // event sits.
    if (chronologicalOrder) stableSortByPosition(res.Events);
    // Limit() never gives less than zero, so passing this test means there is at least one event
    // to remove. A limit of 0 fetches one row and drops it, leaving an empty list whose Limited
    // flag tells whether anything matched.
    if (static_cast<int64_t>(res.Events.size()) > limit) {
      // The extra row only tells that more were there: drop the oldest.
      if (chronologicalOrder) {
        res.Events.erase(res.Events.begin());
      } else {
        res.Events.pop_back();
      }
      res.Limited = true;
    }
    return res;
  }

  // Covers all rooms in one pass. Needed maps each room to state event IDs, true when added and
  // false when removed; Events holds the events of the rows read, by ID. Rows are folded in as
  // they arrive and the later one wins: an ID added by one row and removed by a later one ends as
  // false.
  Result<StateInRange> SelectStateInRange(Context ctx, Txn* txn, const Range& r,
                                          const hollowmere::StateFilter& filter) override {
    sqlutil::Rows rows;
    if (pg_) {
      KV_ASSIGN_OR_RETURN(rows, TxStmt(txn, selectStateInRangeStmt_)
                                    .Query(ctx, r.Low(), r.High(), OptionalTextArray(filter.Senders),
                                           OptionalTextArray(filter.NotSenders), TypePatterns(filter.Types),
                                           TypePatterns(filter.NotTypes), filter.ContainsURL, Limit(filter.Limit)));
    } else {
      // The two ends of the range take $1 and $2, so the filter's parameters start at $3. The
      // empty braces mean that no event IDs are excluded. Ascending order matters to the folding
      // below, where a later row overrides an earlier one.
      FilteredQuery q = PrepareWithFilters(t_.SelectStateInRangeBase, sqlutil::MakeArgs(r.Low(), r.High()),
                                           filter.Senders, filter.NotSenders, filter.Types, filter.NotTypes, {},
                                           Limit(filter.Limit), Order::Ascending, filter.ContainsURL);
      KV_ASSIGN_OR_RETURN(rows, filtered_.Query(ctx, txn, q));
    }
    sqlutil::CloseRows close(ctx, rows, "selectStateInRange");
    StateInRange out;
    while (rows.Next()) {
      std::string eventID, js;
      int64_t id = 0;
      bool exclude = false;
      std::vector<std::string> adds, dels;
      // The engines store the lists differently: PostgreSQL gives nullable text arrays, SQLite
      // nullable JSON text. Both end up as plain vectors, with NULL as an empty one.
      if (pg_) {
        std::optional<std::vector<std::string>> a, d;
        KV_TRY(rows.Scan(eventID, id, js, exclude, a, d));
        adds = a.value_or(std::vector<std::string>{});
        dels = d.value_or(std::vector<std::string>{});
      } else {
        std::optional<std::string> a, d;
        KV_TRY(rows.Scan(eventID, id, js, exclude, a, d));
        KV_ASSIGN_OR_RETURN(adds, unmarshalStateIDs(a));
        KV_ASSIGN_OR_RETURN(dels, unmarshalStateIDs(d));
      }
      // Only a log entry: a row that removes more than it adds is then handled like the others.
      if (adds.size() < dels.size()) {
        Log()
            .WithField("since", r.From)
            .WithField("current", r.To)
            .WithField("adds", GoStrings(adds))
            .WithField("dels", GoStrings(dels))
            .Warn("StateBetween: ignoring deleted state");
      }
      KV_ASSIGN_OR_RETURN(hollowmere::HeaderedEvent ev,
                          hollowmere::HeaderedEvent::UnmarshalJSONWithEventID(js, eventID));
      // The room ID is read from ev, so this must come before ev is moved into se.
      auto& needed = out.Needed[ev->RoomID()];
      // Removals go in before additions, so an ID that one event lists in both ends as true.
      for (const auto& d : dels) needed[d] = false;
      for (const auto& a : adds) needed[a] = true;
      types::StreamEvent se;
      se.Event = std::move(ev);
      se.StreamPosition = id;
      se.ExcludeFromSync = exclude;
      // Should an ID turn up twice, the later row replaces the earlier.
      out.Events[eventID] = std::move(se);
    }
    KV_TRY(rows.Err());
    return out;
  }

  // Replaces only the stored JSON; the columns filled at insertion, such as the one for
  // contains_url, keep their values. It runs outside any transaction, and an event ID that is not
  // stored changes nothing without raising an error.
  Error UpdateEventJSON(Context ctx, const hollowmere::HeaderedEvent& event) override {
    return updateEventJSONStmt_.Exec(ctx, EventJSON(event), event->EventID()).error();
  }

 private:
  // The recent and early selections: PostgreSQL's fixed statement with its
  // list parameters, or SQLite's per-call text.
  Result<sqlutil::Rows> queryFiltered(Context ctx, Txn* txn, const Stmt& pgStmt, std::string base,
                                      const std::string& roomID, const Range& r,
                                      const hollowmere::RoomEventFilter& filter, int64_t limit, Order order) {
    // pgStmt serves only this branch, base and order only the one below, so a caller must pass a
    // statement and a text that select the same rows.
    if (pg_) {
      return TxStmt(txn, pgStmt)
          .Query(ctx, roomID, r.Low(), r.High(), OptionalTextArray(filter.Senders),
                 OptionalTextArray(filter.NotSenders), TypePatterns(filter.Types), TypePatterns(filter.NotTypes),
                 limit);
    }
    // The argument order must match the placeholders in kRangeOfRoom.
    FilteredQuery q = PrepareWithFilters(std::move(base), sqlutil::MakeArgs(roomID, r.Low(), r.High()), filter.Senders,
                                         filter.NotSenders, filter.Types, filter.NotTypes, {}, limit, order);
    return filtered_.Query(ctx, txn, q);
  }

  sqlutil::Database* db_;
  bool pg_;
  Texts::EventsTexts t_;
  // Borrowed, as db_ is: both must outlive the table. It is used only when inserting on SQLite.
  StreamIDs* ids_;
  // Holds the prepared forms of the texts built for each call; the PostgreSQL branches never reach
  // it.
  FilteredStatements filtered_;
  Stmt insertEventStmt_, selectEventsStmt_, selectStoredEventIDsStmt_, selectMaxEventIDStmt_, updateEventJSONStmt_,
      deleteEventsForRoomStmt_;
  Stmt selectRecentEventsStmt_, selectRecentEventsForSyncStmt_, selectEarlyEventsStmt_, selectStateInRangeStmt_;
};

// A page of history runs between two positions, each a depth and a stream
// position, ordered by depth first: the range is (lower, upper]. A bound
// inside a depth keeps the rest of that depth for the next page.
const char* kSelectEventIDsInRange =
    "SELECT event_id FROM syncapi_output_room_events_topology WHERE room_id = $1"
    " AND (topological_position > $2 OR (topological_position = $2 AND stream_position > $3))"
    " AND (topological_position < $4 OR (topological_position = $4 AND stream_position <= $5))";

// The same range of the events a filter lets through: the topology joined
// with the events' senders and types.
const char* kSelectFilteredEventIDsInRange =
    "SELECT t.event_id FROM syncapi_output_room_events_topology t"
    " JOIN syncapi_output_room_events e ON e.event_id = t.event_id WHERE t.room_id = $1"
    " AND (t.topological_position > $2 OR (t.topological_position = $2 AND t.stream_position > $3))"
    " AND (t.topological_position < $4 OR (t.topological_position = $4 AND t.stream_position <= $5))";
// The "t." prefix ties these two to kSelectFilteredEventIDsInRange; the unfiltered statements
// carry their own ORDER BY.
const char* kTopologyAscending = " ORDER BY t.topological_position ASC, t.stream_position ASC";
const char* kTopologyDescending = " ORDER BY t.topological_position DESC, t.stream_position DESC";

// Tests whether a list is present, not whether it has entries. An empty senders or types list has
// to count as a filter, because it lets nothing through and the unfiltered statements would ignore
// it.
bool filtersEvents(const hollowmere::RoomEventFilter& f) { return f.Senders || f.NotSenders || f.Types || f.NotTypes; }

// Files each event under its depth and stream position, and pages through a room in that order. A
// page without sender or type conditions is answered from this table alone; with them, SQLite's
// text joins the events table, where senders and types are kept.
class topologyTable final : public Topology {
 public:
  explicit topologyTable(sqlutil::Database* db, const Texts& t)
      : db_(db), pg_(t.engine == sqlutil::Engine::Postgres), t_(t.Topology), filtered_(db) {}

  // The ascending and descending statements differ only in ORDER BY and share one parameter order,
  // so SelectEventIDsInRange can swap them freely. Their limit is $6, after the room and the four
  // bounds.
  Error prepare() {
    KV_TRY(CreateSchema(db_, t_.Schema));
    return PrepareStatements(
        db_,
        {
            {&insertStmt_, t_.InsertEventInTopology},
            {&selectAscStmt_,
             std::string(kSelectEventIDsInRange) + " ORDER BY topological_position ASC, stream_position ASC LIMIT $6"},
            {&selectDescStmt_, std::string(kSelectEventIDsInRange) +
                                   " ORDER BY topological_position DESC, stream_position DESC LIMIT $6"},
            {&selectPositionStmt_,
             "SELECT topological_position, stream_position FROM syncapi_output_room_events_topology WHERE event_id = "
             "$1"},
            {&selectMaxPositionStmt_,
             "SELECT topological_position, stream_position FROM syncapi_output_room_events_topology "
             "WHERE topological_position = (SELECT MAX(topological_position) FROM syncapi_output_room_events_topology "
             "WHERE room_id = $1) AND room_id = $1 ORDER BY stream_position DESC LIMIT 1"},
            {&deleteForRoomStmt_, "DELETE FROM syncapi_output_room_events_topology WHERE room_id = $1"},
            {&selectFilteredAscStmt_, t_.SelectFilteredEventIDsAsc},
            {&selectFilteredDescStmt_, t_.SelectFilteredEventIDsDesc},
        });
  }

  Error DeleteTopologyForRoom(Context ctx, Txn* txn, const std::string& roomID) override {
    return TxStmt(txn, deleteForRoomStmt_).Exec(ctx, roomID).error();
  }

  // What comes back is the event's depth, despite the return type; pos is the stream position the
  // caller already has. PostgreSQL reads the depth from the statement, SQLite takes it from the
  // event.
  Result<StreamPosition> InsertEventInTopology(Context ctx, Txn* txn, const hollowmere::HeaderedEvent& event,
                                               StreamPosition pos) override {
    if (pg_) {
      StreamPosition depth = 0;
      KV_TRY(
          TxStmt(txn, insertStmt_).QueryRow(ctx, event->EventID(), event->Depth(), event->RoomID(), pos).Scan(depth));
      return depth;
    }
    KV_TRY(TxStmt(txn, insertStmt_).Exec(ctx, event->EventID(), event->Depth(), event->RoomID(), pos).error());
    return event->Depth();
  }

  // With bounds (5, 100) and (7, 200), the page may hold (5, 101), any event at depth 6, and (7,
  // 200), but neither (5, 100) nor (7, 201). chronologicalOrder also decides which end survives
  // the limit: the oldest events when true, the newest when false.
  Result<std::vector<std::string>> SelectEventIDsInRange(Context ctx, Txn* txn, const std::string& roomID,
                                                         StreamPosition minDepth, StreamPosition minStreamPos,
                                                         StreamPosition maxDepth, StreamPosition maxStreamPos,
                                                         const hollowmere::RoomEventFilter& filter,
                                                         bool chronologicalOrder) override {
    sqlutil::Rows rows;
    if (!filtersEvents(filter)) {
      const Stmt& stmt = chronologicalOrder ? selectAscStmt_ : selectDescStmt_;
      KV_ASSIGN_OR_RETURN(rows, topoStmt(txn, stmt).Query(ctx, roomID, minDepth, minStreamPos, maxDepth, maxStreamPos,
                                                          Limit(filter.Limit)));
    } else if (pg_) {
      const Stmt& stmt = chronologicalOrder ? selectFilteredAscStmt_ : selectFilteredDescStmt_;
      KV_ASSIGN_OR_RETURN(rows, topoStmt(txn, stmt).Query(
                                    ctx, roomID, minDepth, minStreamPos, maxDepth, maxStreamPos,
                                    OptionalTextArray(filter.Senders), OptionalTextArray(filter.NotSenders),
                                    TypePatterns(filter.Types), TypePatterns(filter.NotTypes), Limit(filter.Limit)));
    } else {
      // The base takes five arguments, so the filter starts at $6. A single sender gives "sender
      // IN ($6)" and then "LIMIT $7".
      FilteredQuery q{kSelectFilteredEventIDsInRange,
                      sqlutil::MakeArgs(roomID, minDepth, minStreamPos, maxDepth, maxStreamPos)};
      AppendFilterClauses(q, filter.Senders, filter.NotSenders, filter.Types, filter.NotTypes);
      // The order must follow the last condition and precede LIMIT, so it can only be added once
      // AppendFilterClauses is done.
      q.text += chronologicalOrder ? kTopologyAscending : kTopologyDescending;
      q.text += fmt::format(" LIMIT ${}", q.args.size() + 1);
      q.args.emplace_back(Limit(filter.Limit));
      KV_ASSIGN_OR_RETURN(rows, filtered_.Query(ctx, txn, q));
    }
    sqlutil::CloseRows close(ctx, rows, "selectEventIDsInRange");
    std::vector<std::string> ids;
    while (rows.Next()) {
      std::string id;
      KV_TRY(rows.Scan(id));
      ids.push_back(std::move(id));
    }
    KV_TRY(rows.Err());
    return ids;
  }

  // Gives the depth first and the stream position second. Among several events at the greatest
  // depth, the one with the highest stream position is chosen. A room with no rows gives an error
  // from Scan, not a pair of zeros.
  Result<std::pair<StreamPosition, StreamPosition>> SelectMaxPositionInTopology(Context ctx, Txn* txn,
                                                                                const std::string& roomID) override {
    std::pair<StreamPosition, StreamPosition> p;
    KV_TRY(topoStmt(txn, selectMaxPositionStmt_).QueryRow(ctx, roomID).Scan(p.first, p.second));
    return p;
  }

  Result<std::pair<StreamPosition, StreamPosition>> SelectPositionInTopology(Context ctx, Txn* txn,
                                                                             const std::string& eventID) override {
    std::pair<StreamPosition, StreamPosition> p;
    // An event missing from the topology is likewise an error, so a caller can tell it from a real
    // position.
    KV_TRY(topoStmt(txn, selectPositionStmt_).QueryRow(ctx, eventID).Scan(p.first, p.second));
    return p;
  }

 private:
  // PostgreSQL reads the topology on the pool; SQLite in the transaction.
  Stmt topoStmt(Txn* txn, const Stmt& s) const { return TxStmt(pg_ ? nullptr : txn, s); }

  sqlutil::Database* db_;
  bool pg_;
  Texts::TopologyTexts t_;
  // Used only for SQLite's filtered pages; the other reads have statements prepared up front.
  FilteredStatements filtered_;
  Stmt insertStmt_, selectAscStmt_, selectDescStmt_, selectPositionStmt_, selectMaxPositionStmt_, deleteForRoomStmt_;
  Stmt selectFilteredAscStmt_, selectFilteredDescStmt_;  // PostgreSQL
};

}  // namespace

// db and ids are kept as plain pointers and must live longer than the table.
Result<std::unique_ptr<Events>> NewEventsTable(sqlutil::Database* db, const Texts& t, StreamIDs* ids) {
  return Prepared<Events, eventsTable>(db, t, ids);
}

// No StreamIDs here: the stream position of each row is passed in by whoever inserts it.
Result<std::unique_ptr<Topology>> NewTopologyTable(sqlutil::Database* db, const Texts& t) {
  return Prepared<Topology, topologyTable>(db, t);
}

}  // namespace korvalin::syncapi::storage::tables
