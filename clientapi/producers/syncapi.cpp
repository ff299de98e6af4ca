/*
 * Turns an account-data change into a small JSON notice and hands it to the log producer, passing
 * a send error back to the caller.
 */
#include "clientapi/producers/syncapi.h"

#include <boost/json.hpp>

#include "internal/log.h"

namespace korvalin::clientapi::producers {

Error SyncAPIProducer::SendData(const std::string& userID, const std::string& roomID,
                                const std::string& dataType) const {
  // An empty roomID is still written, as "room_id":"", and not left out.
  std::string value = boost::json::serialize(boost::json::object{{"room_id", roomID}, {"type", dataType}});
  consumers::ProducerRecord m;
  m.Topic = Topic;
  m.Key = consumers::Bytes(userID);
  m.Value = consumers::Bytes(std::move(value));
  Log()
      .WithField("user_id", userID)
      .WithField("room_id", roomID)
      .WithField("data_type", dataType)
      .Infof("Producing to topic '{}'", Topic);
  // Comes after the log line, which therefore records an attempt and not a delivery.
  if (!Producer) return NewError("producers.SyncAPIProducer: no producer");
  auto sent = Producer->SendMessage(m);
  if (!sent.ok()) return sent.error();
  return {};
}

}  // namespace korvalin::clientapi::producers
