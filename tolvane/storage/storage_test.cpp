#include "tolvane/storage/storage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "tests/testutil/testutil.h"
#include "tolvane/storage/postgres/storage.h"
#include "tolvane/storage/sqlite3/storage.h"

namespace korvalin::tolvane {
namespace {

using korvalin::testing::Engine;
using korvalin::testing::TempDir;

constexpr auto kWait = std::chrono::seconds(30);  // a safety net against hangs

Message Msg(int64_t offset, std::optional<std::string> value, std::optional<std::string> key = std::nullopt) {
  Message m;
  m.Offset = offset;
  m.Key = std::move(key);
  m.Value = std::move(value);
  m.Timestamp = TimePoint(std::chrono::nanoseconds(1700000000123456789LL + offset));
  return m;
}

TEST(NewDatabaseTest, ConnectionStrings) {
  struct Case {
    std::string dsn;
    std::string want;
  };
  const Case cases[] = {
      {"", "unexpected database type"},
      {"tolvane.db", "unexpected database type"},
      {"host=localhost dbname=tolvane", "unexpected database type"},
      {"mysql://localhost/tolvane", "unexpected database type"},
      {"file:", "invalid file uri: file:"},
      {"FILE:", "invalid file uri: file:"},
      {"file:///tmp/bad%zz.db", "parse \"file:///tmp/bad%zz.db\": invalid URL escape \"%zz\""},
      {":nothing", "unexpected database type"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.dsn);
    auto db = storage::NewDatabase(tc.dsn);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().Message(), tc.want);
  }
}

TEST(NewDatabaseTest, ParseErrorsHideThePassword) {
  auto db = storage::NewDatabase("postgres://tolvane:hunter2@localhost/db%zz");
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().Message().find("hunter2"), std::string::npos) << db.error().Message();
}

TEST(NewDatabaseTest, FileNameIsRelativeToTheWorkingDirectory) {
  TempDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto db = storage::NewDatabase("file:korvalin-p2p-ygg-tolvane.db");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  EXPECT_TRUE(std::filesystem::exists(dir.File("korvalin-p2p-ygg-tolvane.db")));

  auto abs = storage::NewDatabase("file://" + dir.File("a%20b.db"));
  ASSERT_TRUE(abs.ok()) << abs.error().Message();
  EXPECT_TRUE(std::filesystem::exists(dir.File("a b.db")));

  // The name is decoded once: an escaped "%" or "?" stays in it.
  for (const auto& [escaped, name] : {std::pair{"c%2520d.db", "c%20d.db"}, std::pair{"e%3Ff.db", "e?f.db"}}) {
    SCOPED_TRACE(escaped);
    auto db = storage::NewDatabase("file://" + dir.File(escaped));
    ASSERT_TRUE(db.ok()) << db.error().Message();
    EXPECT_TRUE(std::filesystem::exists(dir.File(name)));
  }
}

// A store file made new has the log's larger pages; one made with 4 KB
// pages (every file before them) keeps its size and its records.
TEST(NewDatabaseTest, NewFilesGetTheLogsPageSizeOldOnesKeepTheirs) {
  TempDir dir;
  auto pageSize = [](const std::string& dsn) {
    auto raw = sqlutil::Open(sqlutil::DatabaseOptions(dsn));
    EXPECT_TRUE(raw.ok()) << raw.error().Message();
    int64_t size = -1;
    EXPECT_FALSE((*raw)->QueryRowArgs(Context::Background(), nullptr, "PRAGMA page_size", {}).Scan(size));
    return size;
  };
  const std::string fresh = "file:" + dir.File("new.db"), old = "file:" + dir.File("old.db");
  {
    sqlutil::DatabaseOptions o(old);
    o.SQLitePageSize = 4096;
    auto r = sqlite3::NewDatabase(o);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_FALSE((*r)->StoreMessages(Context::Background(), "t", {Msg(0, "kept")}));
  }
  ASSERT_EQ(pageSize(old), 4096);
  for (const std::string& dsn : {fresh, old}) {
    SCOPED_TRACE(dsn);
    auto r = sqlite3::NewDatabase(sqlutil::DatabaseOptions(dsn));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const int64_t next = dsn == old ? 1 : 0;
    ASSERT_FALSE((*r)->StoreMessages(Context::Background(), "t", {Msg(next, "new")}));
    auto got = (*r)->FetchMessages(Context::Background(), "t", 0, 2);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(got->size(), static_cast<size_t>(next + 1));
    EXPECT_EQ(got->front().Value, dsn == old ? "kept" : "new");
  }
  EXPECT_EQ(pageSize(fresh), sqlite3::kPageSize);
  EXPECT_EQ(pageSize(old), 4096);
}

class StoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    dsn = korvalin::testing::NewDatabase(GetParam(), dir, "tolvane");
    ASSERT_FALSE(dsn.empty());
    db = Open();
    ASSERT_NE(db, nullptr);
  }
  std::shared_ptr<shared::Database> Open() {
    auto r = GetParam() == Engine::SQLite ? sqlite3::NewDatabase(sqlutil::DatabaseOptions(dsn))
                                          : postgres::NewDatabase(sqlutil::DatabaseOptions(dsn));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : nullptr;
  }
  std::map<std::string, int64_t> TopicNIDs() {
    auto r = db->TopicsTable->SelectTopics(Context::Background(), nullptr);
    EXPECT_TRUE(r.ok());
    return r.value_or({});
  }

  TempDir dir;
  std::string dsn;
  std::shared_ptr<shared::Database> db;
  Context ctx = Context::Background();
};

TEST_P(StoreTest, OpensThroughTheConnectionString) {
  auto opened = storage::NewDatabase(dsn);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  ASSERT_FALSE((*opened)->StoreMessages(ctx, "t", {Msg(0, "v")}));
  EXPECT_EQ(db->FetchMessages(ctx, "t", 0, 1)->size(), 1u);
}

TEST_P(StoreTest, TopicsGetNIDsInOrderOfFirstUse) {
  ASSERT_FALSE(db->StoreMessages(ctx, "first", {Msg(0, "a")}));
  ASSERT_FALSE(db->StoreMessages(ctx, "second", {Msg(0, "b")}));
  ASSERT_FALSE(db->StoreMessages(ctx, "first", {Msg(1, "c")}));
  EXPECT_EQ(TopicNIDs(), (std::map<std::string, int64_t>{{"first", 1}, {"second", 2}}));
}

TEST_P(StoreTest, UnknownTopicFetchesNothing) {
  auto got = db->FetchMessages(ctx, "never", 0, 100);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->empty());
}

TEST_P(StoreTest, FailedBatchStoresNothingAndItsTopicHasNoMaxOffset) {
  ASSERT_FALSE(db->StoreMessages(ctx, "kept", {Msg(0, "x"), Msg(1, "y")}));
  // The second message has no value, which its column refuses.
  Error err = db->StoreMessages(ctx, "empty", {Msg(0, "a"), Msg(1, std::nullopt), Msg(2, "c")});
  ASSERT_TRUE(err);
  auto fetched = db->FetchMessages(ctx, "empty", 0, 10);
  ASSERT_TRUE(fetched.ok());
  EXPECT_TRUE(fetched->empty());
  EXPECT_EQ(TopicNIDs().count("empty"), 1u);  // its row stays
  auto maxOffsets = db->MaxOffsets(ctx);
  ASSERT_TRUE(maxOffsets.ok()) << maxOffsets.error().Message();
  EXPECT_EQ(*maxOffsets, (std::map<std::string, int64_t>{{"kept", 1}}));
}

TEST_P(StoreTest, MessagesRoundTripWithTheirHeaders) {
  std::string key("k\0\xff", 3), value("\x00\x01{\"a\":1}\xfe", 10);
  const std::vector<consumers::MessageHeader> headers = {
      {"h", "v"}, {"", ""}, {std::string("\0\x01", 2), std::string(300, '\xff')}, {"h", "again"}};
  Message withKey = Msg(0, value, key);
  withKey.Headers = headers;
  Message noKey = Msg(1, "");
  ASSERT_FALSE(db->StoreMessages(ctx, "t", {withKey, noKey, Msg(2, "two")}));
  db->CreateCache();
  auto got = db->FetchMessages(ctx, "t", 0, 2);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  const Message& a = (*got)[0];
  EXPECT_EQ(a.Offset, 0);
  EXPECT_EQ(a.Key, key);
  EXPECT_EQ(a.Value, value);
  EXPECT_EQ(a.Timestamp, withKey.Timestamp);
  ASSERT_EQ(a.Headers.size(), headers.size());
  for (size_t i = 0; i < headers.size(); ++i) {
    EXPECT_EQ(a.Headers[i].Key, headers[i].Key) << i;
    EXPECT_EQ(a.Headers[i].Value, headers[i].Value) << i;
  }
  const Message& b = (*got)[1];
  EXPECT_EQ(b.Offset, 1);
  EXPECT_FALSE(b.Key.has_value());
  EXPECT_EQ(b.Value, "");
  EXPECT_TRUE(b.Headers.empty());
  EXPECT_EQ(*db->MaxOffsets(ctx), (std::map<std::string, int64_t>{{"t", 2}}));
}

