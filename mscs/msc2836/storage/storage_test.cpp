/*
 * Checks the threads store through its Database interface, with events built and signed for each
 * case. The fixture makes events, stores them and reads them back, while a second connection to
 * the same database counts and reads the raw rows that the interface does not show. Each test
 * starts from StoreRelation or from an empty store, then looks at edges, nodes or both. The tests
 * are parameterised, and the suite line at the end instantiates them.
 */
#include "mscs/msc2836/storage/storage.h"

#include <gtest/gtest.h>

#include "mscs/testing/fixture_test.h"

namespace korvalin::mscs::msc2836 {
namespace {

namespace json = boost::json;
using korvalin::testing::Engine;
using sqlutil::testing::OptionsFor;
using testing::ReplyTo;

class ThreadStoreTest : public testing::StoreTest<Database, NewDatabase> {
 protected:
  // An event of the room, later than every event made before it.
  hollowmere::HeaderedEvent Event(const json::value& content, const json::value& unsignedData = nullptr,
                                  const std::string& room = "!r:test") {
    testing::RoomBuilder b(room);
    auto ev = b.Make(testing::SignerOf(testing::Key("test")), "@alice:test", "m.room.message", std::nullopt, content,
                     unsignedData);
    EXPECT_TRUE(ev.ok()) << ev.error();
    // A failed build is recorded above and gives an empty event, so the helper can still return a
    // value.
    return ev.ok() ? ev->Headered("6") : hollowmere::HeaderedEvent();
  }
  // The same event (same ID) with other unsigned data.
  static hollowmere::HeaderedEvent WithUnsigned(const hollowmere::HeaderedEvent& ev, const json::value& u) {
    // Parsing the JSON again gives a separate event, so the caller's one keeps its own unsigned
    // data. The ID survives the change because an event ID is a hash that leaves the unsigned data
    // out.
    auto copy = hollowmere::NewEventFromTrustedJSON(ev.EventRef().JSON(), false, "6");
    EXPECT_TRUE(copy.ok());
    auto changed = copy->SetUnsigned(u);
    EXPECT_TRUE(changed.ok());
    return changed->Headered("6");
  }
  static json::object Claim(int64_t count, const std::string& hash) {
    // The hash goes out as Base64 text, and the store keeps the decoded bytes, so Claim(2, "h1")
    // reads back as a count of 2 and the hash "h1".
    return json::object{{"children", json::object{{"m.reference", count}}},
                        {"children_hash", hollowmere::Base64Bytes{hash}.Encode()}};
  }
  // The assertion needs a void function, and its failure leaves only this helper: the calling test
  // goes on.
  void Store(const hollowmere::HeaderedEvent& ev) { ASSERT_FALSE(db_->StoreRelation(ctx_, ev)); }
  std::vector<std::string> Children(const std::string& parent, bool recentFirst = false,
                                    const std::string& relType = kRelTypeReference) {
    // A failed read is recorded and gives an empty list. Tests that expect no children therefore
    // still fail on an error.
    auto got = db_->ChildrenForParent(ctx_, parent, relType, recentFirst);
    EXPECT_TRUE(got.ok()) << got.error();
    std::vector<std::string> ids;
    if (got.ok()) {
      for (const auto& c : *got) ids.push_back(c.EventID);
    }
    return ids;
  }
  StoredChildMetadata Metadata(const std::string& id) {
    auto md = db_->ChildMetadata(ctx_, id);
    EXPECT_TRUE(md.ok()) << md.error();
    return md.ok() ? *md : StoredChildMetadata{};
  }
  // The rows as the tables hold them.
  int64_t Count(const std::string& table) {
    // Starts at -1 so that a count that was never read cannot pass for an empty table.
    int64_t n = -1;
    EXPECT_FALSE(Raw()->QueryRow(ctx_, "SELECT COUNT(*) FROM " + table).Scan(n));
    return n;
  }
  // Reads by child ID alone, so the child should have one edge. The servers come back as the JSON
  // text in the column.
  std::pair<std::string, std::string> EdgeRoomAndServers(const std::string& child) {
    std::string room, servers;
    EXPECT_FALSE(Raw()
                     ->QueryRow(ctx_,
                                "SELECT parent_room_id, parent_servers FROM msc2836_edges WHERE child_event_id = $1",
                                child)
                     .Scan(room, servers));
    return {room, servers};
  }
  sqlutil::Database* Raw() {
    // Opened on first use and then kept for the rest of the test. Tests that look at no raw rows
    // open no second connection.
    if (!raw_) {
      auto raw = sqlutil::Open(OptionsFor(dsn_));
      EXPECT_TRUE(raw.ok());
      raw_ = std::move(*raw);
    }
    return raw_.get();
  }

