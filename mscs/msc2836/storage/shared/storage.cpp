/*
 * Keeps the relationships between events in two SQL tables: edges from parent to child, and nodes
 * that hold each child's timestamp, room and what its unsigned data claims about its own children.
 * Opening creates both tables before preparing the statements that use them. Storing a relation
 * writes an edge and a node together. A later, newer claim replaces the stored one and clears the
 * explored mark, so the children count as unfetched again. The free functions at the end read the
 * relation and the claim out of an event, and the write methods depend on them.
 */
#include "mscs/msc2836/storage/shared/storage.h"

#include <boost/json.hpp>

#include "internal/log.h"
#include "internal/sqlutil/sql.h"
#include "util/json.h"

namespace korvalin::mscs::msc2836 {

namespace json = boost::json;

namespace {

// The texts both engines share; the edge table's texts are each engine's
// own (tables::Texts).
constexpr const char* kNodesSchema = R"(
CREATE TABLE IF NOT EXISTS msc2836_nodes (
    event_id TEXT PRIMARY KEY NOT NULL,
    origin_server_ts BIGINT NOT NULL,
    room_id TEXT NOT NULL,
    unsigned_children_count BIGINT NOT NULL,
    unsigned_children_hash TEXT NOT NULL,
    explored SMALLINT NOT NULL
);
)";

// An event stored a second time keeps its first row, with its counts and explored mark. Changes to
// those go through the update statements instead.
constexpr const char* kInsertNode =
    "INSERT INTO msc2836_nodes(event_id, origin_server_ts, room_id, unsigned_children_count, "
    "unsigned_children_hash, explored) VALUES($1, $2, $3, $4, $5, $6) ON CONFLICT DO NOTHING";

// The text ends on the sort column because Open appends the direction to it. The left join keeps
// an edge whose child has no node, with nulls for the time and room.
constexpr const char* kSelectChildrenForParent =
    "SELECT child_event_id, origin_server_ts, room_id FROM msc2836_edges"
    " LEFT JOIN msc2836_nodes ON msc2836_edges.child_event_id = msc2836_nodes.event_id"
    " WHERE parent_event_id = $1 AND rel_type = $2"
    " ORDER BY origin_server_ts";

// The room comes from the edge, where the child's own claim put it, so it can be given for a
// parent that has no node here.
constexpr const char* kSelectParentForChild =
    "SELECT parent_event_id, parent_room_id FROM msc2836_edges WHERE child_event_id = $1 AND rel_type = $2";

// The parameters are positional: UpdateChildMetadata must pass count, hash, explored and event ID
// in this order.
constexpr const char* kUpdateChildMetadata =
    "UPDATE msc2836_nodes SET unsigned_children_count=$1, unsigned_children_hash=$2, explored=$3 WHERE event_id=$4";

constexpr const char* kSelectChildMetadata =
    "SELECT unsigned_children_count, unsigned_children_hash, explored FROM msc2836_nodes WHERE event_id=$1";

constexpr const char* kUpdateChildMetadataExplored = "UPDATE msc2836_nodes SET explored=$1 WHERE event_id=$2";

// The unsigned data as an object, or none when it is absent or not one.
std::optional<json::object> UnsignedObject(const hollowmere::Event& ev) {
  if (!ev || ev.Unsigned().empty()) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(ev.Unsigned(), ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// A member that decodes as the given kind, or is absent or null.
bool StringMember(const json::object& o, std::string_view key, std::string& out) {
  // Absent and null leave out as it was and still succeed, so callers start with an empty string
  // and see both as empty. Only a value of another type fails.
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

bool Int64Value(const json::value& v, int64_t& out) {
  if (v.is_int64()) {
    out = v.as_int64();
    return true;
  }
  // The JSON parser yields an unsigned value for integers too large for int64_t, and those are
  // refused here. A number written as 2.0 is parsed as a double and is refused too.
  if (v.is_uint64() && v.as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.as_uint64());
    return true;
  }
  return false;
}

struct RoomAndServers {
  std::string RoomID;
  // The JSON text the edge keeps.
  std::string ServersJSON;
};

// The unsigned "relationship_room_id" and "relationship_servers".
RoomAndServers RoomIDAndServers(const hollowmere::Event& ev) {
  auto u = UnsignedObject(ev);
  if (!u) return {"", "[]"};
  RoomAndServers out;
  // One member of the wrong type discards both, so a room ID is not kept next to a server list
  // that could not be read.
  if (!StringMember(*u, "relationship_room_id", out.RoomID)) return {"", "[]"};
  const json::value* servers = u->if_contains("relationship_servers");
  if (servers == nullptr || servers->is_null()) {
    // A missing list is kept as the JSON text null along with the room ID, which differs from the
    // empty list given for unreadable data.
    out.ServersJSON = "null";
    return out;
  }
  if (!servers->is_array()) return {"", "[]"};
  json::array list;
  for (const auto& s : servers->as_array()) {
    if (s.is_null()) {
      // A null entry becomes an empty string, so ["a", null] is stored as ["a",""] and keeps its
      // length.
      list.emplace_back("");
    } else if (s.is_string()) {
      list.push_back(s);
    } else {
      return {"", "[]"};
    }
  }
  out.ServersJSON = json::serialize(list);
  return out;
}

// The database behind the interface, the same for both engines apart from the edge table's texts.
// Instances come only from Open, so a caller does not get one whose tables or statements failed to
// set up.
class DB final : public Database {
 public:
  static Result<std::shared_ptr<Database>> Open(const config::DatabaseOptions& opts, const storage::tables::Texts& t) {
    // The constructor is private, which std::make_shared could not reach.
    auto self = std::shared_ptr<DB>(new DB());
    KV_ASSIGN_OR_RETURN(self->db_, sqlutil::Open(opts));
    self->writer_ = sqlutil::NewWriterFor(self->db_.get());
    Context ctx = Context::Background();
    // Preparing a statement fails if its table does not exist, so both schemas run first.
    KV_TRY(self->db_->Exec(ctx, t.edgesSchema).error());
    KV_TRY(self->db_->Exec(ctx, kNodesSchema).error());
    const std::string children = kSelectChildrenForParent;
    sqlutil::StatementList statements{
        {&self->insertEdgeStmt_, t.insertEdge},
        {&self->insertNodeStmt_, kInsertNode},
        {&self->selectChildrenForParentOldestFirstStmt_, children + " ASC"},
        {&self->selectChildrenForParentRecentFirstStmt_, children + " DESC"},
        {&self->selectParentForChildStmt_, kSelectParentForChild},
        {&self->updateChildMetadataStmt_, kUpdateChildMetadata},
        {&self->selectChildMetadataStmt_, kSelectChildMetadata},
        {&self->updateChildMetadataExploredStmt_, kUpdateChildMetadataExplored},
    };
    KV_TRY(statements.Prepare(self->db_.get()));
    return std::shared_ptr<Database>(std::move(self));
  }

  Result<StoredChildMetadata> ChildMetadata(Context ctx, const std::string& eventID) override {
    int64_t count = 0, explored = 0;
    std::string hashText;
    Error err = selectChildMetadataStmt_.QueryRow(ctx, eventID).Scan(count, hashText, explored);
    // An event without a node reads as zero children, not as an error. hasUnexploredChildren then
    // finds nothing to fetch.
    if (Is(err, sqlutil::ErrNoRows)) return StoredChildMetadata{};
    if (err) return err;
    StoredChildMetadata out;
    out.Count = count;
    out.Explored = explored > 0;
    // The hash is stored as base64 text but compared as bytes. An empty text leaves the hash
    // empty.
    if (!hashText.empty()) {
      KV_ASSIGN_OR_RETURN(hollowmere::Base64Bytes hash, hollowmere::Base64Bytes::Decode(hashText));
      out.Hash = std::move(hash.bytes);
    }
    return out;
  }

  Result<std::vector<EventInfo>> ChildrenForParent(Context ctx, const std::string& parentID, const std::string& relType,
                                                   bool recentFirst) override {
    const sqlutil::Stmt& stmt =
        recentFirst ? selectChildrenForParentRecentFirstStmt_ : selectChildrenForParentOldestFirstStmt_;
    KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, stmt.Query(ctx, parentID, relType));
    sqlutil::CloseRows close(ctx, rows, "ChildrenForParent");
    std::vector<EventInfo> out;
    while (rows.Next()) {
      std::string id;
      // Every edge has its child's node; a missing one reads as zero.
      std::optional<int64_t> ts;
      std::optional<std::string> room;
      KV_TRY(rows.Scan(id, ts, room));
      out.push_back(EventInfo{std::move(id), static_cast<hollowmere::Timestamp>(ts.value_or(0)), room.value_or("")});
    }
    // Next also ends the loop when reading fails. Without this check a broken read would pass for
    // a complete, shorter list.
    KV_TRY(rows.Err());
    return out;
  }

  // Sets the mark that stops hasUnexploredChildren from asking for this event again. An event
  // without a node changes no row, which is not an error.
  Error MarkChildrenExplored(Context ctx, const std::string& eventID) override {
    return updateChildMetadataExploredStmt_.Exec(ctx, 1, eventID).error();
  }

  Result<EventInfo> ParentForChild(Context ctx, const std::string& childID, const std::string& relType) override {
    EventInfo parent;
    // Unlike in ChildMetadata, finding no row is passed on as an error, so a caller at the top of
    // a thread must expect sqlutil::ErrNoRows.
    KV_TRY(selectParentForChildStmt_.QueryRow(ctx, childID, relType).Scan(parent.EventID, parent.RoomID));
    return parent;
  }

  Error StoreRelation(Context ctx, const hollowmere::HeaderedEvent& headered) override {
    const hollowmere::Event& ev = headered.EventRef();
    Relationship rel = ParentChildEventIDs(ev);
    // An event that relates to no other gets neither an edge nor a node.
    if (rel.ParentID.empty() || rel.ChildID.empty()) return {};
    RoomAndServers where = RoomIDAndServers(ev);
    ChildMetadataClaim claim = ExtractChildMetadata(ev);
    // Both inserts share one transaction, so that an edge is not left without its child's node,
    // which ChildrenForParent counts on.
    return writer_->Do(db_.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
      KV_TRY(sqlutil::TxStmt(txn, insertEdgeStmt_)
                 .Exec(ctx, rel.ParentID, rel.ChildID, rel.RelType, where.RoomID, where.ServersJSON)
                 .error());
      util::GetLogger(ctx).Infof("StoreRelation child={} parent={} rel_type={}", rel.ChildID, rel.ParentID,
                                 rel.RelType);
      // The node describes the event itself, which is the child, and not its parent. It starts as
      // unexplored.
      return sqlutil::TxStmt(txn, insertNodeStmt_)
          .Exec(ctx, ev.EventID(), static_cast<int64_t>(ev.OriginServerTS()), ev.RoomID(), claim.Count,
                hollowmere::Base64Bytes{claim.Hash}.Encode(), 0)
          .error();
    });
  }

  // Replaces the stored claim only with a newer one. With 3 stored, a claim of 5 wins, a claim of
  // 3 wins only if its hash differs, and a claim of 2 is ignored.
  Error UpdateChildMetadata(Context ctx, const hollowmere::HeaderedEvent& headered) override {
    const hollowmere::Event& ev = headered.EventRef();
    ChildMetadataClaim claim = ExtractChildMetadata(ev);
    // A zero count is also what unreadable unsigned data gives, so it must not overwrite a real
    // claim.
    if (claim.Count == 0) return {};
    KV_ASSIGN_OR_RETURN(StoredChildMetadata stored, ChildMetadata(ctx, ev.EventID()));
    const bool newer = claim.Count > stored.Count || (claim.Count == stored.Count && claim.Hash != stored.Hash);
    if (!newer) return {};
    // Explored goes back to 0 because the earlier fetch does not cover the newly claimed children.
    return updateChildMetadataStmt_
        .Exec(ctx, claim.Count, hollowmere::Base64Bytes{claim.Hash}.Encode(), 0, ev.EventID())
        .error();
  }

 private:
  DB() = default;

  // Declared first and so destroyed last, after the writer and the statements that were made from
  // its raw pointer.
  std::unique_ptr<sqlutil::Database> db_;
  std::shared_ptr<sqlutil::Writer> writer_;
  sqlutil::Stmt insertEdgeStmt_;
  sqlutil::Stmt insertNodeStmt_;
  sqlutil::Stmt selectChildrenForParentOldestFirstStmt_;
  sqlutil::Stmt selectChildrenForParentRecentFirstStmt_;
  sqlutil::Stmt selectParentForChildStmt_;
  sqlutil::Stmt updateChildMetadataStmt_;
  sqlutil::Stmt selectChildMetadataStmt_;
  sqlutil::Stmt updateChildMetadataExploredStmt_;
};

}  // namespace

