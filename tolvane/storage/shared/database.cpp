/*
 * Stores and fetches log messages by topic name, turning each name into the numeric NID the tables
 * use. Lookups go through a mutex-guarded cache and then the topics table; StoreMessages alone
 * assigns a NID when there is none. Writes pass through Writer, while reads go to the table
 * without a transaction.
 */
#include "tolvane/storage/shared/database.h"

namespace korvalin::tolvane::shared {

void Database::CreateCache() {
  std::lock_guard<std::mutex> g(topicsMutex);
  topicNIDs.clear();
}

void Database::cacheTopicNID(const std::string& topic, int64_t nid) {
  std::lock_guard<std::mutex> g(topicsMutex);
  topicNIDs[topic] = nid;
}

Result<int64_t> Database::getTopicNID(Context ctx, const std::string& topic) {
  {
    std::lock_guard<std::mutex> g(topicsMutex);
    auto it = topicNIDs.find(topic);
    // A cached 0 counts as a miss, so a topic looked up before its first message is queried again
    // and found once it has a NID.
    if (it != topicNIDs.end() && it->second != 0) return it->second;
  }
  KV_ASSIGN_OR_RETURN(int64_t nid, TopicsTable->SelectTopic(ctx, nullptr, topic));
  cacheTopicNID(topic, nid);
  return nid;
}

Result<int64_t> Database::assignTopicNID(Context ctx, const std::string& topic) {
  KV_ASSIGN_OR_RETURN(int64_t nid, getTopicNID(ctx, topic));
  if (nid != 0) return nid;
  // The broker never assigns one topic from two tasks at once (it holds the
  // topic's lock while storing), and on SQLite every assignment passes one
  // at a time through the writer, so the next NID is always fresh.
  KV_TRY(Writer->Do(DB.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    KV_ASSIGN_OR_RETURN(nid, TopicsTable->SelectNextTopicNID(ctx, txn));
    return TopicsTable->InsertTopic(ctx, txn, topic, nid);
  }));
  // Reached only when the write succeeded, so a failed insert leaves no unusable NID in the cache.
  cacheTopicNID(topic, nid);
  return nid;
}

Error Database::StoreMessages(Context ctx, const std::string& topic, const std::vector<Message>& msgs) {
  // The NID is assigned in a separate write: if storing then fails, the topic stays without
  // messages.
  KV_ASSIGN_OR_RETURN(int64_t nid, assignTopicNID(ctx, topic));
  // The whole batch shares one transaction, and the first failing insert ends the loop with its
  // error.
  return Writer->Do(DB.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    for (const Message& m : msgs) {
      int64_t ts = m.Timestamp.time_since_epoch().count();
      KV_TRY(TopicsTable->InsertTopics(ctx, txn, nid, m.Offset, m.Key, m.Value, ts, m.Headers));
    }
    return {};
  });
}

Result<std::vector<Message>> Database::FetchMessages(Context ctx, const std::string& topic, int64_t startOffset,
                                                     int64_t endOffset) {
  KV_ASSIGN_OR_RETURN(int64_t nid, getTopicNID(ctx, topic));
  return TopicsTable->SelectMessages(ctx, nullptr, nid, startOffset, endOffset);
}

Result<std::map<std::string, int64_t>> Database::MaxOffsets(Context ctx) {
  KV_ASSIGN_OR_RETURN(auto topics, TopicsTable->SelectTopics(ctx, nullptr));
  std::map<std::string, int64_t> out;
  for (const auto& [name, nid] : topics) {
    KV_ASSIGN_OR_RETURN(int64_t maxOffset, TopicsTable->SelectMaxOffset(ctx, nullptr, nid));
    // A topic with no messages is left out of the result, but its NID is still cached.
    if (maxOffset > -1) out[name] = maxOffset;
    cacheTopicNID(name, nid);
  }
  return out;
}

}  // namespace korvalin::tolvane::shared
