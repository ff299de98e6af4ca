// The readers of the client-data, EDU and key-change topics.

#include "eduserver/api/output.h"
#include "hollowmere/identifiers.h"
#include "internal/log.h"
#include "syncapi/consumers/common.h"

namespace korvalin::syncapi::consumers {

namespace {

// The error_code overload turns malformed JSON into a returned error where the plain one would
// throw.
Result<boost::json::value> parseValue(const ConsumerRecord& msg) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(msg.Value, ec);
  if (ec) return Errorf("json.Unmarshal: {}", ec.message());
  return v;
}

// T needs a static FromJSON that returns Result<T>. Bad syntax and a wrong shape come back the
// same way, so a caller handles both in one branch.
template <class T>
Result<T> decode(const ConsumerRecord& msg) {
  KV_ASSIGN_OR_RETURN(boost::json::value v, parseValue(msg));
  return T::FromJSON(v);
}

// The client-data message: {"room_id", "type"}.
struct AccountData {
  std::string RoomID;
  std::string Type;
  // Lenient about absence, strict about type: {"type": "x"} or a null room_id leaves RoomID empty,
  // while {"room_id": 5} is an error. Unknown keys are ignored.
  static Result<AccountData> FromJSON(const boost::json::value& v) {
    const auto* o = v.if_object();
    if (!o) return NewError("json: cannot unmarshal into AccountData: not an object");
    AccountData out;
    for (auto [key, field] : {std::pair{"room_id", &out.RoomID}, std::pair{"type", &out.Type}}) {
      const auto* f = o->if_contains(key);
      if (!f || f->is_null()) continue;
      if (!f->is_string()) return NewError(std::string("json: \"") + key + "\" must be a string");
      *field = std::string(f->as_string());
    }
    return out;
  }
};

// set fills in the one position a message has moved. The others keep their defaults, so the token
// speaks for a single stream.
template <class Set>
types::StreamingToken tokenWith(Set set) {
  types::StreamingToken t;
  set(t);
  return t;
}

}  // namespace

// Runs inside the TopicConsumer constructor, so d.Cfg and its Matrix must already be set. It
// starts nothing, and must not: handler calls the virtual onMessage of an object still being
// built. As handler holds that object's address, the consumer has to stay in place while its loop
// runs. The database serves as the store of partition offsets.
korvalin::consumers::ContinualConsumer MakeConsumer(const ConsumerDeps& d, std::string componentName,
                                                    const std::string& topicSuffix,
                                                    std::function<Error(const ConsumerRecord&)> handler) {
  korvalin::consumers::ContinualConsumer c;
  c.Process = d.Process;
  c.ComponentName = std::move(componentName);
  c.Topic = d.Cfg->Matrix->Kafka.TopicFor(topicSuffix);
  c.Consumer = d.Consumer;
  c.PartitionStore = d.DB;
  c.ProcessMessage = std::move(handler);
  return c;
}

OutputClientDataConsumer::OutputClientDataConsumer(ConsumerDeps deps, types::StreamProvider* stream)
    : TopicConsumer(std::move(deps), stream, "syncapi/clientapi", "OutputClientData") {}

Error OutputClientDataConsumer::onMessage(const ConsumerRecord& msg) {
  auto data = decode<AccountData>(msg);
  // A message that does not parse would fail again on every reading, so it is reported and passed
  // over as a success.
  if (!data.ok()) {
    Log().WithError(data.error()).Error("client API server output log: message parse failure");
    Report(data.error());
    return {};
  }
  Log().WithField("type", data->Type).WithField("room_id", data->RoomID).Info("received data from client API server");
  // The user comes from the record's key; the JSON value names only the room and the type.
  const std::string& userID = msg.Key;
  auto pos =
      WithRetry(d_, [&] { return d_.DB->UpsertAccountData(Context::Background(), userID, data->RoomID, data->Type); });
  if (!pos.ok()) {
    // Report has to come first, because Panic stops the process. The code below relies on that
    // when it dereferences pos.
    Report(pos.error());
    Log()
        .WithField("type", data->Type)
        .WithField("room_id", data->RoomID)
        .WithError(pos.error())
        .Panic("could not save account data");
  }
  // The order is store, advance, notify. A request woken before the provider had moved could look
  // for news and find none.
  stream_->Advance(*pos);
  d_.Notifier->OnNewAccountData(userID, tokenWith([&](auto& t) { t.AccountDataPosition = *pos; }));
  return {};
}

OutputReceiptEventConsumer::OutputReceiptEventConsumer(ConsumerDeps deps, types::StreamProvider* stream)
    : TopicConsumer(std::move(deps), stream, "syncapi/eduserver/receipt", eduserver::api::kOutputReceiptEventTopic) {}

