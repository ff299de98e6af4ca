#pragma once
// The whole room server record with its performers built over a recording
// federation sender, and the reads the performer tests check with.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "roomserver/internal/fakefederation_test.h"
#include "roomserver/internal/helpers/helpers.h"
#include "roomserver/internal/helpers/roomfixture_test.h"
#include "roomserver/internal/rsfixture_test.h"

namespace korvalin::roomserver::internal::testing {

inline constexpr const char* kDave = "@dave:remote";

class PerformTest : public RoomserverTest {
 protected:
  void SetUp() override {
    RoomserverTest::SetUp();
    if (HasFatalFailure()) return;
    rs_->SetFederationSenderAPI(&fs_);
  }

  // The outputs of the type written from the index on, with their keys.
  struct Written {
    std::string key;
    api::OutputEvent event;
  };
  std::vector<Written> OutputsOf(const api::OutputType& type, size_t from = 0) {
    std::vector<Written> out;
    auto sent = producer_->Sent();
    for (size_t i = from; i < sent.size(); ++i) {
      api::OutputEvent o = Decode(sent[i]);
      if (o.Type == type) out.push_back({sent[i].key, std::move(o)});
    }
    return out;
  }

  // The user's membership of the room as the room server answers it; ""
  // when never a member.
  std::string MembershipOf(const std::string& userID, const std::string& roomID) {
    api::QueryMembershipForUserResponse res;
    Error err = rs_->QueryMembershipForUser(kCtx, {roomID, userID}, res);
    EXPECT_FALSE(err) << err;
    return res.Membership;
  }
  std::string MembershipOf(const std::string& userID) { return MembershipOf(userID, roomID_); }

  bool InvitePending(const std::string& roomID, const std::string& userID) {
    auto pending = helpers::IsInvitePending(kCtx, DB(), roomID, userID);
    return pending.ok() && pending->Pending;
  }

  // An invite made by another server: not on this room's front, signed in
  // that server's name.
  static hollowmere::Event RemoteInvite(const std::string& roomID, const std::string& target,
                                        const std::string& sender = kDave) {
    return helpers::testing::MakeEvent(roomID, "m.room.member", target, json::object{{"membership", "invite"}}, sender,
                                       {}, {}, "remote");
  }
  static api::PerformInviteRequest InviteRequest(const hollowmere::Event& invite, std::string sendAsServer = "") {
    api::PerformInviteRequest req;
    req.RoomVersion = kVersion;
    req.Event = invite.Headered(kVersion);
    req.SendAsServer = std::move(sendAsServer);
    return req;
  }
  // A local member's invite on the room's front, through the performer.
  void Invite(const std::string& target, const std::string& sender = kAlice) {
    hollowmere::Event ev = Make("m.room.member", target, json::object{{"membership", "invite"}}, sender);
    api::PerformInviteResponse res;
    ASSERT_FALSE(rs_->PerformInvite(kCtx, InviteRequest(ev, "test"), res));
    ASSERT_FALSE(res.Error) << res.Error->Msg;
    Accept(ev);
  }

  FakeFederationSender fs_;
};

}  // namespace korvalin::roomserver::internal::testing