// A store made before headers were kept: the migration adds their column,
// the old records read back without headers, and new ones keep theirs.
TEST_P(StoreTest, OlderStoreGainsHeadersAndKeepsItsRecords) {
  const bool sqlite = GetParam() == Engine::SQLite;
  const std::string old = korvalin::testing::NewDatabase(GetParam(), dir, "old");
  {
    sqlutil::DatabaseOptions opts;
    opts.ConnectionString = sqlutil::DataSource(old);
    auto raw = sqlutil::Open(opts);
    ASSERT_TRUE(raw.ok()) << raw.error().Message();
    const std::string schema =
        sqlite ? "CREATE TABLE tolvane_topics (topic_name TEXT UNIQUE, topic_nid INTEGER PRIMARY KEY AUTOINCREMENT);"
                 "CREATE TABLE tolvane_messages (topic_nid INTEGER NOT NULL, message_offset BLOB NOT NULL, "
                 "message_key BLOB, message_value BLOB NOT NULL, message_timestamp_ns INTEGER NOT NULL, "
                 "UNIQUE (topic_nid, message_offset));"
               : "CREATE SEQUENCE tolvane_topic_nid_seq;"
                 "CREATE TABLE tolvane_topics (topic_name TEXT PRIMARY KEY, "
                 "topic_nid BIGINT NOT NULL DEFAULT nextval('tolvane_topic_nid_seq'));"
                 "CREATE TABLE tolvane_messages (topic_nid BIGINT NOT NULL, message_offset BIGINT NOT NULL, "
                 "message_key BYTEA, message_value BYTEA NOT NULL, message_timestamp_ns BIGINT NOT NULL, "
                 "UNIQUE (topic_nid, message_offset));";
    ASSERT_TRUE((*raw)->Exec(ctx, schema).ok());
    ASSERT_TRUE((*raw)->Exec(ctx, "INSERT INTO tolvane_topics (topic_name, topic_nid) VALUES ('t', 1)").ok());
    ASSERT_TRUE((*raw)
                    ->Exec(ctx,
                           "INSERT INTO tolvane_messages (topic_nid, message_offset, message_value, "
                           "message_timestamp_ns) VALUES (1, 0, $1, 5)",
                           sqlutil::Blob("old"))
                    .ok());
  }
  for (int open = 0; open < 2; ++open) {  // the second open finds the migration done
    SCOPED_TRACE(open);
    auto r = sqlite ? sqlite3::NewDatabase(sqlutil::DatabaseOptions(old))
                    : postgres::NewDatabase(sqlutil::DatabaseOptions(old));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto store = *r;
    EXPECT_EQ(*store->MaxOffsets(ctx), (std::map<std::string, int64_t>{{"t", open}}));
    if (open == 0) {
      Message m = Msg(1, "new");
      m.Headers = {{"h", "v"}};
      ASSERT_FALSE(store->StoreMessages(ctx, "t", {m}));
    }
    auto got = store->FetchMessages(ctx, "t", 0, 2);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].Value, "old");
    EXPECT_TRUE((*got)[0].Headers.empty());
    ASSERT_EQ((*got)[1].Headers.size(), 1u);
    EXPECT_EQ((*got)[1].Headers[0].Key, "h");
    EXPECT_EQ((*got)[1].Headers[0].Value, "v");
  }
}

