#pragma once
// Room events for the sync API's tests: signed version-6 events with the
// previous events and depth a test chooses, so that chains, forks and gaps
// can be laid out by hand.

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "hollowmere/event.h"
#include "internal/crypto.h"
#include "internal/log.h"

namespace korvalin::syncapi::testing {

inline constexpr const char* kRoomVersion = "6";

class EventFactory {
 public:
  explicit EventFactory(std::string serverName = "test") : server_(std::move(serverName)) {}

  struct Spec {
    std::string RoomID = {};
    std::string Type = {};
    std::optional<std::string> StateKey = {};
    boost::json::value Content = boost::json::object{};
    std::string Sender = {};
    // The previous events; the depth is one more than theirs unless given.
    std::vector<hollowmere::HeaderedEvent> Prevs = {};
    std::optional<int64_t> Depth = {};
    std::string Redacts = {};
    boost::json::value Unsigned = nullptr;
  };

  hollowmere::HeaderedEvent Make(const Spec& s) {
    hollowmere::EventBuilder b;
    b.Sender = s.Sender.empty() ? "@alice:" + server_ : s.Sender;
    b.RoomID = s.RoomID;
    b.Type = s.Type;
    b.StateKey = s.StateKey;
    b.Redacts = s.Redacts;
    boost::json::array prevs;
    int64_t depth = 0;
    for (const auto& p : s.Prevs) {
      prevs.emplace_back(p->EventID());
      depth = std::max(depth, p->Depth());
    }
    b.PrevEvents = prevs;
    b.AuthEvents = boost::json::array();
    b.Depth = s.Depth ? *s.Depth : depth + 1;
    if (Error e = b.SetContent(s.Content)) Log().WithError(e).Fatal("test event content");
    if (!s.Unsigned.is_null()) {
      if (Error e = b.SetUnsigned(s.Unsigned)) Log().WithError(e).Fatal("test event unsigned");
    }
    auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000 + ++seq_));
    auto ev = b.Build(t, server_, "ed25519:1", key().private_key, kRoomVersion);
    if (!ev.ok()) Log().WithError(ev.error()).Fatal("test event build");
    return ev->Headered(kRoomVersion);
  }

  hollowmere::HeaderedEvent Create(const std::string& room, const std::string& creator) {
    return Make({.RoomID = room,
                 .Type = "m.room.create",
                 .StateKey = "",
                 .Content = boost::json::object{{"creator", creator}, {"room_version", kRoomVersion}},
                 .Sender = creator});
  }
  hollowmere::HeaderedEvent Member(const std::string& room, const std::string& user, const std::string& membership,
                                   std::vector<hollowmere::HeaderedEvent> prevs, const std::string& sender = "") {
    return Make({.RoomID = room,
                 .Type = "m.room.member",
                 .StateKey = user,
                 .Content = boost::json::object{{"membership", membership}},
                 .Sender = sender.empty() ? user : sender,
                 .Prevs = std::move(prevs)});
  }
  hollowmere::HeaderedEvent Message(const std::string& room, const std::string& sender, const std::string& body,
                                    std::vector<hollowmere::HeaderedEvent> prevs) {
    return Make({.RoomID = room,
                 .Type = "m.room.message",
                 .Content = boost::json::object{{"msgtype", "m.text"}, {"body", body}},
                 .Sender = sender,
                 .Prevs = std::move(prevs)});
  }
  hollowmere::HeaderedEvent State(const std::string& room, const std::string& type, const std::string& stateKey,
                                  boost::json::value content, std::vector<hollowmere::HeaderedEvent> prevs,
                                  const std::string& sender = "") {
    return Make({.RoomID = room,
                 .Type = type,
                 .StateKey = stateKey,
                 .Content = std::move(content),
                 .Sender = sender,
                 .Prevs = std::move(prevs)});
  }

  const std::string& ServerName() const { return server_; }

 private:
  static const crypto::Ed25519KeyPair& key() {
    static const crypto::Ed25519KeyPair k = *crypto::Ed25519FromSeed(std::string(32, '\x07'));
    return k;
  }
  std::string server_;
  int64_t seq_ = 0;
};

}  // namespace korvalin::syncapi::testing
