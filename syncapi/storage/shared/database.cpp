/*
 * Serves the sync API's reads and writes on top of one object per table, and holds the logic that
 * spans several tables. Simple reads go straight to a table object, while writes are lambdas
 * handed to Writer, most of which copy the new stream position out to the caller. WriteEvent is
 * the central write: it files an event, its place in the topology, the gaps behind it and the
 * state it changes in one transaction, then notes the room's position in memory. The two state
 * delta calls run all their reads in one transaction and build one list of room changes for a
 * user. The in-memory positions are guarded by roomsMu_ and answer nothing until
 * KeepRoomPositionsFrom has been called.
 */
#include "syncapi/storage/shared/database.h"

#include <algorithm>
#include <set>

#include "internal/eventutil/eventutil.h"
#include "internal/log.h"

namespace korvalin::syncapi::storage::shared {

using sqlutil::Txn;

namespace {

// A failure wrapped with the name of the call, as the callers report it.
template <class T>
Result<T> named(Result<T> r, std::string_view name) {
  if (!r.ok()) return Wrap(r.error(), name);
  return r;
}

// Oldest first. The sort is stable, so events with equal positions keep the order in which they
// were fetched.
void sortByPosition(std::vector<types::StreamEvent>& events) {
  std::stable_sort(events.begin(), events.end(), [](const types::StreamEvent& a, const types::StreamEvent& b) {
    return a.StreamPosition < b.StreamPosition;
  });
}

// The state of a left room as it stood at the leave: nothing after it.
std::vector<types::StreamEvent> upTo(const std::vector<types::StreamEvent>& events, StreamPosition pos) {
  // The bound is inclusive, so the leave event itself is kept: from positions 4, 7 and 9 with pos
  // 7, the events at 4 and 7 remain. Each event is tested on its own, so the input need not be
  // sorted.
  std::vector<types::StreamEvent> out;
  for (const auto& ev : events) {
    if (ev.StreamPosition <= pos) out.push_back(ev);
  }
  return out;
}

}  // namespace

// An empty string stands for every case without a usable answer: another event type, another
// user's membership, or content whose membership cannot be read. The delta walks below skip all
// three alike, so a malformed member event does not fail a sync.
std::string MembershipFromEvent(const hollowmere::Event& ev, const std::string& userID) {
  if (ev.Type() != "m.room.member" || !ev.StateKeyEquals(userID)) return "";
  auto m = ev.Membership();
  return m.ok() ? *m : "";
}

Result<std::vector<korvalin::consumers::PartitionOffset>> Database::PartitionOffsets(Context ctx,
                                                                                     const std::string& topic) {
  return PartitionOffsetStatements.PartitionOffsets(ctx, topic);
}

Error Database::SetPartitionOffset(Context ctx, const std::string& topic, int32_t partition, int64_t offset) {
  return PartitionOffsetStatements.SetPartitionOffset(ctx, topic, partition, offset);
}

Result<StreamPosition> Database::MaxStreamPositionForPDUs(Context ctx) {
  return named(OutputEvents->SelectMaxEventID(ctx, nullptr), "d.OutputEvents.SelectMaxEventID");
}

Result<StreamPosition> Database::MaxStreamPositionForReceipts(Context ctx) {
  return named(Receipts->SelectMaxReceiptID(ctx, nullptr), "d.Receipts.SelectMaxReceiptID");
}

Result<StreamPosition> Database::MaxStreamPositionForInvites(Context ctx) {
  return named(Invites->SelectMaxInviteID(ctx, nullptr), "d.Invites.SelectMaxInviteID");
}

Result<StreamPosition> Database::MaxStreamPositionForSendToDeviceMessages(Context ctx) {
  return named(SendToDevice->SelectMaxSendToDeviceMessageID(ctx, nullptr),
               "d.SendToDevice.SelectMaxSendToDeviceMessageID");
}

Result<StreamPosition> Database::MaxStreamPositionForAccountData(Context ctx) {
  return named(AccountData->SelectMaxAccountDataID(ctx, nullptr), "d.AccountData.SelectMaxAccountDataID");
}

Result<std::vector<hollowmere::HeaderedEvent>> Database::CurrentState(Context ctx, const std::string& roomID,
                                                                      const hollowmere::StateFilter& stateFilter,
                                                                      const std::vector<std::string>& excludeEventIDs) {
  return CurrentRoomState->SelectCurrentState(ctx, nullptr, roomID, stateFilter, excludeEventIDs);
}

Result<std::vector<hollowmere::HeaderedEvent>> Database::GetStateEventsForRoom(
    Context ctx, const std::string& roomID, const hollowmere::StateFilter& stateFilter) {
  return CurrentRoomState->SelectCurrentState(ctx, nullptr, roomID, stateFilter, {});
}

Result<hollowmere::HeaderedEvent> Database::GetStateEvent(Context ctx, const std::string& roomID,
                                                          const std::string& evType, const std::string& stateKey) {
  return CurrentRoomState->SelectStateEvent(ctx, roomID, evType, stateKey);
}

Result<std::vector<std::string>> Database::RoomIDsWithMembership(Context ctx, const std::string& userID,
                                                                 const std::string& membership) {
  return CurrentRoomState->SelectRoomIDsWithMembership(ctx, nullptr, userID, membership);
}

Result<std::map<std::string, std::vector<std::string>>> Database::AllJoinedUsersInRooms(Context ctx) {
  return CurrentRoomState->SelectJoinedUsers(ctx);
}

Result<std::map<std::string, std::vector<types::PeekingDevice>>> Database::AllPeekingDevicesInRooms(Context ctx) {
  return Peeks->SelectPeekingDevices(ctx);
}

Result<RecentEventsResult> Database::RecentEvents(Context ctx, const std::string& roomID, const Range& r,
                                                  const hollowmere::RoomEventFilter& eventFilter,
                                                  bool chronologicalOrder, bool onlySyncEvents) {
  KV_ASSIGN_OR_RETURN(tables::RecentEvents res, OutputEvents->SelectRecentEvents(ctx, nullptr, roomID, r, eventFilter,
                                                                                 chronologicalOrder, onlySyncEvents));
  return RecentEventsResult{std::move(res.Events), res.Limited};
}

Result<std::vector<types::StreamEvent>> Database::GetEventsInStreamingRange(
    Context ctx, const types::StreamingToken& from, const types::StreamingToken& to, const std::string& roomID,
    const hollowmere::RoomEventFilter& eventFilter, bool backwards) {
  // Only the PDU positions of the tokens count here. From and to go in as given, and the backwards
  // flag tells the query which way they run.
  Range r{from.PDUPosition, to.PDUPosition, backwards};
  if (backwards) {
    // The two false arguments are the chronological order and the sync-only limit, in the same
    // places as in RecentEvents above.
    KV_ASSIGN_OR_RETURN(tables::RecentEvents res,
                        OutputEvents->SelectRecentEvents(ctx, nullptr, roomID, r, eventFilter, false, false));
    // A member of a local object is not moved implicitly on return, so the explicit move is what
    // saves copying the list.
    return std::move(res.Events);
  }
  return OutputEvents->SelectEarlyEvents(ctx, nullptr, roomID, r, eventFilter);
}

Result<std::vector<types::StreamEvent>> Database::GetEventsInTopologicalRange(
    Context ctx, const types::TopologyToken& from, const types::TopologyToken& to, const std::string& roomID,
    const hollowmere::RoomEventFilter& eventFilter, bool backwards) {
  // Backwards the newer token bounds the range from above; forwards the
  // older one bounds it from below. A bound names a depth and a stream
  // position: the range runs (lower, upper] in that order.
  const types::TopologyToken& lower = backwards ? to : from;
  // Going backwards from depth 9, position 40 to depth 5, position 20 gives lower (5, 20) and
  // upper (9, 40). Going forwards, the same range is asked for with from and to exchanged.
  const types::TopologyToken& upper = backwards ? from : to;
  KV_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                      Topology->SelectEventIDsInRange(ctx, nullptr, roomID, lower.Depth, lower.PDUPosition, upper.Depth,
                                                      upper.PDUPosition, eventFilter, !backwards));
  // Nothing in the range is an ordinary result, and the second query is spared.
  if (ids.empty()) return std::vector<types::StreamEvent>{};
  return OutputEvents->SelectEvents(ctx, nullptr, ids);
}

