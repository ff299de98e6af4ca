// The alias operations through the real store, event processor and output
// writer.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hollowmere/auth.h"
#include "roomserver/internal/rsfixture_test.h"

namespace korvalin::roomserver::internal::testing {
namespace {

// Application services that claim aliases as the test says.
class FakeAppservices final : public appservice::api::AppServiceQueryAPI {
 public:
  Error RoomAliasExists(Context, const appservice::api::RoomAliasExistsRequest& req,
                        appservice::api::RoomAliasExistsResponse& res) override {
    asked.push_back(req.Alias);
    if (err) return err;
    if (onAsk) onAsk(req.Alias);
    res.AliasExists = claims;
    return {};
  }
  Error UserIDExists(Context, const appservice::api::UserIDExistsRequest&,
                     appservice::api::UserIDExistsResponse&) override {
    return NewError("not asked here");
  }
  std::vector<std::string> asked;
  bool claims = false;
  Error err;
  // Runs before answering; an application service that claims an alias
  // creates it first.
  std::function<void(const std::string&)> onAsk;
};

class AliasTest : public RoomserverTest {
 protected:
  void SetUp() override {
    RoomserverTest::SetUp();
    if (HasFatalFailure()) return;
    CreateRoom();
  }

  Error SetAlias(const std::string& user, const std::string& alias, bool* exists = nullptr,
                 const std::string& roomID = kRoom) {
    api::SetRoomAliasRequest req{user, alias, roomID};
    api::SetRoomAliasResponse res;
    res.AliasExists = !exists;  // must be written either way
    Error err = rs_->SetRoomAlias(kCtx, req, res);
    if (exists) *exists = res.AliasExists;
    return err;
  }
  Error RemoveAlias(const std::string& user, const std::string& alias) {
    api::RemoveRoomAliasRequest req{user, alias};
    api::RemoveRoomAliasResponse res;
    return rs_->RemoveRoomAlias(kCtx, req, res);
  }
  std::string RoomOf(const std::string& alias, bool includeAppservices = false, Error* errOut = nullptr) {
    api::GetRoomIDForAliasRequest req{alias, includeAppservices};
    api::GetRoomIDForAliasResponse res;
    Error err = rs_->GetRoomIDForAlias(kCtx, req, res);
    if (errOut) {
      *errOut = err;
    } else {
      EXPECT_FALSE(err) << err;
    }
    return res.RoomID;
  }
  std::vector<std::string> Aliases() {
    api::GetAliasesForRoomIDRequest req{kRoom};
    api::GetAliasesForRoomIDResponse res;
    EXPECT_FALSE(rs_->GetAliasesForRoomID(kCtx, req, res));
    return res.Aliases;
  }
  // The "aliases" list of the room's current m.room.aliases event of this
  // server.
  std::vector<std::string> AnnouncedAliases() {
    auto ev = CurrentState("m.room.aliases", "test");
    if (!ev) return {"<no m.room.aliases event>"};
    std::vector<std::string> out;
    for (const auto& a : ev->EventRef().ContentObject().at("aliases").as_array()) out.emplace_back(a.as_string());
    return out;
  }
  size_t AliasEventsWritten() {
    size_t n = 0;
    for (const auto& ev : NewRoomEvents()) n += ev.Type() == "m.room.aliases";
    return n;
  }
};

TEST_P(AliasTest, JoinedUserSetsAndRemovesAliases) {
  bool exists = true;
  ASSERT_FALSE(SetAlias(kAlice, "#a:test", &exists));
  EXPECT_FALSE(exists);
  EXPECT_EQ(RoomOf("#a:test"), kRoom);
  EXPECT_EQ(Aliases(), std::vector<std::string>{"#a:test"});

  // The announcement: this server's state key, sent as the user, signed
  // by this server, on the room's front, and written to the output topic.
  auto announced = CurrentState("m.room.aliases", "test");
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->EventRef().Sender(), kAlice);
  EXPECT_EQ(announced->EventRef().PrevEventIDs(), std::vector<std::string>{front_.back().EventID()});
  EXPECT_EQ(announced->RoomVersion, kVersion);
  const json::value signedJSON = json::parse(announced->EventRef().JSON());
  EXPECT_TRUE(signedJSON.at("signatures").at("test").as_object().contains("ed25519:1")) << signedJSON;
  auto written = NewRoomEvents();
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back().EventID(), announced->EventRef().EventID());
  for (const auto& m : producer_->Sent()) {
    EXPECT_EQ(m.topic, kTopic);
    EXPECT_EQ(m.key, kRoom);
  }
  api::OutputEvent last = Decode(producer_->Sent().back());
  ASSERT_TRUE(last.NewRoomEvent);
  EXPECT_EQ(last.NewRoomEvent->SendAsServer, "test");
  Accept(announced->Unwrap());

  ASSERT_FALSE(SetAlias(kAlice, "#b:test"));
  EXPECT_EQ(AnnouncedAliases(), (std::vector<std::string>{"#a:test", "#b:test"}));

  api::GetCreatorIDForAliasRequest creatorReq{"#b:test"};
  api::GetCreatorIDForAliasResponse creatorRes;
  ASSERT_FALSE(rs_->GetCreatorIDForAlias(kCtx, creatorReq, creatorRes));
  EXPECT_EQ(creatorRes.UserID, kAlice);

