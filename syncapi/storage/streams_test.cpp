// The per-user tables of the sync database on both engines: invites,
// peeks, account data, receipts, send-to-device messages and filters; and
// the state deltas that /sync is built from.

#include <gmock/gmock.h>

#include "syncapi/storage/fixture_test.h"

namespace korvalin::syncapi::storage::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Invites in this suite are sent by @alice:test, and the reads are for @bob:test, so a test varies
// just the room and the range.
class InvitesTest : public SyncStoreTest {
 protected:
  hollowmere::HeaderedEvent Invite(const std::string& room, const std::string& user) {
    return f_.Member(room, user, "invite", {}, "@alice:test");
  }
  // A range leaves out its lower position and includes its upper one. The check is an EXPECT
  // because ASSERT macros need a function returning void. A failed read marks the test as failed
  // and hands back an empty result, so the caller can go on without dereferencing an error.
  InviteEventsResult InRange(StreamPosition from, StreamPosition to) {
    auto r = db_->InviteEventsInRange(kCtx, "@bob:test", Range{from, to, false});
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : InviteEventsResult{};
  }
};
KV_ENGINE_SUITE(InvitesTest);

// The positions run p1 < p2 < retired < p3. The first read covers the invite to !a:test and its
// retirement, the second just the new invite, so the same room moves from Retired back to Invites.
TEST_P(InvitesTest, NewestChangePerRoomCounts) {
  auto a = Invite("!a:test", "@bob:test");
  auto b = Invite("!b:test", "@bob:test");
  auto p1 = db_->AddInviteEvent(kCtx, a);
  auto p2 = db_->AddInviteEvent(kCtx, b);
  ASSERT_TRUE(p1.ok() && p2.ok());
  EXPECT_LT(*p1, *p2);
  // Retiring takes a position of its own above p2. A reader that has already synced up to p2 would
  // otherwise never see the change.
  auto retired = db_->RetireInviteEvent(kCtx, a->EventID());
  ASSERT_TRUE(retired.ok());
  EXPECT_GT(*retired, *p2);
  // Both changes to !a:test lie in this range. The later one decides, so the room must be in
  // Retired and not in Invites as well.
  InviteEventsResult all = InRange(0, *retired);
  EXPECT_THAT(all.Invites, ::testing::SizeIs(1));
  EXPECT_TRUE(all.Invites.contains("!b:test"));
  EXPECT_THAT(all.Retired, ::testing::SizeIs(1));
  // Retired maps the room to the invite event that was withdrawn, not to a separate leave event.
  EXPECT_EQ(all.Retired.at("!a:test")->EventID(), a->EventID());

  // Retired before the range and invited again inside it: an invite.
  auto again = Invite("!a:test", "@bob:test");
  auto p3 = db_->AddInviteEvent(kCtx, again);
  ASSERT_TRUE(p3.ok());
  // Starting at the retirement's own position puts that change outside the range, which leaves p3
  // as the one change to report.
  InviteEventsResult later = InRange(*retired, *p3);
  EXPECT_TRUE(later.Retired.empty());
  ASSERT_TRUE(later.Invites.contains("!a:test"));
  EXPECT_EQ(later.Invites.at("!a:test")->EventID(), again->EventID());
  auto max = db_->MaxStreamPositionForInvites(kCtx);
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(*max, *p3);
}

// The two layers answer differently. The table reports ErrNoRows for an event ID it does not hold,
// while the database call turns that into success with position 0, meaning that nothing changed.
TEST_P(InvitesTest, RetiringAnUnknownInvite) {
  auto r = db_->RetireInviteEvent(kCtx, "$never-stored");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 0);
  EXPECT_TRUE(Is(d().Invites->DeleteInviteEvent(kCtx, nullptr, "$never-stored").error(), sqlutil::ErrNoRows));
}

