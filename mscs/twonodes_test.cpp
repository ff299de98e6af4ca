// Two servers in one process, each on its own overlay node, with both
// features and the federation calls going over the overlay: a thread
// started on one is walked from the other, and a space with rooms on both
// is summarised from one.

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "internal/sqlutil/fixture_test.h"
#include "mscs/testing/assembly.h"

namespace korvalin::mscs {
namespace {

namespace json = boost::json;
using testing::ReplyTo;

// The direct calls over the overlay, counted.
class Counting final : public FederationAPI {
 public:
  Error QueryJoinedHostServerNamesInRoom(Context ctx, const QueryJoinedHostServerNamesInRoomRequest& req,
                                         QueryJoinedHostServerNamesInRoomResponse& res) override {
    return inner->QueryJoinedHostServerNamesInRoom(ctx, req, res);
  }
  Result<hollowmere::MSC2836EventRelationshipsResponse> MSC2836EventRelationships(
      Context ctx, const hollowmere::ServerName& destination, const hollowmere::MSC2836EventRelationshipsRequest& r,
      const hollowmere::RoomVersion& roomVersion) override {
    auto res = inner->MSC2836EventRelationships(ctx, destination, r, roomVersion);
    std::lock_guard<std::mutex> g(mu);
    threadCalls.push_back(r.EventID + (res.ok() ? "" : " failed: " + res.error().Message()));
    return res;
  }
  Result<hollowmere::MSC2946SpacesResponse> MSC2946Spaces(Context ctx, const hollowmere::ServerName& destination,
                                                          const std::string& roomID,
                                                          const hollowmere::MSC2946SpacesRequest& r) override {
    auto res = inner->MSC2946Spaces(ctx, destination, roomID, r);
    std::lock_guard<std::mutex> g(mu);
    spacesCalls.push_back(roomID + (res.ok() ? "" : " failed: " + res.error().Message()));
    return res;
  }
  std::vector<std::string> ThreadCalls() {
    std::lock_guard<std::mutex> g(mu);
    return threadCalls;
  }
  std::vector<std::string> SpacesCalls() {
    std::lock_guard<std::mutex> g(mu);
    return spacesCalls;
  }

  std::unique_ptr<FederationAPI> inner;
  std::mutex mu;
  std::vector<std::string> threadCalls, spacesCalls;
};

class TwoNodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = Start(dirA_, fedA_, "");
    ASSERT_NE(a_, nullptr);
    b_ = Start(dirB_, fedB_, a_->LinkAddress());
    ASSERT_NE(b_, nullptr);
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    ASSERT_TRUE(b_->Overlay->WaitForPeer(ctx, a_->Name()));
    ASSERT_TRUE(a_->Overlay->WaitForPeer(ctx, b_->Name()));
    cancel();
    alice_ = "@alice:" + a_->Name();
    bob_ = "@bob:" + b_->Name();
  }
  static std::unique_ptr<testing::Node> Start(korvalin::testing::TempDir& dir, Counting& fed, const std::string& peer) {
    testing::NodeOptions o;
    o.Dir = dir.path();
    o.Overlay = true;
    o.Peer = peer;
    o.Federation = &fed;
    auto n = testing::Node::Start(std::move(o));
    EXPECT_TRUE(n.ok()) << n.error();
    if (!n.ok()) return nullptr;
    fed.inner = std::make_unique<DirectFederation>((*n)->FedClient.get(), (*n)->RS.get());
    return std::move(*n);
  }
  std::vector<roomserver::api::RoomserverInternalAPI*> Both() { return {a_->RS.get(), b_->RS.get()}; }

  static json::value Post(testing::Node& n, const std::string& path, const std::string& token, json::object body) {
    http::Response res = n.Do("POST", path, token, json::serialize(body));
    EXPECT_EQ(res.status, 200) << res.body;
    boost::system::error_code ec;
    json::value v = json::parse(res.body, ec);
    EXPECT_FALSE(ec);
    return v;
  }
  static std::vector<std::string> IDs(const json::value& answer) {
    std::vector<std::string> out;
    for (const auto& ev : answer.at("events").as_array()) out.emplace_back(ev.at("event_id").as_string());
    return out;
  }

  korvalin::testing::TempDir dirA_, dirB_;
  Counting fedA_, fedB_;
  std::unique_ptr<testing::Node> a_, b_;
  std::string alice_, bob_;
};