// An ID that is not stored is left out of the result rather than reported as an error, and
// RedactEvent relies on this when it tests for an empty list. The result can therefore be shorter
// than the request and must not be matched to it by index.
Result<std::vector<hollowmere::HeaderedEvent>> Database::Events(Context ctx, const std::vector<std::string>& eventIDs) {
  KV_ASSIGN_OR_RETURN(std::vector<types::StreamEvent> found, OutputEvents->SelectEvents(ctx, nullptr, eventIDs));
  // With no device given, no transaction ID is added to the events.
  return StreamEventsToEvents(nullptr, found);
}

Result<std::pair<StreamPosition, StreamPosition>> Database::PositionInTopology(Context ctx,
                                                                               const std::string& eventID) {
  return Topology->SelectPositionInTopology(ctx, nullptr, eventID);
}

Result<types::TopologyToken> Database::EventPositionInTopology(Context ctx, const std::string& eventID) {
  KV_ASSIGN_OR_RETURN(auto pos, Topology->SelectPositionInTopology(ctx, nullptr, eventID));
  return types::TopologyToken{pos.first, pos.second};
}

Result<types::TopologyToken> Database::MaxTopologicalPosition(Context ctx, const std::string& roomID) {
  KV_ASSIGN_OR_RETURN(auto pos, Topology->SelectMaxPositionInTopology(ctx, nullptr, roomID));
  return types::TopologyToken{pos.first, pos.second};
}

// Only the first event is looked up, so the caller must put the event to page back from at the
// front of the list. An empty list gives a default token and no error.
Result<types::TopologyToken> Database::GetBackwardTopologyPos(Context ctx,
                                                              const std::vector<types::StreamEvent>& events) {
  if (events.empty()) return types::TopologyToken{};
  KV_ASSIGN_OR_RETURN(types::TopologyToken token, EventPositionInTopology(ctx, events.front().Event->EventID()));
  // The upper bound of a topological range is inclusive, so the token steps back once. Used as the
  // start of a backwards read, it then leaves out the event it was taken from.
  token.Decrement();
  return token;
}