// The engines may store a repeated invite differently, so the position and the row count are
// checked on SQLite alone. What must hold on both is that one retirement by event ID covers
// whatever the second write left behind. A leftover live row could bring the room back under
// Invites.
TEST_P(InvitesTest, TheSameInviteTwiceRetiresCleanly) {
  auto a = Invite("!a:test", "@bob:test");
  auto first = db_->AddInviteEvent(kCtx, a);
  auto second = db_->AddInviteEvent(kCtx, a);
  ASSERT_TRUE(first.ok() && second.ok());
  if (!pg()) {
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM syncapi_invite_events"), 1);
  }
  auto retired = db_->RetireInviteEvent(kCtx, a->EventID());
  ASSERT_TRUE(retired.ok()) << retired.error();
  InviteEventsResult r = InRange(0, *retired);
  EXPECT_TRUE(r.Invites.empty());
  EXPECT_TRUE(r.Retired.contains("!a:test"));
}

// This is the counterpart of the unknown invite. With the table gone the statement itself fails,
// and that must come back as an error and not be folded into the success with position 0.
TEST_P(InvitesTest, FailedWriteIsAFailure) {
  MustExec("DROP TABLE syncapi_invite_events");
  EXPECT_FALSE(db_->AddInviteEvent(kCtx, Invite("!a:test", "@bob:test")).ok());
  EXPECT_FALSE(db_->RetireInviteEvent(kCtx, "$x").ok());
}

// Reads are for @bob:test and take the device as an argument, because a peek belongs to one device
// and not to the user as a whole.
class PeeksTest : public SyncStoreTest {
 protected:
  std::vector<types::Peek> InRange(const std::string& device, StreamPosition from, StreamPosition to) {
    auto r = db_->PeeksInRange(kCtx, "@bob:test", device, Range{from, to, false});
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::vector<types::Peek>{};
  }
};
KV_ENGINE_SUITE(PeeksTest);

TEST_P(PeeksTest, PositionsOfEachEngine) {
  // Ending a peek that was never there: the no-rows answer reads as 0 on
  // PostgreSQL; SQLite draws a position whether or not a row changed.
  auto none = db_->DeletePeek(kCtx, "!r:test", "@bob:test", "D");
  ASSERT_TRUE(none.ok()) << none.error();
  if (pg()) {
    EXPECT_EQ(*none, 0);
  } else {
    EXPECT_GT(*none, 0);
  }
  // Ending the peeks of all devices answers 0 on both engines when there was nothing to end,
  // unlike the call for a single device above.
  auto nonePeeks = db_->DeletePeeks(kCtx, "!r:test", "@bob:test");
  ASSERT_TRUE(nonePeeks.ok());
  EXPECT_EQ(*nonePeeks, 0);

  // Peek, unpeek and peek again on the same room, user and device. The third call meets a row
  // already marked as deleted, and this is where the engines part.
  auto peek = db_->AddPeek(kCtx, "!r:test", "@bob:test", "D");
  auto unpeek = db_->DeletePeek(kCtx, "!r:test", "@bob:test", "D");
  auto repeek = db_->AddPeek(kCtx, "!r:test", "@bob:test", "D");
  ASSERT_TRUE(peek.ok() && unpeek.ok() && repeek.ok());
  EXPECT_GT(*unpeek, *peek);
  // The query needs no WHERE clause, since this test uses a single room, user and device. The
  // stored id must match the position that the last call returned, on either engine.
  StreamPosition stored = QueryInt("SELECT id FROM syncapi_peeks");
  if (pg()) {
    EXPECT_EQ(*repeek, *unpeek);  // revived with the position of its unpeek
  } else {
    EXPECT_GT(*repeek, *unpeek);  // replaced with a new position
  }
  EXPECT_EQ(stored, *repeek);
  auto devices = db_->AllPeekingDevicesInRooms(kCtx);
  ASSERT_TRUE(devices.ok());
  // Indexing the map creates an empty list for a missing room, so a lost peek shows up as a failed
  // match and not as an exception. The device must be listed once although it peeked twice.
  EXPECT_THAT((*devices)["!r:test"], ElementsAre(types::PeekingDevice{"@bob:test", "D"}));
}

