#pragma once
// One event-relationships request: the start event, optionally its parent
// and children, then the events met walking the thread from it, each with
// the count and hash of its known children in its unsigned data. A local
// user's request also fetches what this server lacks from the other
// servers in the room; a server's request never reaches further.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "hollowmere/event.h"
#include "hollowmere/msctypes.h"
#include "hollowmere/signing.h"
#include "internal/context.h"
#include "mscs/federation.h"
#include "mscs/msc2836/request.h"
#include "mscs/msc2836/storage/storage.h"
#include "roomserver/api/internal_api.h"
#include "util/json.h"

namespace korvalin::mscs::msc2836 {

// What every request of this server shares.
struct WalkDeps {
  roomserver::api::RoomserverInternalAPI* RSAPI = nullptr;
  Database* DB = nullptr;
  FederationAPI* FSAPI = nullptr;
  // Checks the events of other servers' answers.
  hollowmere::JSONVerifier* KeyRing = nullptr;
  // Never asked for what it lacks itself.
  hollowmere::ServerName ThisServer;
};

// The store as one request sees it: each event's children are read once
// (in either order) until an answer from another server brings events in.
class RequestStore final : public Database {
 public:
  explicit RequestStore(Database* db) : db_(db) {}

  Result<StoredChildMetadata> ChildMetadata(Context ctx, const std::string& eventID) override {
    return db_->ChildMetadata(std::move(ctx), eventID);
  }
  Result<std::vector<EventInfo>> ChildrenForParent(Context ctx, const std::string& parentID, const std::string& relType,
                                                   bool recentFirst) override;
  Error MarkChildrenExplored(Context ctx, const std::string& eventID) override {
    return db_->MarkChildrenExplored(std::move(ctx), eventID);
  }
  Result<EventInfo> ParentForChild(Context ctx, const std::string& childID, const std::string& relType) override {
    return db_->ParentForChild(std::move(ctx), childID, relType);
  }
  Error StoreRelation(Context ctx, const hollowmere::HeaderedEvent& ev) override {
    return db_->StoreRelation(std::move(ctx), ev);
  }
  Error UpdateChildMetadata(Context ctx, const hollowmere::HeaderedEvent& ev) override {
    return db_->UpdateChildMetadata(std::move(ctx), ev);
  }

  // The "m.reference" children of the event in whichever order they were
  // read, or oldest first.
  Result<std::vector<EventInfo>> ReferencesAnyOrder(Context ctx, const std::string& parentID);
  // Forgets what was read.
  void Forget() { children_.clear(); }

 private:
  Database* db_;
  // (parent, recent first) -> children, for "m.reference" only.
  std::map<std::pair<std::string, bool>, std::vector<EventInfo>> children_;
};

// The answer, or the error response to send instead.
using ProcessResult = std::variant<hollowmere::MSC2836EventRelationshipsResponse, util::JSONResponse>;

class ReqCtx {
 public:
  // A local user's request: userID is the caller.
  static ReqCtx ForUser(Context ctx, const WalkDeps& deps, EventRelationshipRequest req, std::string userID);
  // Another server's request.
  static ReqCtx ForServer(Context ctx, const WalkDeps& deps, EventRelationshipRequest req,
                          hollowmere::ServerName origin);

  ProcessResult Process();

 private:
  ReqCtx(Context ctx, const WalkDeps& deps, EventRelationshipRequest req)
      : ctx_(std::move(ctx)), deps_(deps), req_(std::move(req)), store_(deps.DB) {}

  struct ChildMetadata {
    int64_t Count = 0;
    std::string Hash;
  };
  using Response = hollowmere::MSC2836EventRelationshipsResponse;

  bool authorisedToSeeEvent(const std::string& roomID);
  std::optional<hollowmere::HeaderedEvent> getLocalEvent(const std::string& eventID);
  // Notes events that will be looked up: the first lookup of any of them
  // asks the room server for all noted so far in one query.
  void prefetch(const std::vector<EventInfo>& events, const std::unordered_set<std::string>& skip);
  void fetchNoted();
  std::optional<hollowmere::HeaderedEvent> lookForEvent(const std::string& eventID);
  std::optional<hollowmere::HeaderedEvent> includeParent(const hollowmere::HeaderedEvent& ev);
  std::variant<std::vector<hollowmere::HeaderedEvent>, util::JSONResponse> includeChildren(const std::string& parentID,
                                                                                           int64_t limit,
                                                                                           bool recentFirst);
  std::pair<std::vector<hollowmere::HeaderedEvent>, bool> walkThread(std::unordered_set<std::string>& included,
                                                                     int64_t limit);
  ChildMetadata getChildMetadata(const std::string& eventID);
  void addChildMetadata(hollowmere::HeaderedEvent& ev);

  // What this server lacks, from the others (never for a server's request).
  bool hasUnexploredChildren(const std::string& eventID);
  std::vector<hollowmere::ServerName> getServersForEventID(const std::string& eventID);
  Result<Response> MSC2836EventRelationships(const hollowmere::MSC2836EventRelationshipsRequest& r,
                                             const hollowmere::ServerName& server,
                                             const hollowmere::RoomVersion& roomVersion);
  std::optional<Response> remoteEventRelationships(const std::string& eventID);
  std::optional<hollowmere::HeaderedEvent> fetchUnknownEvent(const std::string& eventID, const std::string& roomID);
  void fetchChildren(const std::string& parentID);
  void injectResponseToRoomserver(const Response& res);

  Context ctx_;
  WalkDeps deps_;
  EventRelationshipRequest req_;
  RequestStore store_;
  std::unordered_map<std::string, hollowmere::HeaderedEvent> prefetched_;
  std::vector<std::string> noted_;
  std::unordered_set<std::string> notedSet_;
  std::string userID_;
  hollowmere::RoomVersion roomVersion_;
  bool isFederatedRequest_ = false;
  hollowmere::ServerName serverName_;
};

// Walks a thread from one event, down through children or up through
// parents, breadth- or depth-first, within the request's depth and
// breadth. An event reached again (a relationship cycle, or one event ID
// under two parents) is passed over, not expanded again.
class Walker {
 public:
  struct WalkInfo {
    EventInfo Info;
    int64_t Depth = 0;
  };
  // Called with each event reached; true stops the walk.
  using Visit = std::function<bool(const WalkInfo&)>;

  Walker(Context ctx, const EventRelationshipRequest& req, Database& db, Visit fn)
      : ctx_(std::move(ctx)), req_(req), db_(db), fn_(std::move(fn)) {}

  // Called with the children of each event that the walk will reach, as
  // they are read, before any of them is reached.
  void OnChildren(std::function<void(const std::vector<EventInfo>&)> f) { onChildren_ = std::move(f); }

  // Whether the walk was stopped by the function.
  Result<bool> WalkFrom(const std::string& eventID);

 private:
  Result<std::vector<EventInfo>> childrenForParent(const std::string& eventID);
  void addChildren(std::vector<WalkInfo>& list, std::vector<EventInfo> children, int64_t depth);

  Context ctx_;
  const EventRelationshipRequest& req_;
  Database& db_;
  Visit fn_;
  std::function<void(const std::vector<EventInfo>&)> onChildren_;
};

}  // namespace korvalin::mscs::msc2836
