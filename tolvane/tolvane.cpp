#include "tolvane/tolvane.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "internal/consumers/quote.h"
#include "internal/log.h"

namespace korvalin::tolvane {

ConsumerRecord Message::ConsumerMessage(const std::string& topicName) && {
  ConsumerRecord r;
  r.Headers = std::move(Headers);
  r.Timestamp = Timestamp;
  if (Key) r.Key = std::move(*Key);
  if (Value) r.Value = std::move(*Value);
  r.Topic = topicName;
  r.Partition = 0;
  r.Offset = Offset;
  return r;
}

ConsumerRecord Message::ConsumerMessage(const std::string& topicName) const& {
  ConsumerRecord r;
  r.Headers = Headers;
  r.Timestamp = Timestamp;
  if (Key) r.Key = *Key;
  if (Value) r.Value = *Value;
  r.Topic = topicName;
  r.Partition = 0;
  r.Offset = Offset;
  return r;
}

namespace {

// Leaves the process as a fatal log line does: nothing else runs, so a task
// cannot keep feeding a consumer from a store that lost records.
[[noreturn]] void exitProcess() {
  FlushLogs();
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

// One partition's reader. It is live (records arrive from the publisher) or
// catching up (its catch-up task fills the queue from the store); both
// changes happen under the topic's lock, so every offset arrives once and
// in order.
class partitionConsumer final : public consumers::LogPartitionConsumer {
 public:
  explicit partitionConsumer(std::weak_ptr<topic> t) : topic_(std::move(t)), messages(channelSize) {}

  Channel<ConsumerRecordPtr>& Messages() override { return messages; }
  Channel<consumers::ConsumerError>* Errors() override { return nullptr; }
  int64_t HighWaterMarkOffset() override;
  // Closing changes nothing: the consumer stays registered with its topic.
  void AsyncClose() override {}
  Error Close() override { return {}; }

 private:
  friend class topic;
  std::weak_ptr<topic> topic_;
  Channel<ConsumerRecordPtr> messages;
  bool catchingUp = false;  // guarded by the topic's mutex
};

class topic final : public std::enable_shared_from_this<topic> {
 public:
  topic(std::shared_ptr<Database> db, std::string name, int64_t nextOffset, const Options& opts, Context tasksCtx)
      : db(std::move(db)), topicName(std::move(name)), nextOffset(nextOffset), opts_(opts), tasksCtx_(tasksCtx) {}

  Error send(const std::vector<ProducerRecord*>& records, TimePoint now);
  std::shared_ptr<partitionConsumer> consume(int64_t offset);
  int64_t highWaterMark() {
    std::lock_guard<std::mutex> g(mutex);
    return nextOffset;
  }

 private:
  // One send call's records, queued for the next store.
  struct pendingSend {
    const std::vector<ProducerRecord*>* records;
    std::vector<Message> msgs;
    Error err;
    bool done = false;
  };
  // Stores the sends in one call to the store and announces them, in queue
  // order; if that fails, each alone, so that one send's failure is not
  // another's. Sets each send's outcome.
  void storeSends(const std::vector<pendingSend*>& sends);
  // Stores the messages at the next offsets and announces them; holds mutex.
  Error storeLocked(std::vector<Message>& msgs, const std::vector<const std::vector<ProducerRecord*>*>& records);
  void notifyNewMessage(const std::shared_ptr<partitionConsumer>& c, const ConsumerRecordPtr& rec);  // holds mutex
  void catchup(const std::shared_ptr<partitionConsumer>& c, int64_t fromOffset);                     // holds mutex
  void catchupTask(std::shared_ptr<partitionConsumer> c, int64_t fromOffset);

  std::shared_ptr<Database> db;
  std::string topicName;
  std::mutex mutex;
  std::vector<std::shared_ptr<partitionConsumer>> consumers;
  int64_t nextOffset;

  // Sends that arrive while one store runs wait for it and then go to the
  // store together: one transaction for all of them, not one each.
  std::mutex queueMu;
  std::condition_variable queueCv;
  std::vector<pendingSend*> queued;
  bool storing = false;

  Options opts_;
  Context tasksCtx_;
};

int64_t partitionConsumer::HighWaterMarkOffset() {
  auto t = topic_.lock();
  return t ? t->highWaterMark() : 0;
}

Error topic::send(const std::vector<ProducerRecord*>& records, TimePoint now) {
  std::vector<Message> msgs;
  msgs.reserve(records.size());
  for (ProducerRecord* rec : records) {
    Message m;
    if (rec->Key) {
      KV_ASSIGN_OR_RETURN(m.Key, rec->Key->Encode());
    }
    if (rec->Value) {
      KV_ASSIGN_OR_RETURN(m.Value, rec->Value->Encode());
    }
    rec->Timestamp = now;
    m.Timestamp = now;
    m.Headers = rec->Headers;
    msgs.push_back(std::move(m));
  }

  pendingSend me{&records, std::move(msgs), {}};
  std::unique_lock q(queueMu);
  queued.push_back(&me);
  if (storing && opts_.OnQueued) opts_.OnQueued(queued.size());
  queueCv.wait(q, [&] { return me.done || !storing; });
  if (me.done) return me.err;
  // This call stores what is queued, its own send among it.
  storing = true;
  std::vector<pendingSend*> sends = std::exchange(queued, {});
  q.unlock();
  std::exception_ptr thrown;
  try {
    storeSends(sends);
  } catch (...) {
    // The others learn that their records may not be stored; the queue
    // goes on with the next send either way.
    thrown = std::current_exception();
    for (pendingSend* s : sends) {
      if (s != &me && !s->err) s->err = NewError("tolvane: storing the messages failed");
    }
  }
  q.lock();
  for (pendingSend* s : sends) s->done = true;
  storing = false;
  Error err = me.err;
  q.unlock();
  queueCv.notify_all();
  if (thrown) std::rethrow_exception(thrown);
  return err;
}

void topic::storeSends(const std::vector<pendingSend*>& sends) {
  std::lock_guard<std::mutex> g(mutex);
  if (sends.size() > 1) {
    std::vector<Message> all;
    std::vector<const std::vector<ProducerRecord*>*> records;
    for (pendingSend* s : sends) {
      std::move(s->msgs.begin(), s->msgs.end(), std::back_inserter(all));
      records.push_back(s->records);
    }
    if (!storeLocked(all, records)) return;
    // Nothing was stored or announced: give each send its messages back.
    auto next = all.begin();
    for (pendingSend* s : sends) {
      for (Message& m : s->msgs) m = std::move(*next++);
    }
  }
  for (pendingSend* s : sends) s->err = storeLocked(s->msgs, {s->records});
}

Error topic::storeLocked(std::vector<Message>& msgs, const std::vector<const std::vector<ProducerRecord*>*>& records) {
  int64_t offset = nextOffset;
  auto m = msgs.begin();
  for (const auto* recs : records) {
    for (ProducerRecord* rec : *recs) {
      rec->Offset = offset;
      (m++)->Offset = offset++;
    }
  }
  KV_TRY(db->StoreMessages(Context::Background(), topicName, msgs));
  nextOffset = offset;
  for (Message& msg : msgs) {
    auto rec = std::make_shared<const ConsumerRecord>(std::move(msg).ConsumerMessage(topicName));
    for (const auto& c : consumers) notifyNewMessage(c, rec);
  }
  return {};
}

void topic::notifyNewMessage(const std::shared_ptr<partitionConsumer>& c, const ConsumerRecordPtr& rec) {
  if (c->catchingUp) return;  // its catch-up task reads the record from the store
  if (!c->messages.TrySend(rec)) catchup(c, rec->Offset);
}

std::shared_ptr<partitionConsumer> topic::consume(int64_t offset) {
  std::lock_guard<std::mutex> g(mutex);
  auto c = std::make_shared<partitionConsumer>(weak_from_this());
  if (offset == korvalin::consumers::NewestOffset) offset = nextOffset;
  consumers.push_back(c);
  int64_t first = offset == korvalin::consumers::OldestOffset ? 0 : offset;
  if (first != nextOffset) catchup(c, first);
  return c;
}

void topic::catchup(const std::shared_ptr<partitionConsumer>& c, int64_t fromOffset) {
  if (c->catchingUp || fromOffset == nextOffset) return;
  c->catchingUp = true;
  Go("tolvane-catchup", [self = shared_from_this(), c, fromOffset] { self->catchupTask(c, fromOffset); });
}

void topic::catchupTask(std::shared_ptr<partitionConsumer> c, int64_t fromOffset) {
  for (;;) {
    int64_t next;
    {
      std::lock_guard<std::mutex> g(mutex);
      next = nextOffset;
      if (next == fromOffset) {
        c->catchingUp = false;  // live from here on
        return;
      }
    }
    int64_t upper = std::min(next, fromOffset + static_cast<int64_t>(channelSize));
    auto msgs = db->FetchMessages(tasksCtx_, topicName, fromOffset, upper);
    if (!msgs.ok()) {
      PlainLog("Error reading messages: " + msgs.error().Message());
      if (!tasksCtx_.SleepFor(opts_.RetryInterval)) return;
      continue;
    }
    if (msgs->empty()) {
      std::string line = fmt::format("Corrupt database returned no messages between {} and {}", fromOffset, upper);
      if (fromOffset > next) {
        // Reached when the log's database was lost or reset while a
        // component kept its stored offset: say which topic and where.
        line += fmt::format(
            ": topic {} ends at offset {}, but a consumer asked to start at offset {} (stored offset {}); "
            "the message log's database may have been lost or reset",
            consumers::Quote(topicName), next, fromOffset, fromOffset - 1);
      } else {
        line += fmt::format(" (topic {})", consumers::Quote(topicName));
      }
      PlainLog(line);
      exitProcess();
    }
    fromOffset = msgs->back().Offset + 1;
    for (Message& m : *msgs) {
      if (!c->messages.Send(std::make_shared<const ConsumerRecord>(std::move(m).ConsumerMessage(topicName)),
                            tasksCtx_)) {
        return;  // the broker is gone
      }
    }
  }
}

Tolvane::Tolvane(std::shared_ptr<Database> db, Options opts) : db(std::move(db)), opts_(opts) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  tasksCtx_ = ctx;
  cancelTasks_ = cancel;
}

Tolvane::~Tolvane() { cancelTasks_(); }

Result<std::shared_ptr<Tolvane>> Tolvane::New(std::shared_ptr<Database> db, Options opts) {
  std::shared_ptr<Tolvane> t(new Tolvane(db, opts));
  KV_ASSIGN_OR_RETURN(auto maxOffsets, db->MaxOffsets(Context::Background()));
  for (const auto& [name, maxOffset] : maxOffsets) {
    t->topics[name] = std::make_shared<topic>(db, name, maxOffset + 1, t->opts_, t->tasksCtx_);
  }
  return t;
}

std::shared_ptr<topic> Tolvane::getOrAddTopic(const std::string& name) {
  auto& t = topics[name];
  if (!t) t = std::make_shared<topic>(db, name, 0, opts_, tasksCtx_);
  return t;
}

Result<consumers::SendResult> Tolvane::SendMessage(ProducerRecord& msg) {
  Error err = SendMessages(std::span<ProducerRecord>(&msg, 1));
  if (err) return err;
  return consumers::SendResult{msg.Partition, msg.Offset};
}

Error Tolvane::SendMessages(std::span<ProducerRecord> msgs) {
  // Group by topic, keeping the given order within each topic.
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<ProducerRecord*>> groups;
  for (ProducerRecord& m : msgs) {
    auto [it, inserted] = groups.try_emplace(m.Topic);
    if (inserted) order.push_back(m.Topic);
    it->second.push_back(&m);
  }
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());

