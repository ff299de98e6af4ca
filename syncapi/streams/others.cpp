// The typing, receipt, invite, send-to-device and account-data streams.

#include <fmt/format.h>

#include "internal/crypto.h"
#include "internal/log.h"
#include "syncapi/internal/keychange.h"
#include "syncapi/streams/streams.h"

namespace korvalin::syncapi::streams {

namespace bj = boost::json;

namespace {

// Keeps the rooms whose membership is exactly "join"; invited or left rooms get no typing or
// receipt news through it.
std::vector<std::string> joinedRoomsOf(const SyncRequest& req) {
  std::vector<std::string> rooms;
  for (const auto& [room, membership] : req.Rooms) {
    if (membership == "join") rooms.push_back(room);
  }
  return rooms;
}

hollowmere::ClientEvent accountDataEvent(const std::string& type, const std::string& content) {
  hollowmere::ClientEvent ev;
  ev.Type = type;
  // Empty content would not be valid JSON in the event, so it becomes an empty object.
  ev.Content = content.empty() ? "{}" : content;
  return ev;
}

// Lets a Setup method dereference the result without a check of its own: a failed read panics here
// with the stream's name, so only a good result gets back to the caller.
Result<StreamPosition> setupFrom(Result<StreamPosition> max, const char* what) {
  if (!max.ok()) Log().WithError(max.error()).Panicf("failed to read the latest {} position", what);
  return max;
}

}  // namespace

StreamPosition TypingStreamProvider::IncrementalSync(Context ctx, SyncRequest& req, StreamPosition from,
                                                     StreamPosition to) {
  for (const std::string& room : joinedRoomsOf(req)) {
    auto users = EDUCache->GetTypingUsersIfUpdatedAfter(room, from);
    // No value means the room's typing users did not change after from. A list that is present but
    // empty still goes out, as {"user_ids":[]}, which tells the client that nobody types any more.
    if (!users) continue;
    bj::array ids;
    for (const auto& u : *users) ids.emplace_back(u);
    auto content = json::Marshal(bj::object{{"user_ids", std::move(ids)}});
    if (!content.ok()) {
      req.Log.WithError(content.error()).Error("json.Marshal failed");
      // Handing back from instead of to leaves the stream where it was, so the next sync covers
      // the same range again. The other incremental syncs here answer their failures the same way.
      return from;
    }
    hollowmere::ClientEvent ev;
    ev.Type = "m.typing";
    ev.Content = *content;
    JoinEntry(req.Response, room).Ephemeral.push_back(std::move(ev));
  }
  return to;
}

void ReceiptStreamProvider::Setup() {
  Advance(*setupFrom(DB->MaxStreamPositionForReceipts(Context::Background()), "receipt"));
}

StreamPosition ReceiptStreamProvider::IncrementalSync(Context ctx, SyncRequest& req, StreamPosition from,
                                                      StreamPosition to) {
  // No receipt since the request's position: nothing to read (most
  // wake-ups are for other news).
  if (from == to) return to;
  // The read has a lower bound only. It can return receipts newer than to, which is why the end of
  // this method returns the position the read reached.
  auto receipts = DB->RoomReceiptsAfter(ctx, joinedRoomsOf(req), from);
  if (!receipts.ok()) {
    req.Log.WithError(receipts.error()).Error("p.DB.RoomReceiptsAfter failed");
    return from;
  }
  if (receipts->Receipts.empty() || receipts->Position == 0) return to;
  // Room -> event ID -> user -> timestamp; a later receipt of the same user
  // on the same event replaces the earlier.
  std::map<std::string, std::map<std::string, eduserver::api::ReceiptMRead>> byRoom;
  // A user with receipts on two events of a room keeps both, one under each event ID; only a
  // repeat on the same event overwrites.
  for (const auto& r : receipts->Receipts) byRoom[r.RoomID][r.EventID].User[r.UserID] = {r.Timestamp};
  for (const auto& [room, events] : byRoom) {
    bj::object content;
    // Builds one object per room, keyed by event ID, so a room gets a single m.receipt event
    // however many receipts it has.
    for (const auto& [eventID, read] : events) content[eventID] = read.ToJSON();
    auto js = json::Marshal(content);
    if (!js.ok()) {
      req.Log.WithError(js.error()).Error("json.Marshal failed");
      return from;
    }
    hollowmere::ClientEvent ev;
    ev.Type = "m.receipt";
    ev.RoomID = room;
    ev.Content = *js;
    JoinEntry(req.Response, room).Ephemeral.push_back(std::move(ev));
  }
  // Not to: with to at 7 and a receipt read at 9, returning 7 would send that receipt again in the
  // next sync.
  return receipts->Position;
}

void InviteStreamProvider::Setup() {
  Advance(*setupFrom(DB->MaxStreamPositionForInvites(Context::Background()), "invite"));
}

StreamPosition InviteStreamProvider::IncrementalSync(Context ctx, SyncRequest& req, StreamPosition from,
                                                     StreamPosition to) {
  if (from == to) return to;  // an empty range
  auto invites = DB->InviteEventsInRange(ctx, req.Device.UserID, types::Range{from, to, false});
  if (!invites.ok()) {
    req.Log.WithError(invites.error()).Error("p.DB.InviteEventsInRange failed");
    return from;
  }
  for (const auto& [room, ev] : invites->Invites) req.Response.Rooms.Invite[room] = types::NewInviteResponse(ev);
  for (const auto& [room, ev] : invites->Retired) {
    // An invite also retires when the user accepts it, and a leave would then contradict the join.
    // Only joins already in the response count, so whatever fills Rooms.Join has to run before
    // this stream.
    if (req.Response.Rooms.Join.contains(room)) continue;
    // The same made-up leave for the same room and position.
    hollowmere::ClientEvent leave;
    leave.Type = "m.room.member";
    leave.Content = R"({"membership":"leave"})";
    leave.Sender = req.Device.UserID;
    leave.StateKey = req.Device.UserID;
    leave.RoomID = room;
    leave.OriginServerTS = hollowmere::TimestampNow();
    // Hashes the room ID followed by the position, for example "!a:b12" for room "!a:b" and to 12,
    // so a repeated sync to the same position gives the same event ID. The timestamp is not part
    // of the hash, as it differs from call to call.
    leave.EventID = "$" + crypto::Base64URLEncodeUnpadded(crypto::SHA256(room + std::to_string(to)));
    types::LeaveResponse lr;
    lr.Timeline.Events.push_back(std::move(leave));
    req.Response.Rooms.Leave[room] = std::move(lr);
  }
  return to;
}

void SendToDeviceStreamProvider::Setup() {
  Advance(*setupFrom(DB->MaxStreamPositionForSendToDeviceMessages(Context::Background()), "send-to-device"));
}

StreamPosition SendToDeviceStreamProvider::IncrementalSync(Context ctx, SyncRequest& req, StreamPosition from,
                                                           StreamPosition to) {
  auto updates = DB->SendToDeviceUpdatesForSync(req.Context, req.Device.UserID, req.Device.ID, from, to);
  if (!updates.ok()) {
    req.Log.WithError(updates.error()).Error("p.DB.SendToDeviceUpdatesForSync failed");
    return from;
  }
  // Returns before the cleanup, so a sync that finds no new messages deletes nothing.
  if (updates->Messages.empty()) return updates->Position;
  // Coming back with from acknowledges what came before it.
  if (Error err = DB->CleanSendToDeviceUpdates(req.Context, req.Device.UserID, req.Device.ID, from)) {
    req.Log.WithError(err).Error("p.DB.CleanSendToDeviceUpdates failed");
    return from;
  }
  // Messages join the response only after the cleanup worked. On a failure above, the client gets
  // none of them and the unchanged position, and reads them again next time.
  for (const auto& m : updates->Messages) req.Response.ToDevice.push_back(m.SendToDeviceEvent);
  return updates->Position;
}

void AccountDataStreamProvider::Setup() {
  Advance(*setupFrom(DB->MaxStreamPositionForAccountData(Context::Background()), "account data"));
}

StreamPosition AccountDataStreamProvider::CompleteSync(Context ctx, SyncRequest& req) {
  userapi::api::QueryAccountDataRequest q{req.Device.UserID, "", ""};
  userapi::api::QueryAccountDataResponse res;
  if (Error err = userAPI_->QueryAccountData(ctx, q, res)) {
    req.Log.WithError(err).Error("p.userAPI.QueryAccountData failed");
    return LatestPosition(ctx);
  }
  for (const auto& [type, content] : res.GlobalAccountData) {
    req.Response.AccountData.push_back(accountDataEvent(type, content));
  }
  // Room data is added only to rooms the response already holds as joined, so the joined rooms
  // must be filled in before this runs. Data of other rooms is left out.
  for (auto& [room, jr] : req.Response.Rooms.Join) {
    auto data = res.RoomAccountData.find(room);
    if (data == res.RoomAccountData.end()) continue;
    for (const auto& [type, content] : data->second) jr.AccountData.push_back(accountDataEvent(type, content));
  }
  return LatestPosition(ctx);
}

StreamPosition AccountDataStreamProvider::IncrementalSync(Context ctx, SyncRequest& req, StreamPosition from,
                                                          StreamPosition to) {
  if (from == to) return to;  // an empty range
  hollowmere::EventFilter filter;
  filter.Limit = 20;
  auto changed = DB->GetAccountDataInRange(ctx, req.Device.UserID, types::Range{from, to, false}, filter);
  if (!changed.ok()) {
    req.Log.WithError(changed.error()).Error("p.DB.GetAccountDataInRange failed");
    return from;
  }
  for (const auto& [room, dataTypes] : *changed) {
    // Room data goes with a joined room; a room the user is not in gets no
    // entry of its own from it.
    if (!room.empty() && !req.Response.Rooms.Join.contains(room) && req.Rooms[room] != "join") continue;
    // The range names only the types that changed. The content is asked for one type at a time and
    // is what the user API holds now, which can be newer than to.
    for (const auto& type : dataTypes) {
      userapi::api::QueryAccountDataRequest q{req.Device.UserID, room, type};
      userapi::api::QueryAccountDataResponse res;
      if (Error err = userAPI_->QueryAccountData(ctx, q, res)) {
        req.Log.WithError(err).Error("p.userAPI.QueryAccountData failed");
        continue;
      }
      if (!room.empty()) {
        auto roomData = res.RoomAccountData.find(room);
        // A type the user API no longer returns is skipped rather than sent with empty content.
        if (roomData == res.RoomAccountData.end()) continue;
        auto item = roomData->second.find(type);
        if (item == roomData->second.end()) continue;
        JoinEntry(req.Response, room).AccountData.push_back(accountDataEvent(type, item->second));
      } else {
        auto item = res.GlobalAccountData.find(type);
        if (item == res.GlobalAccountData.end()) continue;
        req.Response.AccountData.push_back(accountDataEvent(type, item->second));
      }
    }
  }
  return to;
}

void DeviceListStreamProvider::Setup() {
  // A complete sync before the next key change gives this position. Left at
  // the start of the log, the sync after it read the whole log and told of
  // every user in it as changed.
  keyserver::api::QueryKeyChangesRequest req;
  req.Partition = -1;
  req.Offset = -2;
  req.ToOffset = -1;
  keyserver::api::QueryKeyChangesResponse res;
  keyAPI_->QueryKeyChanges(Context::Background(), req, res);
  // The query reports failure inside the response. Unlike the other Setup methods, this one only
  // warns and leaves the stream at its initial position.
  if (res.Error) {
    Log().WithField("error", res.Error->Err).Warn("Failed to read the latest key change position");
    return;
  }
  if (res.Offset > 0) Advance(LogPosition{res.Partition, res.Offset});
}

// Adds nothing to the response; the client just gets the position from which its next incremental
// sync looks for key changes.
LogPosition DeviceListStreamProvider::CompleteSync(Context ctx, SyncRequest& req) { return LatestPosition(ctx); }

LogPosition DeviceListStreamProvider::IncrementalSync(Context ctx, SyncRequest& req, LogPosition from, LogPosition to) {
  // Writes the device list changes straight into the response. It runs on the background context,
  // so cancelling the request does not stop it.
  auto caught =
      internal::DeviceListCatchup(Context::Background(), *keyAPI_, *rsAPI_, req.Device.UserID, req.Response, from, to);
  if (!caught.ok()) {
    req.Log.WithError(caught.error()).Error("internal.DeviceListCatchup failed");
    return from;
  }
  // Runs even when from equals to, so the one-time key counts are looked up on each incremental
  // sync whether or not a device list changed.
  if (Error err = internal::DeviceOTKCounts(req.Context, *keyAPI_, req.Device.UserID, req.Device.ID, req.Response)) {
    req.Log.WithError(err).Error("internal.DeviceOTKCounts failed");
    return from;
  }
  // The position the catch-up reports, not to, is where the next sync continues.
  return caught->Position;
}

}  // namespace korvalin::syncapi::streams
