// The small tables: account-data changes, receipts, send-to-device
// messages, filters, and SQLite's stream counters.

#include <charconv>

#include "hollowmere/canonicaljson.h"
#include "syncapi/storage/tables/helpers.h"
#include "syncapi/storage/tables/prepare.h"

namespace korvalin::syncapi::storage::tables {

// Each table class here follows one path: a New function goes through Prepared, which constructs
// the object and runs its prepare(), so a caller gets either a table with its schema and
// statements in place or an error. Within prepare() the schema runs before the statements that
// name its tables. Inserts split on the engine: PostgreSQL hands the new id back as a row of the
// insert itself, while SQLite either draws it first from the shared stream counters or takes the
// last inserted row id. The objects hold plain pointers to the database and the counters, so both
// must outlive them.
Error CreateSchema(sqlutil::Database* db, const char* schema) {
  if (*schema == '\0') return {};
  return db->ExecArgs(Context::Background(), nullptr, schema, {}).error();
}

Error CreateSchema(sqlutil::Database* db, const char* schema, const char* idTypeText) {
  std::string text = schema;
  const std::string placeholder = "$ID_TYPE";
  const std::string idType = idTypeText;
  // The search resumes after the inserted text, not at its start, so the loop ends even if the
  // type text held the placeholder itself. For "id $ID_TYPE," with type "BIGINT", the match is at
  // 3 and the next search starts at 9.
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + idType.size())) {
    text.replace(at, placeholder.size(), idType);
  }
  return CreateSchema(db, text.c_str());
}

// Stops at the first text that fails to prepare; slots filled before it keep their statements. A
// skipped slot keeps its default Stmt, so the code that uses it has to branch on the engine first.
Error PrepareStatements(sqlutil::Database* db, std::initializer_list<sqlutil::StatementList::Entry> entries) {
  for (const auto& e : entries) {
    if (e.sql.empty()) continue;
    KV_ASSIGN_OR_RETURN(*e.slot, db->Prepare(e.sql));
  }
  return {};
}

namespace {

using sqlutil::Stmt;
using sqlutil::TxStmt;

// Creates one counter row per stream. The primary key on stream_name together with ON CONFLICT DO
// NOTHING makes the script repeatable: at a later start the rows exist already and keep their
// counts instead of going back to 0. The four names must match the strings passed to next()
// exactly.
const char* kStreamIDSchema = R"(
CREATE TABLE IF NOT EXISTS syncapi_stream_id (
  stream_name TEXT NOT NULL PRIMARY KEY,
  stream_id INT DEFAULT 0,
  UNIQUE(stream_name)
);
INSERT INTO syncapi_stream_id (stream_name, stream_id) VALUES ('global', 0) ON CONFLICT DO NOTHING;
INSERT INTO syncapi_stream_id (stream_name, stream_id) VALUES ('receipt', 0) ON CONFLICT DO NOTHING;
INSERT INTO syncapi_stream_id (stream_name, stream_id) VALUES ('accountdata', 0) ON CONFLICT DO NOTHING;
INSERT INTO syncapi_stream_id (stream_name, stream_id) VALUES ('invite', 0) ON CONFLICT DO NOTHING;
)";

// Four independent counters that share one table and one pair of statements; only the stream name
// bound to $1 tells them apart.
class streamIDs final : public StreamIDs {
 public:
  explicit streamIDs(sqlutil::Database* db) : db_(db) {}
  Error prepare() {
    KV_TRY(CreateSchema(db_, kStreamIDSchema));
    return sqlutil::StatementList{
        {&increaseStmt_, "UPDATE syncapi_stream_id SET stream_id = stream_id + 1 WHERE stream_name = $1"},
        {&selectStmt_, "SELECT stream_id FROM syncapi_stream_id WHERE stream_name = $1"},
    }
        .Prepare(db_);
  }
  Result<StreamPosition> nextPDUID(Context ctx, Txn* txn) override { return next(ctx, txn, "global"); }
  Result<StreamPosition> nextReceiptID(Context ctx, Txn* txn) override { return next(ctx, txn, "receipt"); }
  Result<StreamPosition> nextInviteID(Context ctx, Txn* txn) override { return next(ctx, txn, "invite"); }
  Result<StreamPosition> nextAccountDataID(Context ctx, Txn* txn) override { return next(ctx, txn, "accountdata"); }

