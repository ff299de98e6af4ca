#include "hollowmere/msctypes.h"

#include "hollowmere/canonicaljson.h"
#include "hollowmere/detail.h"
#include "internal/goformat.h"

namespace hollowmere {

namespace json = boost::json;
using korvalin::Errorf;
using korvalin::NewError;
using korvalin::json::ObjectReader;

namespace {}  // namespace

json::value MSC2836EventRelationshipsRequest::ToJSON() const {
  return json::object{{"event_id", EventID},
                      {"max_depth", MaxDepth},
                      {"max_breadth", MaxBreadth},
                      {"limit", Limit},
                      {"depth_first", DepthFirst},
                      {"recent_first", RecentFirst},
                      {"include_parent", IncludeParent},
                      {"include_children", IncludeChildren},
                      {"direction", Direction},
                      {"batch", Batch},
                      {"auto_join", AutoJoin}};
}

Result<MSC2836EventRelationshipsRequest> MSC2836EventRelationshipsRequest::FromJSON(const json::value& v) {
  Error err;
  const json::object* o = detail::AsObject(v, "an event relationships request", err);
  if (!o) return err;
  ObjectReader r(*o);
  MSC2836EventRelationshipsRequest out;
  r.String("event_id", &out.EventID);
  r.Int("max_depth", &out.MaxDepth);
  r.Int("max_breadth", &out.MaxBreadth);
  r.Int("limit", &out.Limit);
  r.Bool("depth_first", &out.DepthFirst);
  r.Bool("recent_first", &out.RecentFirst);
  r.Bool("include_parent", &out.IncludeParent);
  r.Bool("include_children", &out.IncludeChildren);
  r.String("direction", &out.Direction);
  r.String("batch", &out.Batch);
  r.Bool("auto_join", &out.AutoJoin);
  KV_TRY(r.Err());
  return out;
}

json::value MSC2836EventRelationshipsResponse::ToJSON() const {
  return json::object{{"events", EventsJSON(Events)},
                      {"next_batch", NextBatch},
                      {"limited", Limited},
                      {"auth_chain", EventsJSON(AuthChain)}};
}

Result<MSC2836EventRelationshipsResponse> MSC2836EventRelationshipsResponse::FromJSON(
    const json::value& v, const hollowmere::RoomVersion& roomVersion) {
  if (auto d = roomVersion.Description(); !d.ok()) return d.error();
  Error err;
  const json::object* o = detail::AsObject(v, "an event relationships answer", err);
  if (!o) return err;
  ObjectReader r(*o);
  MSC2836EventRelationshipsResponse out;
  out.RoomVersion = roomVersion;
  r.String("next_batch", &out.NextBatch);
  r.Bool("limited", &out.Limited);
  KV_TRY(r.Err());
  KV_ASSIGN_OR_RETURN(out.Events, detail::ReadEvents(r, "events", roomVersion));
  KV_ASSIGN_OR_RETURN(out.AuthChain, detail::ReadEvents(r, "auth_chain", roomVersion));
  return out;
}

json::value MSC2946SpacesRequest::ToJSON() const {
  json::object o;
  if (!ExcludeRooms.empty()) o["exclude_rooms"] = detail::StringsJSON(ExcludeRooms);
  if (MaxRoomsPerSpace != 0) o["max_rooms_per_space"] = MaxRoomsPerSpace;
  o["limit"] = Limit;
  o["batch"] = Batch;
  return o;
}

Result<MSC2946SpacesRequest> MSC2946SpacesRequest::FromJSON(const json::value& v) {
  Error err;
  const json::object* o = detail::AsObject(v, "a spaces request", err);
  if (!o) return err;
  ObjectReader r(*o);
  MSC2946SpacesRequest out;
  r.StringList("exclude_rooms", &out.ExcludeRooms);
  r.Int("max_rooms_per_space", &out.MaxRoomsPerSpace);
  r.Int("limit", &out.Limit);
  r.String("batch", &out.Batch);
  KV_TRY(r.Err());
  return out;
}

json::value MSC2946Room::ToJSON() const {
  json::object o;
  AddJSON(o);
  o["num_refs"] = NumRefs;
  if (!RoomType.empty()) o["room_type"] = RoomType;
  return o;
}

Result<MSC2946Room> MSC2946Room::FromJSON(const json::value& v) {
  KV_ASSIGN_OR_RETURN(PublicRoom base, PublicRoom::FromJSON(v));
  MSC2946Room out;
  static_cast<PublicRoom&>(out) = std::move(base);
  ObjectReader r(v.get_object());
  r.Int("num_refs", &out.NumRefs);
  r.String("room_type", &out.RoomType);
  KV_TRY(r.Err());
  return out;
}

json::value MSC2946StrippedEvent::ToJSON() const {
  json::value content = nullptr;
  if (!Content.empty()) {
    JSONParseOptions opts;
    opts.strict_numbers = false;
    if (auto c = ParseJSON(Content, opts); c.ok()) content = std::move(*c);
  }
  return json::object{{"type", Type},
                      {"state_key", StateKey},
                      {"content", std::move(content)},
                      {"sender", Sender},
                      {"room_id", RoomID}};
}

Result<MSC2946StrippedEvent> MSC2946StrippedEvent::FromJSON(const json::value& v) {
  Error err;
  const json::object* o = detail::AsObject(v, "a stripped event", err);
  if (!o) return err;
  ObjectReader r(*o);
  MSC2946StrippedEvent out;
  r.String("type", &out.Type);
  r.String("state_key", &out.StateKey);
  if (const json::value* c = r.Value("content")) out.Content = EncodeJSON(*c);
  r.String("sender", &out.Sender);
  r.String("room_id", &out.RoomID);
  KV_TRY(r.Err());
  return out;
}

json::value MSC2946SpacesResponse::ToJSON() const {
  json::array rooms, events;
  for (const auto& room : Rooms) rooms.push_back(room.ToJSON());
  for (const auto& ev : Events) events.push_back(ev.ToJSON());
  return json::object{{"rooms", std::move(rooms)}, {"events", std::move(events)}, {"next_batch", NextBatch}};
}

Result<MSC2946SpacesResponse> MSC2946SpacesResponse::FromJSON(const json::value& v) {
  Error err;
  const json::object* o = detail::AsObject(v, "a spaces answer", err);
  if (!o) return err;
  ObjectReader r(*o);
  MSC2946SpacesResponse out;
  r.String("next_batch", &out.NextBatch);
  if (const json::array* rooms = r.Array("rooms")) {
    for (const auto& room : *rooms) {
      KV_ASSIGN_OR_RETURN(MSC2946Room mr, MSC2946Room::FromJSON(room));
      out.Rooms.push_back(std::move(mr));
    }
  }
  if (const json::array* events = r.Array("events")) {
    for (const auto& ev : *events) {
      KV_ASSIGN_OR_RETURN(MSC2946StrippedEvent se, MSC2946StrippedEvent::FromJSON(ev));
      out.Events.push_back(std::move(se));
    }
  }
  KV_TRY(r.Err());
  return out;
}

}  // namespace hollowmere