TEST_P(StoreTest, CutShortStoredHeadersFailTheRead) {
  ASSERT_FALSE(db->StoreMessages(ctx, "t", {Msg(0, "v")}));
  // A key of five bytes of which two are there.
  ASSERT_TRUE(db->DB
                  ->Exec(ctx, "UPDATE tolvane_messages SET message_headers = $1",
                         sqlutil::Blob(std::string("\0\0\0\x05"
                                                   "ab",
                                                   6)))
                  .ok());
  auto got = db->FetchMessages(ctx, "t", 0, 1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "malformed headers stored at offset 0");
}

TEST_P(StoreTest, BrokerRestartContinuesEachTopic) {
  {
    auto t = Tolvane::New(db);
    ASSERT_TRUE(t.ok());
    for (int i = 0; i < 3; ++i) {
      consumers::ProducerRecord r;
      r.Topic = "a";
      r.Value = consumers::Bytes("v");
      ASSERT_TRUE((*t)->SendMessage(r).ok());
    }
    consumers::ProducerRecord bad;
    bad.Topic = "b";  // no value: refused, but the topic gets its row
    ASSERT_FALSE((*t)->SendMessage(bad).ok());
  }
  auto reopened = Open();
  auto t = Tolvane::New(reopened);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ((*t)->HighWaterMarks(), (std::map<std::string, std::map<int32_t, int64_t>>{{"a", {{0, 3}}}}));
  for (auto [topic, want] : {std::pair<const char*, int64_t>{"a", 3}, {"b", 0}}) {
    consumers::ProducerRecord r;
    r.Topic = topic;
    r.Value = consumers::Bytes("v");
    auto sent = (*t)->SendMessage(r);
    ASSERT_TRUE(sent.ok()) << sent.error().Message();
    EXPECT_EQ(sent->Offset, want) << topic;
  }
}

TEST_P(StoreTest, OldestConsumerReadsTheWholeStoredTopicThenLive) {
  auto t = Tolvane::New(db);
  ASSERT_TRUE(t.ok());
  std::vector<consumers::ProducerRecord> recs(3000);
  for (size_t i = 0; i < recs.size(); ++i) {
    recs[i].Topic = "t";
    recs[i].Value = consumers::Bytes(std::to_string(i));
    recs[i].Headers = {{"n", std::to_string(i)}};
  }
  ASSERT_FALSE((*t)->SendMessages(recs));

  auto restarted = Tolvane::New(Open());
  ASSERT_TRUE(restarted.ok());
  auto c = (*restarted)->ConsumePartition("t", 0, consumers::OldestOffset);
  ASSERT_TRUE(c.ok());
  for (int64_t want = 0; want < 3000; ++want) {
    auto r = (*c)->Messages().RecvFor(kWait);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ((*r)->Offset, want);
    ASSERT_EQ((*r)->Value, std::to_string(want));
    ASSERT_EQ((*r)->Headers.size(), 1u);  // read back from the store with the record
    ASSERT_EQ((*r)->Headers[0].Value, std::to_string(want));
  }
  consumers::ProducerRecord live;
  live.Topic = "t";
  live.Value = consumers::Bytes("live");
  ASSERT_TRUE((*restarted)->SendMessage(live).ok());
  auto r = (*c)->Messages().RecvFor(kWait);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->Offset, 3000);
  EXPECT_EQ((*r)->Value, "live");
}

TEST_P(StoreTest, ConcurrentPublishersOnSeveralTopics) {
  auto t = Tolvane::New(db);
  ASSERT_TRUE(t.ok());
  constexpr int kThreads = 6, kEach = 100;
  std::vector<std::thread> threads;
  for (int p = 0; p < kThreads; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        consumers::ProducerRecord r;
        r.Topic = "topic" + std::to_string(p % 3);
        r.Value = consumers::Bytes(std::to_string(p));
        ASSERT_TRUE((*t)->SendMessage(r).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto nids = TopicNIDs();
  std::set<int64_t> distinct;
  for (const auto& [name, nid] : nids) distinct.insert(nid);
  EXPECT_EQ(nids.size(), 3u);
  EXPECT_EQ(distinct.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    auto got = db->FetchMessages(ctx, "topic" + std::to_string(k), 0, 1000);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), static_cast<size_t>(2 * kEach));
    for (size_t i = 0; i < got->size(); ++i) ASSERT_EQ((*got)[i].Offset, static_cast<int64_t>(i));
  }
}

KV_ENGINE_SUITE(StoreTest);

}  // namespace
}  // namespace korvalin::tolvane
