/*
 * Checks the partitions both through the typed accessors and directly by key, which shows the
 * exact text keys and what happens when types are mixed. Most tests build a set without a cleaner
 * thread and call CleanOnce where they need it, so entry counts are exact. One test runs the real
 * thread with a short period, and another turns on the gauges, which register in the registry
 * shared by the process.
 */
#include "internal/caching/caching.h"

#include <gtest/gtest.h>

#include "internal/metrics/metrics.h"

namespace korvalin::caching {
namespace {

namespace types = roomserver::types;

// Gauges stay off because their names can be registered only once per process, and a zero period
// keeps the cleaner from starting. EXPECT is used since ASSERT cannot return from a function with
// a result.
std::shared_ptr<Caches> MustCaches() {
  auto c = NewInMemoryLRUCache(false, std::chrono::milliseconds(0));
  EXPECT_TRUE(c.ok());
  return *c;
}

TEST(CachesTest, ImmutablePartitionKeepsItsValue) {
  auto c = MustCaches();
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means success here. The
  // second, equal store is accepted.
  EXPECT_FALSE(c->StoreRoomVersion("!r:x", "5"));
  EXPECT_FALSE(c->StoreRoomVersion("!r:x", "5"));
  Error err = c->StoreRoomVersion("!r:x", "6");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid use of immutable cache tries to mutate existing value of \"!r:x\"");
  // The refused store left the first value in place.
  EXPECT_EQ(c->GetRoomVersion("!r:x")->str(), "5");

