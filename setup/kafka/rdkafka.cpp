/*
 * Wraps librdkafka's C interface in the message-log interfaces. Both factories go through
 * connect(), which applies the settings, creates the handle and probes for a broker; the handle is
 * then shared by the objects built on it and destroyed with the last of them. On the reading side
 * a thread per partition copies messages into a channel. On the writing side a send hands its
 * records over and blocks until a polling thread has run the delivery callback for each of them.
 * Threads are joined before the handle they use is released.
 */
#include "setup/kafka/rdkafka.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "internal/log.h"
#include "internal/task.h"
#include "setup/kafka/rdkafka_loader.h"

namespace korvalin::kafka {

namespace {

using consumers::ConsumerError;
using consumers::ConsumerRecord;
using consumers::ConsumerRecordPtr;
using consumers::ProducerRecord;

// How long one poll of librdkafka waits: bounds how late a close is noticed.
constexpr int kPollMillis = 100;
// Records buffered per partition reader before it waits for its reader.
constexpr size_t kChannelBufferSize = 256;

// Builds the comma-separated form that bootstrap.servers takes: {"kafka1:9092", "kafka2:9092"}
// becomes "kafka1:9092,kafka2:9092". An empty list gives an empty string.
std::string joinAddresses(const std::vector<std::string>& addrs) {
  std::string out;
  for (const auto& a : addrs) {
    if (!out.empty()) out += ",";
    out += a;
  }
  return out;
}

Error kafkaError(std::string_view what, rd_kafka_resp_err_t err) {
  return Errorf("kafka: {}: {}", what, rd_kafka_err2str(err));
}

// Levels are those of syslog, where lower is more severe: 3 (error) and 4 (warning) are logged as
// warnings, 6 (info) as debug. It can be called from librdkafka's own threads.
void logCallback(const rd_kafka_t*, int level, const char* fac, const char* buf) {
  Logger l = Log().WithField("kafka", fac);
  if (level <= 4) {
    l.Warn(LogFormat(buf));
  } else {
    l.Debug(LogFormat(buf));
  }
}

// Owns one librdkafka handle and its topic handles.
class handle {
 public:
  // Topic handles belong to the client handle, so they are released first. Whoever uses the handle
  // holds a shared_ptr to it, so no consumer or producer is still alive here.
  ~handle() {
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto& [name, t] : topics_) rd_kafka_topic_destroy(t);
      topics_.clear();
    }
    if (rk) rd_kafka_destroy(rk);
  }
  // Creates the topic handle on first use and keeps it, so each name has one handle to destroy.
  // The pointer is borrowed: it stays valid as long as this object, and callers must not destroy
  // it.
  rd_kafka_topic_t* Topic(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    auto& t = topics_[name];
    if (!t) t = rd_kafka_topic_new(rk, name.c_str(), nullptr);
    return t;
  }

  // Set by connect() after construction. It stays null when creation fails, which the destructor
  // allows for.
  rd_kafka_t* rk = nullptr;

 private:
  std::mutex mu_;
  std::map<std::string, rd_kafka_topic_t*> topics_;
};

// Makes the handle and waits until some broker answers a metadata request.
Result<std::shared_ptr<handle>> connect(rd_kafka_type_t type, const config::Kafka& cfg, const Settings& settings,
                                        const ClientOptions& opts,
                                        void (*dr)(rd_kafka_t*, const rd_kafka_message_t*, void*)) {
  // Has to precede the first rd_kafka call, because those functions are looked up in the library
  // that this loads.
  KV_TRY(LoadLibrdkafka());
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  for (const auto& [k, v] : settings) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      // The configuration belongs to this function until rd_kafka_new succeeds and takes it over.
      // Both failure paths before that point must free it, and nothing after it may.
      rd_kafka_conf_destroy(conf);
      return Errorf("kafka: invalid setting {}: {}", k, errstr);
    }
  }
  rd_kafka_conf_set_log_cb(conf, logCallback);
  if (dr) rd_kafka_conf_set_dr_msg_cb(conf, dr);
  auto h = std::make_shared<handle>();
  h->rk = rd_kafka_new(type, conf, errstr, sizeof errstr);
  if (!h->rk) {
    rd_kafka_conf_destroy(conf);
    return Errorf("kafka: {}", errstr);
  }
  const rd_kafka_metadata_t* md = nullptr;
  // Creating a handle contacts nobody yet, so a wrong address would go unnoticed without this
  // request. It asks for no topic list (0, nullptr), just for an answer. On failure md was not
  // filled in, and dropping h destroys the client.
  rd_kafka_resp_err_t err = rd_kafka_metadata(h->rk, 0, nullptr, &md, static_cast<int>(opts.ConnectTimeout.count()));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Errorf("kafka: no broker at {} answered within {} ms: {}", joinAddresses(cfg.Addresses),
                  opts.ConnectTimeout.count(), rd_kafka_err2str(err));
  }
  rd_kafka_metadata_destroy(md);
  return h;
}