// New means that the peek began inside the range, Deleted that it ended there. A live peek from
// before the range is still returned, with both flags false.
TEST_P(PeeksTest, NewAndDeletedFlags) {
  auto before = db_->AddPeek(kCtx, "!old:test", "@bob:test", "D");
  auto ended = db_->AddPeek(kCtx, "!ended:test", "@bob:test", "D");
  ASSERT_TRUE(before.ok() && ended.ok());
  // The range starts at the second peek's position, so both early peeks count as old. The end of
  // !ended:test, the peek of !new:test and the other device's peek come after it.
  StreamPosition from = *ended;
  auto fresh = db_->AddPeek(kCtx, "!new:test", "@bob:test", "D");
  auto gone = db_->DeletePeek(kCtx, "!ended:test", "@bob:test", "D");
  auto otherDevice = db_->AddPeek(kCtx, "!new:test", "@bob:test", "E");
  ASSERT_TRUE(fresh.ok() && gone.ok() && otherDevice.ok());
  std::map<std::string, std::pair<bool, bool>> got;
  // The map is keyed by room alone, so a peek of device E leaking into the answer for D would not
  // add an entry for !new:test. What is checked here is the pair of flags for each room.
  for (const auto& p : InRange("D", from, *otherDevice)) got[p.RoomID] = {p.New, p.Deleted};
  EXPECT_EQ(got, (std::map<std::string, std::pair<bool, bool>>{
                     {"!old:test", {false, false}}, {"!new:test", {true, false}}, {"!ended:test", {false, true}}}));
  // One call ends the peeks of both devices, D and E, in the room and returns a position above the
  // last peek.
  auto ends = db_->DeletePeeks(kCtx, "!new:test", "@bob:test");
  ASSERT_TRUE(ends.ok());
  EXPECT_GT(*ends, *otherDevice);
  // The two rows are still there, marked as deleted. If they were removed, a later range read
  // could not report that the peeks had ended.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM syncapi_peeks WHERE room_id = '!new:test' AND deleted = true"), 2);
}

class SmallTablesTest : public SyncStoreTest {};
KV_ENGINE_SUITE(SmallTablesTest);

// Writing the same user, room and type again moves the existing row to a new position. For @u:test
// the three writes leave two rows: m.tag at p2 and m.direct at p3, no longer at p1.
TEST_P(SmallTablesTest, AccountData) {
  auto p1 = db_->UpsertAccountData(kCtx, "@u:test", "", "m.direct");
  auto p2 = db_->UpsertAccountData(kCtx, "@u:test", "!r:test", "m.tag");
  auto p3 = db_->UpsertAccountData(kCtx, "@u:test", "", "m.direct");
  auto other = db_->UpsertAccountData(kCtx, "@v:test", "", "m.direct");
  ASSERT_TRUE(p1.ok() && p2.ok() && p3.ok() && other.ok());
  EXPECT_GT(*p3, *p2);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM syncapi_account_data_type WHERE user_id = '@u:test'"), 2);
  hollowmere::EventFilter f;
  f.Limit = 20;
  auto all = db_->GetAccountDataInRange(kCtx, "@u:test", Range{0, *other, false}, f);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(*all, (std::map<std::string, std::vector<std::string>>{{"", {"m.direct"}}, {"!r:test", {"m.tag"}}}));
  // The lower bound p2 is the position of m.tag itself, so m.tag is left out and m.direct at p3
  // remains.
  auto after = db_->GetAccountDataInRange(kCtx, "@u:test", Range{*p2, *other, false}, f);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, (std::map<std::string, std::vector<std::string>>{{"", {"m.direct"}}}));
  // A limit of 1 keeps the oldest change in the range. That is m.tag at p2, because the repeated
  // write moved m.direct behind it.
  f.Limit = 1;
  auto one = db_->GetAccountDataInRange(kCtx, "@u:test", Range{0, *other, false}, f);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, (std::map<std::string, std::vector<std::string>>{{"!r:test", {"m.tag"}}}));
}

