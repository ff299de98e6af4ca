#pragma once
// Room events for benchmarks, each built on its room's front: its prev event
// is the front (none for the first), its depth one more and its timestamp
// the room's next, so every input moves the forward extremity.

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hollowmere/event.h"

namespace korvalin::bench {

struct RoomChain {
  std::string id;
  hollowmere::Event front;
  int64_t seq = 0;

  // Signs the next event as origin's keyID and makes it the front.
  hollowmere::Event Next(const std::string& sender, const std::string& type, std::optional<std::string> stateKey,
                         const boost::json::object& content, const std::vector<std::string>& authIDs,
                         std::string_view origin, std::string_view keyID, std::string_view privateKey,
                         const char* roomVersion) {
    hollowmere::EventBuilder b;
    b.Sender = sender;
    b.RoomID = id;
    b.Type = type;
    b.StateKey = std::move(stateKey);
    boost::json::array p, a;
    if (front) p.emplace_back(front.EventID());
    for (const auto& x : authIDs) a.emplace_back(x);
    b.PrevEvents = p;
    b.AuthEvents = a;
    b.Depth = (front ? front.Depth() : 0) + 1;
    (void)b.SetContent(content);
    front = b.Build(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000 + ++seq)), origin,
                    keyID, privateKey, roomVersion)
                .value();
    return front;
  }
};

}  // namespace korvalin::bench
