// PostgreSQL connections over libpq.

#include <libpq-fe.h>

#include <unordered_set>

#include "internal/sqlutil/driver.h"
#include "internal/sqlutil/libpq_loader.h"

namespace korvalin::sqlutil::detail {
namespace {

std::string TrimMessage(std::string m) {
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

// Each element is quoted whatever it holds, so commas, braces and the word NULL stay plain text:
// a"b goes out as "a\"b".
void AppendArrayText(std::string& out, const std::string& s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// Owns one libpq connection and remembers which statement ids that session has prepared. PGresult
// objects are cleared by hand, so tags, messages and cells have to be copied out before PQclear.
class PGConn final : public Conn {
 public:
  explicit PGConn(PGconn* c) : c_(c) {}
  ~PGConn() override { PQfinish(c_); }

  // PQexec takes several statements in one string and returns the result of the last one run. Only
  // a script that is exactly COMMIT gets the tag test below, which is the text Txn::Commit sends.
  Error ExecScript(const std::string& sql) override {
    PGresult* r = PQexec(c_, sql.c_str());
    Error err = Check(r);
    if (!err && sql == "COMMIT") {
      // COMMIT of a transaction that already failed reports ROLLBACK: the
      // work is gone, so it must not pass as a success.
      const char* tag = PQcmdStatus(r);
      if (tag && std::string(tag) == "ROLLBACK") {
        err = MakeError<DBError>(Engine::Postgres, "pq: Could not complete operation in a failed transaction", "25P02",
                                 0);
      }
    }
    PQclear(r);
    return err;
  }

  // Prepared statements belong to one server session, hence a set of ids per connection. Id 0 uses
  // the unnamed statement, which the next such prepare replaces, so it is not remembered.
  Error Prepare(const StmtRef& s) override {
    if (s.id != 0 && prepared_.count(s.id)) return {};
    std::string name = s.id != 0 ? Name(s.id) : std::string();
    PGresult* r = PQprepare(c_, name.c_str(), s.sql.c_str(), 0, nullptr);
    Error err = Check(r);
    PQclear(r);
    // Recorded only after success, so a failed prepare is tried again on the next use.
    if (!err && s.id != 0) prepared_.insert(s.id);
    return err;
  }

  Result<ExecResult> Exec(const StmtRef& s, const Args& args) override {
    PGresult* r = nullptr;
    KV_TRY(Run(s, args, &r));
    ExecResult res;
    const char* n = PQcmdTuples(r);
    // PQcmdTuples gives an empty string for commands without a row count, such as CREATE TABLE;
    // those report 0.
    res.rows_affected = (n && *n) ? std::strtoll(n, nullptr, 10) : 0;
    res.last_insert_id = -1;
    PQclear(r);
    return res;
  }

  // libpq holds the whole result when Run returns, so failures come back as the returned error and
  // fetch_err stays unset. Cells are appended row by row: with 2 columns, row 1 column 0 lands at
  // index 2. They are not cleared first, so out has to arrive without any.
  Error Query(const StmtRef& s, const Args& args, Fetched* out, Error* /*fetch_err*/) override {
    PGresult* r = nullptr;
    KV_TRY(Run(s, args, &r));
    int cols = PQnfields(r);
    int rows = PQntuples(r);
    out->columns.clear();
    for (int i = 0; i < cols; ++i) out->columns.emplace_back(PQfname(r, i));
    out->cells.reserve(static_cast<size_t>(cols) * static_cast<size_t>(rows));
    for (int row = 0; row < rows; ++row) {
      for (int i = 0; i < cols; ++i) {
        Cell c;
        c.type = static_cast<int>(PQftype(r, i));
        c.null = PQgetisnull(r, row, i);
        if (!c.null) c.s.assign(PQgetvalue(r, row, i), static_cast<size_t>(PQgetlength(r, row, i)));
        out->cells.push_back(std::move(c));
      }
    }
    out->rows = static_cast<size_t>(rows);
    PQclear(r);
    return {};
  }

  void SetVariableLimit(int) override {}
  int VariableLimit() override { return 65535; }
  // Reads the state libpq last recorded, without asking the server.
  bool Broken() override { return PQstatus(c_) != CONNECTION_OK; }

 private:
  static std::string Name(uint64_t id) { return "korvalin_" + std::to_string(id); }

  // A null r means libpq could not even build a result, so the text then comes from the
  // connection. Clearing r is left to the caller.
  Error Check(PGresult* r) {
    ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return {};
    std::string msg;
    std::string state;
    if (r) {
      const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
      const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      msg = primary ? primary : TrimMessage(PQresultErrorMessage(r));
      if (code) state = code;
    }
    if (msg.empty()) msg = TrimMessage(PQerrorMessage(c_));
    return MakeError<DBError>(Engine::Postgres, "pq: " + msg, state, 0);
  }

  // Arguments travel as text, blobs excepted, and result format 0 asks for text cells as well. On
  // success the caller owns *out; on failure there is nothing left to clear.
  Error Run(const StmtRef& s, const Args& args, PGresult** out) {
    // Sized once up front: values points into these strings, so they must not move before the
    // call.
    std::vector<std::string> texts(args.size());
    std::vector<const char*> values(args.size(), nullptr);
    std::vector<int> lengths(args.size(), 0);
    std::vector<int> formats(args.size(), 0);
    static const char kEmpty[1] = {0};
    for (size_t i = 0; i < args.size(); ++i) {
      const Value& v = args[i];
      std::string& t = texts[i];
      switch (v.kind()) {
        case Value::Kind::Null:
          // Goes on to the next argument and leaves the null pointer, which libpq sends as SQL
          // NULL.
          continue;
        case Value::Kind::Int64:
          t = std::to_string(v.Int());
          break;
        case Value::Kind::Bool:
          t = v.Bool() ? "true" : "false";
          break;
        case Value::Kind::Double:
          t = fmt::format("{}", v.Double());
          break;
        case Value::Kind::Text:
          t = v.Str();
          break;
        case Value::Kind::Blob:
          // Binary format: the bytes as they are; an empty blob stays an
          // empty bytea, never NULL.
          values[i] = v.Str().empty() ? kEmpty : v.Str().data();
          lengths[i] = static_cast<int>(v.Str().size());
          formats[i] = 1;
          continue;
        case Value::Kind::Int64Array: {
          t = "{";
          for (size_t j = 0; j < v.Ints().size(); ++j) {
            if (j) t += ",";
            t += std::to_string(v.Ints()[j]);
          }
          t += "}";
          break;
        }
        case Value::Kind::TextArray: {
          t = "{";
          for (size_t j = 0; j < v.Texts().size(); ++j) {
            if (j) t += ",";
            AppendArrayText(t, v.Texts()[j]);
          }
          t += "}";
          break;
        }
      }
      // libpq reads a text parameter up to its first NUL and ignores the length, so the rest would
      // be lost silently.
      if (t.find('\0') != std::string::npos) return NewError("pq: invalid byte sequence: text contains NUL");
      values[i] = t.c_str();
      lengths[i] = static_cast<int>(t.size());
    }
    int n = static_cast<int>(args.size());
    PGresult* r;
    if (s.id != 0) {
      // A pooled connection may not have seen this statement yet; if it has, Prepare returns
      // without a round trip.
      KV_TRY(Prepare(s));
      r = PQexecPrepared(c_, Name(s.id).c_str(), n, values.data(), lengths.data(), formats.data(), 0);
    } else {
      r = PQexecParams(c_, s.sql.c_str(), n, nullptr, values.data(), lengths.data(), formats.data(), 0);
    }
    if (Error err = Check(r)) {
      PQclear(r);
      return err;
    }
    *out = r;
    return {};
  }

  PGconn* c_;
  std::unordered_set<uint64_t> prepared_;
};

}  // namespace

Result<std::unique_ptr<Conn>> ConnectPostgres(const std::string& conninfo) {
  if (Error err = LoadLibpq()) return MakeError<DBError>(Engine::Postgres, "pq: " + err.Message(), "", 0);
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (!c) return MakeError<DBError>(Engine::Postgres, "pq: out of memory", "", 0);
  if (PQstatus(c) != CONNECTION_OK) {
    // Copied before PQfinish, which frees the message together with the connection.
    std::string msg = TrimMessage(PQerrorMessage(c));
    PQfinish(c);
    return MakeError<DBError>(Engine::Postgres, "pq: " + msg, "", 0);
  }
  // Notices (e.g. "relation already exists, skipping") are not errors.
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<Conn>(std::make_unique<PGConn>(c));
}

}  // namespace korvalin::sqlutil::detail
