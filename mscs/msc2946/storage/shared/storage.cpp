#include "mscs/msc2946/storage/storage.h"

#include <fmt/format.h>

#include "internal/log.h"
#include "internal/sqlutil/sql.h"

namespace korvalin::mscs::msc2946 {

namespace {

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS msc2946_edges (
    room_version TEXT NOT NULL,
    source_room_id TEXT NOT NULL,
    dest_room_id TEXT NOT NULL,
    rel_type SMALLINT NOT NULL,
    event_json TEXT NOT NULL,
    {}
);
)";
constexpr const char* kSQLiteUnique = "UNIQUE (source_room_id, dest_room_id, rel_type)";
constexpr const char* kPostgresUnique = "CONSTRAINT msc2946_edges_uniq UNIQUE (source_room_id, dest_room_id, rel_type)";

constexpr const char* kInsertEdge =
    "INSERT INTO msc2946_edges(room_version, source_room_id, dest_room_id, rel_type, event_json)"
    " VALUES($1, $2, $3, $4, $5) ON CONFLICT {} DO UPDATE SET event_json = $5";
constexpr const char* kSQLiteConflict = "(source_room_id, dest_room_id, rel_type)";
constexpr const char* kPostgresConflict = "ON CONSTRAINT msc2946_edges_uniq";

constexpr const char* kSelectEdges =
    "SELECT room_version, event_json FROM msc2946_edges WHERE source_room_id = $1 OR dest_room_id = $2";

// The kind of arrow stored for each event type.
int RelType(const std::string& type) { return type == kSpaceChild ? 1 : 2; }

class DB final : public Database {
 public:
  static Result<std::shared_ptr<Database>> Open(const config::DatabaseOptions& opts) {
    auto self = std::shared_ptr<DB>(new DB());
    KV_ASSIGN_OR_RETURN(self->db_, sqlutil::Open(opts));
    const bool sqlite = self->db_->IsSQLite();
    KV_TRY(
        self->db_->Exec(Context::Background(), fmt::format(kSchema, sqlite ? kSQLiteUnique : kPostgresUnique)).error());
    sqlutil::StatementList statements{
        {&self->insertEdgeStmt_, fmt::format(kInsertEdge, sqlite ? kSQLiteConflict : kPostgresConflict)},
        {&self->selectEdgesStmt_, kSelectEdges},
    };
    KV_TRY(statements.Prepare(self->db_.get()));
    return std::shared_ptr<Database>(std::move(self));
  }

  Result<std::vector<hollowmere::HeaderedEvent>> References(Context ctx, const std::string& roomID) override {
    KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, selectEdgesStmt_.Query(ctx, roomID, roomID));
    auto out = readReferences(rows);
    CloseAndLogIfError(ctx, &rows, "failed to close References");
    return out;
  }

  Error StoreReference(Context ctx, const hollowmere::HeaderedEvent& headered) override {
    const hollowmere::Event& ev = headered.EventRef();
    std::string target = SpaceTarget(ev);
    if (target.empty()) return {};
    return insertEdgeStmt_.Exec(ctx, headered.RoomVersion, ev.RoomID(), target, RelType(ev.Type()), ev.JSON()).error();
  }

 private:
  DB() = default;

  static Result<std::vector<hollowmere::HeaderedEvent>> readReferences(sqlutil::Rows& rows) {
    std::vector<hollowmere::HeaderedEvent> out;
    while (rows.Next()) {
      std::string version, eventJSON;
      KV_TRY(rows.Scan(version, eventJSON));
      KV_ASSIGN_OR_RETURN(hollowmere::Event ev, hollowmere::NewEventFromTrustedJSON(eventJSON, false, version));
      out.emplace_back(std::move(ev), version);
    }
    KV_TRY(rows.Err());
    return out;
  }

  // Both operations run their one statement directly, so the store has no
  // writer of its own.
  std::unique_ptr<sqlutil::Database> db_;
  sqlutil::Stmt insertEdgeStmt_;
  sqlutil::Stmt selectEdgesStmt_;
};

}  // namespace

Result<std::shared_ptr<Database>> NewDatabase(const config::DatabaseOptions& opts) { return DB::Open(opts); }

std::string SpaceTarget(const hollowmere::Event& ev) {
  if (!ev || !ev.StateKey()) return "";
  if (ev.Type() == kSpaceChild || ev.Type() == kSpaceParent) return *ev.StateKey();
  return "";
}

}  // namespace korvalin::mscs::msc2946
