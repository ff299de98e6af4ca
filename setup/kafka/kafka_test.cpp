/*
 * These tests drive the Kafka client and the set-up function through their public calls. Loopback
 * sockets play a broker that is down or mute, and librdkafka's in-process mock cluster plays one
 * that works, so no outside broker is needed. The client tests check settings, connection
 * failures, a round trip of one record and the report of a refused one. The set-up tests check the
 * panic on failure and that the tolvane broker is shared. That broker is kept for the whole
 * process, so the steps of the last test depend on their order.
 */
#include "setup/kafka/kafka.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/log.h"
#include "tests/testutil/testutil.h"
#include "tolvane/tolvane.h"

namespace korvalin::kafka {
namespace {

// A loopback socket: listening (accepts connections but never answers) or
// closed again (its port refuses connections).
class LoopbackPort {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname reads back
  // which one it was. Parallel test runs therefore don't fight over a fixed number.
  explicit LoopbackPort(bool listen) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (listen) {
      ::listen(fd_, 16);
    } else {
      close(fd_);
      // With fd_ back at -1 the destructor skips its close; otherwise it could close a descriptor
      // that has since been handed out again under the same number.
      fd_ = -1;
    }
  }
  ~LoopbackPort() {
    if (fd_ >= 0) close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

config::Kafka KafkaConfig(const std::string& address) {
  config::Kafka cfg;
  cfg.UseTolvane = false;
  cfg.Addresses = {address};
  return cfg;
}

// Long enough for a loopback exchange, short enough that the tests which must run into the timeout
// stay quick.
const ClientOptions kShortTimeout{std::chrono::milliseconds(300)};

// Settings is a vector, so the comparison covers order as well as content. The same limit of
// 1048576 goes out under a different name for each kind of client.
TEST(KafkaSettingsTest, FollowTheConfiguration) {
  config::Kafka cfg;
  cfg.Addresses = {"kafka1:9092", "kafka2:9092"};
  cfg.MaxMessageBytes = 1048576;
  EXPECT_EQ(ProducerSettings(cfg),
            (Settings{{"bootstrap.servers", "kafka1:9092,kafka2:9092"}, {"message.max.bytes", "1048576"}}));
  EXPECT_EQ(ConsumerSettings(cfg),
            (Settings{{"bootstrap.servers", "kafka1:9092,kafka2:9092"}, {"fetch.message.max.bytes", "1048576"}}));
}

TEST(KafkaClientTest, RefusedSettingIsReported) {
  LoopbackPort closed(false);
  auto cfg = KafkaConfig(closed.Address());
  cfg.MaxMessageBytes = 10;  // below what the client accepts
  // The refusal comes while the settings are applied, before a client handle exists, so the closed
  // port is never contacted.
  auto p = NewSyncProducer(cfg, kShortTimeout);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message().rfind("kafka: invalid setting message.max.bytes: ", 0), 0u) << p.error().Message();
}

TEST(KafkaClientTest, NoBrokerAnswering) {
  LoopbackPort closed(false), silent(true);
  // The two ports fail differently underneath: one refuses the connection, the other completes it
  // and stays mute. Both must end in the same message once the 300 ms are over.
  for (const auto* port : {&closed, &silent}) {
    auto cfg = KafkaConfig(port->Address());
    SCOPED_TRACE(port->Address());
    std::string want = "kafka: no broker at " + port->Address() + " answered within 300 ms: ";
    auto c = NewConsumer(cfg, kShortTimeout);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message().rfind(want, 0), 0u) << c.error().Message();
    auto p = NewSyncProducer(cfg, kShortTimeout);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message().rfind(want, 0), 0u) << p.error().Message();
  }
}

