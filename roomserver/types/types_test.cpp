/*
 * Checks the pure functions on numeric IDs: deduplication, the orderings, list hashes, the
 * state-event test and the room version lookups. Nothing here needs a database or a running
 * server. Entries are built from three plain numbers, so the expected results can be read straight
 * from the tables.
 */
#include "roomserver/types/types.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/crypto.h"

namespace korvalin::roomserver::types {
namespace {

// Arguments follow the comparison order: type, state key, event. E(5, 9, 40) is event 40 at tuple
// (5, 9).
StateEntry E(int64_t type, int64_t key, int64_t event) {
  StateEntry e;
  e.EventTypeNID = EventTypeNID{type};
  e.EventStateKeyNID = EventStateKeyNID{key};
  e.EventNID = EventNID{event};
  return e;
}

TEST(DeduplicateStateEntriesTest, Table) {
  struct Case {
    std::vector<StateEntry> in, out;
  };
  // In the last row tuple (3,2) appears with events 1, 7 and 6, apart from each other and out of
  // order; 7 stays, and (3,1) sorts ahead of it. The row before has two identical entries, which
  // must collapse to one. The empty and one-element rows take the early return.
  const Case cases[] = {
      {{E(5, 9, 40), E(5, 9, 12), E(1, 1, 3)}, {E(1, 1, 3), E(5, 9, 40)}},
      {{}, {}},
      {{E(7, 1, 1)}, {E(7, 1, 1)}},
      {{E(2, 1, 4), E(2, 1, 4)}, {E(2, 1, 4)}},
      {{E(3, 2, 1), E(3, 1, 5), E(3, 2, 7), E(3, 2, 6)}, {E(3, 1, 5), E(3, 2, 7)}},
  };
  for (const auto& c : cases) EXPECT_EQ(DeduplicateStateEntries(c.in), c.out);
}

TEST(OrderingTest, TuplesEntriesAndGenericSort) {
  EXPECT_TRUE(E(1, 5, 0).Tuple().LessThan(E(2, 1, 0).Tuple()));
  EXPECT_TRUE(E(1, 1, 0).Tuple().LessThan(E(1, 2, 0).Tuple()));
  // A strict ordering must answer false for equal values, or std::sort and std::stable_sort would
  // have undefined behaviour.
  EXPECT_FALSE(E(1, 2, 0).Tuple().LessThan(E(1, 2, 0).Tuple()));
  EXPECT_TRUE(E(1, 2, 3).LessThan(E(1, 2, 4)));
  EXPECT_FALSE(E(1, 2, 4).LessThan(E(1, 2, 3)));

  // The generic sort of StateEntries orders by event NID only.
  StateEntries entries{E(1, 1, 5), E(7, 1, 2)};
  // Type 7 goes ahead of type 1 because event 2 is less than event 5. StateEntry::LessThan would
  // order the same pair the other way round.
  EXPECT_TRUE(entries.Less(1, 0));
  entries.Sort();
  EXPECT_EQ(entries[0], E(7, 1, 2));
  entries.Swap(0, 1);
  EXPECT_EQ(entries[0], E(1, 1, 5));
  EXPECT_EQ(entries.Len(), 2u);

  EventNIDs nids{EventNID{3}, EventNID{1}};
  EXPECT_TRUE(nids.Less(1, 0));
  std::sort(nids.begin(), nids.end());
  EXPECT_EQ(nids[0], EventNID{1});
}

TEST(HashTest, JSONTextDigest) {
  EventNIDs a{EventNID{1}, EventNID{2}};
  EXPECT_EQ(a.Hash(), crypto::Blake2b256("[1,2]"));
  EXPECT_EQ(a.Hash().size(), 32u);
  // Order is part of the key: [1,2] and [2,1] are different lists to the storage.
  EXPECT_NE(a.Hash(), (EventNIDs{EventNID{2}, EventNID{1}}.Hash()));
  EXPECT_EQ(EventNIDs{}.Hash(), crypto::Blake2b256("[]"));
  StateBlockNIDs b{StateBlockNID{3}, StateBlockNID{7}, StateBlockNID{12}};
  EXPECT_EQ(b.Hash(), crypto::Blake2b256("[3,7,12]"));
}

TEST(StateAtEventTest, IsStateEvent) {
  StateAtEvent msg;
  msg.EventTypeNID = EventTypeNID{9};
  // A type alone does not make a state event. The state key NID is still 0 here, while the empty
  // state key below has NID 1 and therefore counts.
  EXPECT_FALSE(msg.IsStateEvent());
  StateAtEvent state;
  state.EventStateKeyNID = EmptyStateKeyNID;
  EXPECT_TRUE(state.IsStateEvent());
  StateAtEventAndReference ref;
  ref.EventStateKeyNID = EmptyStateKeyNID;
  ref.EventID = "$e";
  ref.EventSHA256 = std::string(32, '\0');
  EXPECT_TRUE(ref.IsStateEvent());
  // The state key set above must leave no trace in the JSON, which carries the event ID and its
  // hash.
  EXPECT_EQ(ref.ToJSON(), ref.Reference().ToJSON());
  EXPECT_EQ(boost::json::serialize(ref.ToJSON()), R"(["$e",{"sha256":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}])");
}

TEST(VersionCheckTest, Errors) {
  auto unknown = SupportedRoomVersion("99");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "room version '99' is not known");
  // The error must keep its concrete type through Result, so that callers can tell an unknown
  // version from an unsupported one and read the version back.
  ASSERT_NE(As<UnknownVersionError>(unknown.error()), nullptr);
  EXPECT_EQ(As<UnknownVersionError>(unknown.error())->Version, hollowmere::RoomVersion("99"));
  EXPECT_EQ(RoomVersion("99").error().Message(), "room version '99' is not known");

  // A copy of the table is changed, so the shared one still lists version 7 as supported for the
  // loop below.
  auto table = hollowmere::RoomVersions();
  table["7"].Supported = false;
  auto unsupported = SupportedRoomVersion("7", table);
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error().Message(), "room version '7' is marked as unsupported");
  UnsupportedVersionError byValue("7");
  const UnsupportedVersionError& byRef = byValue;
  EXPECT_EQ(byValue.Error(), byRef.Error());

  for (const char* v : {"1", "2", "3", "4", "5", "6", "7"}) {
    auto d = SupportedRoomVersion(v);
    ASSERT_TRUE(d.ok()) << v;
    EXPECT_EQ(d->Version, hollowmere::RoomVersion(v));
  }
  EXPECT_EQ(SupportedRoomVersions().size(), 7u);
  EXPECT_EQ(MissingEventError("event $x not found").Message(), "event $x not found");
}

}  // namespace
}  // namespace korvalin::roomserver::types
