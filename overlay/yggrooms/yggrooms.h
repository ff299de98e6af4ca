#pragma once
// The public rooms of the other overlay nodes, for this node's public room
// directory.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clientapi/api/api.h"
#include "hollowmere/client.h"
#include "internal/context.h"

namespace korvalin::yggrooms {

// Asks one node for its public rooms.
using PublicRoomsFetcher =
    std::function<Result<hollowmere::RespPublicRooms>(Context ctx, const hollowmere::ServerName& node)>;

class YggdrasilRoomProvider final : public clientapi::api::ExtraPublicRoomsProvider {
 public:
  static constexpr size_t kMaxRooms = 200;
  static constexpr std::chrono::seconds kQuietTime{5};

  // knownNodes gives the nodes to ask each time.
  YggdrasilRoomProvider(std::function<std::vector<hollowmere::ServerName>()> knownNodes, PublicRoomsFetcher fetch,
                        Clock::duration quietTime = kQuietTime, size_t maxRooms = kMaxRooms);

  // Asks every known node at once and returns what arrives: at most
  // maxRooms rooms, once every node answered or no room arrived for
  // quietTime. Questions still open then are cancelled.
  std::vector<hollowmere::PublicRoom> Rooms() override;

 private:
  std::function<std::vector<hollowmere::ServerName>()> knownNodes_;
  std::shared_ptr<const PublicRoomsFetcher> fetch_;
  Clock::duration quietTime_;
  size_t maxRooms_;
};

// Fetches with GetPublicRooms of the federation client (no limit, no
// filter); fedClient must outlive the provider's questions.
PublicRoomsFetcher FetchWithFederationClient(hollowmere::FederationClient& fedClient);

}  // namespace korvalin::yggrooms
