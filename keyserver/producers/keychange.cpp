#include "keyserver/producers/keychange.h"

#include <map>

#include "internal/json/json.h"
#include "internal/log.h"

namespace korvalin::keyserver::producers {

Error KeyChange::ProduceKeyChanges(const std::vector<api::DeviceMessage>& keys) {
  std::map<std::string, int> userToCount;
  for (const auto& key : keys) {
    KV_ASSIGN_OR_RETURN(std::string value, json::Marshal(key.ToJSON()));
    consumers::ProducerRecord m;
    m.Topic = Topic;
    m.Key = consumers::Bytes(key.UserID);
    m.Value = consumers::Bytes(std::move(value));
    KV_ASSIGN_OR_RETURN(consumers::SendResult sent, Producer->SendMessage(m));
    // The message is on the topic already: without its log entry readers
    // of the key change log would never see this change, so a failed
    // write (an idempotent upsert) is tried again before giving up.
    Error err;
    for (int attempt = 0; attempt < kStoreKeyChangeAttempts; ++attempt) {
      err = DB->StoreKeyChange(Context::Background(), sent.Partition, sent.Offset, key.UserID);
      if (!err) break;
    }
    if (err) {
      Log()
          .WithError(err)
          .WithField("user_id", key.UserID)
          .WithField("partition", sent.Partition)
          .WithField("offset", sent.Offset)
          .Error("Failed to record a key change sent to the key change topic");
      return err;
    }
    ++userToCount[key.UserID];
  }
  for (const auto& [userID, count] : userToCount) {
    Log()
        .WithField("user_id", userID)
        .WithField("num_key_changes", count)
        .Infof("Produced to key change topic '{}'", Topic);
  }
  return {};
}

}  // namespace korvalin::keyserver::producers