  std::unique_ptr<sqlutil::Database> raw_;
};

TEST_P(ThreadStoreTest, EventsWithoutARelationshipStoreNothing) {
  // Each case spoils one thing a relationship needs: the object itself, a non-empty text
  // "rel_type" or a non-empty "event_id".
  const std::vector<std::pair<const char*, json::value>> cases = {
      {"no relationship", json::object{{"body", "hi"}}},
      {"empty rel_type", json::object{{"m.relationship", json::object{{"rel_type", ""}, {"event_id", "$p"}}}}},
      {"empty event_id", json::object{{"m.relationship", json::object{{"rel_type", "m.reference"}, {"event_id", ""}}}}},
      {"no event_id", json::object{{"m.relationship", json::object{{"rel_type", "m.reference"}}}}},
      {"not an object", json::object{{"m.relationship", "m.reference"}}},
      {"rel_type not text", json::object{{"m.relationship", json::object{{"rel_type", 1}, {"event_id", "$p"}}}}},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    // Passing an event over is a success, not an error. The counts after the loop cover all the
    // cases together, as a row from any of them would make a count non-zero.
    EXPECT_FALSE(db_->StoreRelation(ctx_, Event(content)));
  }
  EXPECT_EQ(Count("msc2836_edges"), 0);
  EXPECT_EQ(Count("msc2836_nodes"), 0);
}

TEST_P(ThreadStoreTest, StoringAnEventAgainKeepsTheFirstValues) {
  auto first = Event(ReplyTo("$parent"), Claim(2, "h1"));
  Store(first);
  Store(first);
  // The same event ID with a larger claim still leaves 2 and "h1" in place: storing never raises
  // the metadata, which is left to UpdateChildMetadata.
  Store(WithUnsigned(first, Claim(5, "h2")));
  EXPECT_EQ(Count("msc2836_edges"), 1);
  EXPECT_EQ(Count("msc2836_nodes"), 1);
  StoredChildMetadata md = Metadata(first->EventID());
  EXPECT_EQ(md.Count, 2);
  EXPECT_EQ(md.Hash, "h1");
  EXPECT_EQ(Children("$parent"), std::vector<std::string>{first->EventID()});
}

TEST_P(ThreadStoreTest, OtherRelationshipTypesAreStoredButNotReadAsReferences) {
  json::object content{{"m.relationship", json::object{{"rel_type", "m.annotation"}, {"event_id", "$parent"}}}};
  auto child = Event(content);
  Store(child);
  EXPECT_TRUE(Children("$parent").empty());
  EXPECT_EQ(Children("$parent", false, "m.annotation"), std::vector<std::string>{child->EventID()});
  // The type filters the read in both directions, so a child joined only by "m.annotation" has no
  // "m.reference" parent.
  auto parent = db_->ParentForChild(ctx_, child->EventID(), kRelTypeReference);
  ASSERT_FALSE(parent.ok());
  EXPECT_TRUE(Is(parent.error(), sqlutil::ErrNoRows)) << parent.error();
}

TEST_P(ThreadStoreTest, WhatTheUnsignedDataBrings) {
  struct Case {
    const char* name;
    json::value unsignedData;
    std::string room, servers;
    int64_t count;
    std::string hash;
  };
  const std::string h(32, '\x07');
  // The servers column tells two situations apart: "[]" when there is no unsigned data or its room
  // does not read as text, and "null" when the data reads but has no servers key. The claim stands
  // or falls as a whole: the padded hash also costs its case the count of 1, while counts of 2 and
  // 3 under two types add up to 5.
  const std::vector<Case> cases = {
      {"none", nullptr, "", "[]", 0, ""},
      {"room and servers",
       json::object{{"relationship_room_id", "!p:a"}, {"relationship_servers", json::array{"a", "b"}}}, "!p:a",
       R"(["a","b"])", 0, ""},
      {"no servers key", json::object{{"relationship_room_id", "!p:a"}}, "!p:a", "null", 0, ""},
      {"room not text", json::object{{"relationship_room_id", 5}}, "", "[]", 0, ""},
      {"counts of two types summed",
       json::object{{"children", json::object{{"m.reference", 2}, {"m.annotation", 3}}},
                    {"children_hash", hollowmere::Base64Bytes{h}.Encode()}},
       "", "null", 5, h},
      {"URL-safe hash", json::object{{"children", json::object{{"m.reference", 1}}}, {"children_hash", "-_8"}}, "",
       "null", 1, "\xfb\xff"},
      {"padded hash", json::object{{"children", json::object{{"m.reference", 1}}}, {"children_hash", "AA=="}}, "",
       "null", 0, ""},
      {"count not a number", json::object{{"children", json::object{{"m.reference", "2"}}}}, "", "null", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = Event(ReplyTo("$parent"), c.unsignedData);
    Store(ev);
    // All cases reply to one parent, but each event has its own timestamp and so its own ID, which
    // makes the lookup by child find just this case's edge.
    EXPECT_EQ(EdgeRoomAndServers(ev->EventID()), std::make_pair(c.room, c.servers));
    StoredChildMetadata md = Metadata(ev->EventID());
    EXPECT_EQ(md.Count, c.count);
    EXPECT_EQ(md.Hash, c.hash);
    EXPECT_FALSE(md.Explored);
  }
}

TEST_P(ThreadStoreTest, AnEventWithoutANodeHasNoMetadata) {
  // A missing node row reads as the zero values and not as an error.
  StoredChildMetadata md = Metadata("$nobody");
  EXPECT_EQ(md.Count, 0);
  EXPECT_TRUE(md.Hash.empty());
  EXPECT_FALSE(md.Explored);
  // Nor is it changed by a claim.
  EXPECT_FALSE(db_->UpdateChildMetadata(ctx_, Event(json::object{}, Claim(3, "h"))));
  // An update only changes a row that exists; it does not create a node for an event that was
  // never stored.
  EXPECT_EQ(Count("msc2836_nodes"), 0);
}

TEST_P(ThreadStoreTest, UpdateTakesOnlyLargerClaimsOrAnotherHash) {
  struct Case {
    const char* name;
    int64_t storedCount;
    std::string storedHash;
    int64_t claimCount;
    std::string claimHash;
    bool changes;
  };
  // A claim wins by a higher count, or by another hash at the same count. With 3 stored, a claim
  // of 2 loses even though its hash differs; with 2 stored, a claim of 5 wins even though the hash
  // is the same.
  const std::vector<Case> cases = {
      {"fewer", 3, "h", 2, "h'", false},
      {"same count and hash", 2, "h", 2, "h", false},
      {"same count, other hash", 2, "h", 2, "h'", true},
      {"same count, longer hash", 2, "h", 2, "hh", true},
      {"more", 2, "h", 5, "h", true},
      {"no claim", 2, "h", 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = Event(ReplyTo("$parent"), Claim(c.storedCount, c.storedHash));
    Store(ev);
    // Set first because a new node starts unexplored: only from the explored state can the check
    // below see whether the update cleared the flag.
    ASSERT_FALSE(db_->MarkChildrenExplored(ctx_, ev->EventID()));
    ASSERT_TRUE(Metadata(ev->EventID()).Explored);
    // A claim count of 0 stands for unsigned data with no "children" key at all, not for a claim
    // of zero children.
    json::value claim = c.claimCount == 0 ? json::value(json::object{}) : json::value(Claim(c.claimCount, c.claimHash));
    ASSERT_FALSE(db_->UpdateChildMetadata(ctx_, WithUnsigned(ev, claim)));
    StoredChildMetadata md = Metadata(ev->EventID());
    EXPECT_EQ(md.Count, c.changes ? c.claimCount : c.storedCount);
    EXPECT_EQ(md.Hash, c.changes ? c.claimHash : c.storedHash);
    // Taking a claim and clearing the flag go together, so the children are fetched again exactly
    // when the claim was news.
    EXPECT_EQ(md.Explored, !c.changes);
  }
}

TEST_P(ThreadStoreTest, ChildrenComeByTimestampEitherWay) {
  // Made in the order a, b, c, so their timestamps rise in that order. The rooms differ to show
  // that the read goes by parent alone.
  auto a = Event(ReplyTo("$parent"), nullptr, "!a:test");
  auto b = Event(ReplyTo("$parent"), nullptr, "!b:test");
  auto c = Event(ReplyTo("$parent"), nullptr, "!c:test");
  // Stored out of order: the order comes from the timestamps.
  Store(b);
  Store(c);
  Store(a);
  const std::vector<std::string> oldest = {a->EventID(), b->EventID(), c->EventID()};
  EXPECT_EQ(Children("$parent"), oldest);
  EXPECT_EQ(Children("$parent", true), std::vector<std::string>(oldest.rbegin(), oldest.rend()));
  auto got = db_->ChildrenForParent(ctx_, "$parent", kRelTypeReference, false);
  ASSERT_TRUE(got.ok());
  // The room and timestamp are those of the child's own event, not of the parent.
  EXPECT_EQ((*got)[0], (EventInfo{a->EventID(), a->OriginServerTS(), "!a:test"}));
  EXPECT_TRUE(Children("$other").empty());
}

TEST_P(ThreadStoreTest, ParentOfAChild) {
  auto child = Event(ReplyTo("$parent"), json::object{{"relationship_room_id", "!p:a"}});
  Store(child);
  auto parent = db_->ParentForChild(ctx_, child->EventID(), kRelTypeReference);
  ASSERT_TRUE(parent.ok()) << parent.error();
  // The edge holds the parent's room, taken from the child's "relationship_room_id", but no time,
  // hence the timestamp 0.
  EXPECT_EQ(*parent, (EventInfo{"$parent", 0, "!p:a"}));

  // "$parent" occurs only on the parent side of an edge, so asking for its own parent finds no
  // row.
  auto none = db_->ParentForChild(ctx_, "$parent", kRelTypeReference);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.error(), sqlutil::ErrNoRows)) << none.error();
}

TEST_P(ThreadStoreTest, OpeningAgainKeepsTheRows) {
  Store(Event(ReplyTo("$parent")));
  // Opens the same database while the fixture's store is still in use. Creating the tables again
  // must leave the stored row alone.
  auto again = NewDatabase(OptionsFor(dsn_));
  ASSERT_TRUE(again.ok()) << again.error();
  auto got = (*again)->ChildrenForParent(ctx_, "$parent", kRelTypeReference, false);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 1u);
}

// Tests written with TEST_P run only when their suite is instantiated.
KV_ENGINE_SUITE(ThreadStoreTest);

}  // namespace
}  // namespace korvalin::mscs::msc2836
