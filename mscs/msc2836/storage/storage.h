#pragma once
// The store of thread relationships: one edge from parent to child for every
// event that names a parent through "m.relationship", and one node row per
// child with the child metadata its unsigned data brought (how many
// children its sending server claims, a hash over their IDs, whether they
// have been fetched since).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hollowmere/event.h"
#include "hollowmere/identifiers.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/sqlutil/sql.h"
#include "setup/config/config.h"

namespace korvalin::mscs::msc2836 {

// The relationship type every read here is made with.
inline constexpr const char* kRelTypeReference = "m.reference";

// A child or parent as the reads give it.
struct EventInfo {
  std::string EventID;
  hollowmere::Timestamp OriginServerTS = 0;
  std::string RoomID;

  friend bool operator==(const EventInfo&, const EventInfo&) = default;
};

struct StoredChildMetadata {
  int64_t Count = 0;
  std::string Hash;  // raw bytes; empty for none
  bool Explored = false;
};

class Database {
 public:
  virtual ~Database() = default;

  // The stored metadata of an event; count 0, no hash and not explored when
  // it has no node row.
  virtual Result<StoredChildMetadata> ChildMetadata(Context ctx, const std::string& eventID) = 0;
  // The children of parentID through edges of relType, by origin_server_ts
  // (newest first when recentFirst).
  virtual Result<std::vector<EventInfo>> ChildrenForParent(Context ctx, const std::string& parentID,
                                                           const std::string& relType, bool recentFirst) = 0;
  virtual Error MarkChildrenExplored(Context ctx, const std::string& eventID) = 0;
  // The parent (event and room ID, no timestamp) of childID through an edge
  // of relType; sqlutil::ErrNoRows when there is none.
  virtual Result<EventInfo> ParentForChild(Context ctx, const std::string& childID, const std::string& relType) = 0;
  // Records the edge and node of an event with a relationship; anything
  // else is passed over. A repeated call changes nothing.
  virtual Error StoreRelation(Context ctx, const hollowmere::HeaderedEvent& ev) = 0;
  // Takes the event's child metadata when it claims more children than
  // stored, or as many with another hash; marks the node unexplored then.
  virtual Error UpdateChildMetadata(Context ctx, const hollowmere::HeaderedEvent& ev) = 0;
};

// Opens the store ("file:" SQLite, anything else PostgreSQL) and creates its
// tables when missing.
Result<std::shared_ptr<Database>> NewDatabase(const config::DatabaseOptions& opts);

// The parent, child and relationship type an event's content names; all
// empty unless "m.relationship" has a non-empty "event_id" and "rel_type".
struct Relationship {
  std::string ParentID;
  std::string ChildID;
  std::string RelType;
};
Relationship ParentChildEventIDs(const hollowmere::Event& ev);

// The child metadata of the event's unsigned data: the sum of the counts of
// "children" and the "children_hash" bytes; 0 and no hash when the data
// does not read.
struct ChildMetadataClaim {
  int64_t Count = 0;
  std::string Hash;
};
ChildMetadataClaim ExtractChildMetadata(const hollowmere::Event& ev);

}  // namespace korvalin::mscs::msc2836
