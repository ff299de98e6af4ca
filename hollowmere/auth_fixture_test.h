#pragma once
// Test fixtures for the room rules: events written as small records and
// parsed as trusted JSON, so that tests can give them readable IDs.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "hollowmere/event.h"

namespace hollowmere::testing {

// An event as a test writes it. Content is JSON text.
struct EventFields {
  std::string id;
  std::string type;
  std::string sender;
  std::optional<std::string> state_key;
  std::string content = "{}";
  std::vector<std::string> auth;
  std::vector<std::string> prev;
  int64_t depth = 1;
  uint64_t ts = 0;
  std::string redacts;
  std::string room = "!room:a";
};

// The event described by s, in room version v. Format 1 carries the ID in its JSON
// (IDs should then read "$x:server"); format 2 gets it as the given ID.
inline Event MakeEvent(const RoomVersion& v, const EventFields& s) {
  namespace json = boost::json;
  auto format = v.EventFormat();
  EXPECT_TRUE(format.ok()) << v.str();
  bool f1 = format.ok() && *format == EventFormatVersion::V1;
  auto refs = [&](const std::vector<std::string>& ids) {
    json::array a;
    for (const std::string& id : ids) {
      if (f1) {
        a.push_back(
            json::array{json::value(id), json::object{{"sha256", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"}}});
      } else {
        a.push_back(json::value(id));
      }
    }
    return a;
  };
  json::object o;
  if (f1) o["event_id"] = s.id;
  o["room_id"] = s.room;
  o["sender"] = s.sender;
  o["type"] = s.type;
  if (s.state_key) o["state_key"] = *s.state_key;
  o["content"] = json::parse(s.content);
  o["auth_events"] = refs(s.auth);
  o["prev_events"] = refs(s.prev);
  o["depth"] = s.depth;
  o["origin_server_ts"] = s.ts;
  o["origin"] = "a";
  o["hashes"] = json::object{{"sha256", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"}};
  o["signatures"] = json::object();
  if (!s.redacts.empty()) o["redacts"] = s.redacts;
  auto ev = NewEventFromTrustedJSONWithEventID(f1 ? "" : s.id, json::serialize(o), false, v);
  EXPECT_TRUE(ev.ok()) << ev.error().Message();
  return ev.ok() ? *ev : Event();
}

inline std::vector<std::string> IDs(const std::vector<Event>& events) {
  std::vector<std::string> ids;
  for (const Event& e : events) ids.push_back(e.EventID());
  return ids;
}

}  // namespace hollowmere::testing