Error OutputReceiptEventConsumer::onMessage(const ConsumerRecord& msg) {
  auto r = decode<eduserver::api::OutputReceiptEvent>(msg);
  if (!r.ok()) {
    Log().WithError(r.error()).Error("EDU server output log: message parse failure");
    Report(r.error());
    return {};
  }
  auto pos = WithRetry(d_, [&] {
    return d_.DB->StoreReceipt(Context::Background(), r->RoomID, r->Type, r->UserID, r->EventID, r->Timestamp);
  });
  // Unlike account data, a receipt that cannot be stored does not stop the process. The error goes
  // back to the loop, the stream stays where it was and nobody is woken.
  if (!pos.ok()) {
    Report(pos.error());
    Log()
        .WithError(pos.error())
        .WithField("room_id", r->RoomID)
        .WithField("user_id", r->UserID)
        .WithField("event_id", r->EventID)
        .Error("dropping a receipt: it could not be stored");
    return pos.error();
  }
  stream_->Advance(*pos);
  d_.Notifier->OnNewReceipt(r->RoomID, tokenWith([&](auto& t) { t.ReceiptPosition = *pos; }));
  return {};
}

// serverName_ is read from d_ because deps has been moved from by then. This works since the base
// class, which holds d_, is initialized before the members.
OutputSendToDeviceEventConsumer::OutputSendToDeviceEventConsumer(ConsumerDeps deps, types::StreamProvider* stream)
    : TopicConsumer(std::move(deps), stream, "syncapi/eduserver/sendtodevice",
                    eduserver::api::kOutputSendToDeviceEventTopic),
      serverName_(d_.Cfg->Matrix->ServerName) {}

Error OutputSendToDeviceEventConsumer::onMessage(const ConsumerRecord& msg) {
  auto out = decode<eduserver::api::OutputSendToDeviceEvent>(msg);
  if (!out.ok()) {
    Log().WithError(out.error()).Error("EDU server output log: message parse failure");
    Report(out.error());
    return out.error();
  }
  // The server part decides whether the message matters here. If serverName_ is "a", a message for
  // "@x:a" goes on, while one for "@x:b" ends in success with nothing stored. An ID that cannot be
  // split is an error, not a user of another server.
  auto user = hollowmere::SplitID('@', out->UserID);
  if (!user.ok()) {
    Report(user.error());
    return user.error();
  }
  // Only messages for this server's users are kept.
  if (user->server != serverName_) return {};
  // The log gets the addressing and the type, not the content of the message.
  Log()
      .WithField("sender", out->SendToDeviceEvent.Sender)
      .WithField("user_id", out->UserID)
      .WithField("device_id", out->DeviceID)
      .WithField("event_type", out->SendToDeviceEvent.Type)
      .Info("sync API received send-to-device event from EDU server");
  auto pos = WithRetry(d_, [&] {
    return d_.DB->StoreNewSendForDeviceMessage(Context::Background(), out->UserID, out->DeviceID,
                                               out->SendToDeviceEvent);
  });
  if (!pos.ok()) {
    Report(pos.error());
    Log()
        .WithError(pos.error())
        .WithField("user_id", out->UserID)
        .WithField("device_id", out->DeviceID)
        .WithField("event_type", out->SendToDeviceEvent.Type)
        .WithField("offset", msg.Offset)
        .Error("failed to store send-to-device message");
    return pos.error();
  }
  stream_->Advance(*pos);
  // The list holds just the addressed device, so the user's other devices are not named in the
  // notification.
  d_.Notifier->OnNewSendToDevice(out->UserID, {out->DeviceID},
                                 tokenWith([&](auto& t) { t.SendToDevicePosition = *pos; }));
  return {};
}

OutputTypingEventConsumer::OutputTypingEventConsumer(ConsumerDeps deps, caching::EDUCache* eduCache,
                                                     types::StreamProvider* stream)
    : TopicConsumer(std::move(deps), stream, "syncapi/eduserver/typing", eduserver::api::kOutputTypingEventTopic),
      eduCache_(eduCache) {}

// The callback is in place before the first message is read; otherwise a typing entry could time
// out with nobody told.
Error OutputTypingEventConsumer::Start() {
  notifier::Notifier* n = d_.Notifier;
  // Captures the Notifier pointer by value instead of this, so a time-out does not touch the
  // consumer, but the Notifier must live as long as the cache may call back. The user ID goes
  // unused because the notification is for the room.
  eduCache_->SetTimeoutCallback([n](const std::string&, const std::string& roomID, int64_t position) {
    n->OnNewTyping(roomID, tokenWith([&](auto& t) { t.TypingPosition = position; }));
  });
  return consumer_.Start();
}