  std::vector<std::shared_ptr<topic>> ts;
  {
    std::lock_guard<std::mutex> g(topicsMutex);
    for (const auto& name : order) ts.push_back(getOrAddTopic(name));
  }
  for (size_t i = 0; i < ts.size(); ++i) {
    KV_TRY(ts[i]->send(groups[order[i]], now));
  }
  return {};
}

Result<std::vector<std::string>> Tolvane::Topics() {
  std::lock_guard<std::mutex> g(topicsMutex);
  std::vector<std::string> names;
  names.reserve(topics.size());
  for (const auto& [name, t] : topics) names.push_back(name);
  return names;
}

Result<std::vector<int32_t>> Tolvane::Partitions(const std::string&) { return std::vector<int32_t>{0}; }

Result<std::shared_ptr<consumers::LogPartitionConsumer>> Tolvane::ConsumePartition(const std::string& name,
                                                                                   int32_t partition, int64_t offset) {
  if (partition != 0) return Errorf("Unknown partition ID {}", partition);
  std::shared_ptr<topic> t;
  {
    std::lock_guard<std::mutex> g(topicsMutex);
    t = getOrAddTopic(name);
  }
  return std::shared_ptr<consumers::LogPartitionConsumer>(t->consume(offset));
}

std::map<std::string, std::map<int32_t, int64_t>> Tolvane::HighWaterMarks() {
  std::lock_guard<std::mutex> g(topicsMutex);
  std::map<std::string, std::map<int32_t, int64_t>> out;
  for (const auto& [name, t] : topics) out[name][0] = t->highWaterMark();
  return out;
}

}  // namespace korvalin::tolvane
