/*
 * Builds signed room events for tests. The helpers for common event types fill a Spec and hand it
 * to Make, which adds the factory's next clock time, server name and signing key, links the event
 * to its previous events and attaches the room version. A returned event goes into later calls as
 * a previous event, so a test grows a room from its create event onwards and gets a fork by
 * passing the same event twice.
 */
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
#include "tests/testutil/events.h"

namespace korvalin::syncapi::testing {

// Make uses this both to build the event and to attach its header, and Create writes it into the
// content, so the three agree.
inline constexpr const char* kRoomVersion = "6";

class EventFactory {
 public:
  explicit EventFactory(std::string serverName = "test") : server_(std::move(serverName)) {}

  struct Spec {
    std::string RoomID = {};
    std::string Type = {};
    // Unset means the event is not a state event; an empty string is a real state key, as Create
    // uses.
    std::optional<std::string> StateKey = {};
    boost::json::value Content = boost::json::object{};
    std::string Sender = {};
    // The previous events; the depth is one more than theirs unless given.
    std::vector<hollowmere::HeaderedEvent> Prevs = {};
    std::optional<int64_t> Depth = {};
    std::string Redacts = {};
    boost::json::value Unsigned = nullptr;
  };

  // An empty Sender becomes alice on the factory's server, for example "@alice:test" by default. A
  // spec that cannot be built ends the process through Fatal, so callers get no error to check.
  hollowmere::HeaderedEvent Make(const Spec& s) {
    korvalin::testing::EventSpec e{.RoomID = s.RoomID,
                                   .Type = s.Type,
                                   .StateKey = s.StateKey,
                                   .Content = s.Content,
                                   .Sender = s.Sender.empty() ? "@alice:" + server_ : s.Sender,
                                   .Redacts = s.Redacts,
                                   .Unsigned = s.Unsigned,
                                   .Time = clock_.Next(),
                                   .Origin = server_,
                                   .PrivateKey = key().private_key,
                                   .Version = kRoomVersion};
    korvalin::testing::Follow(e, s.Prevs);
    // Applied after Follow so that the test's depth wins over the derived one. The optional is
    // tested, not its value, so an explicit 0 counts as given.
    if (s.Depth) e.Depth = *s.Depth;
    auto ev = korvalin::testing::TryBuildEvent(e);
    if (!ev.ok()) Log().WithError(ev.error()).Fatal("test event build");
    return ev->Headered(kRoomVersion);
  }

  // Passes no previous events, which makes this the root of a room's graph.
  hollowmere::HeaderedEvent Create(const std::string& room, const std::string& creator) {
    return Make({.RoomID = room,
                 .Type = "m.room.create",
                 .StateKey = "",
                 .Content = boost::json::object{{"creator", creator}, {"room_version", kRoomVersion}},
                 .Sender = creator});
  }
  // Without a sender the user acts on their own membership, as in a join or leave; pass one for an
  // invite or a kick.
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
  // An empty sender is passed on and becomes Make's default, unlike in Member, where it becomes
  // the user.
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
  // One key pair for every factory, whatever its server name. The fixed 32-byte seed, the length
  // Ed25519 needs, keeps the key the same from run to run.
  static const crypto::Ed25519KeyPair& key() {
    static const crypto::Ed25519KeyPair k = *crypto::Ed25519FromSeed(std::string(32, '\x07'));
    return k;
  }
  std::string server_;
  // Each factory has its own clock with the same start, so times from two factories can coincide.
  clocks::testing::FakeClock clock_{korvalin::testing::kTestEventFirst};
};

}  // namespace korvalin::syncapi::testing