 private:
  // Steps the counter and then reads it back through the same txn, so the result is the value
  // after the step: a fresh counter at 0 gives 1 on the first call. Reading first would return the
  // previous position. For a name without a row the UPDATE changes nothing and reports no error;
  // it is the following Scan that fails.
  Result<StreamPosition> next(Context ctx, Txn* txn, const char* stream) {
    KV_TRY(TxStmt(txn, increaseStmt_).Exec(ctx, stream).error());
    StreamPosition pos = 0;
    KV_TRY(TxStmt(txn, selectStmt_).QueryRow(ctx, stream).Scan(pos));
    return pos;
  }
  sqlutil::Database* db_;
  Stmt increaseStmt_, selectStmt_;
};

// Records which account-data types changed, per user and room, each change under a stream
// position. ids_ is used only when pg_ is false.
class accountDataTable final : public AccountData {
 public:
  accountDataTable(sqlutil::Database* db, const Texts& t, StreamIDs* ids)
      : db_(db), pg_(t.engine == sqlutil::Engine::Postgres), t_(t.AccountData), ids_(ids) {}
  Error prepare() {
    KV_TRY(CreateSchema(db_, t_.Schema));
    return sqlutil::StatementList{
        {&insertStmt_, t_.InsertAccountData},
        {&selectRangeStmt_, t_.SelectAccountDataInRange},
        {&selectMaxStmt_, "SELECT MAX(id) FROM syncapi_account_data_type"},
    }
        .Prepare(db_);
  }

  // The bound arguments differ by engine: PostgreSQL's statement takes three values and returns
  // the id, SQLite's takes the id as an extra first value. A change to either text must keep its
  // argument order in step with the calls here.
  Result<StreamPosition> InsertAccountData(Context ctx, Txn* txn, const std::string& userID, const std::string& roomID,
                                           const std::string& dataType) override {
    StreamPosition id = 0;
    if (pg_) {
      KV_TRY(TxStmt(txn, insertStmt_).QueryRow(ctx, userID, roomID, dataType).Scan(id));
      return id;
    }
    // The position is drawn in the caller's transaction, so rolling that back undoes the counter
    // step along with the row.
    KV_ASSIGN_OR_RETURN(id, ids_->nextAccountDataID(ctx, txn));
    KV_TRY(TxStmt(txn, insertStmt_).Exec(ctx, id, userID, roomID, dataType).error());
    return id;
  }

  // Groups the changed types by room ID; within a room they keep the order of the rows.
  Result<std::map<std::string, std::vector<std::string>>> SelectAccountDataInRange(
      Context ctx, const std::string& userID, const Range& r, const hollowmere::EventFilter& filter) override {
    const int64_t limit = Limit(filter.Limit);
    sqlutil::Rows rows;
    if (pg_) {
      KV_ASSIGN_OR_RETURN(rows, selectRangeStmt_.Query(ctx, userID, r.Low(), r.High(), TypePatterns(filter.Types),
                                                       TypePatterns(filter.NotTypes), limit));
    } else {
      KV_ASSIGN_OR_RETURN(rows, selectRangeStmt_.Query(ctx, userID, r.Low(), r.High()));
    }
    sqlutil::CloseRows close(ctx, rows, "selectAccountDataInRange");
    std::map<std::string, std::vector<std::string>> out;
    // The limit is tested before Next(), so no row beyond it is fetched: with a limit of 2 and
    // five matching rows, two are read. This count is what bounds the SQLite query, which is given
    // no limit argument.
    for (int64_t n = 0; n < limit && rows.Next(); ++n) {
      std::string room, type;
      KV_TRY(rows.Scan(room, type));
      out[room].push_back(std::move(type));
    }
    // Next() returning false can mean the end of the rows or a failure, so the error is checked
    // before the map is returned as complete.
    KV_TRY(rows.Err());
    return out;
  }