// Reads one partition on its own thread. That thread is the sole sender on both channels and also
// the one that closes them.
class partitionConsumer final : public consumers::LogPartitionConsumer {
 public:
  partitionConsumer(std::shared_ptr<handle> h, std::string topic, int32_t partition)
      : h_(std::move(h)), topic_(std::move(topic)), partition_(partition), rkt_(h_->Topic(topic_)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    stopCtx_ = ctx;
    stop_ = cancel;
  }
  // The thread works on this object's members, so it must be joined before they are destroyed.
  ~partitionConsumer() override { (void)Close(); }

  // To be called once, before the object is handed out. The offset goes to librdkafka unchanged,
  // logical values such as OldestOffset included. The thread starts after consume_start has
  // succeeded, so the consume_stop at its end always has a matching start; after a failure there
  // is no thread, and Close has nothing to join.
  Error Start(int64_t offset) {
    if (rd_kafka_consume_start(rkt_, partition_, offset) == -1) {
      return kafkaError(fmt::format("consume {} partition {}", topic_, partition_), rd_kafka_last_error());
    }
    reader_ = std::thread([this] { run(); });
    return {};
  }

  void AsyncClose() override { stop_(); }
  // Signals the thread and waits for it, which takes up to about one poll interval when the
  // partition is idle. It can be called repeatedly and from several threads: the mutex lets one
  // caller join, and the others then find nothing joinable.
  Error Close() override {
    stop_();
    std::lock_guard<std::mutex> g(closeMu_);
    if (reader_.joinable()) reader_.join();
    return {};
  }
  Channel<ConsumerError>* Errors() override { return &errors_; }
  // Reads the value librdkafka remembers from its fetches, without a request to the broker, so it
  // can lag behind. If the call fails, the initial 0 is returned.
  int64_t HighWaterMarkOffset() override {
    int64_t low = 0, high = 0;
    rd_kafka_get_watermark_offsets(h_->rk, topic_.c_str(), partition_, &low, &high);
    return high;
  }
  Channel<ConsumerRecordPtr>& Messages() override { return messages_; }

  const std::string& topic() const { return topic_; }
  int32_t partition() const { return partition_; }

 private:
  void run() {
    while (!stopCtx_.Done()) {
      rd_kafka_message_t* m = rd_kafka_consume(rkt_, partition_, kPollMillis);
      // Null means the poll timed out without a message; going round again is what gets the stop
      // signal checked.
      if (!m) continue;
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        auto rec = std::make_shared<ConsumerRecord>();
        rec->Topic = topic_;
        rec->Partition = m->partition;
        rec->Offset = m->offset;
        // Copying by length keeps zero bytes inside keys and values. A null key or payload leaves
        // the field as it was constructed.
        if (m->key) rec->Key.assign(static_cast<const char*>(m->key), m->key_len);
        if (m->payload) rec->Value.assign(static_cast<const char*>(m->payload), m->len);
        rd_kafka_timestamp_type_t tstype;
        int64_t ms = rd_kafka_message_timestamp(m, &tstype);
        // A negative result means the message carries no time stamp; the field then keeps its
        // default.
        if (ms >= 0) rec->Timestamp = consumers::TimePoint(std::chrono::milliseconds(ms));
        rd_kafka_headers_t* hdrs = nullptr;
        if (rd_kafka_message_headers(m, &hdrs) == RD_KAFKA_RESP_ERR_NO_ERROR) {
          const char* name;
          const void* value;
          size_t size;
          for (size_t i = 0; rd_kafka_header_get_all(hdrs, i, &name, &value, &size) == RD_KAFKA_RESP_ERR_NO_ERROR;
               ++i) {
            rec->Headers.push_back({name, value ? std::string(static_cast<const char*>(value), size) : ""});
          }
        }
        // The record holds copies by now, so the message can be freed before Send, which may block
        // for long when 256 records are already waiting. While it blocks nothing more is consumed,
        // so a slow reader slows the fetching instead of losing records. The stop context ends the
        // wait on close.
        rd_kafka_message_destroy(m);
        messages_.Send(std::move(rec), stopCtx_);  // false once closed
      } else {
        // Reaching the end of the partition is a normal state, so it is neither logged nor queued.
        if (m->err != RD_KAFKA_RESP_ERR__PARTITION_EOF) {
          Error err = kafkaError("consume", m->err);
          // Nobody need read Errors(): a full queue drops, the log keeps it.
          Log().WithError(err).WithField("topic", topic_).Warn("kafka partition consumer error");
          errors_.TrySend(ConsumerError{topic_, partition_, err});
        }
        rd_kafka_message_destroy(m);
      }
    }
    // The channels are closed here, after the last Send, by the thread that sends; closing them
    // from Close() could hit a Send still in progress.
    rd_kafka_consume_stop(rkt_, partition_);
    messages_.Close();
    errors_.Close();
  }
  // Members are initialised in this order, and rkt_ is obtained through h_ and topic_, so those
  // two must stay declared before it. Holding the handle here keeps the borrowed topic handle
  // valid even when the consumer object is gone.
  std::shared_ptr<handle> h_;
  std::string topic_;
  int32_t partition_;
  rd_kafka_topic_t* rkt_;
  Channel<ConsumerRecordPtr> messages_{kChannelBufferSize};
  Channel<ConsumerError> errors_{kChannelBufferSize};
  Context stopCtx_ = Context::Background();  // ends on close
  CancelFunc stop_;
  std::mutex closeMu_;
  std::thread reader_;
};

