/*
 * Turns a change of a room's current state into changes of its users' membership rows, and
 * collects the output events that go with them. updateMemberships pairs the removed and added
 * entries by state key, loads the events behind them in one read, and hands each member change to
 * updateMembership. That method picks the old and new membership, opens a row updater for the
 * target user and passes it to the invite, join or leave step. The list of outputs is moved
 * through every step and handed back, so outputs keep the order of the changes.
 */
#include "roomserver/internal/input/membership.h"

#include <algorithm>
#include <map>
#include <utility>

#include "hollowmere/identifiers.h"
#include "internal/goformat.h"
#include "roomserver/internal/helpers/helpers.h"
#include "roomserver/internal/input/process.h"

namespace korvalin::roomserver::input {

namespace {

// Lets the state key tuple serve as a std::map key. Its order is also the order in which the
// changes come out.
struct tupleLess {
  bool operator()(const types::StateKeyTuple& a, const types::StateKeyTuple& b) const { return a.LessThan(b); }
};

// The event in by is the one that ends the invite: its state key gives the target user and its ID
// the retiring event.
api::OutputEvent retireInvite(const std::string& inviteEventID, const hollowmere::Event& by,
                              const std::string& membership) {
  api::OutputEvent out;
  out.Type = api::OutputTypeRetireInviteEvent;
  out.RetireInviteEvent =
      api::OutputRetireInviteEvent{inviteEventID, by.StateKey().value_or(""), by.EventID(), membership};
  return out;
}

}  // namespace

std::vector<stateChange> pairUpChanges(const std::vector<types::StateEntry>& removed,
                                       const std::vector<types::StateEntry>& added) {
  // One slot per tuple, shared by both lists. If a tuple has entry 12 in removed and 40 in added,
  // the result is one change with removedEventNID 12 and addedEventNID 40, not two changes.
  std::map<types::StateKeyTuple, stateChange, tupleLess> tuples;
  auto at = [&](const types::StateEntry& e) -> stateChange& {
    stateChange& c = tuples[e.Tuple()];
    // A slot that operator[] has just made has no tuple of its own yet. Callers read type and
    // state key from the change, not from the map key, so it is copied in here.
    static_cast<types::StateKeyTuple&>(c) = e.Tuple();
    return c;
  };
  // The two loops fill different fields, so a tuple found in just one list keeps 0 on the other
  // side. Should a list name a tuple twice, its last entry wins.
  for (const auto& e : added) at(e).addedEventNID = e.EventNID;
  for (const auto& e : removed) at(e).removedEventNID = e.EventNID;
  std::vector<stateChange> out;
  out.reserve(tuples.size());
  for (auto& [tuple, change] : tuples) out.push_back(change);
  return out;
}

std::vector<stateChange> membershipChanges(const std::vector<types::StateEntry>& removed,
                                           const std::vector<types::StateEntry>& added) {
  std::vector<stateChange> out;
  for (const auto& c : pairUpChanges(removed, added)) {
    if (c.EventTypeNID == types::MRoomMemberNID) out.push_back(c);
  }
  return out;
}

Result<std::vector<api::OutputEvent>> RoomEventProcessor::updateMemberships(
    Context ctx, storage::LatestEventsUpdater& updater, const std::vector<types::StateEntry>& removed,
    const std::vector<types::StateEntry>& added) {
  std::vector<stateChange> changes = membershipChanges(removed, added);
  std::vector<types::EventNID> eventNIDs;
  for (const auto& c : changes) {
    // 0 stands for no event on that side, so it must not be looked up.
    if (c.addedEventNID != types::EventNID{0}) eventNIDs.push_back(c.addedEventNID);
    if (c.removedEventNID != types::EventNID{0}) eventNIDs.push_back(c.removedEventNID);
  }
  std::vector<types::Event> events;
  if (!eventNIDs.empty()) {
    KV_ASSIGN_OR_RETURN(events, DB->Events(ctx, eventNIDs));
  }
  // Events come back in ascending NID order.
  auto find = [&](types::EventNID nid) -> const hollowmere::Event* {
    if (nid == types::EventNID{0}) return nullptr;
    // The binary search relies on that order; unsorted events could be missed.
    auto it = std::lower_bound(events.begin(), events.end(), nid,
                               [](const types::Event& e, types::EventNID n) { return e.EventNID < n; });
    // lower_bound stops at the first NID that is not smaller. With events 12 and 40, a search for
    // 20 lands on 40, and this check turns that into null.
    if (it == events.end() || it->EventNID != nid) return nullptr;
    // Points into events, which must stay unchanged while updateMembership uses the result.
    return &*it;
  };

  std::vector<api::OutputEvent> updates;
  for (const auto& c : changes) {
    // The list is moved in and assigned back from the result. An error at one change ends the
    // loop, and the outputs gathered so far are not returned.
    KV_ASSIGN_OR_RETURN(updates, updateMembership(updater, c.EventStateKeyNID, find(c.removedEventNID),
                                                  find(c.addedEventNID), std::move(updates)));
  }
  return updates;
}

Result<std::vector<api::OutputEvent>> RoomEventProcessor::updateMembership(storage::LatestEventsUpdater& updater,
                                                                           types::EventStateKeyNID targetUserNID,
                                                                           const hollowmere::Event* remove,
                                                                           const hollowmere::Event* add,
                                                                           std::vector<api::OutputEvent> updates) {
  // A side without an event counts as leave, so a user's first invite is a move from leave to
  // invite.
  std::string oldMembership = "leave";
  std::string newMembership = "leave";
  if (remove) {
    KV_ASSIGN_OR_RETURN(oldMembership, remove->Membership());
  }
  if (add) {
    KV_ASSIGN_OR_RETURN(newMembership, add->Membership());
  }
  // A join replaced by a join (a profile change) still moves the row.
  if (oldMembership == newMembership && newMembership != "join") return updates;

  // A member event that left the state with no successor is a leave.
  const hollowmere::Event* ev = add;
  // With only a removed event, its sender and event ID are the ones recorded for the leave.
  if (!ev) {
    ev = remove;
    newMembership = "leave";
  }
  // Opened after the early return above, so an unchanged membership never asks for an updater.
  KV_ASSIGN_OR_RETURN(auto mu, updater.MembershipUpdater(targetUserNID, isLocalTarget(*ev)));

  if (newMembership == "invite") {
    return helpers::UpdateToInviteMembership(*mu, *ev, std::move(updates), updater.RoomVersion());
  }
  if (newMembership == "join") return updateToJoinMembership(*mu, *ev, std::move(updates));
  if (newMembership == "leave" || newMembership == "ban") {
    return updateToLeaveMembership(*mu, *ev, newMembership, std::move(updates));
  }
  // Any other membership is an error, which updateMemberships passes on to its caller.
  return Errorf("input: membership {} is not one of the allowed values", GoQuote(newMembership));
}

// Tests the server of the user the event is about, not of its sender: state key "@u:a" is local
// when ServerName is "a". A missing or malformed state key counts as not local.
bool RoomEventProcessor::isLocalTarget(const hollowmere::Event& event) const {
  const auto& stateKey = event.StateKey();
  if (!stateKey) return false;
  auto split = hollowmere::SplitID('@', *stateKey);
  return split.ok() && split->server == ServerName;
}

Result<std::vector<api::OutputEvent>> updateToJoinMembership(storage::MembershipUpdater& mu,
                                                             const hollowmere::Event& add,
                                                             std::vector<api::OutputEvent> updates) {
  // The row is joined already, as in a profile change: it is pointed at the new event, and no
  // invite output is made.
  if (mu.IsJoin()) {
    KV_TRY(mu.SetToJoin(add.Sender(), add.EventID(), true).error());
    return updates;
  }
  KV_ASSIGN_OR_RETURN(auto retired, mu.SetToJoin(add.Sender(), add.EventID(), false));
  for (const auto& id : retired) updates.push_back(retireInvite(id, add, "join"));
  return updates;
}

Result<std::vector<api::OutputEvent>> updateToLeaveMembership(storage::MembershipUpdater& mu,
                                                              const hollowmere::Event& add,
                                                              const std::string& newMembership,
                                                              std::vector<api::OutputEvent> updates) {
  if (mu.IsLeave()) return updates;
  KV_ASSIGN_OR_RETURN(auto retired, mu.SetToLeave(add.Sender(), add.EventID()));
  // SetToLeave is the same call for a leave and a ban; the difference lives on in the membership
  // of these outputs.
  for (const auto& id : retired) updates.push_back(retireInvite(id, add, newMembership));
  return updates;
}

}  // namespace korvalin::roomserver::input