// A user has one receipt per room and type. The third write replaces the first, so four writes
// leave three rows.
TEST_P(SmallTablesTest, Receipts) {
  auto p1 = db_->StoreReceipt(kCtx, "!r:test", "m.read", "@u:test", "$1", 100);
  auto p2 = db_->StoreReceipt(kCtx, "!r:test", "m.read", "@v:test", "$1", 200);
  auto p3 = db_->StoreReceipt(kCtx, "!r:test", "m.read", "@u:test", "$2", 300);
  auto p4 = db_->StoreReceipt(kCtx, "!other:test", "m.read", "@u:test", "$9", 400);
  ASSERT_TRUE(p1.ok() && p2.ok() && p3.ok() && p4.ok());
  EXPECT_GT(*p3, *p2);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM syncapi_receipts"), 3);
  // Reading after p1 finds @v:test at p2 and the replaced receipt of @u:test at p3. The position
  // returned is the highest among the receipts found, p3, and not p4, which belongs to another
  // room.
  auto after = db_->RoomReceiptsAfter(kCtx, {"!r:test"}, *p1);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after->Position, *p3);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : after->Receipts) got.emplace_back(r.UserID, r.EventID);
  EXPECT_THAT(got, UnorderedElementsAre(std::make_pair("@v:test", "$1"), std::make_pair("@u:test", "$2")));
  // With nothing to return the position is 0, not the position asked for. A caller must not take
  // it as the new place to sync from.
  auto none = db_->RoomReceiptsAfter(kCtx, {"!r:test"}, *p4);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Position, 0);
  EXPECT_TRUE(none->Receipts.empty());
  // Several rooms in one query, as for a user in more than one room.
  auto rooms = db_->RoomReceiptsAfter(kCtx, {"!r:test", "!other:test", "!unknown:test"}, *p2);
  ASSERT_TRUE(rooms.ok()) << rooms.error();
  // After p2 the first room has just the receipt at p3 and the second the one at p4. The unknown
  // room adds nothing and causes no error.
  EXPECT_EQ(rooms->Position, *p4);
  got.clear();
  for (const auto& r : rooms->Receipts) got.emplace_back(r.RoomID, r.EventID);
  EXPECT_THAT(got, UnorderedElementsAre(std::make_pair("!r:test", "$2"), std::make_pair("!other:test", "$9")));
  auto max = db_->MaxStreamPositionForReceipts(kCtx);
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(*max, *p4);
}

// The contents are numbered 0 to 2, so a wrong order shows up in the text as well as in the IDs.
TEST_P(SmallTablesTest, SendToDeviceMessagesInOrder) {
  std::vector<StreamPosition> pos;
  for (int i = 0; i < 3; ++i) {
    auto p = db_->StoreNewSendForDeviceMessage(
        kCtx, "@u:test", "D", {"@s:test", "m.room_key", json::RawJSON("{\"n\":" + std::to_string(i) + "}")});
    ASSERT_TRUE(p.ok()) << p.error();
    pos.push_back(*p);
  }
  // A message for another device of the same user, stored after the three. It must neither appear
  // in the reads for D nor disappear when the messages of D are cleaned.
  ASSERT_TRUE(db_->StoreNewSendForDeviceMessage(kCtx, "@u:test", "OTHER", {"@s:test", "x", json::RawJSON("{}")}).ok());
  auto got = db_->SendToDeviceUpdatesForSync(kCtx, "@u:test", "D", 0, pos.back() + 10);
  ASSERT_TRUE(got.ok()) << got.error();
  // When messages are found, the position is that of the last one and not the upper bound, which
  // lies 10 higher.
  EXPECT_EQ(got->Position, pos.back());
  ASSERT_EQ(got->Messages.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got->Messages[i].ID, pos[i]);
    EXPECT_EQ(got->Messages[i].SendToDeviceEvent.Content.Text(), "{\"n\":" + std::to_string(i) + "}");
    EXPECT_EQ(got->Messages[i].SendToDeviceEvent.Sender, "@s:test");
  }
  // An empty read answers with the upper bound of the range. Receipts behave differently and
  // answer 0.
  auto empty = db_->SendToDeviceUpdatesForSync(kCtx, "@u:test", "D", pos.back(), pos.back() + 10);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Position, pos.back() + 10);
  EXPECT_TRUE(empty->Messages.empty());
  // The call returns an Error that tests true on failure, hence ASSERT_FALSE. Messages before the
  // given position are deleted and the one at that position stays: cleaning with pos[2] removes
  // pos[0] and pos[1].
  ASSERT_FALSE(db_->CleanSendToDeviceUpdates(kCtx, "@u:test", "D", pos[2]));
  auto rest = db_->SendToDeviceUpdatesForSync(kCtx, "@u:test", "D", 0, pos.back());
  ASSERT_TRUE(rest.ok());
  ASSERT_EQ(rest->Messages.size(), 1u);
  EXPECT_EQ(rest->Messages[0].ID, pos[2]);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM syncapi_send_to_device WHERE device_id = 'OTHER'"), 1);
}

