// One room from its creation through a thousand events, all through the
// record's InputRoomEvents with the real processor and store; read back
// through the queries and the output topic.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hollowmere/auth.h"
#include "roomserver/internal/rsfixture_test.h"

namespace korvalin::roomserver::internal::testing {
namespace {

class RoomLifeTest : public RoomserverTest {
 protected:
  std::vector<std::string> OutputIDs() {
    std::vector<std::string> ids;
    for (const auto& ev : NewRoomEvents()) ids.push_back(ev.EventID());
    return ids;
  }
  std::vector<std::string> LatestIDs() {
    api::QueryLatestEventsAndStateResponse res;
    EXPECT_FALSE(rs_->QueryLatestEventsAndState(kCtx, {kRoom, {}}, res));
    std::vector<std::string> ids;
    for (const auto& ref : res.LatestEvents) ids.push_back(ref.EventID);
    return ids;
  }
};

TEST_P(RoomLifeTest, ThousandEventsThenRejectedAndSoftFailed) {
  CreateRoom();
  Join(kBob);
  Join(kCarol);
  std::vector<std::string> sent;
  for (const auto& ev : NewRoomEvents()) sent.push_back(ev.EventID());
  ASSERT_EQ(sent.size(), 6u);

  // Batches of 50, each event on the previous one, as a peer's transaction
  // would bring them; every tenth is a state event.
  constexpr int kEvents = 1000;
  constexpr int kBatch = 50;
  for (int start = 0; start < kEvents; start += kBatch) {
    api::InputRoomEventsRequest req;
    std::vector<hollowmere::Event> batch;
    for (int i = start; i < start + kBatch; ++i) {
      hollowmere::Event ev =
          i % 10 == 9 ? Make("m.room.topic", "", json::object{{"topic", "topic " + std::to_string(i)}}, kAlice)
                      : Make("m.room.message", std::nullopt, json::object{{"body", "message " + std::to_string(i)}},
                             i % 2 ? kBob : kAlice);
      Accept(ev);
      batch.push_back(ev);
      req.InputRoomEvents.push_back(Input(ev));
    }
    api::InputRoomEventsResponse res;
    rs_->InputRoomEvents(kCtx, req, res);
    ASSERT_FALSE(res.Err()) << "batch at " << start << ": " << res.Err();
    for (const auto& ev : batch) sent.push_back(ev.EventID());
  }

  // The topic holds every event once, in input order, keyed by the room.
  EXPECT_EQ(OutputIDs(), sent);
  for (const auto& m : producer_->Sent()) ASSERT_EQ(m.key, kRoom);
  EXPECT_EQ(LatestIDs(), std::vector<std::string>{front_.back().EventID()});

  api::QueryLatestEventsAndStateResponse all;
  ASSERT_FALSE(rs_->QueryLatestEventsAndState(kCtx, {kRoom, {}}, all));
  EXPECT_GE(all.Depth, front_.back().Depth());
  std::map<std::pair<std::string, std::string>, std::string> current, want;
  for (const auto& ev : all.StateEvents)
    current[{ev.EventRef().Type(), *ev.EventRef().StateKey()}] = ev.EventRef().EventID();
  for (const auto& [tuple, ev] : state_) want[tuple] = ev.EventID();
  EXPECT_EQ(current, want);
  ASSERT_TRUE(CurrentState("m.room.topic", ""));
  EXPECT_EQ(CurrentState("m.room.topic", "")->EventRef().ContentObject().at("topic").as_string(), "topic 999");

  const size_t outputs = producer_->Count();
  const std::vector<std::string> front = LatestIDs();

  // Rejected: bob may not change the power levels. Stored, refused, not
  // output, and the front stays.
  hollowmere::Event power = Make("m.room.power_levels", "", json::object{{"users", json::object{{kBob, 100}}}}, kBob);
  Error err = Submit(power);
  ASSERT_TRUE(err);
  EXPECT_TRUE(As<hollowmere::NotAllowed>(err)) << err;
  EXPECT_EQ(producer_->Count(), outputs);
  EXPECT_EQ(LatestIDs(), front);
  api::QueryEventsByIDRequest byID;
  byID.EventIDs = {power.EventID()};
  api::QueryEventsByIDResponse stored;
  ASSERT_FALSE(rs_->QueryEventsByID(kCtx, byID, stored));
  EXPECT_EQ(stored.Events.size(), 1u);
  EXPECT_NE(CurrentState("m.room.power_levels", "")->EventRef().EventID(), power.EventID());

  // Soft-failed: carol is banned now, but her message names her old join
  // as its auth event. Accepted quietly: no output, the front stays.
  const std::string carolJoin = state_.at({"m.room.member", kCarol}).EventID();
  Send("m.room.member", kCarol, json::object{{"membership", "ban"}}, kAlice);
  const size_t afterBan = producer_->Count();
  ASSERT_EQ(afterBan, outputs + 1);
  const std::vector<std::string> banFront = LatestIDs();
  hollowmere::Event quiet = Make("m.room.message", std::nullopt, json::object{{"body", "still here"}}, kCarol,
                                 std::vector<std::string>{state_.at({"m.room.create", ""}).EventID(),
                                                          state_.at({"m.room.power_levels", ""}).EventID(), carolJoin});
  EXPECT_FALSE(Submit(quiet));
  EXPECT_EQ(producer_->Count(), afterBan);
  EXPECT_EQ(LatestIDs(), banFront);
}

KV_ENGINE_SUITE(RoomLifeTest);

}  // namespace
}  // namespace korvalin::roomserver::internal::testing