namespace storage::shared {

Result<std::shared_ptr<Database>> Open(const config::DatabaseOptions& opts, const tables::Texts& texts) {
  return DB::Open(opts, texts);
}

}  // namespace storage::shared

// The event is the child and names its parent in its content. An event $c whose m.relationship has
// rel_type "m.reference" and event_id "$p" gives parent $p, child $c. A missing, empty or wrongly
// typed part gives an empty Relationship, which StoreRelation skips.
Relationship ParentChildEventIDs(const hollowmere::Event& ev) {
  if (!ev) return {};
  const json::value* rel = ev.ContentObject().if_contains("m.relationship");
  if (rel == nullptr || rel->is_null()) return {};
  if (!rel->is_object()) return {};
  std::string relType, parentID;
  if (!StringMember(rel->as_object(), "rel_type", relType) || !StringMember(rel->as_object(), "event_id", parentID)) {
    return {};
  }
  if (relType.empty() || parentID.empty()) return {};
  return Relationship{std::move(parentID), ev.EventID(), std::move(relType)};
}

// Adds up the children of all relation types: {"m.reference": 3, "m.thread": 2} gives a count of
// 5. The claim is taken whole or not at all.
ChildMetadataClaim ExtractChildMetadata(const hollowmere::Event& ev) {
  auto u = UnsignedObject(ev);
  if (!u) return {};
  ChildMetadataClaim out;
  if (const json::value* children = u->if_contains("children"); children != nullptr && !children->is_null()) {
    if (!children->is_object()) return {};
    for (const auto& [type, n] : children->as_object()) {
      int64_t v = 0;
      // A value that is no 64-bit integer, or a sum that overflows, drops the counts added so far
      // as well.
      if (!Int64Value(n, v) || __builtin_add_overflow(out.Count, v, &out.Count)) return {};
    }
  }
  if (const json::value* hash = u->if_contains("children_hash"); hash != nullptr && !hash->is_null()) {
    auto decoded = hollowmere::Base64Bytes::FromJSON(*hash);
    // A hash that does not decode discards the count too, since UpdateChildMetadata compares the
    // two together.
    if (!decoded.ok()) return {};
    out.Hash = std::move(decoded->bytes);
  }
  return out;
}

}  // namespace korvalin::mscs::msc2836