// Storing an equal filter again for the same user gives back the existing ID, while another user
// gets a different one.
TEST_P(SmallTablesTest, Filters) {
  hollowmere::Filter f;
  f.Room.Timeline.Limit = 5;
  auto id1 = db_->PutFilter(kCtx, "alice", f);
  auto id2 = db_->PutFilter(kCtx, "alice", f);
  auto id3 = db_->PutFilter(kCtx, "bob", f);
  ASSERT_TRUE(id1.ok() && id2.ok() && id3.ok()) << id1.error();
  EXPECT_EQ(*id1, *id2);
  EXPECT_NE(*id1, *id3);
  auto back = db_->GetFilter(kCtx, "alice", *id1);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->Room.Timeline.Limit, 5);
  // An ID has to match completely and belong to the user who asks. The list holds the ID of bob's
  // filter, a number that was not handed out, and texts that are not numbers. The last one starts
  // with a digit, so a lenient parse that stopped at the space would read it as 1.
  for (const std::string& bad :
       {*id3, std::string("999"), std::string("abc"), std::string(""), std::string("1 OR 1=1")}) {
    EXPECT_FALSE(db_->GetFilter(kCtx, "alice", bad).ok()) << bad;
  }
}

class StateDeltasTest : public SyncStoreTest {
 protected:
  // The session matters just to the test of transaction IDs; the other tests leave it at its
  // default of 1.
  userapi::api::Device Device(const std::string& user, const std::string& id = "D", int64_t session = 1) {
    userapi::api::Device d;
    d.UserID = user;
    d.ID = id;
    d.SessionID = session;
    return d;
  }
  // Runs either the full-state or the incremental query for the device's own user, with the state
  // part of the default filter. A failed query is recorded and gives an empty result.
  StateDeltasResult Deltas(const userapi::api::Device& dev, StreamPosition from, StreamPosition to,
                           bool fullState = false) {
    const hollowmere::StateFilter f = hollowmere::DefaultFilter().Room.State;
    auto r = fullState ? db_->GetStateDeltasForFullStateSync(kCtx, &dev, Range{from, to, false}, dev.UserID, f)
                       : db_->GetStateDeltas(kCtx, &dev, Range{from, to, false}, dev.UserID, f);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : StateDeltasResult{};
  }
  // Returns the first match, or null. The pointer refers into r.Deltas, so the result must outlive
  // it. Passing a temporary is fine just where the pointer is tested for null within the same
  // expression, as the peek test does.
  static const types::StateDelta* Find(const StateDeltasResult& r, const std::string& room,
                                       const std::string& membership) {
    for (const auto& d : r.Deltas) {
      if (d.RoomID == room && d.Membership == membership) return &d;
    }
    return nullptr;
  }
};
KV_ENGINE_SUITE(StateDeltasTest);

