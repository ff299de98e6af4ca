/*
 * Answers one event-relationships request by collecting events up to the limit and adding child
 * counts and hashes to them. Process finds the start event and checks access, then takes the
 * parent, the direct children and the walked thread in that order, each using what the earlier
 * steps left of the limit. Walker decides which events are reached and hands them to a callback in
 * walkThread, which looks them up. RequestStore and the prefetched events spare repeated reads
 * within the request. The request's room must be settled before any related event is looked up,
 * since events of other rooms are dropped.
 */
#include "mscs/msc2836/walk.h"

#include <algorithm>

#include "internal/crypto.h"
#include "util/jsonerror.h"

namespace korvalin::mscs::msc2836 {

namespace json = boost::json;
using hollowmere::HeaderedEvent;

ReqCtx ReqCtx::ForUser(Context ctx, const WalkDeps& deps, EventRelationshipRequest req, std::string userID) {
  ReqCtx rc(std::move(ctx), deps, std::move(req));
  rc.userID_ = std::move(userID);
  return rc;
}

ReqCtx ReqCtx::ForServer(Context ctx, const WalkDeps& deps, EventRelationshipRequest req,
                         hollowmere::ServerName origin) {
  ReqCtx rc(std::move(ctx), deps, std::move(req));
  // The flag makes access depend on the origin server being in the room instead of on a user's
  // membership.
  rc.isFederatedRequest_ = true;
  rc.serverName_ = std::move(origin);
  return rc;
}

ProcessResult ReqCtx::Process() {
  std::optional<HeaderedEvent> event = getLocalEvent(req_.EventID);
  if (!event) event = fetchUnknownEvent(req_.EventID, req_.RoomID);
  // A request without a room takes the start event's room. This has to happen before the lookups
  // below, which compare each event with req_.RoomID.
  if (req_.RoomID.empty() && event) req_.RoomID = event->EventRef().RoomID();
  // When the request names another room than the event's, the caller must have access to both. A
  // missing event and a refused one get the same answer, so the caller cannot tell which it was.
  if (!event || !authorisedToSeeEvent(event->EventRef().RoomID()) ||
      (req_.RoomID != event->EventRef().RoomID() && !authorisedToSeeEvent(req_.RoomID))) {
    return jsonerror::Respond(403, "M_FORBIDDEN", "Event does not exist or you are not authorised to see it");
  }
  roomVersion_ = event->RoomVersion;

  std::vector<HeaderedEvent> returned{*event};
  if (req_.IncludeParent) {
    if (auto parent = includeParent(*event)) returned.push_back(std::move(*parent));
  }
  if (req_.IncludeChildren) {
    // The start event and the parent count towards the limit. With a limit of 5 and a parent
    // found, 3 places are left for children; if 2 children come, the walk gets 1.
    const int64_t remaining = req_.Limit - static_cast<int64_t>(returned.size());
    if (remaining > 0) {
      auto children = includeChildren(req_.EventID, remaining, req_.RecentFirst);
      // A failed read of the direct children ends the request, unlike a failed walk, which keeps
      // what it has.
      if (auto* answer = std::get_if<util::JSONResponse>(&children)) return std::move(*answer);
      for (auto& ev : std::get<std::vector<HeaderedEvent>>(children)) returned.push_back(std::move(ev));
    }
  }

  const int64_t remaining = req_.Limit - static_cast<int64_t>(returned.size());
  bool walkLimited = false;
  if (remaining > 0) {
    // Events already in the answer are passed to the walk so that it does not return them twice.
    std::unordered_set<std::string> included;
    for (const auto& ev : returned) included.insert(ev.EventRef().EventID());
    auto [walked, limited] = walkThread(included, remaining);
    for (auto& ev : walked) returned.push_back(std::move(ev));
    walkLimited = limited;
  }

  Response res;
  res.Events.reserve(returned.size());
  // Done after all the collecting, so that the counts can take in children that fetches brought in
  // on the way.
  for (auto& ev : returned) {
    addChildMetadata(ev);
    res.Events.push_back(ev.EventRef());
  }
  res.Limited = remaining == 0 || walkLimited;
  return res;
}

bool ReqCtx::authorisedToSeeEvent(const std::string& roomID) {
  if (isFederatedRequest_) {
    QueryJoinedHostServerNamesInRoomResponse hosts;
    if (Error err = deps_.FSAPI->QueryJoinedHostServerNamesInRoom(ctx_, {roomID}, hosts)) {
      util::GetLogger(ctx_).WithError(err).Error("authorisedToSeeEvent: failed to QueryJoinedHostServerNamesInRoom");
      // A failed query counts as no access, here and in the membership check below.
      return false;
    }
    return std::find(hosts.ServerNames.begin(), hosts.ServerNames.end(), serverName_) != hosts.ServerNames.end();
  }
  roomserver::api::QueryMembershipForUserRequest q;
  q.RoomID = roomID;
  q.UserID = userID_;
  roomserver::api::QueryMembershipForUserResponse membership;
  if (Error err = deps_.RSAPI->QueryMembershipForUser(ctx_, q, membership)) {
    util::GetLogger(ctx_).WithError(err).Error("authorisedToSeeEvent: failed to QueryMembershipForUser");
    return false;
  }
  return membership.IsInRoom;
}

void ReqCtx::prefetch(const std::vector<EventInfo>& events, const std::unordered_set<std::string>& skip) {
  for (const auto& e : events) {
    if (skip.contains(e.EventID) || prefetched_.contains(e.EventID)) continue;
    // Only notes the ID; the query waits until getLocalEvent needs a noted event. The set keeps
    // duplicates out of the list, so both must change together.
    if (notedSet_.insert(e.EventID).second) noted_.push_back(e.EventID);
  }
}

void ReqCtx::fetchNoted() {
  roomserver::api::QueryEventsByIDRequest q;
  // The notes are emptied before the query, so a failed batch is not tried again and its events
  // are asked for singly. Clearing after the move gives the list a defined empty state.
  q.EventIDs = std::move(noted_);
  noted_.clear();
  notedSet_.clear();
  roomserver::api::QueryEventsByIDResponse res;
  // A failure here only means asking one by one.
  if (deps_.RSAPI->QueryEventsByID(ctx_, q, res)) return;
  for (auto& ev : res.Events) {
    std::string id = ev.EventRef().EventID();
    prefetched_.emplace(std::move(id), std::move(ev));
  }
}

std::optional<HeaderedEvent> ReqCtx::getLocalEvent(const std::string& eventID) {
  // With A, B and C noted, looking up B queries all three, and A and C are then answered from
  // prefetched_. An event the batch did not return falls through to a query of its own.
  if (notedSet_.contains(eventID)) fetchNoted();
  if (auto it = prefetched_.find(eventID); it != prefetched_.end()) return it->second;
  roomserver::api::QueryEventsByIDRequest q;
  q.EventIDs = {eventID};
  roomserver::api::QueryEventsByIDResponse res;
  if (Error err = deps_.RSAPI->QueryEventsByID(ctx_, q, res)) {
    util::GetLogger(ctx_).WithError(err).Error("getLocalEvent: failed to QueryEventsByID");
    return std::nullopt;
  }
  if (res.Events.empty()) {
    util::GetLogger(ctx_).WithField("event_id", eventID).Info("getLocalEvent: event does not exist");
    return std::nullopt;
  }
  return std::move(res.Events.front());
}

// Gives an event only if it belongs to the request's room, asking other servers when it is not
// held locally or when its children have not been explored.
std::optional<HeaderedEvent> ReqCtx::lookForEvent(const std::string& eventID) {
  std::optional<HeaderedEvent> event = getLocalEvent(eventID);
  if (!event) {
    std::optional<Response> answer = remoteEventRelationships(eventID);
    if (!answer) return std::nullopt;
    // The whole answer is handed on, although only the wanted event is returned. The event must
    // match both the ID and the room, as the answer may hold others.
    injectResponseToRoomserver(*answer);
    for (const auto& ev : answer->Events) {
      if (ev.EventID() == eventID && ev.RoomID() == req_.RoomID) return ev.Headered(answer->RoomVersion);
    }
    return std::nullopt;
  }
  if (hasUnexploredChildren(eventID)) {
    if (std::optional<Response> answer = remoteEventRelationships(eventID)) {
      injectResponseToRoomserver(*answer);
      // Marked only after an answer came, so without one a later request can try again. The
      // background context keeps the mark from depending on this request's context.
      if (Error err = store_.MarkChildrenExplored(Context::Background(), eventID)) {
        util::GetLogger(ctx_).WithError(err).Warnf("failed to mark children of {} as explored", eventID);
      }
    }
  }
  // Access was checked for the request's room and the start event's room only, so an event from
  // elsewhere is dropped. This comes after the fetch, which is made either way.
  if (event->EventRef().RoomID() != req_.RoomID) return std::nullopt;
  return event;
}

std::optional<HeaderedEvent> ReqCtx::includeParent(const HeaderedEvent& ev) {
  // The parent is read from the event's content, not from the stored edges, and its relationship
  // type is not looked at.
  Relationship rel = ParentChildEventIDs(ev.EventRef());
  if (rel.ParentID.empty()) return std::nullopt;
  return lookForEvent(rel.ParentID);
}

std::variant<std::vector<HeaderedEvent>, util::JSONResponse> ReqCtx::includeChildren(const std::string& parentID,
                                                                                     int64_t limit, bool recentFirst) {
  // Fetching comes before the read so that newly arrived children are in the list.
  if (hasUnexploredChildren(parentID)) fetchChildren(parentID);
  auto children = store_.ChildrenForParent(ctx_, parentID, kRelTypeReference, recentFirst);
  if (!children.ok()) {
    util::GetLogger(ctx_).WithError(children.error()).Error("failed to get ChildrenForParent");
    return jsonerror::InternalServerError();
  }
  prefetch(*children, {});
  std::vector<HeaderedEvent> out;
  for (const auto& child : *children) {
    if (auto ev = lookForEvent(child.EventID)) out.push_back(std::move(*ev));
  }
  // Cut after the lookups, so that children that cannot be given take no place: with a limit of 2
  // and A missing from A, B and C, the result is B and C.
  if (static_cast<int64_t>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
  return out;
}

std::pair<std::vector<HeaderedEvent>, bool> ReqCtx::walkThread(std::unordered_set<std::string>& included,
                                                               int64_t limit) {
  std::vector<HeaderedEvent> result;
  Walker w(ctx_, req_, store_, [&](const Walker::WalkInfo& wi) {
    // Tested before the limit, so an event already in the answer does not stop a full walk. The
    // walk stops only when a further new event is reached; a thread that just fills the limit is
    // not reported as limited.
    if (included.contains(wi.Info.EventID)) return false;
    if (static_cast<int64_t>(result.size()) >= limit) return true;
    if (auto ev = lookForEvent(wi.Info.EventID)) result.push_back(std::move(*ev));
    // Noted even when the lookup gave nothing. Returning false lets the walk go on to that event's
    // own children.
    included.insert(wi.Info.EventID);
    return false;
  });
  // Each batch of children is noted as the walker reads it, so the first lookup among them can
  // load them together.
  w.OnChildren([&](const std::vector<EventInfo>& children) { prefetch(children, included); });
  auto limited = w.WalkFrom(req_.EventID);
  // The events gathered before the failure are still returned.
  if (!limited.ok()) {
    util::GetLogger(ctx_).WithError(limited.error()).Errorf("Failed to WalkFrom {}", req_.EventID);
    return {std::move(result), false};
  }
  return {std::move(result), *limited};
}

ReqCtx::ChildMetadata ReqCtx::getChildMetadata(const std::string& eventID) {
  auto children = store_.ReferencesAnyOrder(ctx_, eventID);
  if (!children.ok()) {
    util::GetLogger(ctx_)
        .WithError(children.error())
        .Warn("Failed to get ChildrenForParent for getting child metadata");
    return {};
  }
  // A count of 0, here or after a failed read, makes addChildMetadata leave the event as it is.
  if (children->empty()) return {};
  std::vector<std::string> ids;
  ids.reserve(children->size());
  for (auto& c : *children) ids.push_back(std::move(c.EventID));
  // Sorting makes the hash independent of the order in which the children were read: "$b" and "$a"
  // give a count of 2 and the SHA-256 of "$a$b".
  std::sort(ids.begin(), ids.end());
  std::string joined;
  for (const auto& id : ids) joined += id;
  return ChildMetadata{static_cast<int64_t>(ids.size()), crypto::SHA256(joined)};
}

void ReqCtx::addChildMetadata(HeaderedEvent& ev) {
  ChildMetadata md = getChildMetadata(ev.EventRef().EventID());
  if (md.Count == 0) return;
  // The event is this request's own copy.
  hollowmere::Event inner = ev.EventRef();
  if (Error err = inner.SetUnsignedField("children_hash", hollowmere::Base64Bytes{md.Hash}.ToJSON())) {
    util::GetLogger(ctx_).WithError(err).Warn("Failed to set children_hash");
  }
  if (Error err = inner.SetUnsignedField("children", json::object{{kRelTypeReference, md.Count}})) {
    util::GetLogger(ctx_).WithError(err).Warn("Failed to set children count");
  }
}

Result<std::vector<EventInfo>> RequestStore::ChildrenForParent(Context ctx, const std::string& parentID,
                                                               const std::string& relType, bool recentFirst) {
  // Only "m.reference" reads are cached, as the key does not hold the type.
  if (relType != kRelTypeReference) return db_->ChildrenForParent(std::move(ctx), parentID, relType, recentFirst);
  auto key = std::make_pair(parentID, recentFirst);
  if (auto it = children_.find(key); it != children_.end()) return it->second;
  // An error returns before anything is cached, so the next call reads again.
  KV_ASSIGN_OR_RETURN(std::vector<EventInfo> children,
                      db_->ChildrenForParent(std::move(ctx), parentID, relType, recentFirst));
  children_.emplace(std::move(key), children);
  return children;
}

Result<std::vector<EventInfo>> RequestStore::ReferencesAnyOrder(Context ctx, const std::string& parentID) {
  // Takes a list the walk has already read, whichever way it was ordered. Only when there is
  // neither is the store read, oldest first.
  for (bool recentFirst : {true, false}) {
    if (auto it = children_.find({parentID, recentFirst}); it != children_.end()) return it->second;
  }
  return ChildrenForParent(std::move(ctx), parentID, kRelTypeReference, false);
}

Result<bool> Walker::WalkFrom(const std::string& eventID) {
  // The start event counts as visited, so a cycle leading back to it does not deliver it.
  std::unordered_set<std::string> visited{eventID};
  auto children = childrenForParent(eventID);
  if (!children.ok()) {
    util::GetLogger(ctx_).WithError(children.error()).Error("WalkFrom() childrenForParent failed, cannot walk");
    return children.error();
  }
  // One list serves both orders: depth-first takes from the back as a stack, breadth-first moves
  // head forward and leaves the used entries in place. If S has children A and B, and A has child
  // C, depth-first visits A, C, B and breadth-first A, B, C.
  std::vector<WalkInfo> toWalk;
  addChildren(toWalk, std::move(*children), 1);
  size_t head = 0;  // the queue's front, breadth-first
  while (head < toWalk.size()) {
    WalkInfo wi;
    if (req_.DepthFirst) {
      wi = std::move(toWalk.back());
      toWalk.pop_back();
    } else {
      wi = std::move(toWalk[head++]);
    }
    // Checked when an entry is taken, not when it is added, so one event may wait in the list
    // twice. The entry taken first sets its depth.
    if (!visited.insert(wi.Info.EventID).second) continue;
    if (fn_(wi)) return true;
    children = childrenForParent(wi.Info.EventID);
    if (!children.ok()) {
      util::GetLogger(ctx_).WithError(children.error()).Error("WalkFrom() childrenForParent failed, cannot walk");
      return children.error();
    }
    addChildren(toWalk, std::move(*children), wi.Depth + 1);
  }
  return false;
}

Result<std::vector<EventInfo>> Walker::childrenForParent(const std::string& eventID) {
  // Any direction other than "down" walks up, where each step has at most one parent. Finding none
  // is the top of the thread, not a failure.
  if (req_.Direction == "down") return db_.ChildrenForParent(ctx_, eventID, kRelTypeReference, req_.RecentFirst);
  auto parent = db_.ParentForChild(ctx_, eventID, kRelTypeReference);
  if (!parent.ok()) {
    if (Is(parent.error(), sqlutil::ErrNoRows)) return std::vector<EventInfo>{};
    return parent.error();
  }
  return std::vector<EventInfo>{std::move(*parent)};
}

void Walker::addChildren(std::vector<WalkInfo>& list, std::vector<EventInfo> children, int64_t depth) {
  // A negative breadth means no cap. The cut keeps the first children in read order, so a breadth
  // of 3 keeps the three newest when RecentFirst is set.
  if (req_.MaxBreadth >= 0 && static_cast<int64_t>(children.size()) > req_.MaxBreadth) {
    children.resize(static_cast<size_t>(req_.MaxBreadth));
  }
  // Direct children have depth 1, so a MaxDepth of 1 stops at them and 0 walks nowhere. The
  // callback comes after both cuts, so events beyond them are not noted for lookup.
  if (depth > req_.MaxDepth) return;
  if (onChildren_) onChildren_(children);
  if (req_.DepthFirst) {
    // Pushed in reverse so that the first child is on top of the stack and is taken next.
    for (auto it = children.rbegin(); it != children.rend(); ++it) list.push_back(WalkInfo{std::move(*it), depth});
  } else {
    for (auto& c : children) list.push_back(WalkInfo{std::move(c), depth});
  }
}

}  // namespace korvalin::mscs::msc2836