Result<std::map<std::string, std::vector<std::string>>> Database::BackwardExtremitiesForRoom(
    Context ctx, const std::string& roomID) {
  return BackwardExtremities->SelectBackwardExtremitiesForRoom(ctx, roomID);
}

Result<InviteEventsResult> Database::InviteEventsInRange(Context ctx, const std::string& targetUserID, const Range& r) {
  KV_ASSIGN_OR_RETURN(tables::InvitesInRange res, Invites->SelectInviteEventsInRange(ctx, nullptr, targetUserID, r));
  return InviteEventsResult{std::move(res.Invites), std::move(res.Retired)};
}

Result<std::vector<types::Peek>> Database::PeeksInRange(Context ctx, const std::string& userID,
                                                        const std::string& deviceID, const Range& r) {
  return Peeks->SelectPeeksInRange(ctx, nullptr, userID, deviceID, r);
}

Result<ReceiptsResult> Database::RoomReceiptsAfter(Context ctx, const std::vector<std::string>& roomIDs,
                                                   StreamPosition streamPos) {
  KV_ASSIGN_OR_RETURN(auto res, Receipts->SelectRoomReceiptsAfter(ctx, roomIDs, streamPos));
  return ReceiptsResult{res.first, std::move(res.second)};
}

// Runs the same query as RoomReceiptsAfter but drops the position that comes with the receipts,
// for callers that need only the list.
Result<std::vector<eduserver::api::OutputReceiptEvent>> Database::GetRoomReceipts(
    Context ctx, const std::vector<std::string>& roomIDs, StreamPosition streamPos) {
  KV_ASSIGN_OR_RETURN(auto res, Receipts->SelectRoomReceiptsAfter(ctx, roomIDs, streamPos));
  return std::move(res.second);
}

Result<std::map<std::string, std::vector<std::string>>> Database::GetAccountDataInRange(
    Context ctx, const std::string& userID, const Range& r, const hollowmere::EventFilter& accountDataFilter) {
  return AccountData->SelectAccountDataInRange(ctx, userID, r, accountDataFilter);
}

Result<hollowmere::Filter> Database::GetFilter(Context ctx, const std::string& localpart, const std::string& filterID) {
  return Filter->SelectFilter(ctx, localpart, filterID);
}

Result<SendToDeviceResult> Database::SendToDeviceUpdatesForSync(Context ctx, const std::string& userID,
                                                                const std::string& deviceID, StreamPosition from,
                                                                StreamPosition to) {
  auto res = SendToDevice->SelectSendToDeviceMessages(ctx, nullptr, userID, deviceID, from, to);
  if (!res.ok()) return Errorf("d.SendToDevice.SelectSendToDeviceMessages: {}", res.error());
  return SendToDeviceResult{res->first, std::move(res->second)};
}

Result<StreamPosition> Database::AddInviteEvent(Context ctx, const hollowmere::HeaderedEvent& inviteEvent) {
  // The lambda fills this by reference, and it is read only after Do has returned without an
  // error. On a failure KV_TRY leaves the method first, so the caller gets the error and no
  // position. The write methods below that return a position follow the same pattern.
  StreamPosition pos = 0;
  // The writer's own failure (begin or commit) is a failure too.
  KV_TRY(Writer->Do(DB.get(), nullptr, [&](Txn* txn) -> Error {
    KV_ASSIGN_OR_RETURN(pos, Invites->InsertInviteEvent(ctx, txn, inviteEvent));
    return {};
  }));
  return pos;
}

// Gives position 0 and no error when there was no such invite, so a caller has to read 0 as
// "nothing changed" and not as a new position in the stream.
Result<StreamPosition> Database::RetireInviteEvent(Context ctx, const std::string& inviteEventID) {
  StreamPosition pos = 0;
  KV_TRY(Writer->Do(DB.get(), nullptr, [&](Txn* txn) -> Error {
    // The result is kept whole instead of being unpacked at once, because the missing row has to
    // be told apart from real failures before the macro would return it.
    auto r = Invites->DeleteInviteEvent(ctx, txn, inviteEventID);
    // An invite never stored retires nothing.
    if (!r.ok() && Is(r.error(), sqlutil::ErrNoRows)) return {};
    KV_ASSIGN_OR_RETURN(pos, std::move(r));
    return {};
  }));
  return pos;
}

Result<StreamPosition> Database::AddPeek(Context ctx, const std::string& roomID, const std::string& userID,
                                         const std::string& deviceID) {
  StreamPosition pos = 0;
  KV_TRY(Writer->Do(DB.get(), nullptr, [&](Txn* txn) -> Error {
    KV_ASSIGN_OR_RETURN(pos, Peeks->InsertPeek(ctx, txn, roomID, userID, deviceID));
    return {};
  }));
  return pos;
}

