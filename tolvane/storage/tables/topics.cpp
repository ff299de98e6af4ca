// The topics and messages table over either engine's texts.

#include "internal/sqlutil/migrate.h"
#include "tolvane/storage/tables/tables.h"

namespace korvalin::tolvane::tables {

namespace {

constexpr const char* insertTopicSQL =
    "INSERT INTO tolvane_topics (topic_name, topic_nid) VALUES ($1, $2) ON CONFLICT DO NOTHING";
constexpr const char* addHeadersDownSQL = "ALTER TABLE tolvane_messages DROP COLUMN message_headers";
constexpr const char* selectTopicSQL = "SELECT topic_nid FROM tolvane_topics WHERE topic_name = $1";
constexpr const char* selectTopicsSQL = "SELECT topic_name, topic_nid FROM tolvane_topics";
constexpr const char* insertTopicsSQL =
    "INSERT INTO tolvane_messages (topic_nid, message_offset, message_key, message_value, message_timestamp_ns, "
    "message_headers) VALUES ($1, $2, $3, $4, $5, $6)";
constexpr const char* selectMessagesSQL =
    "SELECT message_offset, message_key, message_value, message_timestamp_ns, message_headers FROM tolvane_messages "
    "WHERE topic_nid = $1 AND $2 <= message_offset AND message_offset < $3 ORDER BY message_offset ASC";
constexpr const char* selectMaxOffsetSQL =
    "SELECT message_offset FROM tolvane_messages WHERE topic_nid = $1 ORDER BY message_offset DESC LIMIT 1";

sqlutil::Value bytes(const std::optional<std::string>& b) {
  return b ? sqlutil::Value(sqlutil::Blob(*b)) : sqlutil::Value(sqlutil::Null{});
}

// Headers are stored as one value: for each header its key and then its
// value, each a 4-byte big-endian length and the bytes. No headers: NULL,
// as the rows written before the column existed read.
void appendLength(std::string& out, size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
}

std::optional<std::string> encodeHeaders(const std::vector<consumers::MessageHeader>& headers) {
  if (headers.empty()) return std::nullopt;
  std::string out;
  for (const auto& h : headers) {
    appendLength(out, h.Key.size());
    out += h.Key;
    appendLength(out, h.Value.size());
    out += h.Value;
  }
  return out;
}

Result<std::vector<consumers::MessageHeader>> decodeHeaders(const std::optional<std::string>& stored, int64_t offset) {
  std::vector<consumers::MessageHeader> out;
  if (!stored) return out;
  std::string_view in(*stored);
  auto take = [&in](std::string& field) {
    if (in.size() < 4) return false;
    size_t n = 0;
    for (int i = 0; i < 4; ++i) n = n << 8 | static_cast<unsigned char>(in[i]);
    in.remove_prefix(4);
    if (in.size() < n) return false;
    field.assign(in.substr(0, n));
    in.remove_prefix(n);
    return true;
  };
  while (!in.empty()) {
    consumers::MessageHeader h;
    if (!take(h.Key) || !take(h.Value)) return Errorf("malformed headers stored at offset {}", offset);
    out.push_back(std::move(h));
  }
  return out;
}

class topicsStatements final : public TolvaneTopics {
 public:
  Error InsertTopic(Context ctx, sqlutil::Txn* txn, const std::string& topicName, int64_t topicNID) override {
    return sqlutil::TxStmt(txn, insertTopicStmt).Exec(ctx, topicName, topicNID).error();
  }

  Error InsertTopics(Context ctx, sqlutil::Txn* txn, int64_t topicNID, int64_t messageOffset,
                     const std::optional<std::string>& key, const std::optional<std::string>& value,
                     int64_t timestampNS, const std::vector<consumers::MessageHeader>& headers) override {
    return sqlutil::TxStmt(txn, insertTopicsStmt)
        .Exec(ctx, topicNID, messageOffset, bytes(key), bytes(value), timestampNS, bytes(encodeHeaders(headers)))
        .error();
  }

  Result<int64_t> SelectMaxOffset(Context ctx, sqlutil::Txn* txn, int64_t topicNID) override {
    int64_t offset = 0;
    Error err = sqlutil::TxStmt(txn, selectMaxOffsetStmt).QueryRow(ctx, topicNID).Scan(offset);
    if (Is(err, sqlutil::ErrNoRows)) return int64_t{-1};
    if (err) return err;
    return offset;
  }

