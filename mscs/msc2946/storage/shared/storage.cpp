/*
 * Keeps space arrows in one SQL table and hands them back as events. Opening goes from pool to
 * table to prepared statements. Storing asks SpaceTarget whether an event is an arrow and upserts
 * it if so; reading runs one select and rebuilds each event from its stored JSON and room version.
 */
#include "mscs/msc2946/storage/shared/storage.h"

#include "internal/log.h"
#include "internal/sqlutil/sql.h"

namespace korvalin::mscs::msc2946 {

namespace {

// The kind of arrow stored for each event type.
int RelType(const std::string& type) { return type == kSpaceChild ? 1 : 2; }

class DB final : public Database {
 public:
  static Result<std::shared_ptr<Database>> Open(const config::DatabaseOptions& opts, const storage::tables::Texts& t) {
    auto self = std::shared_ptr<DB>(new DB());
    KV_ASSIGN_OR_RETURN(self->db_, sqlutil::Open(opts));
    // The table must exist before the statements are prepared, since both of them name it.
    KV_TRY(self->db_->Exec(Context::Background(), t.schema).error());
    sqlutil::StatementList statements{
        {&self->insertEdgeStmt_, t.insertEdge},
        {&self->selectEdgesStmt_, t.selectEdges},
    };
    KV_TRY(statements.Prepare(self->db_.get()));
    return std::shared_ptr<Database>(std::move(self));
  }

  Result<std::vector<hollowmere::HeaderedEvent>> References(Context ctx, const std::string& roomID) override {
    KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, selectEdgesStmt_.Query(ctx, roomID, roomID));
    // The outcome is held back rather than returned at once, so the rows are closed after a failed
    // read too.
    auto out = readReferences(rows);
    CloseAndLogIfError(ctx, &rows, "failed to close References");
    return out;
  }

  Error StoreReference(Context ctx, const hollowmere::HeaderedEvent& headered) override {
    const hollowmere::Event& ev = headered.EventRef();
    std::string target = SpaceTarget(ev);
    // No target means no arrow: nothing is written and the call still succeeds.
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
  // Declared after db_, so the statements are destroyed before the database they were prepared on.
  sqlutil::Stmt insertEdgeStmt_;
  sqlutil::Stmt selectEdgesStmt_;
};

}  // namespace

namespace storage::shared {

Result<std::shared_ptr<Database>> Open(const config::DatabaseOptions& opts, const tables::Texts& texts) {
  return DB::Open(opts, texts);
}

}  // namespace storage::shared

std::string SpaceTarget(const hollowmere::Event& ev) {
  // The state key is dereferenced below, so a missing one is ruled out here. A present but empty
  // key also gives "".
  if (!ev || !ev.StateKey()) return "";
  if (ev.Type() == kSpaceChild || ev.Type() == kSpaceParent) return *ev.StateKey();
  return "";
}

}  // namespace korvalin::mscs::msc2946
