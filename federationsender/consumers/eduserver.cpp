/*
 * Turns records from four log topics into EDUs and hands them to the outgoing queues. The
 * constructors bind each topic to a handler, and Start sets the readers going. A handler decodes
 * the record, compares the acting user's server with serverName_, works out the destination
 * servers, builds the JSON content and calls SendEDU. Destinations come from the joined hosts of a
 * room, from the recipient's user ID, or from the hosts of all rooms the user has joined. A record
 * that is skipped on purpose or cannot be decoded ends with an empty Error, which counts as
 * success.
 */
#include "federationsender/consumers/eduserver.h"

#include <fmt/format.h>

#include "eduserver/api/output.h"
#include "federationsender/consumers/topics.h"
#include "federationsender/types/json.h"
#include "internal/goformat.h"
#include "internal/log.h"
#include "keyserver/api/api.h"
#include "util/util.h"

namespace korvalin::federationsender::consumers {

namespace {

using ::korvalin::consumers::ConsumerRecord;
using ::korvalin::consumers::ContinualConsumer;

constexpr size_t kMessageIDLength = 32;

// Fills in a reader before its Start is called. The process context and the store are kept as raw
// pointers, so both must outlive the reader.
void Configure(ContinualConsumer& c, process::ProcessContext& process, std::string component, std::string topic,
               std::shared_ptr<::korvalin::consumers::LogConsumer> consumer, storage::Database* store,
               std::function<Error(const ConsumerRecord&)> handler) {
  c.Process = &process;
  c.ComponentName = std::move(component);
  c.Topic = std::move(topic);
  c.Consumer = std::move(consumer);
  c.PartitionStore = store;
  c.ProcessMessage = std::move(handler);
}

// The message's record, or absent (the failure logged under message).
template <class R>
std::optional<R> Decode(const ConsumerRecord& msg, const char* message) {
  auto v = types::ParseJSON(msg.Value);
  // A parse error is rewrapped as a Result<R>, so malformed JSON and JSON of the wrong shape both
  // reach the single logging branch below.
  Result<R> r = v.ok() ? R::FromJSON(*v) : Result<R>(v.error());
  if (!r.ok()) {
    Log().WithError(r.error()).Error(LogFormat(message));
    return std::nullopt;
  }
  return *r;
}

// The server of a user ID, or absent (logged under message).
std::optional<hollowmere::ServerName> ServerOf(const std::string& userID, const char* message) {
  // For example, @alice:a.org gives a.org.
  auto split = hollowmere::SplitID('@', userID);
  if (!split.ok()) {
    Log().WithError(split.error()).WithField("user_id", userID).Error(LogFormat(message));
    return std::nullopt;
  }
  return split->server;
}

// Keeps the order of the hosts and any duplicates; an empty list gives an empty list.
std::vector<hollowmere::ServerName> Names(const std::vector<types::JoinedHost>& hosts) {
  std::vector<hollowmere::ServerName> out;
  out.reserve(hosts.size());
  for (const auto& h : hosts) out.push_back(h.ServerName);
  return out;
}

}  // namespace

OutputEDUConsumer::OutputEDUConsumer(process::ProcessContext& process, const config::FederationSender& cfg,
                                     std::shared_ptr<::korvalin::consumers::LogConsumer> consumer,
                                     queue::OutgoingQueues& queues, std::shared_ptr<storage::Database> db)
    : TypingTopic(fmt::format("{}{}", cfg.Matrix->Kafka.TopicPrefix, eduserver::api::kOutputTypingEventTopic)),
      SendToDeviceTopic(
          fmt::format("{}{}", cfg.Matrix->Kafka.TopicPrefix, eduserver::api::kOutputSendToDeviceEventTopic)),
      ReceiptTopic(fmt::format("{}{}", cfg.Matrix->Kafka.TopicPrefix, eduserver::api::kOutputReceiptEventTopic)),
      db_(std::move(db)),
      queues_(queues),
      serverName_(cfg.Matrix->ServerName) {
  // The topics and db_ are used here, so this has to run after the initializer list. The handlers
  // capture this, so the object must stay at the same address for as long as the readers can call
  // them.
  Configure(typingConsumer_, process, "eduserver/typing", TypingTopic, consumer, db_.get(),
            [this](const ConsumerRecord& m) { return onTypingEvent(m); });
  Configure(sendToDeviceConsumer_, process, "eduserver/sendtodevice", SendToDeviceTopic, consumer, db_.get(),
            [this](const ConsumerRecord& m) { return onSendToDeviceEvent(m); });
  Configure(receiptConsumer_, process, "eduserver/receipt", ReceiptTopic, consumer, db_.get(),
            [this](const ConsumerRecord& m) { return onReceiptEvent(m); });
}

// Stops at the first failure, so an error that names the receipt reader means the other two had
// already started.
Error OutputEDUConsumer::Start() {
  if (Error err = typingConsumer_.Start()) return Errorf("t.typingConsumer.Start: {}", err);
  if (Error err = sendToDeviceConsumer_.Start()) return Errorf("t.sendToDeviceConsumer.Start: {}", err);
  if (Error err = receiptConsumer_.Start()) return Errorf("t.receiptConsumer.Start: {}", err);
  return {};
}

Error OutputEDUConsumer::onTypingEvent(const ConsumerRecord& msg) {
  auto output =
      Decode<eduserver::api::OutputTypingEvent>(msg, "eduserver output log: message parse failed (expected typing)");
  // Decode has already logged the reason, and the empty Error reports the record as handled.
  if (!output) return {};
  const eduserver::api::TypingEvent* typing = &output->Event;
  auto origin = ServerOf(typing->UserID, "Failed to extract domain from typing sender");
  if (!origin) return {};
  // The room may also hold remote users, whose typing events are filtered out here so that only
  // the user's own server announces them.
  if (*origin != serverName_) {
    Log().WithField("other_server", *origin).Info("Suppressing typing notif: originated elsewhere");
    return {};
  }
  // Unlike a record that can't be decoded, a failed host lookup is returned to the caller as an
  // error.
  KV_ASSIGN_OR_RETURN(std::vector<types::JoinedHost> hosts, db_->GetJoinedHosts(Context::Background(), typing->RoomID));
  hollowmere::EDU edu;
  edu.Type = typing->Type;
  // A typing value of false is sent as well, which is how other servers learn that the user has
  // stopped.
  edu.Content = boost::json::serialize(
      boost::json::object{{"room_id", typing->RoomID}, {"typing", typing->Typing}, {"user_id", typing->UserID}});
  return queues_.SendEDU(edu, serverName_, Names(hosts));
}

// Needs no room lookup: the sender decides whether the message is ours to send, and the
// recipient's user ID alone gives the one destination.
Error OutputEDUConsumer::onSendToDeviceEvent(const ConsumerRecord& msg) {
  auto ote = Decode<eduserver::api::OutputSendToDeviceEvent>(
      msg, "eduserver output log: message parse failed (expected send-to-device)");
  if (!ote) return {};
  const eduserver::api::SendToDeviceEvent& message = ote->SendToDeviceEvent;
  auto origin = ServerOf(message.Sender, "Failed to extract domain from send-to-device sender");
  if (!origin) return {};
  if (*origin != serverName_) {
    Log().WithField("other_server", *origin).Info("Suppressing send-to-device: originated elsewhere");
    return {};
  }
  auto destination = ServerOf(ote->UserID, "Failed to extract domain from send-to-device destination");
  if (!destination) return {};
  // Content that can't be produced is returned as an error, before any EDU is built.
  auto content = message.Content.Value();
  if (!content.ok()) return content.error();
  hollowmere::EDU edu;
  edu.Type = "m.direct_to_device";
  edu.Origin = serverName_;
  // The messages member nests user ID, then device ID, then content: a message for device PHONE of
  // @bob:b.org becomes {"@bob:b.org": {"PHONE": content}}. The message_id is not taken from the
  // record but generated here. The content is moved out, so it must not be read afterwards.
  edu.Content = boost::json::serialize(boost::json::object{
      {"sender", message.Sender},
      {"type", message.Type},
      {"message_id", util::RandomString(kMessageIDLength)},
      {"messages", boost::json::object{{ote->UserID, boost::json::object{{ote->DeviceID, std::move(*content)}}}}},
  });
  Log().Infof("Sending send-to-device message into {} destination queue", GoQuote(*destination));
  return queues_.SendEDU(edu, serverName_, {*destination});
}

Error OutputEDUConsumer::onReceiptEvent(const ConsumerRecord& msg) {
  auto receipt =
      Decode<eduserver::api::OutputReceiptEvent>(msg, "eduserver output log: message parse failed (expected receipt)");
  if (!receipt) return {};
  auto origin = ServerOf(receipt->UserID, "Failed to extract domain from receipt sender");
  // An unreadable user ID was logged by ServerOf; a remote user's receipt is skipped without a log
  // line.
  if (!origin || *origin != serverName_) return {};
  KV_ASSIGN_OR_RETURN(std::vector<types::JoinedHost> hosts,
                      db_->GetJoinedHosts(Context::Background(), receipt->RoomID));
  // Whatever the receipt's type, it goes out as a read receipt.
  eduserver::api::FederationReceiptMRead read;
  read.User[receipt->UserID] = eduserver::api::FederationReceiptData{{receipt->Timestamp}, {receipt->EventID}};
  hollowmere::EDU edu;
  edu.Type = "m.receipt";
  edu.Origin = serverName_;
  // The room ID is the outer key, with the user's entry, holding timestamp and event ID, inside
  // it.
  edu.Content = boost::json::serialize(boost::json::object{{receipt->RoomID, read.ToJSON()}});
  return queues_.SendEDU(edu, serverName_, Names(hosts));
}

KeyChangeConsumer::KeyChangeConsumer(process::ProcessContext& process, const config::KeyServer& cfg,
                                     std::shared_ptr<::korvalin::consumers::LogConsumer> consumer,
                                     queue::OutgoingQueues& queues, std::shared_ptr<storage::Database> db,
                                     roomserver::api::RoomserverInternalAPI& rsAPI)
    : db_(std::move(db)), queues_(queues), serverName_(cfg.Matrix->ServerName), rsAPI_(rsAPI) {
  // There is just one reader here, so the shared log consumer is moved in rather than copied.
  Configure(consumer_, process, "federationsender/keychange",
            fmt::format("{}{}", cfg.Matrix->Kafka.TopicPrefix, kOutputKeyChangeEventTopic), std::move(consumer),
            db_.get(), [this](const ConsumerRecord& m) { return onMessage(m); });
}

Error KeyChangeConsumer::Start() {
  if (Error err = consumer_.Start()) return Errorf("t.consumer.Start: {}", err);
  return {};
}

// Goes from the user to their joined rooms through rsAPI_, then to the hosts in those rooms
// through db_. A failure in either lookup is logged and the record counts as handled, while bad
// key JSON or a queue failure is returned as an error.
Error KeyChangeConsumer::onMessage(const ConsumerRecord& msg) {
  auto m = Decode<keyserver::api::DeviceMessage>(msg, "failed to read device message from key change topic");
  if (!m) return {};
  auto logger = Log().WithField("user_id", m->UserID);
  auto split = hollowmere::SplitID('@', m->UserID);
  if (!split.ok()) {
    logger.WithError(split.error()).Error("Failed to extract domain from key change event");
    return {};
  }
  if (split->server != serverName_) return {};
  roomserver::api::QueryRoomsForUserRequest req;
  req.UserID = m->UserID;
  // Limits the answer to rooms the user is joined to, so rooms they have left or are only invited
  // to add no destinations.
  req.WantMembership = "join";
  roomserver::api::QueryRoomsForUserResponse res;
  if (Error err = rsAPI_.QueryRoomsForUser(Context::Background(), req, res)) {
    logger.WithError(err).Error("failed to calculate joined rooms for user");
    return {};
  }
  auto destinations = db_->GetJoinedHostsForRooms(Context::Background(), res.RoomIDs);
  if (!destinations.ok()) {
    logger.WithError(destinations.error()).Error("failed to calculate joined hosts for rooms user is in");
    return {};
  }
  boost::json::value prevID = nullptr;
  // Points receivers at the preceding update so they can notice a gap: stream ID 5 gives [4],
  // while stream ID 1 has no predecessor and leaves null.
  if (m->StreamID > 1) prevID = boost::json::array{m->StreamID - 1};
  boost::json::value keys = nullptr;
  // KeyJSON is dereferenced only once HasKeys has confirmed it. It is parsed so that the keys go
  // out as nested JSON and not as a quoted string. Without keys, the member stays null and deleted
  // is true.
  if (m->HasKeys()) {
    auto parsed = types::ParseJSON(*m->KeyJSON);
    if (!parsed.ok()) return parsed.error();
    keys = std::move(*parsed);
  }
  hollowmere::EDU edu;
  edu.Type = "m.device_list_update";
  edu.Origin = serverName_;
  edu.Content = boost::json::serialize(boost::json::object{
      {"user_id", m->UserID},
      {"device_id", m->DeviceID},
      {"device_display_name", m->DisplayName},
      {"stream_id", m->StreamID},
      {"prev_id", prevID},
      {"deleted", !m->HasKeys()},
      {"keys", keys},
  });
  logger.Infof("Sending device list update message to {}", GoStrings(*destinations));
  return queues_.SendEDU(edu, serverName_, *destinations);
}

}  // namespace korvalin::federationsender::consumers
