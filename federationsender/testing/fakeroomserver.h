#pragma once
// A room server for the federation sender's tests: its server ACLs bar the
// listed servers; every other operation fails unless a test overrides it.

#include <set>
#include <string>

#include "roomserver/api/fakeapi_test.h"

namespace korvalin::federationsender::testing {

class ACLRoomserver : public roomserver::api::testing::FakeRoomserverAPI {
 public:
  Error QueryServerBannedFromRoom(Context, const roomserver::api::QueryServerBannedFromRoomRequest& req,
                                  roomserver::api::QueryServerBannedFromRoomResponse& res) override {
    res.Banned = Banned.count(req.ServerName) > 0;
    return {};
  }
  std::set<std::string> Banned;
};

}  // namespace korvalin::federationsender::testing