Result<StreamPosition> Database::DeletePeek(Context ctx, const std::string& roomID, const std::string& userID,
                                            const std::string& deviceID) {
  StreamPosition pos = 0;
  KV_TRY(Writer->Do(DB.get(), nullptr, [&](Txn* txn) -> Error {
    auto r = Peeks->DeletePeek(ctx, txn, roomID, userID, deviceID);
    // Ending a peek that does not exist is a success that leaves the position at 0, as with an
    // invite that was not stored. Calling this twice for the same peek is therefore harmless.
    if (!r.ok() && Is(r.error(), sqlutil::ErrNoRows)) return {};
    KV_ASSIGN_OR_RETURN(pos, std::move(r));
    return {};
  }));
  return pos;
}

Result<StreamPosition> Database::DeletePeeks(Context ctx, const std::string& roomID, const std::string& userID) {
  StreamPosition pos = 0;
  KV_TRY(Writer->Do(DB.get(), nullptr, [&](Txn* txn) -> Error {
    // Unlike DeletePeek, this takes no device ID, so the request covers the user and the room as a
    // whole. Having no peek there is again a success with position 0.
    auto r = Peeks->DeletePeeks(ctx, txn, roomID, userID);
    if (!r.ok() && Is(r.error(), sqlutil::ErrNoRows)) return {};
    KV_ASSIGN_OR_RETURN(pos, std::move(r));
    return {};
  }));
  return pos;
}

// The content of the account data does not pass through here. What is recorded is that this type
// of data changed for the user and room, and at which position.
Result<StreamPosition> Database::UpsertAccountData(Context ctx, const std::string& userID, const std::string& roomID,
                                                   const std::string& dataType) {
  StreamPosition pos = 0;
  KV_TRY(Writer->Do(DB.get(), nullptr, [&](Txn* txn) -> Error {
    KV_ASSIGN_OR_RETURN(pos, AccountData->InsertAccountData(ctx, txn, userID, roomID, dataType));
    return {};
  }));
  return pos;
}

Result<StreamPosition> Database::StoreReceipt(Context ctx, const std::string& roomID, const std::string& receiptType,
                                              const std::string& userID, const std::string& eventID,
                                              hollowmere::Timestamp timestamp) {
  StreamPosition pos = 0;
  KV_TRY(Writer->Do(DB.get(), nullptr, [&](Txn* txn) -> Error {
    KV_ASSIGN_OR_RETURN(pos, Receipts->UpsertReceipt(ctx, txn, roomID, receiptType, userID, eventID, timestamp));
    return {};
  }));
  return pos;
}

Result<StreamPosition> Database::StoreNewSendForDeviceMessage(Context ctx, const std::string& userID,
                                                              const std::string& deviceID,
                                                              const eduserver::api::SendToDeviceEvent& message) {
  // A message without content is stored with a JSON null in its place, so the content key is
  // present in either case. Content that is there but cannot be read fails the call.
  boost::json::value content = nullptr;
  if (!message.Content.Empty()) {
    KV_ASSIGN_OR_RETURN(content, message.Content.Value());
  }
  // The message is turned into text before the writer is entered, so content that cannot be
  // serialised fails without a transaction having been started for it.
  KV_ASSIGN_OR_RETURN(std::string js,
                      json::Marshal(boost::json::object{
                          {"sender", message.Sender}, {"type", message.Type}, {"content", std::move(content)}}));
  StreamPosition pos = 0;
  KV_TRY(Writer->Do(DB.get(), nullptr, [&](Txn* txn) -> Error {
    KV_ASSIGN_OR_RETURN(pos, SendToDevice->InsertSendToDeviceMessage(ctx, txn, userID, deviceID, js));
    return {};
  }));
  return pos;
}

// A failure is logged here with the user and the device and is also returned, so a caller that
// only passes it on need not log it again.
Error Database::CleanSendToDeviceUpdates(Context ctx, const std::string& userID, const std::string& deviceID,
                                         StreamPosition pos) {
  Error err = Writer->Do(DB.get(), nullptr, [&](Txn* txn) -> Error {
    return SendToDevice->DeleteSendToDeviceMessages(ctx, txn, userID, deviceID, pos);
  });
  if (err) {
    LoggerFromContext(ctx).WithError(err).Errorf("Failed to clean up old send-to-device messages for user {} device {}",
                                                 GoQuote(userID), GoQuote(deviceID));
  }
  return err;
}

Error Database::PurgeRoomState(Context ctx, const std::string& roomID) {
  // Only the current state table is asked to drop the room. The stored events, the topology and
  // the memberships are not touched by this call.
  return Writer->Do(DB.get(), nullptr, [&](Txn* txn) -> Error {
    if (Error e = CurrentRoomState->DeleteRoomStateForRoom(ctx, txn, roomID)) {
      return Errorf("d.CurrentRoomState.DeleteRoomStateForRoom: {}", e);
    }
    return {};
  });
}