  // MAX(id) over an empty table yields one row holding NULL, not zero rows, which is why the
  // result goes through ScanMax and not a plain Scan into a position.
  Result<StreamPosition> SelectMaxAccountDataID(Context ctx, Txn* txn) override {
    return ScanMax(TxStmt(txn, selectMaxStmt_).QueryRow(ctx));
  }

 private:
  sqlutil::Database* db_;
  bool pg_;
  Texts::AccountDataTexts t_;
  StreamIDs* ids_;
  Stmt insertStmt_, selectRangeStmt_, selectMaxStmt_;
};

// PostgreSQL numbers the rows from a sequence of their own, made first.
const char* kReceiptsSchema = R"(
CREATE TABLE IF NOT EXISTS syncapi_receipts (
  id $ID_TYPE,
  room_id TEXT NOT NULL,
  receipt_type TEXT NOT NULL,
  user_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  receipt_ts BIGINT NOT NULL,
  CONSTRAINT syncapi_receipts_unique UNIQUE (room_id, receipt_type, user_id)
);
CREATE INDEX IF NOT EXISTS syncapi_receipts_room_id_idx ON syncapi_receipts(room_id);
)";

// The unique constraint allows at most one row per room, receipt type and user, so the table holds
// current receipts and not a history of them.
class receiptsTable final : public Receipts {
 public:
  receiptsTable(sqlutil::Database* db, const Texts& t, StreamIDs* ids)
      : db_(db), pg_(t.engine == sqlutil::Engine::Postgres), t_(t.Receipts), ids_(ids) {}
  Error prepare() {
    KV_TRY(CreateSchema(db_, t_.Sequence));
    KV_TRY(CreateSchema(db_, kReceiptsSchema, t_.IDType));
    Error err = sqlutil::StatementList{{&upsertStmt_, t_.UpsertReceipt}}.Prepare(db_);
    if (err) return Errorf("unable to prepare upsertReceipt statement: {}", err);
    // Uses PrepareStatements because this text may be empty: selectStmt_ is run only on
    // PostgreSQL, while SQLite builds its query anew for each chunk of rooms.
    err = PrepareStatements(db_, {{&selectStmt_, t_.SelectRoomReceipts}});
    if (err) return Errorf("unable to prepare selectRoomReceipts statement: {}", err);
    return sqlutil::StatementList{{&selectMaxStmt_, "SELECT MAX(id) FROM syncapi_receipts"}}.Prepare(db_);
  }

  Result<StreamPosition> SelectMaxReceiptID(Context ctx, Txn* txn) override {
    return ScanMax(TxStmt(txn, selectMaxStmt_).QueryRow(ctx));
  }

