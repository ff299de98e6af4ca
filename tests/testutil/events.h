#pragma once
// Room events for tests: signed events with the previous events, auth
// events, depth and time a test chooses, so that chains, forks and gaps can
// be laid out by hand. Header-only: only tests that build events link the
// event library.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hollowmere/canonicaljson.h"
#include "hollowmere/event.h"
#include "internal/crypto.h"

namespace korvalin::testing {

// The key test events are signed with unless a test names another.
inline const crypto::Ed25519KeyPair& TestEventKey() {
  static const crypto::Ed25519KeyPair k = *crypto::Ed25519FromSeed(std::string(32, '\x05'));
  return k;
}

// The first origin_server_ts a TestClock hands out by default.
inline constexpr int64_t kTestEventFirstMs = 1'700'000'000'001;

// Successive event times, a millisecond apart, so events of one test sort
// by when they were made.
class TestClock {
 public:
  explicit TestClock(int64_t firstMs = kTestEventFirstMs) : nextMs_(firstMs) {}
  std::chrono::system_clock::time_point Next() {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(nextMs_++));
  }

 private:
  int64_t nextMs_;
};

// What an event is made of. PrevEvents and AuthEvents hold the JSON the
// event carries (bare IDs, or references in version-1 rooms); Follow fills
// PrevEvents and Depth from the events it comes after.
struct EventSpec {
  std::string RoomID = {};
  std::string Type = {};
  std::optional<std::string> StateKey = {};
  boost::json::value Content = boost::json::object{};
  std::string Sender = {};
  boost::json::array PrevEvents = {};
  boost::json::array AuthEvents = {};
  int64_t Depth = 1;
  std::string Redacts = {};
  boost::json::value Unsigned = nullptr;
  std::chrono::system_clock::time_point Time = {};
  std::string Origin = "test";
  std::string KeyID = "ed25519:1";
  std::string PrivateKey = {};  // TestEventKey()'s when empty
  hollowmere::RoomVersion Version = "6";
};

// How one event is referred to from another in the room version of s.
inline boost::json::value EventRefJSON(const EventSpec& s, const hollowmere::Event& e) {
  auto format = s.Version.EventFormat();
  if (format.ok() && *format == hollowmere::EventFormatVersion::V1) return e.EventReference().ToJSON();
  return boost::json::value(e.EventID());
}
inline const hollowmere::Event& AsEvent(const hollowmere::Event& e) { return e; }
inline const hollowmere::Event& AsEvent(const hollowmere::HeaderedEvent& e) { return e.Unwrap(); }

// The references to events as an event of the room version of s
// carries them.
template <class Events>
boost::json::array EventRefsJSON(const EventSpec& s, const Events& events) {
  boost::json::array a;
  for (const auto& e : events) a.push_back(EventRefJSON(s, AsEvent(e)));
  return a;
}

// Makes s come after prevs: their references, one deeper than the deepest.
template <class Events>
EventSpec& Follow(EventSpec& s, const Events& prevs) {
  s.PrevEvents = EventRefsJSON(s, prevs);
  int64_t depth = 0;
  for (const auto& p : prevs) depth = std::max(depth, AsEvent(p).Depth());
  s.Depth = depth + 1;
  return s;
}

// Bare event IDs as the JSON list an event carries.
inline boost::json::array EventIDsJSON(const std::vector<std::string>& ids) {
  boost::json::array a;
  for (const auto& id : ids) a.emplace_back(id);
  return a;
}

// The signed event; an error when its parts do not make one.
inline Result<hollowmere::Event> TryBuildEvent(const EventSpec& s) {
  hollowmere::EventBuilder b;
  b.Sender = s.Sender;
  b.RoomID = s.RoomID;
  b.Type = s.Type;
  b.StateKey = s.StateKey;
  b.Redacts = s.Redacts;
  b.PrevEvents = s.PrevEvents;
  b.AuthEvents = s.AuthEvents;
  b.Depth = s.Depth;
  KV_TRY(b.SetContent(s.Content));
  if (!s.Unsigned.is_null()) KV_TRY(b.SetUnsigned(s.Unsigned));
  return b.Build(s.Time, s.Origin, s.KeyID, s.PrivateKey.empty() ? TestEventKey().private_key : s.PrivateKey,
                 s.Version);
}

// The event of s as its server would sign it at a depth the builder
// refuses to make (a negative one): what a faulty or hostile server sends.
inline Result<hollowmere::Event> TryBuildEventAtDepth(const EventSpec& s, int64_t depth) {
  KV_ASSIGN_OR_RETURN(hollowmere::Event built, TryBuildEvent(s));
  boost::json::object o = built.JSONObject();
  o["depth"] = depth;
  o.erase("signatures");
  o.erase("hashes");
  KV_ASSIGN_OR_RETURN(std::string hash, hollowmere::ContentHash(o));
  o["hashes"] = boost::json::object{{"sha256", crypto::Base64EncodeUnpadded(hash)}};
  KV_ASSIGN_OR_RETURN(std::string text, hollowmere::EncodeCanonicalJSON(o));
  KV_ASSIGN_OR_RETURN(hollowmere::Event bare, hollowmere::NewEventFromTrustedJSON(text, false, s.Version));
  return bare.Sign(s.Origin, s.KeyID, s.PrivateKey.empty() ? TestEventKey().private_key : s.PrivateKey);
}

// The signed event; fails the current test (and returns an empty event)
// when it cannot be built.
inline hollowmere::Event BuildEvent(const EventSpec& s) {
  auto ev = TryBuildEvent(s);
  EXPECT_TRUE(ev.ok()) << ev.error().Message();
  return ev.ok() ? *ev : hollowmere::Event();
}

// The state a test has sent so far, by type and state key.
using TestRoomState = std::map<std::pair<std::string, std::string>, hollowmere::Event>;

// The auth events the rules need for a new event, taken from the state a
// test has sent so far.
inline std::vector<hollowmere::Event> AuthEventsFor(const TestRoomState& state, const std::string& type,
                                                    const std::optional<std::string>& stateKey,
                                                    const std::string& sender) {
  std::vector<hollowmere::Event> out;
  auto add = [&](const std::string& t, const std::string& k) {
    auto it = state.find({t, k});
    if (it != state.end()) out.push_back(it->second);
  };
  if (type == "m.room.create") return out;
  add("m.room.create", "");
  add("m.room.power_levels", "");
  add("m.room.member", sender);
  if (type == "m.room.member" && stateKey) {
    if (*stateKey != sender) add("m.room.member", *stateKey);
    add("m.room.join_rules", "");
  }
  return out;
}
inline std::vector<std::string> AuthEventIDsFor(const TestRoomState& state, const std::string& type,
                                                const std::optional<std::string>& stateKey, const std::string& sender) {
  std::vector<std::string> ids;
  for (const auto& e : AuthEventsFor(state, type, stateKey, sender)) ids.push_back(e.EventID());
  return ids;
}

}  // namespace korvalin::testing