// Keeps the record of gaps in a room's history: events that a stored event names as its
// predecessors but that are not stored themselves. It runs inside WriteEvent's transaction, so the
// event and the gaps behind it are saved or dropped together.
Error Database::handleBackwardExtremities(Context ctx, Txn* txn, const hollowmere::HeaderedEvent& ev) {
  // This event is missing no longer.
  KV_TRY(BackwardExtremities->DeleteBackwardExtremity(ctx, txn, ev->RoomID(), ev->EventID()));
  const std::vector<std::string>& prevs = ev->PrevEventIDs();
  // An event without predecessors, such as the one that creates a room, has no gap behind it.
  if (prevs.empty()) return {};
  // Only whether each is stored matters: no event is loaded for it.
  KV_ASSIGN_OR_RETURN(std::set<std::string> have, OutputEvents->SelectStoredEventIDs(ctx, txn, prevs));
  for (const auto& prev : prevs) {
    // Storing E with predecessors A and B, where only A is stored, records the single pair E and
    // B. That gap stays open until B itself is written and the delete at the top of this method is
    // run for it.
    if (have.contains(prev)) continue;
    KV_TRY(BackwardExtremities->InsertsBackwardExtremity(ctx, txn, ev->RoomID(), ev->EventID(), prev));
  }
  return {};
}

// Everything derived from the event is written in the same transaction, so a failure at any step
// returns an error from the lambda and the caller gets no position. The order matters: the insert
// yields the position that the topology, the memberships and the current state are then filed
// under.
Result<StreamPosition> Database::WriteEvent(Context ctx, const hollowmere::HeaderedEvent& ev,
                                            const std::vector<hollowmere::HeaderedEvent>& addStateEvents,
                                            const std::vector<std::string>& addStateEventIDs,
                                            const std::vector<std::string>& removeStateEventIDs,
                                            const std::optional<roomserver::api::TransactionID>& transactionID,
                                            bool excludeFromSync) {
  StreamPosition pos = 0;
  KV_TRY(Writer->Do(DB.get(), nullptr, [&](Txn* txn) -> Error {
    auto inserted =
        OutputEvents->InsertEvent(ctx, txn, ev, addStateEventIDs, removeStateEventIDs, transactionID, excludeFromSync);
    if (!inserted.ok()) return Errorf("d.OutputEvents.InsertEvent: {}", inserted.error());
    pos = *inserted;
    if (auto t = Topology->InsertEventInTopology(ctx, txn, ev, pos); !t.ok()) {
      return Errorf("d.Topology.InsertEventInTopology: {}", t.error());
    }
    if (Error e = handleBackwardExtremities(ctx, txn, ev)) return Errorf("d.handleBackwardExtremities: {}", e);
    // An event that changes no state is finished here. This return leaves only the lambda, so the
    // writer still completes the transaction and the position is still noted below.
    if (addStateEvents.empty() && removeStateEventIDs.empty()) return {};
    // Removals come before additions. An event named in both lists therefore ends up in the
    // current state, while the other order would delete the row just written.
    for (const auto& id : removeStateEventIDs) {
      if (Error e = CurrentRoomState->DeleteRoomStateByEventID(ctx, txn, id)) {
        return Errorf("d.CurrentRoomState.DeleteRoomStateByEventID: {}", e);
      }
    }
    for (const auto& added : addStateEvents) {
      // Only an event with no state key at all is passed over. An empty key is still a key, and
      // many state events use one.
      if (!added->StateKey()) continue;
      // Stays unset for anything but a member event, so the state row can tell "no membership"
      // from an actual value.
      std::optional<std::string> membership;
      if (added->Type() == "m.room.member") {
        auto m = added->Membership();
        // Here an unreadable membership fails the whole write, unlike in MembershipFromEvent,
        // because the value would be stored and later queried.
        if (!m.ok()) return Errorf("event.Membership: {}", m.error());
        membership = *m;
        if (Error e = Memberships->UpsertMembership(ctx, txn, added, pos, added->Depth())) {
          return Errorf("d.Memberships.UpsertMembership: {}", e);
        }
      }
      // Added state is filed under the position of the event being written, not under a position
      // of its own. If an event at position 50 brings in three older state events, all three rows
      // get 50, and so a reader that is at 49 can see them as new. The membership row above gets
      // the same position but keeps the added event's own depth.
      if (Error e = CurrentRoomState->UpsertRoomState(ctx, txn, added, membership, pos)) {
        return Errorf("d.CurrentRoomState.UpsertRoomState: {}", e);
      }
    }
    return {};
  }));
  // Reached only when the write has succeeded, so a failed one leaves no trace in memory. It comes
  // before the return so that a caller holding the new position already finds it reflected in
  // MayHaveEventsAfter.
  noteRoomEvent(ev->RoomID(), pos);
  return pos;
}

// Switches on the in-memory record of each room's last event. Events written before this call are
// not in that record, so latest must not be lower than the position of any of them; otherwise
// MayHaveEventsAfter could deny an event that exists.
void Database::KeepRoomPositionsFrom(StreamPosition latest) {
  std::lock_guard<std::mutex> g(roomsMu_);
  positionsFrom_ = latest;
}

void Database::noteRoomEvent(const std::string& roomID, StreamPosition pos) {
  std::lock_guard<std::mutex> g(roomsMu_);
  // Before tracking is switched on, positions are dropped, since nothing reads them until then.
  if (!positionsFrom_) return;
  StreamPosition& last = lastRoomEvent_[roomID];
  // Concurrent writes may arrive here out of order. If 8 is noted first and 7 after it, the
  // maximum keeps 8, so a room's position does not move back.
  last = std::max(last, pos);
}