  // Returns the receipts together with the highest id among them: rows with ids 7, 12 and 9 give
  // 12. If no row matches, the position is 0 and not streamPos, so a caller must not take it as a
  // new position without checking.
  Result<std::pair<StreamPosition, std::vector<eduserver::api::OutputReceiptEvent>>> SelectRoomReceiptsAfter(
      Context ctx, const std::vector<std::string>& roomIDs, StreamPosition streamPos) override {
    std::pair<StreamPosition, std::vector<eduserver::api::OutputReceiptEvent>> out{0, {}};
    // Runs once per result set and adds to the same out, so the maximum and the list carry over
    // from one chunk to the next.
    auto read = [&](sqlutil::Rows& rows) -> Error {
      sqlutil::CloseRows close(ctx, rows, "selectRoomReceipts");
      while (rows.Next()) {
        StreamPosition id = 0;
        int64_t ts = 0;
        eduserver::api::OutputReceiptEvent r;
        KV_TRY(rows.Scan(id, r.RoomID, r.Type, r.UserID, r.EventID, ts));
        r.Timestamp = static_cast<hollowmere::Timestamp>(ts);
        out.first = std::max(out.first, id);
        out.second.push_back(std::move(r));
      }
      return rows.Err();
    };
    if (pg_) {
      KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, selectStmt_.Query(ctx, roomIDs, streamPos));
      KV_TRY(read(rows));
      return out;
    }
    // SQLite gets the rooms as a list of single parameters, so the text depends on the chunk's
    // size and can't be prepared ahead. streamPos is bound first, ahead of the room IDs, and the 1
    // passed to ForEachChunk and ExpandList accounts for it: a chunk of three rooms binds four
    // values.
    KV_TRY(sqlutil::ForEachChunk(db_, roomIDs, 1, [&](const std::vector<std::string>& chunk) -> Error {
      std::string text = sqlutil::ExpandList(t_.SelectRoomReceiptsList, static_cast<int>(chunk.size()), 1);
      sqlutil::Args args = sqlutil::MakeArgs(streamPos);
      sqlutil::AppendArgs(args, chunk);
      KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, db_->QueryArgs(ctx, nullptr, text, args));
      return read(rows);
    }));
    return out;
  }

  Result<StreamPosition> UpsertReceipt(Context ctx, Txn* txn, const std::string& roomID, const std::string& receiptType,
                                       const std::string& userID, const std::string& eventID,
                                       hollowmere::Timestamp timestamp) override {
    const int64_t ts = static_cast<int64_t>(timestamp);
    StreamPosition id = 0;
    if (pg_) {
      KV_TRY(TxStmt(txn, upsertStmt_).QueryRow(ctx, roomID, receiptType, userID, eventID, ts).Scan(id));
      return id;
    }
    // A new position is drawn on each call, also when the user already has a receipt of this type
    // in the room.
    KV_ASSIGN_OR_RETURN(id, ids_->nextReceiptID(ctx, txn));
    KV_TRY(TxStmt(txn, upsertStmt_).Exec(ctx, id, roomID, receiptType, userID, eventID, ts).error());
    return id;
  }

 private:
  sqlutil::Database* db_;
  bool pg_;
  Texts::ReceiptsTexts t_;
  StreamIDs* ids_;
  Stmt upsertStmt_, selectStmt_, selectMaxStmt_;
};

// PostgreSQL numbers the rows from a sequence of their own, made first.
const char* kSendToDeviceSchema = R"(
CREATE TABLE IF NOT EXISTS syncapi_send_to_device (
  id $ID_TYPE,
  user_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  content TEXT NOT NULL
);
)";

// Turns a stored content text back into an event. Text that doesn't parse, or parses to something
// other than an object, is an error, but single fields are lenient: a missing or non-string sender
// or type leaves that field at its default, and content is kept as raw JSON whatever its type.
Result<eduserver::api::SendToDeviceEvent> decodeMessage(const std::string& content) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(content, ec);
  if (ec || !v.is_object()) return NewError("json.Unmarshal: stored send-to-device message is no JSON object");
  const boost::json::object& o = v.as_object();
  eduserver::api::SendToDeviceEvent m;
  if (const auto* s = o.if_contains("sender"); s && s->is_string()) m.Sender = std::string(s->as_string());
  if (const auto* t = o.if_contains("type"); t && t->is_string()) m.Type = std::string(t->as_string());
  if (const auto* c = o.if_contains("content")) m.Content = json::RawJSON::FromValue(*c);
  return m;
}

// Queue of messages per user and device. It takes no StreamIDs, since its SQLite ids come from the
// insert itself and not from a counter row.
class sendToDeviceTable final : public SendToDevice {
 public:
  explicit sendToDeviceTable(sqlutil::Database* db, const Texts& t)
      : db_(db), pg_(t.engine == sqlutil::Engine::Postgres), t_(t.SendToDevice) {}
  Error prepare() {
    KV_TRY(CreateSchema(db_, t_.Sequence));
    KV_TRY(CreateSchema(db_, kSendToDeviceSchema, t_.IDType));
    return sqlutil::StatementList{
        {&insertStmt_, t_.InsertSendToDevice},
        // Oldest first: a device must read its messages in the order they were
        // sent (a new encrypted session's first message before the others).
        {&selectStmt_,
         "SELECT id, user_id, device_id, content FROM syncapi_send_to_device WHERE user_id = $1 AND device_id = $2 "
         "AND id > $3 AND id <= $4 ORDER BY id ASC"},
        {&deleteStmt_, "DELETE FROM syncapi_send_to_device WHERE user_id = $1 AND device_id = $2 AND id < $3"},
        {&selectMaxStmt_, "SELECT MAX(id) FROM syncapi_send_to_device"},
    }
        .Prepare(db_);
  }