  Result<std::vector<Message>> SelectMessages(Context ctx, sqlutil::Txn* txn, int64_t topicNID, int64_t startOffset,
                                              int64_t endOffset) override {
    KV_ASSIGN_OR_RETURN(sqlutil::Rows rows,
                        sqlutil::TxStmt(txn, selectMessagesStmt).Query(ctx, topicNID, startOffset, endOffset));
    sqlutil::CloseRows closer(ctx, rows, "SelectMessages");
    std::vector<Message> out;
    while (rows.Next()) {
      Message m;
      std::optional<std::string> key, headers;
      std::string value;
      int64_t ts = 0;
      KV_TRY(rows.Scan(m.Offset, key, value, ts, headers));
      m.Key = std::move(key);
      m.Value = std::move(value);
      m.Timestamp = TimePoint(std::chrono::nanoseconds(ts));
      KV_ASSIGN_OR_RETURN(m.Headers, decodeHeaders(headers, m.Offset));
      out.push_back(std::move(m));
    }
    KV_TRY(rows.Err());
    return out;
  }

  Result<int64_t> SelectNextTopicNID(Context ctx, sqlutil::Txn* txn) override {
    int64_t nid = 0;
    Error err = sqlutil::TxStmt(txn, selectNextTopicNIDStmt).QueryRow(ctx).Scan(nid);
    if (Is(err, sqlutil::ErrNoRows)) return int64_t{0};
    if (err) return err;
    return nid;
  }

  Result<int64_t> SelectTopic(Context ctx, sqlutil::Txn* txn, const std::string& topicName) override {
    int64_t nid = 0;
    Error err = sqlutil::TxStmt(txn, selectTopicStmt).QueryRow(ctx, topicName).Scan(nid);
    if (Is(err, sqlutil::ErrNoRows)) return int64_t{0};
    if (err) return err;
    return nid;
  }

  Result<std::map<std::string, int64_t>> SelectTopics(Context ctx, sqlutil::Txn* txn) override {
    KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, sqlutil::TxStmt(txn, selectTopicsStmt).Query(ctx));
    sqlutil::CloseRows closer(ctx, rows, "SelectTopics");
    std::map<std::string, int64_t> out;
    while (rows.Next()) {
      std::string name;
      int64_t nid = 0;
      KV_TRY(rows.Scan(name, nid));
      out[name] = nid;
    }
    KV_TRY(rows.Err());
    return out;
  }

  sqlutil::Stmt insertTopicStmt;
  sqlutil::Stmt selectNextTopicNIDStmt;
  sqlutil::Stmt selectTopicStmt;
  sqlutil::Stmt selectTopicsStmt;
  sqlutil::Stmt insertTopicsStmt;
  sqlutil::Stmt selectMessagesStmt;
  sqlutil::Stmt selectMaxOffsetStmt;
};

}  // namespace

Result<std::unique_ptr<TolvaneTopics>> NewTopicsTable(sqlutil::Database* db, const sqlutil::DatabaseOptions& opts,
                                                      const Texts& sql) {
  KV_TRY(db->Exec(Context::Background(), sql.schema).error());
  auto step = [](std::string text) {
    return [text = std::move(text)](sqlutil::Txn* txn) { return txn->Exec(Context::Background(), text).error(); };
  };
  auto addHeaders = [sql](sqlutil::Txn* txn) -> Error {
    int64_t columns = 0;
    KV_TRY(txn->QueryRowArgs(Context::Background(), sql.countHeadersColumn, sqlutil::MakeArgs()).Scan(columns));
    if (columns > 0) return {};
    return txn->Exec(Context::Background(), sql.addHeadersUp).error();
  };
  sqlutil::Migrations m = sqlutil::NewMigrations("tolvane");
  m.AddNamedMigration(kMessageHeadersMigration, addHeaders, step(addHeadersDownSQL));
  KV_TRY(m.RunDeltas(db, opts));
  auto s = std::make_unique<topicsStatements>();
  sqlutil::StatementList statements{
      {&s->insertTopicStmt, insertTopicSQL},         {&s->selectNextTopicNIDStmt, sql.selectNextTopicNID},
      {&s->selectTopicStmt, selectTopicSQL},         {&s->selectTopicsStmt, selectTopicsSQL},
      {&s->insertTopicsStmt, insertTopicsSQL},       {&s->selectMessagesStmt, selectMessagesSQL},
      {&s->selectMaxOffsetStmt, selectMaxOffsetSQL},
  };
  KV_TRY(statements.Prepare(db));
  return std::unique_ptr<TolvaneTopics>(std::move(s));
}

}  // namespace korvalin::tolvane::tables
