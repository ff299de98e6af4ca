#include "roomserver/acls/acls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hollowmere/auth_fixture_test.h"
#include "internal/log.h"

namespace korvalin::roomserver::acls {
namespace {

hollowmere::Event ACLEvent(const std::string& roomID, const std::string& content) {
  hollowmere::testing::EventFields f;
  f.id = "$acl:a";
  f.type = "m.room.server_acl";
  f.sender = "@admin:a";
  f.state_key = "";
  f.content = content;
  f.room = roomID;
  return hollowmere::testing::MakeEvent("1", f);
}

TEST(GlobTest, WholeNameCaseSensitive) {
  struct Case {
    std::string glob, name;
    bool match;
  };
  std::vector<Case> cases = {
      {"alpha", "alpha", true},
      {"alpha", "alphabet", false},
      {"alpha", "xalpha", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"*", "", true},
      {"*", "anything", true},
      {"*.example.org", "a.example.org", true},
      {"*.example.org", "example.org", false},
      {"*.example.org", "a.exampleXorg", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"Alpha", "alpha", false},
      {"?", "\xc3\xa9", true},
      {"??", "\xc3\xa9", false},
      {"a\\b", "a\\b", true},
      {"[ab]", "a", false},
      {"[ab]", "[ab]", true},
      {"a+", "aa", false},
  };
  for (const auto& c : cases) {
    auto g = compileACLRegex(c.glob);
    ASSERT_TRUE(g.ok()) << c.glob;
    EXPECT_EQ(g->Match(c.name), c.match) << c.glob << " vs " << c.name;
  }
  EXPECT_FALSE(compileACLRegex("bad\xff").ok());
}

TEST(GlobTest, ManyStarsStayCheap) {
  // A pattern that makes backtracking engines explode.
  std::string glob;
  for (int i = 0; i < 200; ++i) glob += "*a";
  glob += "b";
  auto g = compileACLRegex(glob);
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(g->Match(std::string(2000, 'a')));
}

TEST(ServerACLsTest, Decisions) {
  struct Case {
    std::string content;
    std::map<std::string, bool> banned;  // server name -> banned
  };
  std::vector<Case> cases = {
      {R"({"allow":["*"],"deny":["alpha"]})",
       {{"alpha", true}, {"alpha:8448", true}, {"alphabet", false}, {"beta", false}}},
      {R"({"allow":["a?c"]})", {{"abc", false}, {"ac", true}, {"abbc", true}}},
      {R"({"allow":["*"]})",
       {{"1.2.3.4", true},
        {"1.2.3.4:8448", true},
        {"[::1]", true},
        {"[::1]:8448", true},
        {"::1", true},
        {"example.org", false}}},
      {R"({"allow":["*"],"allow_ip_literals":true})",
       {{"1.2.3.4", false}, {"1.2.3.4:8448", false}, {"[::1]", false}, {"[::1]:8448", false}}},
      {R"({"allow":["evil.org","good.org"],"deny":["evil.org"]})", {{"evil.org", true}, {"good.org", false}}},
      {R"({"allow":[],"deny":[]})", {{"example.org", true}}},
      {R"({"deny":["x"]})", {{"example.org", true}}},
      {R"({})", {{"example.org", true}}},
      // The port is not part of what the globs see.
      {R"({"allow":["good.org"]})", {{"good.org:8448", false}, {"good.org:", false}, {"good.orgx", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    ServerACLs acls;
    acls.OnServerACLUpdate(ACLEvent("!r:a", c.content));
    for (const auto& [server, banned] : c.banned) {
      EXPECT_EQ(acls.IsServerBannedFromRoom(server, "!r:a"), banned) << server;
    }
    // Other rooms have no ACL: nobody is banned there.
    EXPECT_FALSE(acls.IsServerBannedFromRoom("alpha", "!other:a"));
    EXPECT_FALSE(acls.IsServerBannedFromRoom("1.2.3.4", "!other:a"));
  }
}

TEST(ServerACLsTest, UnreadableUpdateKeepsPreviousEntry) {
  LogCapture logs;
  ServerACLs acls;
  acls.OnServerACLUpdate(ACLEvent("!r:a", R"({"allow":["*"],"deny":["evil.org"]})"));
  for (const std::string& bad : {std::string(R"({"allow":"*"})"), std::string(R"({"deny":[1]})"),
                                 std::string(R"({"allow_ip_literals":"yes"})")}) {
    SCOPED_TRACE(bad);
    acls.OnServerACLUpdate(ACLEvent("!r:a", bad));
    EXPECT_TRUE(acls.IsServerBannedFromRoom("evil.org", "!r:a"));
    EXPECT_FALSE(acls.IsServerBannedFromRoom("good.org", "!r:a"));
  }
  EXPECT_TRUE(logs.Contains(Level::Error, "Failed to unmarshal state content for server ACLs"));

  // A later readable update replaces the entry.
  acls.OnServerACLUpdate(ACLEvent("!r:a", R"({"allow":["evil.org"]})"));
  EXPECT_FALSE(acls.IsServerBannedFromRoom("evil.org", "!r:a"));
  EXPECT_TRUE(acls.IsServerBannedFromRoom("good.org", "!r:a"));
}

TEST(ServerACLsTest, LookupsDuringUpdates) {
  // x.org is banned and y.org allowed under both ACLs, by different rules,
  // so every lookup gives the same answer while the entry keeps changing.
  ServerACLs acls;
  const hollowmere::Event denyList = ACLEvent("!r:a", R"({"allow":["*"],"deny":["x.org"]})");
  const hollowmere::Event allowList = ACLEvent("!r:a", R"({"allow":["y.org"]})");
  acls.OnServerACLUpdate(denyList);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        if (!acls.IsServerBannedFromRoom("x.org", "!r:a")) ++wrong;
        if (acls.IsServerBannedFromRoom("y.org", "!r:a")) ++wrong;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) acls.OnServerACLUpdate(i % 2 ? denyList : allowList);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

class FakeACLDatabase : public ServerACLDatabase {
 public:
  Result<std::vector<std::string>> GetKnownRooms(Context) override {
    if (roomsErr) return roomsErr;
    return rooms;
  }
  Result<std::optional<hollowmere::HeaderedEvent>> GetStateEvent(Context, const std::string& roomID,
                                                                 const std::string& eventType,
                                                                 const std::string& stateKey) override {
    EXPECT_EQ(eventType, "m.room.server_acl");
    EXPECT_EQ(stateKey, "");
    if (failing.count(roomID)) return NewError("disk on fire");
    auto it = state.find(roomID);
    if (it == state.end()) return std::optional<hollowmere::HeaderedEvent>();
    return std::optional<hollowmere::HeaderedEvent>(it->second);
  }

  Error roomsErr;
  std::vector<std::string> rooms;
  std::set<std::string> failing;
  std::map<std::string, hollowmere::HeaderedEvent> state;
};

TEST(NewServerACLsTest, LoadsKnownRoomsAndSkipsFailures) {
  FakeACLDatabase db;
  db.rooms = {"!acl:a", "!plain:a", "!broken:a"};
  db.state["!acl:a"] = ACLEvent("!acl:a", R"({"allow":["*"],"deny":["evil.org"]})").Headered("1");
  db.failing = {"!broken:a"};
  LogCapture logs;
  auto acls = NewServerACLs(db);
  EXPECT_TRUE(acls->IsServerBannedFromRoom("evil.org", "!acl:a"));
  EXPECT_FALSE(acls->IsServerBannedFromRoom("good.org", "!acl:a"));
  EXPECT_FALSE(acls->IsServerBannedFromRoom("evil.org", "!plain:a"));
  EXPECT_FALSE(acls->IsServerBannedFromRoom("evil.org", "!broken:a"));
  EXPECT_TRUE(logs.Contains(Level::Error, "Failed to get server ACLs for room \"!broken:a\""));
}

TEST(NewServerACLsDeathTest, FailingToListRoomsIsFatal) {
  FakeACLDatabase db;
  db.roomsErr = NewError("no database");
  EXPECT_DEATH(NewServerACLs(db), "Failed to get known rooms");
}

}  // namespace
}  // namespace korvalin::roomserver::acls