  // The bound is exclusive: with pos 5, messages up to id 4 are deleted and the one with id 5
  // stays.
  Error DeleteSendToDeviceMessages(Context ctx, Txn* txn, const std::string& userID, const std::string& deviceID,
                                   StreamPosition pos) override {
    return TxStmt(txn, deleteStmt_).Exec(ctx, userID, deviceID, pos).error();
  }

  Result<StreamPosition> InsertSendToDeviceMessage(Context ctx, Txn* txn, const std::string& userID,
                                                   const std::string& deviceID, const std::string& content) override {
    if (pg_) {
      StreamPosition id = 0;
      KV_TRY(TxStmt(txn, insertStmt_).QueryRow(ctx, userID, deviceID, content).Scan(id));
      return id;
    }
    // This insert returns no row on SQLite, so the id is read from the execution result.
    KV_ASSIGN_OR_RETURN(sqlutil::ExecResult r, TxStmt(txn, insertStmt_).Exec(ctx, userID, deviceID, content));
    return r.last_insert_id;
  }

  Result<StreamPosition> SelectMaxSendToDeviceMessageID(Context ctx, Txn* txn) override {
    return ScanMax(TxStmt(txn, selectMaxStmt_).QueryRow(ctx));
  }

  // Reads ids above from, up to and including to: from 3 and to 6 covers 4, 5 and 6. A single
  // stored message that can't be decoded fails the whole call, and no partial list is returned.
  Result<std::pair<StreamPosition, std::vector<types::SendToDeviceEvent>>> SelectSendToDeviceMessages(
      Context ctx, Txn* txn, const std::string& userID, const std::string& deviceID, StreamPosition from,
      StreamPosition to) override {
    KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, TxStmt(txn, selectStmt_).Query(ctx, userID, deviceID, from, to));
    sqlutil::CloseRows close(ctx, rows, "selectSendToDeviceMessages");
    std::pair<StreamPosition, std::vector<types::SendToDeviceEvent>> out{0, {}};
    while (rows.Next()) {
      types::SendToDeviceEvent ev;
      std::string content;
      KV_TRY(rows.Scan(ev.ID, ev.UserID, ev.DeviceID, content));
      KV_ASSIGN_OR_RETURN(ev.SendToDeviceEvent, decodeMessage(content));
      out.first = std::max(out.first, ev.ID);
      out.second.push_back(std::move(ev));
    }
    KV_TRY(rows.Err());
    // With no messages the position moves to the end of the range, since nothing in it is left to
    // read. Otherwise it stays at the highest id read, which can be below to.
    if (out.second.empty()) out.first = to;
    return out;
  }

 private:
  sqlutil::Database* db_;
  bool pg_;
  Texts::SendToDeviceTexts t_;
  Stmt insertStmt_, selectStmt_, deleteStmt_, selectMaxStmt_;
};

// Stores each user's filters as JSON text under a numeric id, which callers see as a decimal
// string.
class filterTable final : public Filter {
 public:
  explicit filterTable(sqlutil::Database* db, const Texts& t)
      : db_(db), pg_(t.engine == sqlutil::Engine::Postgres), t_(t.Filter) {}
  Error prepare() {
    KV_TRY(CreateSchema(db_, t_.Schema));
    return sqlutil::StatementList{
        {&selectStmt_, "SELECT filter FROM syncapi_filter WHERE localpart = $1 AND id = $2"},
        {&selectIDStmt_, "SELECT id FROM syncapi_filter WHERE localpart = $1 AND filter = $2"},
        {&insertStmt_, t_.InsertFilter},
    }
        .Prepare(db_);
  }