// Typing state lives in the EDU cache and not in the database, so there is no retry and no branch
// for a failed store.
Error OutputTypingEventConsumer::onMessage(const ConsumerRecord& msg) {
  auto out = decode<eduserver::api::OutputTypingEvent>(msg);
  if (!out.ok()) {
    Log().WithError(out.error()).Error("EDU server output log: message parse failure");
    Report(out.error());
    return {};
  }
  const eduserver::api::TypingEvent& ev = out->Event;
  Log()
      .WithField("room_id", ev.RoomID)
      .WithField("user_id", ev.UserID)
      .WithField("typing", ev.Typing)
      .Debug("received data from EDU server");
  // Both branches yield a position, because the end of typing has to reach clients just as its
  // start does. ExpireTime matters only when a user is added.
  int64_t pos = ev.Typing ? eduCache_->AddTypingUser(ev.UserID, ev.RoomID, out->ExpireTime)
                          : eduCache_->RemoveUser(ev.UserID, ev.RoomID);
  stream_->Advance(pos);
  d_.Notifier->OnNewTyping(ev.RoomID, tokenWith([&](auto& t) { t.TypingPosition = pos; }));
  return {};
}

OutputKeyChangeEventConsumer::OutputKeyChangeEventConsumer(ConsumerDeps deps, types::PartitionedStreamProvider* stream,
                                                           roomserver::api::RoomserverInternalAPI* rsAPI,
                                                           keyserver::api::KeyInternalAPI* keyAPI)
    : TopicConsumer(std::move(deps), stream, "syncapi/keychange", "OutputKeyChangeEvent"),
      serverName_(d_.Cfg->Matrix->ServerName),
      rsAPI_(rsAPI),
      keyAPI_(keyAPI) {}

// Uses StartOffsets because it hands back the offsets that seed the map, so PartitionOffsets has
// values before a message has been handled. If it fails, the map stays as it was.
Error OutputKeyChangeEventConsumer::Start() {
  KV_ASSIGN_OR_RETURN(auto offsets, consumer_.StartOffsets());
  std::lock_guard<std::mutex> g(partitionToOffsetMu_);
  for (const auto& o : offsets) partitionToOffset_[o.Partition] = o.Offset;
  return {};
}

// Returns a copy made under the lock, so the caller can walk it while further messages are
// handled.
std::map<int32_t, int64_t> OutputKeyChangeEventConsumer::PartitionOffsets() {
  std::lock_guard<std::mutex> g(partitionToOffsetMu_);
  return partitionToOffset_;
}

// Overwrites without comparing, and so relies on the messages of one partition being handled in
// order.
void OutputKeyChangeEventConsumer::updateOffset(const ConsumerRecord& msg) {
  std::lock_guard<std::mutex> g(partitionToOffsetMu_);
  partitionToOffset_[msg.Partition] = msg.Offset;
}

Error OutputKeyChangeEventConsumer::onMessage(const ConsumerRecord& msg) {
  // The destructor records the offset on each way out of onMessage, failures included, and after
  // the notifications on success. If the message at partition 2, offset 40 cannot be parsed, the
  // map still says 40 for partition 2.
  struct Recorded {
    OutputKeyChangeEventConsumer* self;
    const ConsumerRecord& msg;
    ~Recorded() { self->updateOffset(msg); }
  } recorded{this, msg};
  auto change = decode<keyserver::api::DeviceMessage>(msg);
  if (!change.ok()) {
    Log().WithError(change.error()).Error("syncapi: failed to unmarshal key change event from key server");
    Report(change.error());
    return change.error();
  }
  roomserver::api::QuerySharedUsersRequest req;
  req.UserID = change->UserID;
  roomserver::api::QuerySharedUsersResponse res;
  Error err = WithRetry(d_, [&] {
    // Each attempt starts from an empty response, so users filled in by a failed attempt cannot
    // leak into the next.
    res = {};
    return rsAPI_->QuerySharedUsers(Context::Background(), req, res);
  });
  if (err) {
    Log()
        .WithError(err)
        .WithField("user_id", change->UserID)
        .WithField("offset", msg.Offset)
        .Error("syncapi: failed to QuerySharedUsers for key change event from key server");
    Report(err);
    return err;
  }
  // The user's own devices learn of the change too.
  res.UserIDsToCount[change->UserID] = 1;
  // The position is the message's own place in the log, not a number from the database: partition
  // 0, offset 7 becomes DeviceListPosition {0, 7}. That is why nothing is stored before the stream
  // advances.
  const types::LogPosition pos{msg.Partition, msg.Offset};
  stream_->Advance(pos);
  // Only the user IDs matter here, not the counts. The changed user was added above, so the loop
  // runs at least once, and each user gets the same position.
  for (const auto& [user, count] : res.UserIDsToCount) {
    d_.Notifier->OnNewKeyChange(tokenWith([&](auto& t) { t.DeviceListPosition = pos; }), user);
  }
  return {};
}

}  // namespace korvalin::syncapi::consumers