// A record sent through the client comes back whole from librdkafka's
// in-process broker: key, value, headers and time stamp.
TEST(KafkaClientTest, SendAndConsumeOnMockBroker) {
  char errstr[512];
  // The mock cluster lives inside a client handle, so this producer exists just to host it and
  // sends nothing itself. One broker is enough for a topic with one partition and one replica.
  rd_kafka_t* owner = rd_kafka_new(RD_KAFKA_PRODUCER, rd_kafka_conf_new(), errstr, sizeof errstr);
  ASSERT_NE(owner, nullptr) << errstr;
  rd_kafka_mock_cluster_t* mock = rd_kafka_mock_cluster_new(owner, 1);
  ASSERT_NE(mock, nullptr);
  ASSERT_EQ(rd_kafka_mock_topic_create(mock, "events", 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  const ClientOptions opts{std::chrono::milliseconds(5000)};
  auto cfg = KafkaConfig(rd_kafka_mock_cluster_bootstraps(mock));
  {
    // The inner block ends the lives of both clients before the mock cluster they talk to is
    // destroyed below; the cluster in turn goes before its owner.
    auto producer = NewSyncProducer(cfg, opts);
    ASSERT_TRUE(producer.ok()) << producer.error().Message();
    auto consumer = NewConsumer(cfg, opts);
    ASSERT_TRUE(consumer.ok()) << consumer.error().Message();
    consumers::ProducerRecord r;
    r.Topic = "events";
    r.Key = consumers::Bytes("k");
    // The zero byte in the middle shows that lengths are carried through: anything treating the
    // value as a C string would return just "v".
    r.Value = consumers::Bytes(std::string("v\0w", 3));
    r.Headers = {{"h", "1"}};
    auto sent = (*producer)->SendMessage(r);
    ASSERT_TRUE(sent.ok()) << sent.error().Message();
    auto pc = (*consumer)->ConsumePartition("events", 0, consumers::OldestOffset);
    ASSERT_TRUE(pc.ok()) << pc.error().Message();
    auto got = (*pc)->Messages().Recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)->Key, "k");
    EXPECT_EQ((*got)->Value, std::string("v\0w", 3));
    ASSERT_EQ((*got)->Headers.size(), 1u);
    EXPECT_EQ((*got)->Headers[0].Key, "h");
    EXPECT_EQ((*got)->Headers[0].Value, "1");
    // The send stamps the record; the broker keeps milliseconds.
    EXPECT_EQ((*got)->Timestamp, std::chrono::floor<std::chrono::milliseconds>(r.Timestamp));
    EXPECT_EQ((*got)->Offset, sent->Offset);
    EXPECT_FALSE((*pc)->Close());
    EXPECT_FALSE((*consumer)->Close());
    EXPECT_FALSE((*producer)->Close());
  }
  rd_kafka_mock_cluster_destroy(mock);
  rd_kafka_destroy(owner);
}

