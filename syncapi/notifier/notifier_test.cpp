/*
 * Checks which waiting devices a change wakes, where their streams stand afterwards and when idle
 * streams are dropped. Most cases follow one pattern: Wait opens a listener and takes the device's
 * signal at the current position, an update is fed to the notifier, and Woken tells whether that
 * signal fired. A fired signal stays fired, so a device has to wait anew before a further update
 * can be checked on it. The notifier's clock is a fake one moved by hand, while the cases with
 * threads wait in real time.
 */
#include "syncapi/notifier/notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/testing/clock.h"
#include "syncapi/testing/events.h"

namespace korvalin::syncapi::notifier {
namespace {

using ::testing::ElementsAre;
using types::StreamingToken;

// Sets the event position alone; the notifier merges such a token into its own, so positions of
// other kinds raised earlier stay.
StreamingToken PDU(int64_t p) {
  StreamingToken t;
  t.PDUPosition = p;
  return t;
}

class NotifierTest : public ::testing::Test {
 protected:
  // A device waiting from the notifier's current position; Woken tells
  // whether anything reached it since.
  struct Waiter {
    // Held as long as the waiter lives, which keeps the clean-up from dropping the stream.
    UserDeviceStreamListener listener;
    std::shared_ptr<Signal> signal;
    bool Woken() { return signal->Fired(); }
  };
  Waiter Wait(const std::string& user, const std::string& device = "D") {
    types::SyncRequest req;
    req.Device.UserID = user;
    req.Device.ID = device;
    Waiter w{n.GetListener(req), nullptr};
    // With the notifier's own position as since, the stream cannot be ahead, so this is the live
    // signal and not one fired beforehand.
    w.signal = w.listener.GetNotifyChannel(n.CurrentPosition());
    return w;
  }
  // Each event takes the next position, the first being 1. Room and users stay empty, because the
  // notifier reads the room from the event.
  void Event(const hollowmere::HeaderedEvent& ev) { n.OnNewEvent(ev, "", {}, PDU(++pos)); }