TEST_F(TwoNodesTest, AThreadStartedOnOneServerIsWalkedFromTheOther) {
  testing::RoomBuilder room("!thread:" + a_->Name());
  ASSERT_FALSE(room.Create(a_->Key(), alice_, Both()));
  ASSERT_FALSE(room.Join(b_->Key(), bob_, Both()));
  // The root and alice's replies are A's alone; bob replies on B.
  auto only = [&](testing::Node& n, const testing::Signer& by, const std::string& sender, const std::string& parent) {
    auto ev = room.Send(by, sender, "m.room.message", std::nullopt, ReplyTo(parent), {n.RS.get()}, /*shared=*/false);
    EXPECT_TRUE(ev.ok()) << ev.error();
    return ev.ok() ? ev->EventID() : std::string();
  };
  auto root = room.Send(a_->Key(), alice_, "m.room.message", std::nullopt, json::object{{"body", "root"}},
                        {a_->RS.get()}, false);
  ASSERT_TRUE(root.ok());
  const std::string r = root->EventID();
  const std::string a1 = only(*a_, a_->Key(), alice_, r);
  const std::string a2 = only(*a_, a_->Key(), alice_, r);
  const std::string a11 = only(*a_, a_->Key(), alice_, a1);
  const std::string b1 = only(*b_, b_->Key(), bob_, r);
  const std::string bobToken = b_->Tokens->Add(bob_);
  const char* path = "/_matrix/client/unstable/event_relationships";

  // B has never seen the root: it comes from A with its children, and A1,
  // which claims a child B lacks, is refreshed from A in the same walk.
  json::value first = Post(*b_, path, bobToken, {{"event_id", r}, {"room_id", room.RoomID}, {"max_depth", 1}});
  EXPECT_EQ(IDs(first), (std::vector<std::string>{r, b1, a2, a1}));
  EXPECT_EQ(fedB_.ThreadCalls(), (std::vector<std::string>{r, a1}));

  // Everything is on B now: the whole thread, with no further calls.
  json::value second = Post(*b_, path, bobToken, {{"event_id", r}, {"room_id", room.RoomID}});
  EXPECT_EQ(IDs(second), (std::vector<std::string>{r, b1, a2, a1, a11}));
  EXPECT_EQ(fedB_.ThreadCalls().size(), 2u);
  // B counts R's children as its own: A's two and bob's.
  EXPECT_EQ(second.at("events").at(0).at("unsigned").at("children"), (json::object{{"m.reference", 3}}));
  EXPECT_TRUE(fedA_.ThreadCalls().empty());
}

TEST_F(TwoNodesTest, ASpaceWithRoomsOnBothServersListsThemAll) {
  testing::RoomBuilder space("!space:" + a_->Name()), ours("!ours:" + a_->Name()), theirs("!theirs:" + b_->Name());
  ASSERT_FALSE(space.Create(a_->Key(), alice_, {a_->RS.get()}, json::object{{"type", "m.space"}}));
  ASSERT_FALSE(ours.Create(a_->Key(), alice_, {a_->RS.get()}));
  ASSERT_FALSE(theirs.Create(b_->Key(), bob_, {b_->RS.get()}));
  auto state = [](testing::RoomBuilder& room, testing::Node& n, const std::string& sender, const std::string& type,
                  const std::string& key, json::object content) {
    EXPECT_FALSE(room.Send(n.Key(), sender, type, key, content, {n.RS.get()}).error());
  };
  state(theirs, *b_, bob_, "m.room.name", "", {{"name", "Bob's room"}});
  state(theirs, *b_, bob_, "m.room.history_visibility", "", {{"history_visibility", "world_readable"}});
  state(theirs, *b_, bob_, "m.space.parent", space.RoomID, {{"via", json::array{a_->Name().c_str()}}});
  state(space, *a_, alice_, "m.space.child", ours.RoomID, {{"via", json::array{a_->Name().c_str()}}});
  state(space, *a_, alice_, "m.space.child", theirs.RoomID, {{"via", json::array{b_->Name().c_str()}}});

  const std::string aliceToken = a_->Tokens->Add(alice_);
  json::value answer =
      Post(*a_, "/_matrix/client/unstable/org.matrix.msc2946/rooms/" + http::PathEscape(space.RoomID) + "/spaces",
           aliceToken, {});
  std::map<std::string, json::object> rooms;
  for (const auto& room : answer.at("rooms").as_array())
    rooms[std::string(room.at("room_id").as_string())] = room.as_object();
  EXPECT_EQ(rooms.size(), 3u);
  ASSERT_TRUE(rooms.contains(space.RoomID));
  ASSERT_TRUE(rooms.contains(ours.RoomID));
  ASSERT_TRUE(rooms.contains(theirs.RoomID));
  EXPECT_EQ(rooms[space.RoomID].at("room_type"), "m.space");
  // As B summarised it.
  EXPECT_EQ(rooms[theirs.RoomID].at("name"), "Bob's room");
  EXPECT_EQ(rooms[theirs.RoomID].at("num_refs"), 1);
  EXPECT_EQ(rooms[theirs.RoomID].at("world_readable"), true);
  std::multiset<std::string> events;
  for (const auto& ev : answer.at("events").as_array()) {
    events.insert(std::string(ev.at("room_id").as_string()) + " " + std::string(ev.at("type").as_string()));
  }
  EXPECT_EQ(events, (std::multiset<std::string>{space.RoomID + " m.space.child", space.RoomID + " m.space.child",
                                                theirs.RoomID + " m.space.parent"}));
  EXPECT_EQ(fedA_.SpacesCalls(), std::vector<std::string>{theirs.RoomID});
}

}  // namespace
}  // namespace korvalin::mscs