// A record the client refuses fails alone: the failure names it by its
// place in the call, and the records before it are sent.
TEST(KafkaClientTest, AFailedRecordIsNamedInTheFailure) {
  char errstr[512];
  rd_kafka_t* owner = rd_kafka_new(RD_KAFKA_PRODUCER, rd_kafka_conf_new(), errstr, sizeof errstr);
  ASSERT_NE(owner, nullptr) << errstr;
  rd_kafka_mock_cluster_t* mock = rd_kafka_mock_cluster_new(owner, 1);
  ASSERT_NE(mock, nullptr);
  ASSERT_EQ(rd_kafka_mock_topic_create(mock, "events", 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  auto cfg = KafkaConfig(rd_kafka_mock_cluster_bootstraps(mock));
  // A limit of 1000 is accepted by the client, lets the 5-byte value through and refuses the one
  // of 5000 bytes.
  cfg.MaxMessageBytes = 1000;
  {
    auto producer = NewSyncProducer(cfg, ClientOptions{std::chrono::milliseconds(5000)});
    ASSERT_TRUE(producer.ok()) << producer.error().Message();
    std::vector<consumers::ProducerRecord> records(2);
    for (auto& r : records) r.Topic = "events";
    records[0].Value = consumers::Bytes("small");
    records[1].Value = consumers::Bytes(std::string(5000, 'x'));
    // A value no delivered record can have. Finding 0 or more afterwards proves that the offset
    // was written back although the call as a whole returned an error.
    records[0].Offset = -1;
    Error err = (*producer)->SendMessages(records);
    const auto* failed = As<consumers::ProducerErrors>(err);
    ASSERT_NE(failed, nullptr) << err.Message();
    EXPECT_EQ(err.Message(), "kafka: Failed to deliver 1 messages.");
    ASSERT_EQ(failed->Messages().size(), 1u);
    // The index counts from zero within the span passed in, so 1 is the oversized second record.
    EXPECT_EQ(failed->Messages()[0].Index, 1u);
    EXPECT_NE(failed->Messages()[0].Err.Message().find("produce to events"), std::string::npos)
        << failed->Messages()[0].Err.Message();
    EXPECT_GE(records[0].Offset, 0);

    // One record alone fails with its own failure.
    auto one = (*producer)->SendMessage(records[1]);
    ASSERT_FALSE(one.ok());
    EXPECT_NE(one.error().Message().find("produce to events"), std::string::npos) << one.error().Message();
    EXPECT_FALSE((*producer)->Close());
  }
  rd_kafka_mock_cluster_destroy(mock);
  rd_kafka_destroy(owner);
}

TEST(SetupConsumerProducerTest, KafkaWithoutBrokerPanics) {
  LoopbackPort closed(false);
  LogCapture logs;
  // With no broker the consumer's failure is the one logged, and its text carries the client's own
  // error in the "error" field.
  EXPECT_THROW(SetupConsumerProducer(KafkaConfig(closed.Address()), kShortTimeout), PanicException);
  auto entries = logs.Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().level, Level::Panic);
  EXPECT_EQ(entries.back().message, "failed to start kafka consumer");
  EXPECT_NE(logs.Field(entries.back(), "error").find("kafka: no broker at "), std::string::npos);
}

TEST(SetupConsumerProducerTest, TolvaneIsMadeOnceForTheProcess) {
  korvalin::testing::TempDir dir;
  config::Kafka cfg;
  {
    LogCapture logs;
    cfg.Database.ConnectionString = config::DataSource("tolvane.db");  // no scheme
    // This failing call has to come before the first successful one: once a broker is kept, later
    // calls return it. The success below also shows that a failed attempt leaves nothing behind
    // that blocks a new one.
    EXPECT_THROW(SetupConsumerProducer(cfg), PanicException);
    ASSERT_TRUE(logs.Contains(Level::Panic, "Failed to setup tolvane database"));
    EXPECT_EQ(logs.Field(logs.Entries().back(), "error"), "unexpected database type");
  }
  cfg.Database.ConnectionString = config::DataSource("file:" + dir.File("korvalin-tolvane.db"));
  auto first = SetupConsumerProducer(cfg);
  auto second = SetupConsumerProducer(cfg);
  ASSERT_NE(first.Consumer, nullptr);
  EXPECT_EQ(first.Consumer, second.Consumer);
  EXPECT_EQ(first.Producer, second.Producer);
  // Consumer and producer are pointers to two different interfaces and may hold different
  // addresses for one object. Casting both to the concrete type first makes the addresses
  // comparable.
  EXPECT_EQ(static_cast<void*>(dynamic_cast<tolvane::Tolvane*>(first.Consumer.get())),
            static_cast<void*>(dynamic_cast<tolvane::Tolvane*>(first.Producer.get())));

  consumers::ProducerRecord r;
  r.Topic = cfg.TopicFor("OutputRoomEvent");
  r.Value = consumers::Bytes("{}");
  auto sent = first.Producer->SendMessage(r);
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  // The store was created in a fresh temporary directory, so the first record of the topic gets
  // offset 0.
  EXPECT_EQ(sent->Offset, 0);
}

}  // namespace
}  // namespace korvalin::kafka