class consumer final : public consumers::LogConsumer {
 public:
  consumer(std::shared_ptr<handle> h, int timeoutMs) : h_(std::move(h)), timeoutMs_(timeoutMs) {}
  ~consumer() override { (void)Close(); }

  Error Close() override {
    std::vector<std::shared_ptr<partitionConsumer>> pcs;
    {
      std::lock_guard<std::mutex> g(mu_);
      // The list is emptied under the lock but the threads are joined outside it, so other calls
      // don't wait for them. A second Close finds an empty list.
      pcs.swap(partitions_);
    }
    for (auto& pc : pcs) (void)pc->Close();
    return {};
  }

  Result<std::shared_ptr<consumers::LogPartitionConsumer>> ConsumePartition(const std::string& topic, int32_t partition,
                                                                            int64_t offset) override {
    // A partition whose start fails is dropped without entering the list. One that starts is
    // shared between list and caller, so letting go of the returned pointer doesn't stop the
    // reading; closing it or this consumer does.
    auto pc = std::make_shared<partitionConsumer>(h_, topic, partition);
    KV_TRY(pc->Start(offset));
    std::lock_guard<std::mutex> g(mu_);
    partitions_.push_back(pc);
    return std::shared_ptr<consumers::LogPartitionConsumer>(pc);
  }

  std::map<std::string, std::map<int32_t, int64_t>> HighWaterMarks() override {
    std::lock_guard<std::mutex> g(mu_);
    std::map<std::string, std::map<int32_t, int64_t>> out;
    for (const auto& pc : partitions_) out[pc->topic()][pc->partition()] = pc->HighWaterMarkOffset();
    return out;
  }

  Result<std::vector<int32_t>> Partitions(const std::string& topic) override {
    const rd_kafka_metadata_t* md = nullptr;
    rd_kafka_resp_err_t err = rd_kafka_metadata(h_->rk, 0, h_->Topic(topic), &md, timeoutMs_);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return kafkaError("metadata of " + topic, err);
    std::vector<int32_t> out;
    // A topic error is kept until the metadata has been freed, then returned instead of the ids. A
    // topic absent from the answer gives an empty list.
    Error terr;
    for (int i = 0; i < md->topic_cnt; ++i) {
      const auto& t = md->topics[i];
      if (topic != t.topic) continue;
      if (t.err != RD_KAFKA_RESP_ERR_NO_ERROR) terr = kafkaError("topic " + topic, t.err);
      for (int p = 0; p < t.partition_cnt; ++p) out.push_back(t.partitions[p].id);
    }
    rd_kafka_metadata_destroy(md);
    if (terr) return terr;
    return out;
  }

  Result<std::vector<std::string>> Topics() override {
    const rd_kafka_metadata_t* md = nullptr;
    rd_kafka_resp_err_t err = rd_kafka_metadata(h_->rk, 1, nullptr, &md, timeoutMs_);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return kafkaError("metadata", err);
    std::vector<std::string> out;
    for (int i = 0; i < md->topic_cnt; ++i) out.emplace_back(md->topics[i].topic);
    rd_kafka_metadata_destroy(md);
    return out;
  }

