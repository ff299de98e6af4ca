/*
 * Runs the spaces store on the suite's engines and checks which events it keeps, when one arrow
 * replaces another and which arrows a room gets back. The fixture builds signed events without a
 * room server and compares results as sets of event IDs, because the store promises no order. Rows
 * are counted over a second connection, past the store itself.
 */
#include "mscs/msc2946/storage/storage.h"

#include <gtest/gtest.h>

#include <set>

#include "mscs/testing/fixture_test.h"

namespace korvalin::mscs::msc2946 {
namespace {

namespace json = boost::json;
using korvalin::testing::Engine;
using sqlutil::testing::OptionsFor;

class SpaceStoreTest : public testing::StoreTest<Database, NewDatabase> {
 protected:
  static hollowmere::HeaderedEvent Event(const std::string& room, const std::string& type,
                                         std::optional<std::string> stateKey, const json::value& content) {
    // The builder is new for each call, so the event has no earlier events or room state behind
    // it.
    testing::RoomBuilder b(room);
    auto ev = b.Make(testing::SignerOf(testing::Key("test")), "@alice:test", type, std::move(stateKey), content);
    EXPECT_TRUE(ev.ok()) << ev.error();
    return ev.ok() ? ev->Headered("6") : hollowmere::HeaderedEvent();
  }
  // The tag gives two events different contents while source, target and kind stay equal, which
  // the replacement test needs.
  static hollowmere::HeaderedEvent Child(const std::string& from, const std::string& to, const std::string& tag = "") {
    return Event(from, kSpaceChild, to, json::object{{"via", json::array{"test"}}, {"tag", tag}});
  }
  std::set<std::string> References(const std::string& room) {
    auto got = db_->References(ctx_, room);
    EXPECT_TRUE(got.ok()) << got.error();
    std::set<std::string> ids;
    if (got.ok()) {
      for (const auto& ev : *got) {
        EXPECT_EQ(ev.RoomVersion, "6");
        ids.insert(ev.EventRef().EventID());
      }
    }
    return ids;
  }
  int64_t Rows() {
    auto raw = sqlutil::Open(OptionsFor(dsn_));
    EXPECT_TRUE(raw.ok());
    // Starts at -1 so that a count never read can't pass for an empty table.
    int64_t n = -1;
    EXPECT_FALSE((*raw)->QueryRow(ctx_, "SELECT COUNT(*) FROM msc2946_edges").Scan(n));
    return n;
  }
};

TEST_P(SpaceStoreTest, OnlySpaceReferencesAreStored) {
  // A missing state key makes the event no state event at all, while an empty one makes it a state
  // event that names no room. Both must be passed over without an error.
  const std::vector<std::pair<const char*, hollowmere::HeaderedEvent>> cases = {
      {"child with an empty state key", Event("!a:t", kSpaceChild, "", json::object{{"via", json::array{"t"}}})},
      {"child without a state key", Event("!a:t", kSpaceChild, std::nullopt, json::object{{"via", json::array{"t"}}})},
      {"another state type", Event("!a:t", "m.room.name", "!b:t", json::object{{"name", "x"}})},
  };
  for (const auto& [name, ev] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(SpaceTarget(ev.EventRef()), "");
    EXPECT_FALSE(db_->StoreReference(ctx_, ev));
  }
  EXPECT_EQ(Rows(), 0);
}

TEST_P(SpaceStoreTest, ALaterArrowOfTheSameKindReplacesTheFirst) {
  auto first = Child("!a:t", "!b:t", "first");
  auto second = Child("!a:t", "!b:t", "second");
  auto parent = Event("!a:t", kSpaceParent, "!b:t", json::object{{"via", json::array{"t"}}});
  EXPECT_EQ(SpaceTarget(parent.EventRef()), "!b:t");
  ASSERT_FALSE(db_->StoreReference(ctx_, first));
  ASSERT_FALSE(db_->StoreReference(ctx_, second));
  EXPECT_EQ(References("!a:t"), std::set<std::string>{second.EventRef().EventID()});
  ASSERT_FALSE(db_->StoreReference(ctx_, parent));
  EXPECT_EQ(References("!a:t"), (std::set<std::string>{second.EventRef().EventID(), parent.EventRef().EventID()}));
  // Three stores leave two rows: the child events share one, and the parent event has its own
  // because the kind is part of the unique key.
  EXPECT_EQ(Rows(), 2);
}

TEST_P(SpaceStoreTest, ReferencesAreTheArrowsOutOfAndIntoARoom) {
  auto aToB = Child("!a:t", "!b:t");
  auto bToC = Child("!b:t", "!c:t");
  auto cToD = Child("!c:t", "!d:t");
  for (const auto& ev : {aToB, bToC, cToD}) ASSERT_FALSE(db_->StoreReference(ctx_, ev));
  // The room is the target of the first arrow and the source of the second. The third doesn't
  // touch it, so arrows are not followed further.
  EXPECT_EQ(References("!b:t"), (std::set<std::string>{aToB.EventRef().EventID(), bToC.EventRef().EventID()}));
  EXPECT_EQ(References("!a:t"), std::set<std::string>{aToB.EventRef().EventID()});
  EXPECT_TRUE(References("!z:t").empty());
  // What comes back is the event as stored.
  auto got = db_->References(ctx_, "!d:t");
  // This room is a target and never a source, so the row is found through the target column alone.
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].EventRef().JSON(), cToD.EventRef().JSON());
  EXPECT_EQ((*got)[0].EventRef().Sender(), "@alice:test");
}

KV_ENGINE_SUITE(SpaceStoreTest);

}  // namespace
}  // namespace korvalin::mscs::msc2946
