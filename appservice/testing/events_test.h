#pragma once
// Events and registrations for the application-service tests.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "hollowmere/event.h"
#include "internal/crypto.h"
#include "setup/config/appservice.h"
#include "tests/testutil/events.h"

namespace korvalin::appservice::testing {

inline constexpr const char* kServer = "hs.test";
inline constexpr const char* kVersion = "6";
// origin_server_ts of the first event MakeEvent builds.
inline constexpr int64_t kFirstTS = 1'700'000'000'000;

inline const crypto::Ed25519KeyPair& Key() {
  static const crypto::Ed25519KeyPair k = *crypto::Ed25519FromSeed(std::string(32, '\x07'));
  return k;
}

// A signed event of its own (no prev or auth events); each call gets the
// next origin_server_ts, kFirstTS onwards.
inline hollowmere::HeaderedEvent MakeEvent(const std::string& roomID, const std::string& sender,
                                           const std::string& type = "m.room.message",
                                           std::optional<std::string> stateKey = std::nullopt,
                                           boost::json::object content = {{"body", "hi"}}) {
  static clocks::testing::FakeClock clock{clocks::WallTime(std::chrono::milliseconds(kFirstTS))};
  auto ev = korvalin::testing::BuildEvent({.RoomID = roomID,
                                           .Type = type,
                                           .StateKey = std::move(stateKey),
                                           .Content = std::move(content),
                                           .Sender = sender,
                                           .Time = clock.Next(),
                                           .Origin = kServer,
                                           .PrivateKey = Key().private_key,
                                           .Version = kVersion});
  return ev.Headered(kVersion);
}

// A registration from YAML text, as the configuration loads it.
inline config::ApplicationService Registration(const std::string& yaml) {
  auto as = config::ParseApplicationService(yaml);
  if (!as.ok()) {
    ADD_FAILURE() << as.error().Message();
    return {};
  }
  return *as;
}

}  // namespace korvalin::appservice::testing