// A false answer is definite and lets a caller skip a query, while true means only that the caller
// has to look. With tracking from 100 and a room last noted at 120, position 90 gives true because
// the record does not reach back that far, 110 gives true, and 120 gives false.
bool Database::MayHaveEventsAfter(const std::string& roomID, StreamPosition pos) {
  std::lock_guard<std::mutex> g(roomsMu_);
  if (!positionsFrom_ || pos < *positionsFrom_) return true;
  auto it = lastRoomEvent_.find(roomID);
  // A room not in the map has had no event noted since tracking began, so for a position within
  // the tracked span the answer is false.
  return it != lastRoomEvent_.end() && it->second > pos;
}

Result<std::string> Database::PutFilter(Context ctx, const std::string& localpart, const hollowmere::Filter& filter) {
  std::string id;
  // No database is handed to the writer and the transaction argument is ignored, so the insert
  // runs without a transaction from here. It still goes through Writer like the other writes.
  KV_TRY(Writer->Do(nullptr, nullptr, [&](Txn*) -> Error {
    KV_ASSIGN_OR_RETURN(id, Filter->InsertFilter(ctx, filter, localpart));
    return {};
  }));
  return id;
}

Error Database::RedactEvent(Context ctx, const std::string& redactedEventID,
                            const hollowmere::HeaderedEvent& redactedBecause) {
  KV_ASSIGN_OR_RETURN(std::vector<hollowmere::HeaderedEvent> found, Events(ctx, {redactedEventID}));
  // A redaction can name an event that this database does not hold. That is logged and counted as
  // success, so the caller is not held up by it.
  if (found.empty()) {
    LoggerFromContext(ctx)
        .WithField("event_id", redactedEventID)
        .WithField("redaction_event", redactedBecause->EventID())
        .Warn("missing redacted event for redaction");
    return {};
  }
  // The redaction goes in first and the event it applies to second. Swapping the two would compile
  // just as well, as both have the same type.
  KV_ASSIGN_OR_RETURN(hollowmere::Event redacted, eventutil::RedactEvent(redactedBecause.Unwrap(), found[0].Unwrap()));
  // The redacted event is wrapped again with the room version of the stored one, so the
  // replacement keeps the version it was stored with.
  hollowmere::HeaderedEvent stored = redacted.Headered(found[0].RoomVersion);
  return Writer->Do(nullptr, nullptr, [&](Txn*) -> Error { return OutputEvents->UpdateEventJSON(ctx, stored); });
}

// Gives exactly one event for each input, in the same order. The device may be null, in which case
// the events are passed on as they are.
std::vector<hollowmere::HeaderedEvent> Database::StreamEventsToEvents(const userapi::api::Device* device,
                                                                      const std::vector<types::StreamEvent>& in) {
  std::vector<hollowmere::HeaderedEvent> out;
  out.reserve(in.size());
  for (const auto& se : in) {
    const hollowmere::Event& ev = se.Event.Unwrap();
    // The transaction ID is shown only to the session that sent the event, so that this client can
    // match it to its own pending message. Session and sender must both match: another session of
    // the same user gets the event without the ID.
    if (device && se.TransactionID && se.TransactionID->SessionID == device->SessionID &&
        ev.Sender() == device->UserID) {
      // The event objects may be shared with other readers: the device's
      // transaction ID goes on a copy of its own.
      auto copy = hollowmere::NewEventFromTrustedJSONWithEventID(ev.EventID(), ev.JSON(), ev.Redacted(), ev.Version());
      Error err = copy.ok()
                      ? copy->SetUnsignedField("transaction_id", boost::json::value(se.TransactionID->TransactionID))
                      : copy.error();
      if (!err) {
        out.push_back(copy->Headered(se.Event.RoomVersion));
        continue;
      }
      Log().WithField("event_id", ev.EventID()).WithError(err).Warn("Failed to add transaction ID to event");
    }
    // Also reached when making the copy or setting the field has failed. The client then gets the
    // event without its transaction ID, which is better than a gap in the timeline.
    out.push_back(se.Event);
  }
  return out;
}

// Starts the transaction for a group of reads that have to agree with each other. The caller owns
// it and must end it, as both delta methods do with EndTransactionWithCheck.
Result<std::unique_ptr<Txn>> Database::readOnlySnapshot(Context ctx) {
  auto txn = DB->Begin(ctx);
  if (!txn.ok()) return Errorf("d.readOnlySnapshot: {}", txn.error());
  // The text is optional, and an empty one means that a plain transaction is used. When present it
  // must be the first statement, because PostgreSQL does not accept a change of isolation level
  // after a query has run in the transaction.
  if (!ReadOnlySnapshotText.empty()) {
    if (auto r = (*txn)->Exec(ctx, ReadOnlySnapshotText); !r.ok()) {
      return Errorf("d.readOnlySnapshot: {}", r.error());
    }
  }
  return std::move(*txn);
}