 private:
  std::shared_ptr<handle> h_;
  int timeoutMs_;
  std::mutex mu_;
  std::vector<std::shared_ptr<partitionConsumer>> partitions_;
};

// One send waiting for its delivery report.
struct delivery {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  int32_t partition = 0;
  int64_t offset = 0;
};

// Runs in the polling thread, or in Close's flush. The message's _private is the opaque pointer
// that SendMessages attached. Notifying with the lock held matters: the waiter frees the slot
// after seeing done, and it can't see it until the lock is released.
void deliveryReport(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  auto* d = static_cast<delivery*>(m->_private);
  if (!d) return;
  std::lock_guard<std::mutex> g(d->mu);
  d->err = m->err;
  d->partition = m->partition;
  d->offset = m->offset;
  d->done = true;
  d->cv.notify_all();
}

class syncProducer final : public consumers::LogProducer {
 public:
  // Delivery callbacks run only while someone polls, so without this thread every send would wait
  // for ever.
  explicit syncProducer(std::shared_ptr<handle> h) : h_(std::move(h)) {
    poller_ = std::thread([this] {
      while (!closed_) rd_kafka_poll(h_->rk, kPollMillis);
    });
  }
  ~syncProducer() override { (void)Close(); }

  Error Close() override {
    std::lock_guard<std::mutex> g(closeMu_);
    if (!poller_.joinable()) return {};
    // The flush comes first, while the poller still serves callbacks, and gives outstanding
    // records up to 10 seconds. The thread is stopped and joined even if that time runs out; the
    // timeout is then returned. Later calls return no error.
    rd_kafka_resp_err_t err = rd_kafka_flush(h_->rk, 10 * 1000);
    closed_ = true;
    poller_.join();
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return kafkaError("flush", err);
    return {};
  }

  Result<consumers::SendResult> SendMessage(ProducerRecord& msg) override {
    if (Error err = SendMessages(std::span<ProducerRecord>(&msg, 1))) {
      // One record: its own failure says more than the list of one.
      if (const auto* list = As<consumers::ProducerErrors>(err); list && list->Messages().size() == 1) {
        return list->Messages()[0].Err;
      }
      return err;
    }
    // SendMessages has written partition and offset into the caller's record, and the result is
    // read from there.
    return consumers::SendResult{msg.Partition, msg.Offset};
  }