// Just the join lies in the range, since the lower bound is the position of the room name. Bob
// still gets four state events, three of them older than the range, because he had none of the
// room's state before he joined.
TEST_P(StateDeltasTest, JoinInTheRangeGivesTheWholeState) {
  auto room = NewRoom("!r:test", "@alice:test");
  auto name = f_.State("!r:test", "m.room.name", "", bj::object{{"name", "N"}}, {room[1]});
  StreamPosition before = Write(name);
  auto join = f_.Member("!r:test", "@bob:test", "join", {name});
  StreamPosition joined = Write(join);
  StateDeltasResult r = Deltas(Device("@bob:test"), before, joined);
  EXPECT_THAT(r.JoinedRoomIDs, ElementsAre("!r:test"));
  const types::StateDelta* delta = Find(r, "!r:test", "join");
  ASSERT_TRUE(delta);
  EXPECT_THAT(IDs(delta->StateEvents),
              UnorderedElementsAre(room[0]->EventID(), room[1]->EventID(), name->EventID(), join->EventID()));
  // A member who was there all along sees only the change.
  StateDeltasResult alice = Deltas(Device("@alice:test"), before, joined);
  const types::StateDelta* aliceDelta = Find(alice, "!r:test", "join");
  ASSERT_TRUE(aliceDelta);
  EXPECT_THAT(IDs(aliceDelta->StateEvents), ElementsAre(join->EventID()));
}

// Each membership has its own room, so the second pass does not see the changes of the first. The
// range holds the topic, the leave or ban, and a name set afterwards. The delta must contain the
// first two and stop there.
TEST_P(StateDeltasTest, LeaveOrBanGivesTheStateUpToIt) {
  for (const char* membership : {"leave", "ban"}) {
    SCOPED_TRACE(membership);
    const std::string roomID = std::string("!") + membership + ":test";
    auto room = NewRoom(roomID, "@alice:test");
    auto join = f_.Member(roomID, "@bob:test", "join", {room[1]});
    // Bob's own join is the lower bound and so outside the range: he counts as a member from
    // before it.
    StreamPosition from = Write(join);
    auto topic = f_.State(roomID, "m.room.topic", "", bj::object{{"topic", "T"}}, {join});
    Write(topic);
    auto leave = f_.Member(roomID, "@bob:test", membership, {topic}, "@alice:test");
    StreamPosition leftAt = Write(leave, false, std::nullopt, {join->EventID()});
    auto after = f_.State(roomID, "m.room.name", "", bj::object{{"name", "after"}}, {leave});
    StreamPosition to = Write(after);
    // A full-state sync gives the same answer for a room the user has left. It does not add the
    // older state from the creation of the room.
    for (bool fullState : {false, true}) {
      StateDeltasResult r = Deltas(Device("@bob:test"), from, to, fullState);
      EXPECT_TRUE(std::find(r.JoinedRoomIDs.begin(), r.JoinedRoomIDs.end(), roomID) == r.JoinedRoomIDs.end());
      const types::StateDelta* delta = Find(r, roomID, membership);
      ASSERT_TRUE(delta) << "full state " << fullState;
      // The delta carries the position of the leave or ban itself, which is lower than the end of
      // the range because the name was written later.
      EXPECT_EQ(delta->MembershipPos, leftAt);
      EXPECT_THAT(IDs(delta->StateEvents), UnorderedElementsAre(topic->EventID(), leave->EventID()));
    }
  }
}

// A peek that begins in the range gives the whole state of the room, like a join, but under the
// membership "peek" and for the peeking device alone.
TEST_P(StateDeltasTest, Peeks) {
  auto room = NewRoom("!r:test", "@alice:test");
  auto start = db_->AddPeek(kCtx, "!r:test", "@bob:test", "D");
  ASSERT_TRUE(start.ok());
  StateDeltasResult r = Deltas(Device("@bob:test"), 0, *start);
  const types::StateDelta* peek = Find(r, "!r:test", "peek");
  ASSERT_TRUE(peek);
  EXPECT_THAT(IDs(peek->StateEvents), UnorderedElementsAre(room[0]->EventID(), room[1]->EventID()));
  // Another device of the same user does not peek.
  EXPECT_FALSE(Find(Deltas(Device("@bob:test", "E"), 0, *start), "!r:test", "peek"));

  auto ended = db_->DeletePeek(kCtx, "!r:test", "@bob:test", "D");
  ASSERT_TRUE(ended.ok());
  // The range starts after the peek began and contains its end, so there is no peek delta.
  EXPECT_FALSE(Find(Deltas(Device("@bob:test"), *start, *ended), "!r:test", "peek"));

  // Peeking and joined, in a full-state sync: one delta, the join.
  ASSERT_TRUE(db_->AddPeek(kCtx, "!r:test", "@bob:test", "D").ok());
  // The room now qualifies twice, by the peek and by the join. Two deltas for one room would give
  // it to the client twice.
  StreamPosition joined = Write(f_.Member("!r:test", "@bob:test", "join", {room[1]}));
  StateDeltasResult full = Deltas(Device("@bob:test"), 0, joined, true);
  int forRoom = 0;
  for (const auto& d : full.Deltas) forRoom += d.RoomID == "!r:test";
  EXPECT_EQ(forRoom, 1);
  EXPECT_TRUE(Find(full, "!r:test", "join"));
}