// Looks for the events in the output table first and asks the current state table only for the
// rest. An event that neither table returns is left out of the result.
Result<std::vector<types::StreamEvent>> Database::fetchMissingStateEvents(Context ctx, Txn* txn,
                                                                          const std::vector<std::string>& eventIDs) {
  KV_ASSIGN_OR_RETURN(std::vector<types::StreamEvent> events, OutputEvents->SelectEvents(ctx, txn, eventIDs));
  std::set<std::string> have;
  for (const auto& e : events) have.insert(e.Event->EventID());
  std::vector<std::string> missing;
  for (const auto& id : eventIDs) {
    if (!have.contains(id)) missing.push_back(id);
  }
  if (missing.empty()) return events;
  KV_ASSIGN_OR_RETURN(std::vector<types::StreamEvent> fromState,
                      CurrentRoomState->SelectEventsWithEventIDs(ctx, txn, missing));
  // A shortfall is logged and not treated as an error. Of five IDs with three found in the first
  // table and one in the second, the log says got 1, wanted 2, and four events are returned.
  if (fromState.size() != missing.size()) {
    LoggerFromContext(ctx).Warnf("Failed to map all event IDs to events (got {}, wanted {})", fromState.size(),
                                 missing.size());
  }
  for (auto& e : fromState) events.push_back(std::move(e));
  return events;
}

Result<std::map<std::string, std::vector<types::StreamEvent>>> Database::fetchStateEvents(
    Context ctx, Txn* txn, const tables::StateNeeded& roomToEventIDSet,
    const std::map<std::string, types::StreamEvent>& eventIDToEvent) {
  std::map<std::string, std::vector<types::StreamEvent>> state;
  std::vector<std::string> missing;
  for (const auto& [room, ids] : roomToEventIDSet) {
    // The entry is created even if none of the room's events turn out to be needed, so a room in
    // the range can appear in the result with an empty list.
    auto& list = state[room];
    for (const auto& [id, needed] : ids) {
      // An ID marked false is not wanted in the result, so it is neither added nor looked up.
      if (!needed) continue;
      auto it = eventIDToEvent.find(id);
      if (it != eventIDToEvent.end()) {
        list.push_back(it->second);
      } else {
        missing.push_back(id);
      }
    }
  }
  if (!missing.empty()) {
    KV_ASSIGN_OR_RETURN(std::vector<types::StreamEvent> found, fetchMissingStateEvents(ctx, txn, missing));
    // The missing IDs of all rooms are fetched in one call, so each event is put back under the
    // room it names itself.
    for (auto& e : found) state[e.Event->RoomID()].push_back(std::move(e));
  }
  // A room's events in stream order, so that a membership change read later
  // in the walk is the later one.
  for (auto& [room, list] : state) sortByPosition(list);
  return state;
}

Result<std::vector<types::StreamEvent>> Database::currentStateStreamEventsForRoom(
    Context ctx, Txn* txn, const std::string& roomID, const hollowmere::StateFilter& stateFilter) {
  KV_ASSIGN_OR_RETURN(std::vector<hollowmere::HeaderedEvent> events,
                      CurrentRoomState->SelectCurrentState(ctx, txn, roomID, stateFilter, {}));
  std::vector<types::StreamEvent> out;
  out.reserve(events.size());
  for (auto& e : events) {
    // Only the event is filled in, not its stream position. Lists from here must therefore not be
    // sorted by position or cut with upTo.
    types::StreamEvent se;
    se.Event = std::move(e);
    out.push_back(std::move(se));
  }
  return out;
}

// Collects the user's room changes in the range: peeked rooms first, then rooms with a membership
// other than join, then every room the user is joined to now. The joined room IDs are also
// returned on their own.
Result<StateDeltasResult> Database::GetStateDeltas(Context ctx, const userapi::api::Device* device, const Range& r,
                                                   const std::string& userID,
                                                   const hollowmere::StateFilter& stateFilter) {
  KV_ASSIGN_OR_RETURN(std::unique_ptr<Txn> txn, readOnlySnapshot(ctx));
  StateDeltasResult res;
  // The reads sit in a lambda so that an early return from any of them leaves only the lambda, and
  // the transaction is still ended below.
  auto body = [&]() -> Error {
    KV_ASSIGN_OR_RETURN(tables::StateInRange inRange, OutputEvents->SelectStateInRange(ctx, txn.get(), r, stateFilter));
    KV_ASSIGN_OR_RETURN(auto state, fetchStateEvents(ctx, txn.get(), inRange.Needed, inRange.Events));

    KV_ASSIGN_OR_RETURN(std::vector<types::Peek> peeks,
                        Peeks->SelectPeeksInRange(ctx, txn.get(), userID, device ? device->ID : "", r));
    for (const auto& peek : peeks) {
      // A new peek has to show the room from the start, so its entry is replaced by the full
      // current state. An older peek keeps only what changed in the range.
      if (peek.New) {
        KV_ASSIGN_OR_RETURN(state[peek.RoomID],
                            currentStateStreamEventsForRoom(ctx, txn.get(), peek.RoomID, stateFilter));
      }
      if (!peek.Deleted) {
        res.Deltas.push_back({peek.RoomID, StreamEventsToEvents(device, state[peek.RoomID]), "peek", 0});
      }
    }

    for (auto& [room, events] : state) {
      // Walks a copy for two reasons: a join replaces the list while the loop is running, which
      // would invalidate its iterators, and the replacement has no stream positions for upTo to
      // compare.
      const std::vector<types::StreamEvent> walked = events;
      for (const auto& ev : walked) {
        std::string membership = MembershipFromEvent(ev.Event.Unwrap(), userID);
        if (membership.empty()) continue;
        if (membership == "join") {
          // A join in the range shows the room's whole state.
          KV_ASSIGN_OR_RETURN(events, currentStateStreamEventsForRoom(ctx, txn.get(), room, stateFilter));
          continue;
        }
        // With events at 10, 12, 15 and 17, a join at 10 and a leave at 15, the delta holds 10, 12
        // and 15. The user does not get the state set at 17, after the leave. The position of the
        // leave goes into the delta, while peek and join deltas carry 0.
        res.Deltas.push_back(
            {room, StreamEventsToEvents(device, upTo(walked, ev.StreamPosition)), membership, ev.StreamPosition});
        break;
      }
    }

    KV_ASSIGN_OR_RETURN(res.JoinedRoomIDs,
                        CurrentRoomState->SelectRoomIDsWithMembership(ctx, txn.get(), userID, "join"));
    // Each joined room gets a delta even if none of its state changed in the range. Its state list
    // is then empty.
    for (const auto& room : res.JoinedRoomIDs) {
      auto it = state.find(room);
      res.Deltas.push_back(
          {room,
           it == state.end() ? std::vector<hollowmere::HeaderedEvent>{} : StreamEventsToEvents(device, it->second),
           "join", 0});
    }
    return {};
  };
  Error err = body();
  // The error is passed by address as well, so it is tested only after the transaction has ended
  // and not straight after the body.
  sqlutil::EndTransactionWithCheck(txn.get(), !err, &err);
  if (err) return err;
  return res;
}