  Error SendMessages(std::span<ProducerRecord> msgs) override {
    struct encoded {
      std::optional<std::string> key, value;
    };
    // All keys and values are encoded before any record is handed over, so an encoding failure
    // returns with nothing of the call sent. An unset key or value stays empty here and later
    // becomes a null pointer, which differs from an empty string.
    std::vector<encoded> enc(msgs.size());
    for (size_t i = 0; i < msgs.size(); ++i) {
      if (msgs[i].Key) {
        KV_ASSIGN_OR_RETURN(enc[i].key, msgs[i].Key->Encode());
      }
      if (msgs[i].Value) {
        KV_ASSIGN_OR_RETURN(enc[i].value, msgs[i].Value->Encode());
      }
    }
    // One time for the whole call: the records keep it in nanoseconds, the broker gets whole
    // milliseconds, so 1.234567 s is sent as 1234.
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::vector<std::unique_ptr<delivery>> ds;
    std::vector<consumers::ProducerErrors::Failed> failed;
    for (size_t i = 0; i < msgs.size(); ++i) {
      ProducerRecord& m = msgs[i];
      m.Timestamp = now;
      auto d = std::make_unique<delivery>();
      rd_kafka_headers_t* hdrs = rd_kafka_headers_new(m.Headers.size());
      for (const auto& h : m.Headers) {
        rd_kafka_header_add(hdrs, h.Key.data(), static_cast<ssize_t>(h.Key.size()), h.Value.data(),
                            static_cast<ssize_t>(h.Value.size()));
      }
      void* keyData = enc[i].key ? enc[i].key->data() : nullptr;
      size_t keyLen = enc[i].key ? enc[i].key->size() : 0;
      void* valueData = enc[i].value ? enc[i].value->data() : nullptr;
      size_t valueLen = enc[i].value ? enc[i].value->size() : 0;
      rd_kafka_vu_t vus[8] = {};
      vus[0].vtype = RD_KAFKA_VTYPE_TOPIC;
      vus[0].u.cstr = m.Topic.c_str();
      vus[1].vtype = RD_KAFKA_VTYPE_PARTITION;
      // Leaves the choice of partition to librdkafka; the one chosen comes back in the delivery
      // report.
      vus[1].u.i32 = RD_KAFKA_PARTITION_UA;
      vus[2].vtype = RD_KAFKA_VTYPE_MSGFLAGS;
      // librdkafka takes its own copy of the payload and never frees or keeps the buffers in enc.
      vus[2].u.i = RD_KAFKA_MSG_F_COPY;
      vus[3].vtype = RD_KAFKA_VTYPE_KEY;
      vus[3].u.mem = {keyData, keyLen};
      vus[4].vtype = RD_KAFKA_VTYPE_VALUE;
      vus[4].u.mem = {valueData, valueLen};
      vus[5].vtype = RD_KAFKA_VTYPE_TIMESTAMP;
      vus[5].u.i64 = ms;
      vus[6].vtype = RD_KAFKA_VTYPE_HEADERS;
      vus[6].u.headers = hdrs;
      vus[7].vtype = RD_KAFKA_VTYPE_OPAQUE;
      vus[7].u.ptr = d.get();
      // The array form: the library is reached through plain function
      // pointers, which cannot pass on a variadic call.
      rd_kafka_error_t* perr = rd_kafka_produceva(h_->rk, vus, std::size(vus));
      const rd_kafka_resp_err_t err = perr ? rd_kafka_error_code(perr) : RD_KAFKA_RESP_ERR_NO_ERROR;
      if (perr) rd_kafka_error_destroy(perr);
      if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        rd_kafka_headers_destroy(hdrs);  // kept by librdkafka only on success
        failed.push_back({i, kafkaError("produce to " + m.Topic, err)});
        // Stopping at the first refusal means ds holds exactly the records before it, so ds[i]
        // always belongs to msgs[i] in the loop below. The refused record gets no report, and its
        // slot can go at once.
        break;
      }
      ds.push_back(std::move(d));
    }
    // Wait for every record handed over, so no report outlives its slot.
    for (size_t i = 0; i < ds.size(); ++i) {
      delivery& d = *ds[i];
      std::unique_lock<std::mutex> lock(d.mu);
      d.cv.wait(lock, [&] { return d.done; });
      if (d.err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        failed.push_back({i, kafkaError("deliver to " + msgs[i].Topic, d.err)});
        continue;
      }
      msgs[i].Partition = d.partition;
      msgs[i].Offset = d.offset;
    }
    if (failed.empty()) return {};
    // A refused record is listed before the waiting starts, so indices can be out of order: if
    // record 2 is refused and record 0 then fails delivery, the list is 2, 0 until sorted.
    std::sort(failed.begin(), failed.end(), [](const auto& a, const auto& b) { return a.Index < b.Index; });
    return MakeError<consumers::ProducerErrors>(std::move(failed));
  }

 private:
  std::shared_ptr<handle> h_;
  std::atomic<bool> closed_{false};
  std::mutex closeMu_;
  std::thread poller_;
};

}  // namespace

// librdkafka reports every delivery to the delivery callback, which is
// what the synchronous producer waits on: nothing to switch on for it.
Settings ProducerSettings(const config::Kafka& cfg) {
  return {{"bootstrap.servers", joinAddresses(cfg.Addresses)},
          {"message.max.bytes", std::to_string(cfg.MaxMessageBytes)}};
}

Settings ConsumerSettings(const config::Kafka& cfg) {
  return {{"bootstrap.servers", joinAddresses(cfg.Addresses)},
          {"fetch.message.max.bytes", std::to_string(cfg.MaxMessageBytes)}};
}

Result<std::shared_ptr<consumers::LogConsumer>> NewConsumer(const config::Kafka& cfg, const ClientOptions& opts) {
  // No delivery callback is needed here, since a consumer handle sends nothing.
  KV_ASSIGN_OR_RETURN(auto h, connect(RD_KAFKA_CONSUMER, cfg, ConsumerSettings(cfg), opts, nullptr));
  return std::shared_ptr<consumers::LogConsumer>(
      std::make_shared<consumer>(std::move(h), static_cast<int>(opts.ConnectTimeout.count())));
}

Result<std::shared_ptr<consumers::LogProducer>> NewSyncProducer(const config::Kafka& cfg, const ClientOptions& opts) {
  // The callback has to be set when the handle is made; the producer's waits end through it alone.
  KV_ASSIGN_OR_RETURN(auto h, connect(RD_KAFKA_PRODUCER, cfg, ProducerSettings(cfg), opts, deliveryReport));
  return std::shared_ptr<consumers::LogProducer>(std::make_shared<syncProducer>(std::move(h)));
}

}  // namespace korvalin::kafka