// The topic is created but not passed to Write. It reaches the database just as added state of the
// message, so the delta has to find it in the current state table when the room-event table has no
// row for it.
TEST_P(StateDeltasTest, StateKnownOnlyToTheCurrentStateIsDelivered) {
  auto room = NewRoom("!r:test", "@alice:test");
  auto topic = f_.State("!r:test", "m.room.topic", "", bj::object{{"topic", "T"}}, {room[1]});
  // The highest position before the message is the lower bound, and 10 more is enough to include
  // the message without knowing its exact position.
  StreamPosition from = QueryInt("SELECT MAX(id) FROM syncapi_output_room_events");
  // The event adds a state event the room-event table never got.
  auto msg = f_.Message("!r:test", "@alice:test", "hi", {topic});
  ASSERT_TRUE(db_->WriteEvent(kCtx, msg, {topic}, {topic->EventID()}, {}, std::nullopt, false).ok());
  StateDeltasResult r = Deltas(Device("@alice:test"), from, from + 10);
  const types::StateDelta* delta = Find(r, "!r:test", "join");
  ASSERT_TRUE(delta);
  EXPECT_THAT(IDs(delta->StateEvents), ElementsAre(topic->EventID()));
}

// A transaction ID is shown to a device if both the user and the session match those of the
// sender. The third case shares session 7 with the sender and fails on the user alone.
TEST_P(StateDeltasTest, TransactionIDOnlyForTheSendingDevice) {
  auto room = NewRoom("!r:test", "@alice:test");
  auto msg = f_.Message("!r:test", "@alice:test", "hi", {room[1]});
  Write(msg, false, roomserver::api::TransactionID{7, "txn1"});
  auto recent =
      db_->RecentEvents(kCtx, "!r:test", Range{0, 10, false}, hollowmere::DefaultFilter().Room.Timeline, true, true);
  ASSERT_TRUE(recent.ok());
  // The checks below look at the last element, which is the message because it was written after
  // the events of the room.
  const std::vector<types::StreamEvent>& events = recent->Events;
  struct Case {
    const char* name;
    userapi::api::Device device;
    bool hasTxn;
  };
  const Case cases[] = {
      {"the sending device", Device("@alice:test", "D", 7), true},
      {"another device of the sender", Device("@alice:test", "E", 8), false},
      {"another user with the same session", Device("@bob:test", "D", 7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = db_->StreamEventsToEvents(&c.device, events);
    ASSERT_EQ(out.size(), events.size());
    EXPECT_EQ(out.back()->Unsigned().find("txn1") != std::string::npos, c.hasTxn) << out.back()->Unsigned();
  }
  // The shared event objects never carry it.
  EXPECT_EQ(events.back().Event->Unsigned().find("txn1"), std::string::npos);
  // Without a device there is nobody to match, so the events are still returned but without the
  // transaction ID.
  auto none = db_->StreamEventsToEvents(nullptr, events);
  EXPECT_EQ(none.back()->Unsigned().find("txn1"), std::string::npos);
}

}  // namespace
}  // namespace korvalin::syncapi::storage::testing