// Differs from GetStateDeltas in giving joined and peeked rooms their whole current state whether
// or not anything changed in the range. The deltas are gathered in a map keyed by room, so a room
// appears once and a later step overrides an earlier one: peek, then the latest membership, then
// join.
Result<StateDeltasResult> Database::GetStateDeltasForFullStateSync(Context ctx, const userapi::api::Device* device,
                                                                   const Range& r, const std::string& userID,
                                                                   const hollowmere::StateFilter& stateFilter) {
  KV_ASSIGN_OR_RETURN(std::unique_ptr<Txn> txn, readOnlySnapshot(ctx));
  StateDeltasResult res;
  auto body = [&]() -> Error {
    std::map<std::string, types::StateDelta> deltas;
    KV_ASSIGN_OR_RETURN(std::vector<types::Peek> peeks,
                        Peeks->SelectPeeksInRange(ctx, txn.get(), userID, device ? device->ID : "", r));
    for (const auto& peek : peeks) {
      // New and older peeks are treated alike here, since both get the full state. Only an ended
      // peek is left out.
      if (peek.Deleted) continue;
      KV_ASSIGN_OR_RETURN(auto events, currentStateStreamEventsForRoom(ctx, txn.get(), peek.RoomID, stateFilter));
      deltas[peek.RoomID] = {peek.RoomID, StreamEventsToEvents(device, events), "peek", 0};
    }

    KV_ASSIGN_OR_RETURN(tables::StateInRange inRange, OutputEvents->SelectStateInRange(ctx, txn.get(), r, stateFilter));
    KV_ASSIGN_OR_RETURN(auto state, fetchStateEvents(ctx, txn.get(), inRange.Needed, inRange.Events));
    for (const auto& [room, events] : state) {
      // The user's latest membership change in the range decides.
      for (auto ev = events.rbegin(); ev != events.rend(); ++ev) {
        std::string membership = MembershipFromEvent(ev->Event.Unwrap(), userID);
        if (membership.empty()) continue;
        // A latest membership of join adds nothing here, because the joined rooms are handled
        // below. With a leave at 15 and a join at 20, the walk from the end meets 20 first and
        // stops, so the old leave is not reported.
        if (membership != "join") {
          deltas[room] = {room, StreamEventsToEvents(device, upTo(events, ev->StreamPosition)), membership,
                          ev->StreamPosition};
        }
        break;
      }
    }

    KV_ASSIGN_OR_RETURN(res.JoinedRoomIDs,
                        CurrentRoomState->SelectRoomIDsWithMembership(ctx, txn.get(), userID, "join"));
    for (const auto& room : res.JoinedRoomIDs) {
      KV_ASSIGN_OR_RETURN(auto events, currentStateStreamEventsForRoom(ctx, txn.get(), room, stateFilter));
      // Replaces whatever the steps above stored for the room, so a room that is both peeked and
      // joined is reported only as joined.
      deltas[room] = {room, StreamEventsToEvents(device, events), "join", 0};
    }
    // The map is ordered, so the deltas come out sorted by room ID and not grouped by kind as in
    // GetStateDeltas.
    for (auto& [room, delta] : deltas) res.Deltas.push_back(std::move(delta));
    return {};
  };
  Error err = body();
  sqlutil::EndTransactionWithCheck(txn.get(), !err, &err);
  if (err) return err;
  return res;
}

}  // namespace korvalin::syncapi::storage::shared
