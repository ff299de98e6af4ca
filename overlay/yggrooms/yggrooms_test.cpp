#include "overlay/yggrooms/yggrooms.h"

#include <gtest/gtest.h>

#include <atomic>

namespace korvalin::yggrooms {
namespace {

std::vector<hollowmere::PublicRoom> RoomsOf(const std::string& node, int n) {
  std::vector<hollowmere::PublicRoom> rooms(n);
  for (int i = 0; i < n; i++) rooms[i].RoomID = "!" + std::to_string(i) + ":" + node;
  return rooms;
}

// Nodes answer with their rooms, fail, or never answer (they wait for the
// question to be cancelled).
PublicRoomsFetcher Fetcher(std::map<std::string, int> roomsByNode, std::atomic<int>* cancelled = nullptr) {
  return
      [roomsByNode, cancelled](Context ctx, const hollowmere::ServerName& node) -> Result<hollowmere::RespPublicRooms> {
        int n = roomsByNode.at(node);
        if (n < 0) return NewError("unreachable");
        if (n == 0) {
          std::mutex mu;
          std::condition_variable cv;
          std::unique_lock<std::mutex> lock(mu);
          ctx.Wait(lock, cv, [] { return false; });
          if (cancelled) ++*cancelled;
          return ctx.Err();
        }
        hollowmere::RespPublicRooms res;
        res.Chunk = RoomsOf(node, n);
        return res;
      };
}

TEST(YggdrasilRoomProviderTest, CollectsEveryAnswerUpToTheCap) {
  struct Case {
    std::string name;
    std::map<std::string, int> rooms;
    size_t want;
  } cases[] = {
      {"all answer", {{"a", 3}, {"b", 4}}, 7},
      {"a failing node counts as answered", {{"a", 3}, {"b", -1}}, 3},
      {"at most 200", {{"a", 150}, {"b", 150}}, 200},
      {"no nodes", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> nodes;
    for (const auto& [n, _] : c.rooms) nodes.push_back(n);
    // A quiet time no test waits for: the call ends because every node answered.
    YggdrasilRoomProvider p([nodes] { return nodes; }, Fetcher(c.rooms), std::chrono::hours(1));
    EXPECT_EQ(p.Rooms().size(), c.want);
  }
}

TEST(YggdrasilRoomProviderTest, StopsWhenNoRoomArrivesAndCancelsTheRest) {
  std::atomic<int> cancelled{0};
  std::map<std::string, int> rooms{{"a", 2}, {"silent", 0}};
  YggdrasilRoomProvider p(
      [] {
        return std::vector<std::string>{"a", "silent"};
      },
      Fetcher(rooms, &cancelled), std::chrono::milliseconds(20));
  auto got = p.Rooms();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].RoomID, "!0:a");
  // The silent node's question is cancelled once the call returned.
  for (int i = 0; i < 1000 && cancelled.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(cancelled.load(), 1);
}

}  // namespace
}  // namespace korvalin::yggrooms