  // Returns the existing id if this localpart has already stored an equal filter, and inserts
  // otherwise. Canonical JSON fixes key order and spacing, so equal filters become equal texts and
  // the lookup can compare plain strings.
  Result<std::string> InsertFilter(Context ctx, const hollowmere::Filter& filter,
                                   const std::string& localpart) override {
    KV_ASSIGN_OR_RETURN(std::string text, hollowmere::EncodeCanonicalJSON(filter.ToJSON()));
    int64_t id = 0;
    Error err = selectIDStmt_.QueryRow(ctx, localpart, text).Scan(id);
    if (!err) return std::to_string(id);
    // Only "no rows" means the filter is new; another error must not lead on to an insert.
    if (!Is(err, sqlutil::ErrNoRows)) return err;
    if (pg_) {
      KV_TRY(insertStmt_.QueryRow(ctx, text, localpart).Scan(id));
    } else {
      // The insert binds the text before the localpart, the reverse of the lookup above. Both are
      // strings, so a swap would raise no type error.
      KV_ASSIGN_OR_RETURN(sqlutil::ExecResult r, insertStmt_.Exec(ctx, text, localpart));
      id = r.last_insert_id;
    }
    return std::to_string(id);
  }

  Result<hollowmere::Filter> SelectFilter(Context ctx, const std::string& localpart,
                                          const std::string& filterID) override {
    // Only a number can name a filter.
    int64_t id = 0;
    auto [ptr, ec] = std::from_chars(filterID.data(), filterID.data() + filterID.size(), id);
    // The whole string must be consumed: "12" is accepted, while "12a" stops at the "a" and is
    // refused, as are an empty string and a number too large for int64_t. These give the same
    // ErrNoRows as an id that isn't stored, so callers need only one case for an unknown filter.
    if (filterID.empty() || ec != std::errc() || ptr != filterID.data() + filterID.size()) return sqlutil::ErrNoRows;
    std::string text;
    KV_TRY(selectStmt_.QueryRow(ctx, localpart, id).Scan(text));
    boost::system::error_code jec;
    boost::json::value v = boost::json::parse(text, jec);
    if (jec) return Errorf("json.Unmarshal: stored filter: {}", jec.message());
    hollowmere::Filter f;
    // The stored JSON is applied on top of a default-constructed filter, and an error from that
    // step is passed on to the caller.
    KV_TRY(f.UpdateFromJSON(v));
    return f;
  }

 private:
  sqlutil::Database* db_;
  bool pg_;
  Texts::FilterTexts t_;
  Stmt selectStmt_, selectIDStmt_, insertStmt_;
};

}  // namespace

Result<std::unique_ptr<StreamIDs>> NewStreamIDs(sqlutil::Database* db) { return Prepared<StreamIDs, streamIDs>(db); }

// ids may be null only when the texts are for PostgreSQL; on SQLite the first insert dereferences
// it.
Result<std::unique_ptr<AccountData>> NewAccountDataTable(sqlutil::Database* db, const Texts& t, StreamIDs* ids) {
  return Prepared<AccountData, accountDataTable>(db, t, ids);
}

Result<std::unique_ptr<Receipts>> NewReceiptsTable(sqlutil::Database* db, const Texts& t, StreamIDs* ids) {
  return Prepared<Receipts, receiptsTable>(db, t, ids);
}

Result<std::unique_ptr<SendToDevice>> NewSendToDeviceTable(sqlutil::Database* db, const Texts& t) {
  return Prepared<SendToDevice, sendToDeviceTable>(db, t);
}

Result<std::unique_ptr<Filter>> NewFilterTable(sqlutil::Database* db, const Texts& t) {
  return Prepared<Filter, filterTable>(db, t);
}

}  // namespace korvalin::syncapi::storage::tables
