#include "overlay/yggrooms/yggrooms.h"

#include "internal/log.h"
#include "internal/task.h"

namespace korvalin::yggrooms {

YggdrasilRoomProvider::YggdrasilRoomProvider(std::function<std::vector<hollowmere::ServerName>()> knownNodes,
                                             PublicRoomsFetcher fetch, Clock::duration quietTime, size_t maxRooms)
    : knownNodes_(std::move(knownNodes)),
      fetch_(std::make_shared<const PublicRoomsFetcher>(std::move(fetch))),
      quietTime_(quietTime),
      maxRooms_(maxRooms) {}

std::vector<hollowmere::PublicRoom> YggdrasilRoomProvider::Rooms() {
  std::vector<hollowmere::ServerName> nodes = knownNodes_();
  std::vector<hollowmere::PublicRoom> out;
  if (nodes.empty()) return out;
  // One message per node: its rooms, empty when it failed. The tasks may
  // outlive this call; they hold what they use.
  auto answers = std::make_shared<Channel<std::vector<hollowmere::PublicRoom>>>(nodes.size());
  auto [ctx, cancel] = WithCancel(Context::Background());
  for (const auto& node : nodes) {
    Go("public rooms of " + node, [fetch = fetch_, answers, ctx = ctx, node] {
      std::vector<hollowmere::PublicRoom> rooms;
      auto res = (*fetch)(ctx, node);
      if (res.ok()) {
        rooms = std::move(res->Chunk);
      } else if (!ctx.Done()) {
        Log().WithError(res.error()).WithField("server_name", node).Info("Failed to query the public rooms of a node");
      }
      answers->TrySend(std::move(rooms));  // room for every node's answer
    });
  }
  size_t answered = 0;
  Clock::time_point quietUntil = Clock::now() + quietTime_;
  while (answered < nodes.size() && out.size() < maxRooms_) {
    Clock::time_point now = Clock::now();
    if (now >= quietUntil) break;
    auto rooms = answers->RecvFor(quietUntil - now);
    if (!rooms) break;
    answered++;
    if (rooms->empty()) continue;
    quietUntil = Clock::now() + quietTime_;
    for (auto& room : *rooms) {
      if (out.size() >= maxRooms_) break;
      out.push_back(std::move(room));
    }
  }
  cancel();
  return out;
}

PublicRoomsFetcher FetchWithFederationClient(hollowmere::FederationClient& fedClient) {
  return [&fedClient](Context ctx, const hollowmere::ServerName& node) {
    return fedClient.GetPublicRooms(ctx, node, 0, "", false, "");
  };
}

}  // namespace korvalin::yggrooms