  ASSERT_FALSE(RemoveAlias(kAlice, "#a:test"));
  EXPECT_EQ(RoomOf("#a:test"), "");
  EXPECT_EQ(AnnouncedAliases(), std::vector<std::string>{"#b:test"});
  // The last one gone: an empty list, not a missing key.
  ASSERT_FALSE(RemoveAlias(kAlice, "#b:test"));
  EXPECT_EQ(AnnouncedAliases(), std::vector<std::string>{});
  EXPECT_EQ(Aliases(), std::vector<std::string>{});
  EXPECT_EQ(AliasEventsWritten(), 4u);
}

TEST_P(AliasTest, ExistingAliasAnswersExistsAndSendsNothing) {
  ASSERT_FALSE(SetAlias(kAlice, "#a:test"));
  const size_t before = producer_->Count();
  for (const std::string& room : {std::string(kRoom), std::string("!other:test")}) {
    bool exists = false;
    ASSERT_FALSE(SetAlias(kAlice, "#a:test", &exists, room)) << room;
    EXPECT_TRUE(exists) << room;
  }
  EXPECT_EQ(producer_->Count(), before);
  EXPECT_EQ(RoomOf("#a:test"), kRoom);
}

TEST_P(AliasTest, OnlyJoinedUsersMayStoreAnAlias) {
  Join(kBob);
  Send("m.room.member", kBob, json::object{{"membership", "leave"}}, kBob);
  struct Case {
    std::string name, user, roomID;
  };
  for (const Case& c : {Case{"never a member", kCarol, kRoom}, Case{"left", kBob, kRoom},
                        Case{"unknown room", kAlice, "!nowhere:test"}}) {
    const size_t before = producer_->Count();
    Error err = SetAlias(c.user, "#x:test", nullptr, c.roomID);
    ASSERT_TRUE(err) << c.name;
    const api::PerformError* refusal = api::FindPerformError(err);
    ASSERT_NE(refusal, nullptr) << c.name << ": " << err;
    EXPECT_EQ(refusal->Code, api::PerformErrorNotAllowed) << c.name;
    EXPECT_EQ(refusal->JSONResponse().Code, 403) << c.name;
    EXPECT_EQ(RoomOf("#x:test"), "") << c.name;
    EXPECT_EQ(producer_->Count(), before) << c.name;
  }
}

// A member without the power to send state may still name the room: the
// alias is kept, and the refusal of its announcement is the result.
TEST_P(AliasTest, RefusedAnnouncementKeepsTheAlias) {
  Join(kBob);
  const size_t before = producer_->Count();
  Error err = SetAlias(kBob, "#bob:test");
  ASSERT_TRUE(err);
  EXPECT_TRUE(As<hollowmere::NotAllowed>(err)) << err;
  EXPECT_EQ(RoomOf("#bob:test"), kRoom);
  EXPECT_EQ(producer_->Count(), before);
  EXPECT_FALSE(CurrentState("m.room.aliases", "test"));
}

TEST_P(AliasTest, RemovingAnUnknownAliasFails) {
  Error err = RemoveAlias(kAlice, "#none:test");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "room  does not exist");
}

TEST_P(AliasTest, LookupFallsBackOnApplicationServices) {
  FakeAppservices as;
  rs_->SetAppserviceAPI(&as);

  // Not asked unless the request says so.
  EXPECT_EQ(RoomOf("#as:test", false), "");
  EXPECT_TRUE(as.asked.empty());

  // Asked, and no application service holds it.
  EXPECT_EQ(RoomOf("#as:test", true), "");
  EXPECT_EQ(as.asked, std::vector<std::string>{"#as:test"});

  // A stored alias needs no application service.
  ASSERT_FALSE(SetAlias(kAlice, "#a:test"));
  EXPECT_EQ(RoomOf("#a:test", true), kRoom);
  EXPECT_EQ(as.asked.size(), 1u);

  // One claims it, having just created it: looked up again.
  as.claims = true;
  as.onAsk = [&](const std::string& alias) { ASSERT_FALSE(DB().SetRoomAlias(kCtx, alias, kRoom, "@as:test")); };
  EXPECT_EQ(RoomOf("#as:test", true), kRoom);

  // Its failure is the result.
  as.err = NewError("appservice down");
  Error err;
  RoomOf("#other:test", true, &err);
  EXPECT_EQ(err.Message(), "appservice down");
}

// A failing store is never reported as "no such alias", whether or not
// the application services are asked.
TEST_P(AliasTest, LookupFailureIsReported) {
  FakeAppservices as;
  rs_->SetAppserviceAPI(&as);
  auto* shared = dynamic_cast<storage::shared::Database*>(rs_->DB.get());
  ASSERT_NE(shared, nullptr);
  ASSERT_TRUE(shared->DB->Exec(kCtx, "DROP TABLE roomserver_room_aliases").ok());
  for (bool includeAppservices : {false, true}) {
    Error err;
    RoomOf("#a:test", includeAppservices, &err);
    EXPECT_TRUE(err) << "include_appservices=" << includeAppservices;
  }
  EXPECT_EQ(as.asked.size(), 1u);
}

KV_ENGINE_SUITE(AliasTest);

}  // namespace
}  // namespace korvalin::roomserver::internal::testing