  // Unset: always refused on an immutable partition, even for a missing key.
  EXPECT_EQ(c->RoomVersions->Unset("missing").Message(),
            "invalid use of immutable cache tries to unset value of \"missing\"");
  // A mutable partition treats removing a missing key as success.
  EXPECT_FALSE(c->RoomInfos->Unset("missing"));
}

TEST(CachesTest, TypedAccessorsAndKeys) {
  auto c = MustCaches();
  EXPECT_FALSE(c->StoreRoomServerRoomID(types::RoomNID{-12}, "!a:x"));
  // Reads the partition directly to pin down the decimal key, sign included.
  EXPECT_TRUE(c->RoomServerRoomIDs->Get("-12").has_value());
  EXPECT_EQ(*c->GetRoomServerRoomID(types::RoomNID{-12}), "!a:x");

  types::RoomInfo info{types::RoomNID{3}, "6", types::StateSnapshotNID{9}, false};
  EXPECT_FALSE(c->StoreRoomInfo("!a:x", info));
  info.StateSnapshotNID = types::StateSnapshotNID{10};  // a copy is stored
  EXPECT_EQ(c->GetRoomInfo("!a:x")->StateSnapshotNID, types::StateSnapshotNID{9});
  EXPECT_FALSE(c->StoreRoomInfo("!a:x", info));  // mutable: replaced
  EXPECT_EQ(c->GetRoomInfo("!a:x")->StateSnapshotNID, types::StateSnapshotNID{10});

  // A value of another type reads as not found.
  EXPECT_FALSE(c->RoomServerStateKeyNIDs->Set("k", CacheValue::Of(std::string("text"))));
  EXPECT_FALSE(c->GetRoomServerStateKeyNID("k").has_value());

  // Queued events and other queued items share one key space.
  EXPECT_FALSE(c->StoreFederationSenderQueuedPDU(7, hollowmere::HeaderedEvent()));
  EXPECT_TRUE(c->GetFederationSenderQueuedPDU(7).has_value());
  // Writes a third type under the key that PDU 7 uses. The partition is mutable, so the event is
  // replaced and its typed lookup now misses.
  EXPECT_FALSE(c->FederationEvents->Set("7", CacheValue::Of(int64_t{1})));
  EXPECT_FALSE(c->GetFederationSenderQueuedPDU(7).has_value());
  EXPECT_FALSE(c->EvictFederationSenderQueuedPDU(7));
  EXPECT_FALSE(c->FederationEvents->Get("7").has_value());

  EXPECT_FALSE(c->StoreFederationSenderQueuedPDU(8, hollowmere::HeaderedEvent()));
  EXPECT_FALSE(c->GetFederationSenderQueuedEDU(8).has_value());
  hollowmere::EDU edu{"m.typing", "hs", "", R"({"typing":true})"};
  EXPECT_FALSE(c->StoreFederationSenderQueuedEDU(8, edu));  // replaces the event
  EXPECT_FALSE(c->GetFederationSenderQueuedPDU(8).has_value());
  EXPECT_EQ(*c->GetFederationSenderQueuedEDU(8), edu);
  EXPECT_FALSE(c->EvictFederationSenderQueuedEDU(8));
  EXPECT_FALSE(c->GetFederationSenderQueuedEDU(8).has_value());
}

// A stored key is given back only while it was valid at the time asked;
// one that was not is dropped.
TEST(CachesTest, ServerKeysValidAtTheTimeAsked) {
  auto c = MustCaches();
  hollowmere::PublicKeyLookupRequest req{"remote.example", "ed25519:1"};
  // With 1000 in the second field the key counts up to 999 and no longer at 1000, so that bound is
  // exclusive.
  hollowmere::PublicKeyLookupResult expired{{hollowmere::Base64Bytes{"k"}}, 1000, 0};
  EXPECT_FALSE(c->StoreServerKey(req, expired));
  EXPECT_TRUE(c->ServerKeys->Get("remote.example/ed25519:1").has_value());
  EXPECT_EQ(*c->GetServerKey(req, 999), expired);
  EXPECT_FALSE(c->GetServerKey(req, 1000).has_value());
  EXPECT_FALSE(c->ServerKeys->Get("remote.example/ed25519:1").has_value());
  // Time 999 was answered before, but the lookup at 1000 has removed the key.
  EXPECT_FALSE(c->GetServerKey(req, 999).has_value());

  // Strict: a current key without a validity never counts.
  EXPECT_FALSE(c->StoreServerKey(req, hollowmere::PublicKeyLookupResult{{hollowmere::Base64Bytes{"k"}}, 0, 0}));
  EXPECT_FALSE(c->GetServerKey(req, 1).has_value());
  // With 5000 in the third field the bound is inclusive: 5000 still hits and 5001 misses.
  hollowmere::PublicKeyLookupResult current{{hollowmere::Base64Bytes{"k"}}, 0, 5000};
  EXPECT_FALSE(c->StoreServerKey(req, current));
  EXPECT_EQ(*c->GetServerKey(req, 5000), current);
  EXPECT_FALSE(c->GetServerKey(req, 5001).has_value());
}

TEST(CachesTest, EvictsLeastRecentlyUsed) {
  auto p = NewInMemoryLRUCachePartition("p", true, 64, false);
  ASSERT_TRUE(p.ok());
  // Fills the partition exactly to its capacity, leaving k0 as the least recently used entry.
  for (int i = 0; i < 64; ++i) ASSERT_FALSE((*p)->Set("k" + std::to_string(i), CacheValue::Of(i)));
  ASSERT_TRUE((*p)->Get("k0").has_value());  // protects k0
  // The 65th key forces one eviction. The read moved k0 to the front, so k1 is now last and goes.
  ASSERT_FALSE((*p)->Set("k64", CacheValue::Of(64)));
  EXPECT_EQ((*p)->Len(), 64u);
  EXPECT_TRUE((*p)->Get("k0").has_value());
  EXPECT_FALSE((*p)->Get("k1").has_value());

  EXPECT_FALSE(NewInMemoryLRUCachePartition("bad", true, 0, false).ok());
}

TEST(CachesTest, CleanerDropsOneEntryPerRoundDownToATenth) {
  auto c = MustCaches();
  for (int i = 0; i < 1024; ++i) {
    ASSERT_FALSE(c->StoreRoomInfo("!r" + std::to_string(i), types::RoomInfo{}));
  }
  c->CleanOnce();
  EXPECT_EQ(c->RoomInfos->Len(), 1023u);
  // The first round left 1023 entries, and 921 more bring that to 102, which is 1024 / 10 rounded
  // down.
  for (int i = 0; i < 921; ++i) c->CleanOnce();
  EXPECT_EQ(c->RoomInfos->Len(), 102u);
  // 102 is not above the floor of 102, so a further round removes nothing.
  c->CleanOnce();
  EXPECT_EQ(c->RoomInfos->Len(), 102u);
  // The oldest entries went first.
  EXPECT_FALSE(c->GetRoomInfo("!r0").has_value());
  EXPECT_TRUE(c->GetRoomInfo("!r1023").has_value());
}

TEST(CachesTest, CleanerTaskRunsOnItsPeriod) {
  // The cleaner starts with the first entry, whether it comes through the
  // set or straight into a partition.
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "into the partition" : "through the set");
    auto made = NewInMemoryLRUCache(false, std::chrono::milliseconds(1));
    ASSERT_TRUE(made.ok());
    auto c = *made;
    // Twenty entries are far below the capacity of 64, so only the cleaner can shrink the
    // partition.
    for (int i = 0; i < 20; ++i) {
      const std::string key = "t" + std::to_string(i);
      ASSERT_FALSE(direct ? c->RoomServerEventTypeNIDs->Set(key, CacheValue::Of(types::EventTypeNID{i}))
                          : c->StoreRoomServerEventTypeNID(key, types::EventTypeNID{i}));
    }
    // Capacity 64: the cleaner stops at 6 entries.
    while (c->RoomServerEventTypeNIDs->Len() > 6) std::this_thread::yield();
    // The count stays at 6 however many more rounds run, so the check does not depend on timing.
    EXPECT_EQ(c->RoomServerEventTypeNIDs->Len(), 6u);
  }
}

TEST(CachesTest, SizeGauges) {
  auto made = NewInMemoryLRUCache(true, std::chrono::milliseconds(0));
  ASSERT_TRUE(made.ok());
  // One entry in one partition lets the text show both a gauge at 1 and an untouched one at 0.
  ASSERT_FALSE((*made)->StoreRoomVersion("!r:x", "1"));
  std::string text = metrics::DefaultRegistry().Serialize();
  EXPECT_NE(text.find("korvalin_caching_in_memory_lru_room_versions 1"), std::string::npos) << text;
  EXPECT_NE(text.find("korvalin_caching_in_memory_lru_server_key 0"), std::string::npos);
  // The names are taken now: a second set with gauges fails.
  EXPECT_FALSE(NewInMemoryLRUCache(true, std::chrono::milliseconds(0)).ok());
}

}  // namespace
}  // namespace korvalin::caching