  // Must be declared before n, whose initialiser takes it.
  std::shared_ptr<clocks::testing::FakeClock> clock = std::make_shared<clocks::testing::FakeClock>();
  Notifier n{StreamingToken{}, clock};
  syncapi::testing::EventFactory f;
  int64_t pos = 0;
};

TEST_F(NotifierTest, JoinWakesTheJoinerAndTheMembers) {
  auto create = f.Create("!r:test", "@alice:test");
  Event(f.Member("!r:test", "@alice:test", "join", {create}));
  Waiter alice = Wait("@alice:test");
  // Not a member yet, so bob is woken only if his own join counts for the wake it causes.
  Waiter bob = Wait("@bob:test");
  Waiter carol = Wait("@carol:test");
  Event(f.Member("!r:test", "@bob:test", "join", {create}));
  EXPECT_TRUE(alice.Woken());
  EXPECT_TRUE(bob.Woken());
  EXPECT_FALSE(carol.Woken());
  Waiter bobAgain = Wait("@bob:test");
  StreamingToken typing;
  typing.TypingPosition = 1;
  n.OnNewTyping("!r:test", typing);
  EXPECT_TRUE(bobAgain.Woken());
  EXPECT_EQ(n.CurrentPosition().TypingPosition, 1);
  // The stream got the merged position, events at 2 and typing at 1, not the bare typing token.
  EXPECT_EQ(bobAgain.listener.GetSyncPosition(), n.CurrentPosition());
}

TEST_F(NotifierTest, LeaveWakesTheLeaverOnceAndInviteAddsNobody) {
  auto create = f.Create("!r:test", "@alice:test");
  Event(f.Member("!r:test", "@alice:test", "join", {create}));
  Event(f.Member("!r:test", "@bob:test", "join", {create}));
  for (const char* membership : {"leave", "ban"}) {
    SCOPED_TRACE(membership);
    // Brings bob back for the second round, after the leave of the first. In the first round it
    // repeats the join above, which leaves the set as it was.
    Event(f.Member("!r:test", "@bob:test", "join", {create}));
    Waiter bob = Wait("@bob:test");
    Event(f.Member("!r:test", "@bob:test", membership, {create}, "@alice:test"));
    EXPECT_TRUE(bob.Woken());
    // Waits from after the removal, so a wake here would mean that bob still counted as joined.
    Waiter later = Wait("@bob:test");
    Event(f.Message("!r:test", "@alice:test", "after", {create}));
    EXPECT_FALSE(later.Woken());
  }
  Waiter carol = Wait("@carol:test");
  Event(f.Member("!r:test", "@carol:test", "invite", {create}, "@alice:test"));
  EXPECT_TRUE(carol.Woken());
  // Bob went with the ban, and the invite woke carol without making her a member.
  EXPECT_THAT(n.JoinedUsers("!r:test"), ElementsAre("@alice:test"));
}

// The room's members with a stream are woken whichever of the two is the
// bigger set, and a waiter outside the room is not.
TEST_F(NotifierTest, RoomEventsWakeTheMembersWithAStream) {
  struct Case {
    int members;
    int waitingMembers;
    int waitingOthers;
  };
  // Streams of earlier rounds remain, since the clock stands still. At the message, 3 members meet
  // 7 users with a stream and the members are walked; then 40 meet 9 and the streams are walked;
  // then 5 meet 12 and it is the members again.
  for (const Case& c : {Case{3, 1, 6}, Case{40, 2, 1}, Case{5, 5, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.members << " members");
    // A room of its own for each round, so that its joined set starts empty.
    const std::string room = "!r" + std::to_string(c.members) + ":test";
    auto create = f.Create(room, "@m0:test");
    for (int i = 0; i < c.members; ++i) {
      Event(f.Member(room, "@m" + std::to_string(i) + ":test", "join", {create}));
    }
    std::vector<Waiter> members, others;
    for (int i = 0; i < c.waitingMembers; ++i) members.push_back(Wait("@m" + std::to_string(i) + ":test"));
    for (int i = 0; i < c.waitingOthers; ++i) others.push_back(Wait("@o" + std::to_string(i) + ":test"));
    Event(f.Message(room, "@m0:test", "hi", {create}));
    for (auto& w : members) EXPECT_TRUE(w.Woken());
    for (auto& w : others) EXPECT_FALSE(w.Woken());
    // An invite wakes its target besides the members.
    Waiter invited = Wait("@invited:test");
    Event(f.Member(room, "@invited:test", "invite", {create}, "@m0:test"));
    EXPECT_TRUE(invited.Woken());
    // Receipts reach the same users.
    members.clear();
    // The members' earlier signals have fired, so the receipt needs new ones.
    for (int i = 0; i < c.waitingMembers; ++i) members.push_back(Wait("@m" + std::to_string(i) + ":test"));
    others.clear();
    for (int i = 0; i < c.waitingOthers; ++i) others.push_back(Wait("@o" + std::to_string(i) + ":test"));
    StreamingToken receipt;
    receipt.ReceiptPosition = c.members;
    n.OnNewReceipt(room, receipt);
    for (auto& w : members) EXPECT_TRUE(w.Woken());
    for (auto& w : others) EXPECT_FALSE(w.Woken());
  }
}

TEST_F(NotifierTest, UnreadableMembershipStillWakesTheRoom) {
  auto create = f.Create("!r:test", "@alice:test");
  Event(f.Member("!r:test", "@alice:test", "join", {create}));
  Waiter alice = Wait("@alice:test");
  // A number where a string belongs: the membership cannot be read, so bob is not added, yet alice
  // is woken as a member of the room.
  Event(f.State("!r:test", "m.room.member", "@bob:test", boost::json::object{{"membership", 5}}, {create}));
  EXPECT_TRUE(alice.Woken());
  EXPECT_THAT(n.JoinedUsers("!r:test"), ElementsAre("@alice:test"));
}

TEST_F(NotifierTest, PeeksWakeOnlyTheirDevice) {
  auto create = f.Create("!r:test", "@alice:test");
  // No join is sent in this test, so the room has no joined users and its events can reach a
  // device only through the peek.
  Waiter peeker = Wait("@bob:test", "PEEK");
  // Keeps its one signal through the start, the message and the end of the peek, none of which may
  // fire it.
  Waiter other = Wait("@bob:test", "OTHER");
  // Starting and ending a peek is news for the peeking device alone: its
  // next sync shows the room, or that it went.
  n.OnNewPeek("!r:test", "@bob:test", "PEEK", PDU(++pos));
  EXPECT_TRUE(peeker.Woken());
  Waiter peeking = Wait("@bob:test", "PEEK");
  Event(f.Message("!r:test", "@alice:test", "hi", {create}));
  EXPECT_TRUE(peeking.Woken());
  Waiter leaving = Wait("@bob:test", "PEEK");
  n.OnRetirePeek("!r:test", "@bob:test", "PEEK", PDU(++pos));
  EXPECT_TRUE(leaving.Woken());
  EXPECT_FALSE(other.Woken());
  Waiter after = Wait("@bob:test", "PEEK");
  Event(f.Message("!r:test", "@alice:test", "again", {create}));
  EXPECT_FALSE(after.Woken());
}

TEST_F(NotifierTest, UserAndDeviceWakeUps) {
  Waiter d1 = Wait("@u:test", "D1");
  Waiter d2 = Wait("@u:test", "D2");
  StreamingToken toDevice;
  toDevice.SendToDevicePosition = 3;
  // D1 is not named and must sleep on; the device without a stream is passed over.
  n.OnNewSendToDevice("@u:test", {"D2", "NEVER-SYNCED"}, toDevice);
  EXPECT_FALSE(d1.Woken());
  EXPECT_TRUE(d2.Woken());
  EXPECT_EQ(n.StreamCount(), 2u);  // waking made no stream
  StreamingToken account;
  account.AccountDataPosition = 4;
  Waiter d2again = Wait("@u:test", "D2");
  n.OnNewAccountData("@u:test", account);
  EXPECT_TRUE(d1.Woken());
  EXPECT_TRUE(d2again.Woken());
  EXPECT_EQ(d2again.listener.GetSyncPosition(), account);  // the update token itself
  // The account data token carries no such position, yet the 3 from before stays, as the notifier
  // merges updates.
  EXPECT_EQ(n.CurrentPosition().SendToDevicePosition, 3);
  Waiter d1again = Wait("@u:test", "D1");
  StreamingToken keys;
  keys.DeviceListPosition = {0, 9};
  n.OnNewKeyChange(keys, "@u:test");
  EXPECT_TRUE(d1again.Woken());
  Waiter invited = Wait("@v:test");
  StreamingToken invite;
  invite.InvitePosition = 2;
  n.OnNewInvite(invite, "@v:test");
  EXPECT_TRUE(invited.Woken());
  Waiter nobody = Wait("@w:test");
  // Names no event, room or user, so it raises the position and wakes nobody; the call after it
  // does the waking.
  n.OnNewEvent(std::nullopt, "", {}, PDU(++pos));
  n.OnNewEvent(std::nullopt, "", {"@w:test"}, PDU(++pos));
  EXPECT_TRUE(nobody.Woken());
}

TEST_F(NotifierTest, NotifyChannelFollowsTheSincePosition) {
  Waiter w = Wait("@u:test");
  StreamingToken old = n.CurrentPosition();
  n.OnNewEvent(std::nullopt, "", {"@u:test"}, PDU(++pos));
  // The stream stands at 1 now: a since of 0 gets a signal that has fired already, a since of 1
  // the live one, and a since of 11 the live one too, as 1 is not after 11.
  EXPECT_TRUE(w.listener.GetNotifyChannel(old)->Fired());
  auto live = w.listener.GetNotifyChannel(n.CurrentPosition());
  EXPECT_FALSE(live->Fired());
  StreamingToken ahead = n.CurrentPosition();
  ahead.PDUPosition += 10;
  EXPECT_FALSE(w.listener.GetNotifyChannel(ahead)->Fired());
  n.OnNewEvent(std::nullopt, "", {"@u:test"}, PDU(++pos));
  EXPECT_TRUE(live->Fired());
}

// A woken waiter's next request takes the notifier's lock while the rest
// of a big room is still being woken: past the first few, the signals fire
// after the wake has released it.
TEST_F(NotifierTest, SignalsFireWithoutTheNotifiersLock) {
  auto create = f.Create("!r:test", "@a:test");
  Event(f.Member("!r:test", "@a:test", "join", {create}));
  std::vector<std::string> users;
  // As many waiters as may fire under the lock. Streams are woken in order of user ID, so @m0 to
  // @m7 take the early places and @z, the ninth, is left for after the release. @a has no stream
  // and takes no place.
  for (size_t i = 0; i < kWakeFirst; ++i) users.push_back("@m" + std::to_string(i) + ":test");
  for (const auto& user : users) Event(f.Member("!r:test", user, "join", {create}));
  Event(f.Member("!r:test", "@z:test", "join", {create}));
  std::vector<Waiter> first;
  for (const auto& user : users) first.push_back(Wait(user));
  Waiter last = Wait("@z:test");  // the last of the room's members
  const StreamingToken since = n.CurrentPosition();
  std::promise<std::pair<StreamingToken, bool>> next;  // the next request's position and whether it has news
  std::future<std::pair<StreamingToken, bool>> seen = next.get_future();
  std::thread request;
  last.signal->OnFire([&] {
    // The callback runs on the thread that is inside Event. The request needs another one: if the
    // lock were still held, taking it here would block the very thread that has to release it.
    request = std::thread([&] {
      types::SyncRequest req;
      req.Device.UserID = "@z:test";
      req.Device.ID = "D";
      StreamingToken current = n.CurrentPosition();
      UserDeviceStreamListener l = n.GetListener(req);
      // since dates from before the message, so the stream is past it and the signal comes back
      // fired.
      next.set_value({current, l.GetNotifyChannel(since)->Fired()});
    });
    // Bounded only so that a wake holding the lock fails here rather than
    // hanging the test; it ends at once otherwise.
    EXPECT_EQ(seen.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the next request waited for the wake's lock";
  });
  Event(f.Message("!r:test", "@a:test", "hello", {create}));
  // The callback ran before Event returned, so the thread has been started by now.
  request.join();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto [current, news] = seen.get();
  EXPECT_EQ(current.PDUPosition, pos);
  EXPECT_TRUE(news);
  for (auto& w : first) EXPECT_TRUE(w.Woken());
}

TEST_F(NotifierTest, IdleStreamsGoAfterFiveMinutes) {
  { Waiter dropped = Wait("@dropped:test"); }  // closed at once
  clock->Advance(std::chrono::minutes(4) + std::chrono::seconds(59));
  // The temporary is destroyed at the end of the statement, which closes its listener. "dropped"
  // has been idle for 299 of the 300 seconds.
  Wait("@a:test");                 // a listener opened and closed now; the clean-up ran
  EXPECT_EQ(n.StreamCount(), 2u);  // not yet five minutes
  clock->Advance(std::chrono::seconds(2));
  // At 301 seconds "dropped" is past its time, but the last clean-up was at 299 and the next is
  // due at 359.
  Wait("@b:test");  // within a minute of the last clean-up: none runs
  EXPECT_EQ(n.StreamCount(), 3u);
  clock->Advance(std::chrono::minutes(1));
  // At 361 seconds whatever closed before 61 goes: "dropped" closed at 0, "a" at 299 and "b" at
  // 301. With "c" added there are three again.
  Wait("@c:test");
  EXPECT_EQ(n.StreamCount(), 3u);  // "dropped" went; "a" and "b" stay
  clock->Advance(std::chrono::minutes(10));
  // At 961 seconds the limit is 661, so "a", "b" and "c" go and only the new stream is left.
  Wait("@d:test");
  EXPECT_EQ(n.StreamCount(), 1u);
}

TEST_F(NotifierTest, StreamWithAListenerSurvivesCleanUp) {
  Waiter held = Wait("@held:test");
  for (int i = 0; i < 5; ++i) {
    clock->Advance(std::chrono::hours(1));
    // Each round's clean-up drops the stream of the round before and the call makes it anew, so
    // there is one beside the held one.
    Wait("@other:test");
  }
  EXPECT_EQ(n.StreamCount(), 2u);
  n.OnNewEvent(std::nullopt, "", {"@held:test"}, PDU(++pos));
  EXPECT_TRUE(held.Woken());
}

TEST_F(NotifierTest, WaitEndsOnSignalTimeoutOrContext) {
  Waiter w = Wait("@u:test");
  EXPECT_EQ(w.signal->Wait(Context::Background(), std::chrono::milliseconds(0)), Signal::Outcome::TimedOut);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the wait begins, so Wait has to end with Done long before its hour is up.
  cancel();
  EXPECT_EQ(w.signal->Wait(ctx, std::chrono::hours(1)), Signal::Outcome::Done);
  // The event may land before or after Wait begins; a signal that has fired already ends the wait
  // as well.
  std::thread waker([&] { n.OnNewEvent(std::nullopt, "", {"@u:test"}, PDU(++pos)); });
  EXPECT_EQ(w.signal->Wait(Context::Background(), std::chrono::hours(1)), Signal::Outcome::Fired);
  waker.join();
}

// Many producers and waiters: every waiter that opened its listener before
// an event for its user is woken by it.
TEST_F(NotifierTest, NoWakeUpIsLost) {
  constexpr int kUsers = 16, kRounds = 200;
  std::atomic<int64_t> counter{0};
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  std::atomic<bool> stop{false};
  for (int u = 0; u < kUsers; ++u) {
    waiters.emplace_back([&, u] {
      const std::string user = "@u" + std::to_string(u) + ":test";
      for (int r = 0; r < kRounds; ++r) {
        types::SyncRequest req;
        req.Device.UserID = user;
        req.Device.ID = "D";
        UserDeviceStreamListener l = n.GetListener(req);
        // An event between these two calls moves the stream past the position just read, and the
        // signal then comes back fired, so nothing slips through the gap.
        auto sig = l.GetNotifyChannel(l.GetSyncPosition());
        ASSERT_EQ(sig->Wait(Context::Background(), std::chrono::hours(1)), Signal::Outcome::Fired);
        ++woken;
      }
    });
  }
  std::thread producer([&] {
    // Sends until all 3200 wakes (16 users, 200 rounds) are counted. Each round needs an event of
    // its own after it begins, so a fixed number of events could leave the last waiters asleep.
    while (woken.load() < kUsers * kRounds) {
      int64_t p = ++counter;
      std::vector<std::string> all;
      for (int u = 0; u < kUsers; ++u) all.push_back("@u" + std::to_string(u) + ":test");
      n.OnNewEvent(std::nullopt, "", all, PDU(p));
      std::this_thread::yield();
    }
    stop = true;
  });
  for (auto& t : waiters) t.join();
  producer.join();
  EXPECT_EQ(woken.load(), kUsers * kRounds);
}

}  // namespace
}  // namespace korvalin::syncapi::notifier
