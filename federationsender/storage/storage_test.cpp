/*
 * Runs the store against a database of the engine each test is given and checks it through the
 * public interface. The fixture opens the store with a cache and a fake clock, and beside it a raw
 * connection to the same database, which counts rows and plants states the interface cannot show
 * or produce. Tests about persistence or about the work done on opening open a second store on the
 * same connection string, cache and clock.
 */
#include "federationsender/storage/storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "hollowmere/testing/federation.h"
#include "internal/caching/caching.h"
#include "internal/sqlutil/fixture_test.h"
#include "internal/testing/clock.h"

namespace korvalin::federationsender::storage {
namespace {

using clocks::testing::FakeClock;
using korvalin::testing::Engine;
using sqlutil::testing::OptionsFor;

// Drops order and duplicates, so a test that cares about repeated names has to compare the sizes
// as well.
std::set<std::string> AsSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// A key document; only the store reads it here, so it carries no signature.
hollowmere::ServerKeys KeyDocument(const std::string& server, hollowmere::Timestamp validUntil,
                                   const std::vector<std::string>& keyIDs,
                                   const std::vector<std::string>& oldKeyIDs = {}) {
  const std::string key = "\"key\":\"l8Hft5qXKn1vfHrg3p4+W8gELQVo8N13JkluMfmn2sQ\"";
  std::string verify, old;
  // The comma goes in front of each entry but the first: the IDs a and b give "a":{...},"b":{...}.
  // An empty list leaves the string empty, and the object around it becomes {}, which is still
  // valid JSON.
  for (const auto& id : keyIDs) verify += (verify.empty() ? "" : ",") + ("\"" + id + "\":{" + key + "}");
  for (const auto& id : oldKeyIDs) {
    old += (old.empty() ? "" : ",") + ("\"" + id + "\":{" + key + ",\"expired_ts\":1}");
  }
  std::string text = "{\"server_name\":\"" + server + "\",\"valid_until_ts\":" + std::to_string(validUntil) +
                     ",\"verify_keys\":{" + verify + "},\"old_verify_keys\":{" + old + "}}";
  auto doc = hollowmere::ServerKeys::FromJSON(text);
  // EXPECT rather than ASSERT, because gtest's fatal assertions compile only in functions
  // returning void. After a failure the caller goes on with an empty document.
  EXPECT_TRUE(doc.ok()) << doc.error();
  return doc.ok() ? *doc : hollowmere::ServerKeys{};
}

// gtest builds a new fixture object for each test. Members are destroyed in reverse order of
// declaration, so raw_ and db_ let go of the database before dir_, which was passed in when it was
// made, goes away.
class StorageTest : public ::testing::TestWithParam<Engine> {
 protected:
  // The connection string comes first because both openings need it, and the cache before
  // MustOpen, which passes cache_ on. A failed ASSERT here keeps gtest from running the test body.
  void SetUp() override {
    dsn_ = korvalin::testing::NewDatabase(GetParam(), dir_, "federationsender");
    ASSERT_FALSE(dsn_.empty());
    auto caches = caching::NewInMemoryLRUCache(false, std::chrono::milliseconds(0));
    ASSERT_TRUE(caches.ok());
    cache_ = *caches;
    db_ = MustOpen();
    auto raw = sqlutil::Open(OptionsFor(dsn_));
    ASSERT_TRUE(raw.ok()) << raw.error();
    raw_ = std::move(raw).value();
  }
  // May be called again while db_ is still open. Each call goes through the whole of NewDatabase,
  // so the migrations are checked and unreferenced blobs deleted once more.
  std::shared_ptr<Database> MustOpen() {
    auto db = NewDatabase(OptionsFor(dsn_), cache_, clock_);
    EXPECT_TRUE(db.ok()) << db.error();
    return db.ok() ? *db : nullptr;
  }
  bool pg() const { return GetParam() == Engine::Postgres; }
  int64_t Count(const std::string& sql) {
    // Starts at -1 so that a failed query cannot pass for a count of zero. Tests also use this
    // helper to read other single integers, such as a blob's ID or a validity time.
    int64_t n = -1;
    Error err = raw_->QueryRow(ctx_, sql).Scan(n);
    EXPECT_FALSE(err) << sql << ": " << err;
    return n;
  }
  void MustExec(const std::string& sql) {
    auto r = raw_->Exec(ctx_, sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error();
  }
  hollowmere::HeaderedEvent Event(const std::string& body) {
    auto ev = hollowmere::testing::BuildTestEvent(key_, "!r:me.example", "@u:me.example", "m.room.message",
                                                  std::nullopt, boost::json::object{{"body", body}}, {}, {}, 1);
    return ev.Headered("6");
  }
  Receipt MustStore(const std::string& json) {
    auto r = db_->StoreJSON(ctx_, json);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Receipt();
  }
  Receipt MustQueuePDU(const hollowmere::HeaderedEvent& ev, const std::vector<std::string>& destinations) {
    Receipt r = MustStore(ev.ToJSON());
    // An Error converts to true when it holds a failure, so EXPECT_FALSE stands for success here
    // and in the tests below.
    for (const auto& d : destinations) EXPECT_FALSE(db_->AssociatePDUWithDestination(ctx_, "", d, r));
    return r;
  }

  Context ctx_ = Context::Background();
  korvalin::testing::TempDir dir_;
  std::string dsn_;
  std::shared_ptr<caching::Caches> cache_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<Database> db_;
  std::unique_ptr<sqlutil::Database> raw_;
  hollowmere::testing::TestServerKey key_{"me.example"};
};

TEST_P(StorageTest, OpeningCreatesEverythingAndMigratesOnce) {
  std::vector<std::string> tables = {"federationsender_joined_hosts",
                                     "federationsender_queue_pdus",
                                     "federationsender_queue_edus",
                                     "federationsender_queue_json",
                                     "federationsender_blacklist",
                                     "federationsender_inbound_peeks",
                                     "federationsender_outbound_peeks",
                                     "federationsender_notary_server_keys_json",
                                     "federationsender_notary_server_keys_metadata",
                                     "federationsender_partition_offsets"};
  std::vector<std::string> indexes = {
      "federatonsender_joined_hosts_event_id_idx", "federatonsender_joined_hosts_room_id_idx",
      "federationsender_queue_pdus_pdus_json_nid_idx", "federationsender_queue_edus_json_nid_idx"};
  for (const auto& t : tables) {
    std::string q = pg() ? "SELECT COUNT(*) FROM pg_tables WHERE tablename = '" + t + "'"
                         : "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '" + t + "'";
    EXPECT_EQ(Count(q), 1) << t;
  }
  for (const auto& i : indexes) {
    std::string q = pg() ? "SELECT COUNT(*) FROM pg_indexes WHERE indexname = '" + i + "'"
                         : "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '" + i + "'";
    EXPECT_EQ(Count(q), 1) << i;
  }
  if (pg()) {
    // PostgreSQL lists tables, indexes and sequences together in pg_class; relkind 'S' makes sure
    // that the name belongs to a sequence and not to an index.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM pg_class WHERE relkind = 'S' AND relname = "
                    "'federationsender_notary_server_keys_json_pkey'"),
              1);
  }
  // The recorded version is the number at the front of the migration's name,
  // 2021020411080000_rooms.
  const std::string migration = "SELECT COUNT(*) FROM korvalin_db_version WHERE version_id = 2021020411080000";
  EXPECT_EQ(Count(migration), 1);
  // The migration removes the old per-room table once; a second opening
  // finds it recorded and leaves a table of that name alone.
  MustExec("CREATE TABLE federationsender_rooms (room_id TEXT)");
  ASSERT_NE(MustOpen(), nullptr);
  EXPECT_EQ(Count(migration), 1);
  // Zero rows proves that the table is still there: had it been dropped, the query would fail and
  // Count would return -1.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM federationsender_rooms"), 0);
}

TEST_P(StorageTest, UpdateRoomReturnsTheHostsBeforeTheChange) {
  auto before = db_->UpdateRoom(ctx_, "!r:x", {{"$a", "a.example"}, {"$b", "b.example"}}, {});
  ASSERT_TRUE(before.ok()) << before.error();
  EXPECT_TRUE(before->empty());

  // Inserts come before deletes: an ID both added and removed leaves no
  // row; a join already stored stays one row.
  before = db_->UpdateRoom(ctx_, "!r:x", {{"$c", "c.example"}, {"$a", "a.example"}}, {"$c", "$b"});
  ASSERT_TRUE(before.ok()) << before.error();
  EXPECT_EQ(before->size(), 2u);
  auto now = db_->GetJoinedHosts(ctx_, "!r:x");
  ASSERT_TRUE(now.ok());
  // $a and $b were stored; the call added $c, met $a again, then removed $c and $b, which leaves
  // $a.
  ASSERT_EQ(now->size(), 1u);
  EXPECT_EQ((*now)[0], (JoinedHost{"$a", "a.example"}));

  ASSERT_FALSE(db_->PurgeRoomState(ctx_, "!r:x"));
  now = db_->GetJoinedHosts(ctx_, "!r:x");
  ASSERT_TRUE(now.ok());
  EXPECT_TRUE(now->empty());
}

TEST_P(StorageTest, JoinedHostListsNameEachServerOnce) {
  // Six rows over three rooms, but four servers: a.example has two members in the first room and
  // one in the second.
  ASSERT_TRUE(db_->UpdateRoom(ctx_, "!r1:x", {{"$1", "a.example"}, {"$2", "a.example"}, {"$3", "b.example"}}, {}).ok());
  ASSERT_TRUE(db_->UpdateRoom(ctx_, "!r2:x", {{"$4", "a.example"}, {"$5", "c.example"}}, {}).ok());
  ASSERT_TRUE(db_->UpdateRoom(ctx_, "!r3:x", {{"$6", "d.example"}}, {}).ok());

  struct Case {
    std::vector<std::string> rooms;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{"!r1:x"}, {"a.example", "b.example"}},
      {{"!r1:x", "!r2:x"}, {"a.example", "b.example", "c.example"}},
      {{"!unknown:x"}, {}},
  };
  for (const auto& c : cases) {
    auto got = db_->GetJoinedHostsForRooms(ctx_, c.rooms);
    ASSERT_TRUE(got.ok()) << got.error();
    // The sizes are compared too, since AsSet would hide a server that came back twice. For the
    // first two rooms, five rows must shrink to three names.
    EXPECT_EQ(got->size(), c.want.size());
    EXPECT_EQ(AsSet(*got), AsSet(c.want));
  }
  auto all = db_->GetAllJoinedHosts(ctx_);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 4u);
}

TEST_P(StorageTest, ABlobLivesWhileADestinationHoldsIt) {
  hollowmere::HeaderedEvent ev = Event("shared");
  Receipt r = MustQueuePDU(ev, {"a.example", "b.example"});
  // Read once so that the cache holds it.
  auto pending = db_->GetPendingPDUs(ctx_, "a.example", 10);
  ASSERT_TRUE(pending.ok()) << pending.error();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->begin()->second->EventID(), ev->EventID());
  ASSERT_TRUE(cache_->GetFederationSenderQueuedPDU(r.NID()).has_value());

  ASSERT_FALSE(db_->CleanPDUs(ctx_, "a.example", {r}));
  // b.example's row still names the blob, so both the stored JSON and the cached event have to
  // stay.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM federationsender_queue_json"), 1);
  EXPECT_TRUE(cache_->GetFederationSenderQueuedPDU(r.NID()).has_value());
  auto b = db_->GetPendingPDUs(ctx_, "b.example", 10);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->size(), 1u);

  ASSERT_FALSE(db_->CleanPDUs(ctx_, "b.example", {r}));
  // No row names the blob any more, so it has to leave the table and the cache together.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM federationsender_queue_json"), 0);
  EXPECT_FALSE(cache_->GetFederationSenderQueuedPDU(r.NID()).has_value());

  Error empty = db_->CleanPDUs(ctx_, "a.example", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.Message(), "expected receipt");
  empty = db_->CleanEDUs(ctx_, "a.example", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.Message(), "expected receipt");
}

TEST_P(StorageTest, PendingReadsTakeTheOldestUpToTheLimit) {
  std::vector<Receipt> receipts;
  for (int i = 0; i < 8; i++) receipts.push_back(MustQueuePDU(Event("m" + std::to_string(i)), {"a.example"}));
  auto five = db_->GetPendingPDUs(ctx_, "a.example", 5);
  ASSERT_TRUE(five.ok()) << five.error();
  ASSERT_EQ(five->size(), 5u);
  // The map is ordered by receipt, so its first and last keys show which rows the limit picked: of
  // the eight queued, numbers 0 to 4.
  EXPECT_EQ(five->begin()->first, receipts[0]);
  EXPECT_EQ(five->rbegin()->first, receipts[4]);

  auto none = db_->GetPendingPDUs(ctx_, "a.example", 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto count = db_->GetPendingPDUCount(ctx_, "a.example");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 8);

  // A row whose blob is gone is left out without error.
  MustExec("DELETE FROM federationsender_queue_json WHERE json_nid = " + std::to_string(receipts[0].NID()));
  (void)cache_->EvictFederationSenderQueuedPDU(receipts[0].NID());
  // The limit counts queue rows before their blobs are looked up: rows 0, 1 and 2 are picked, the
  // blob of 0 is missing, and two events come back. The eviction above is needed because an
  // earlier read may have cached event 0, and the cache would then answer for the deleted blob.
  auto rest = db_->GetPendingPDUs(ctx_, "a.example", 3);
  ASSERT_TRUE(rest.ok()) << rest.error();
  EXPECT_EQ(rest->size(), 2u);
  EXPECT_EQ(rest->count(receipts[0]), 0u);
}

TEST_P(StorageTest, AnUnreadableBlobFailsTheReadsThatMeetIt) {
  // StoreJSON accepts the text as it is, so broken JSON gets a receipt and the failure shows only
  // when the queue is read.
  Receipt pdu = MustStore("{not json");
  ASSERT_FALSE(db_->AssociatePDUWithDestination(ctx_, "", "a.example", pdu));
  // Well-formed JSON, but an array where an EDU has to be an object, so it is the shape that makes
  // the read fail.
  Receipt edu = MustStore("[1, 2]");
  ASSERT_FALSE(db_->AssociateEDUWithDestination(ctx_, "a.example", edu));
  auto p = db_->GetPendingPDUs(ctx_, "a.example", 10);
  ASSERT_FALSE(p.ok());
  // With start position 0, rfind can match only at the very beginning, which makes this a check of
  // the prefix that leaves the rest open.
  EXPECT_EQ(p.error().Message().rfind("json.Unmarshal: ", 0), 0u) << p.error();
  auto e = db_->GetPendingEDUs(ctx_, "a.example", 10);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message().rfind("json.Unmarshal: ", 0), 0u) << e.error();
}

TEST_P(StorageTest, EDUsQueueOncePerDestination) {
  hollowmere::EDU edu{"m.typing", "", "", R"({"room_id":"!r:x","typing":true,"user_id":"@u:me.example"})"};
  Receipt r = MustStore(boost::json::serialize(edu.ToJSON()));
  ASSERT_FALSE(db_->AssociateEDUWithDestination(ctx_, "a.example", r));
  ASSERT_FALSE(db_->AssociateEDUWithDestination(ctx_, "b.example", r));
  // A receipt may be queued for several servers but only once for each, so the repeat is an error,
  // whereas blacklisting a server twice is not.
  Error dup = db_->AssociateEDUWithDestination(ctx_, "a.example", r);
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.Message().rfind("InsertQueueEDU: ", 0), 0u) << dup;

  auto pending = db_->GetPendingEDUs(ctx_, "b.example", 10);
  ASSERT_TRUE(pending.ok()) << pending.error();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->begin()->second, edu);
  auto names = db_->GetPendingEDUServerNames(ctx_);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(AsSet(*names), (std::set<std::string>{"a.example", "b.example"}));
  ASSERT_FALSE(db_->CleanEDUs(ctx_, "a.example", {r}));
  ASSERT_FALSE(db_->CleanEDUs(ctx_, "b.example", {r}));
  names = db_->GetPendingEDUServerNames(ctx_);
  ASSERT_TRUE(names.ok());
  EXPECT_TRUE(names->empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM federationsender_queue_json"), 0);
}

TEST_P(StorageTest, StoringForDestinationsIsAllOrNothing) {
  auto r = db_->StorePDUForDestinations(ctx_, Event("both").ToJSON(), {"a.example", "b.example"});
  ASSERT_TRUE(r.ok()) << r.error();
  for (const char* d : {"a.example", "b.example"}) {
    auto pending = db_->GetPendingPDUs(ctx_, d, 10);
    ASSERT_TRUE(pending.ok());
    EXPECT_EQ(pending->count(*r), 1u) << d;
  }
  auto e = db_->StoreEDUForDestinations(ctx_, R"({"edu_type":"m.typing"})", {"a.example"});
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(db_->GetPendingEDUCount(ctx_, "a.example").value_or(0), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM federationsender_queue_json"), 2);

  // A row that cannot be written takes the blob and the other rows with it.
  auto dup = db_->StorePDUForDestinations(ctx_, Event("twice").ToJSON(), {"c.example", "c.example"});
  ASSERT_FALSE(dup.ok());
  // Naming c.example twice makes the second insert break the rule of one row per receipt and
  // server, when the blob and the first row are already written.
  EXPECT_EQ(dup.error().Message().rfind("InsertQueuePDU: ", 0), 0u) << dup.error();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM federationsender_queue_json"), 2);
  // The fallback of -1 keeps a failed read from looking like the expected zero. Above, where 1 is
  // expected, a fallback of 0 does the same.
  EXPECT_EQ(db_->GetPendingPDUCount(ctx_, "c.example").value_or(-1), 0);
}

TEST_P(StorageTest, BlobIDsGrowAndAreNeverReused) {
  Receipt a = MustStore("{}");
  Receipt b = MustStore("{}");
  EXPECT_GT(b.NID(), a.NID());
  ASSERT_FALSE(db_->AssociatePDUWithDestination(ctx_, "", "x.example", b));
  // Removes the blob with the highest ID so far. Numbering by the greatest remaining ID plus one
  // would now hand out b's number again, and the cache, which is keyed by that number, could
  // answer with another blob's content.
  ASSERT_FALSE(db_->CleanPDUs(ctx_, "x.example", {b}));
  Receipt c = MustStore("{}");
  EXPECT_GT(c.NID(), b.NID());
}

TEST_P(StorageTest, OpeningDeletesBlobsNoDestinationHolds) {
  Receipt held = MustQueuePDU(Event("held"), {"a.example"});
  MustStore("{}");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM federationsender_queue_json"), 2);
  ASSERT_NE(MustOpen(), nullptr);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM federationsender_queue_json"), 1);
  EXPECT_EQ(Count("SELECT json_nid FROM federationsender_queue_json"), held.NID());
}

TEST_P(StorageTest, Blacklist) {
  ASSERT_FALSE(db_->AddServerToBlacklist("a.example"));
  ASSERT_FALSE(db_->AddServerToBlacklist("a.example"));
  ASSERT_FALSE(db_->AddServerToBlacklist("b.example"));
  // Each fallback in this test is the opposite of the expected answer, so a read that fails also
  // fails the check.
  EXPECT_TRUE(db_->IsServerBlacklisted("a.example").value_or(false));
  EXPECT_FALSE(db_->IsServerBlacklisted("c.example").value_or(true));
  ASSERT_FALSE(db_->RemoveServerFromBlacklist("a.example"));
  EXPECT_FALSE(db_->IsServerBlacklisted("a.example").value_or(true));
  EXPECT_TRUE(db_->IsServerBlacklisted("b.example").value_or(false));
  ASSERT_FALSE(db_->RemoveAllServersFromBlacklist());
  EXPECT_FALSE(db_->IsServerBlacklisted("b.example").value_or(true));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM federationsender_blacklist"), 0);
}

TEST_P(StorageTest, Peeks) {
  // Both directions behave alike; each reads only its own table.
  struct Direction {
    std::string name;
    std::function<Error(const std::string&, const std::string&, const std::string&, int64_t)> add, renew;
    std::function<Result<types::Peek>(const std::string&, const std::string&, const std::string&)> get;
    std::function<Result<std::vector<types::Peek>>(const std::string&)> list;
  } directions[] = {
      {"outbound", [&](auto& s, auto& r, auto& p, int64_t i) { return db_->AddOutboundPeek(ctx_, s, r, p, i); },
       [&](auto& s, auto& r, auto& p, int64_t i) { return db_->RenewOutboundPeek(ctx_, s, r, p, i); },
       [&](auto& s, auto& r, auto& p) { return db_->GetOutboundPeek(ctx_, s, r, p); },
       [&](auto& r) { return db_->GetOutboundPeeks(ctx_, r); }},
      {"inbound", [&](auto& s, auto& r, auto& p, int64_t i) { return db_->AddInboundPeek(ctx_, s, r, p, i); },
       [&](auto& s, auto& r, auto& p, int64_t i) { return db_->RenewInboundPeek(ctx_, s, r, p, i); },
       [&](auto& s, auto& r, auto& p) { return db_->GetInboundPeek(ctx_, s, r, p); },
       [&](auto& r) { return db_->GetInboundPeeks(ctx_, r); }},
  };
  for (auto& d : directions) {
    SCOPED_TRACE(d.name);
    const std::string room = "!" + d.name + ":x";
    // Read inside the loop because the first round moves the clock on by ten seconds.
    const int64_t created = clock_->NowMillis();
    ASSERT_FALSE(d.add("a.example", room, room, 1000));
    EXPECT_TRUE(d.add("a.example", room, room, 1000)) << "a second insert breaks the unique key";

    auto absent = d.get("b.example", room, room);
    ASSERT_FALSE(absent.ok());
    EXPECT_TRUE(Is(absent.error(), sqlutil::ErrNoRows)) << absent.error();

    clock_->Advance(std::chrono::seconds(10));
    ASSERT_FALSE(d.renew("a.example", room, room, 3600000));
    ASSERT_FALSE(d.renew("b.example", room, room, 5)) << "renewing an absent peek is no error";
    auto got = d.get("a.example", room, room);
    ASSERT_TRUE(got.ok()) << got.error();
    // Renewal keeps the creation time, sets the renewal time ten seconds (10000 ms) later and
    // replaces the interval of 1000 with 3600000.
    EXPECT_EQ(*got, (types::Peek{room, room, "a.example", created, created + 10000, 3600000}));
    auto all = d.list(room);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), 1u);
  }
}

TEST_P(StorageTest, NotaryKeysAreCappedAndTheLongestValidDocumentAnswers) {
  const auto now = static_cast<hollowmere::Timestamp>(clock_->NowMillis());
  const hollowmere::Timestamp day = 24 * 3600 * 1000;
  // Reads the stored column, because the document text carries a validity of its own that need not
  // be the same value.
  auto validUntil = [&](const std::string& server) {
    return Count("SELECT MAX(valid_until) FROM federationsender_notary_server_keys_json WHERE server_name = '" +
                 server + "'");
  };
  // Valid for 30 days: stored until now + 7 days; valid for 1: kept.
  ASSERT_FALSE(db_->UpdateNotaryKeys(ctx_, "long.example", KeyDocument("long.example", now + 30 * day, {"ed25519:a"})));
  EXPECT_EQ(validUntil("long.example"), static_cast<int64_t>(now + 7 * day));
  ASSERT_FALSE(db_->UpdateNotaryKeys(ctx_, "short.example", KeyDocument("short.example", now + day, {"ed25519:a"})));
  EXPECT_EQ(validUntil("short.example"), static_cast<int64_t>(now + day));

  // s.example: document 1 answers for a and b; document 2, valid for less,
  // loses both keys and is removed; document 3, equally valid, takes a.
  ASSERT_FALSE(
      db_->UpdateNotaryKeys(ctx_, "s.example", KeyDocument("s.example", now + 2 * day, {"ed25519:a"}, {"ed25519:b"})));
  ASSERT_FALSE(
      db_->UpdateNotaryKeys(ctx_, "s.example", KeyDocument("s.example", now + day, {"ed25519:a", "ed25519:b"})));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM federationsender_notary_server_keys_json WHERE server_name = 's.example'"), 1);
  auto both = db_->GetNotaryKeys(ctx_, "s.example", {"ed25519:a", "ed25519:b"});
  ASSERT_TRUE(both.ok()) << both.error();
  ASSERT_EQ(both->size(), 1u) << "one document answering for two keys comes once";
  EXPECT_EQ((*both)[0].ValidUntilTS, now + 2 * day);

  // As valid as the first document, this one takes over a and brings c. It does not list b, so b
  // stays with the first document, which therefore has to survive.
  hollowmere::ServerKeys third = KeyDocument("s.example", now + 2 * day, {"ed25519:a", "ed25519:c"});
  ASSERT_FALSE(db_->UpdateNotaryKeys(ctx_, "s.example", third));
  auto a = db_->GetNotaryKeys(ctx_, "s.example", {"ed25519:a"});
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ((*a)[0].Raw, third.Raw);
  auto b = db_->GetNotaryKeys(ctx_, "s.example", {"ed25519:b"});
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b->size(), 1u);
  EXPECT_NE((*b)[0].Raw, third.Raw);

  // Without key IDs: every document of the server sharing the greatest
  // validity, none of other servers.
  auto latest = db_->GetNotaryKeys(ctx_, "s.example", {});
  ASSERT_TRUE(latest.ok());
  // The first document still answers for b and the third for a and c. Both are valid for two more
  // days, so both come back.
  EXPECT_EQ(latest->size(), 2u);
  for (const auto& doc : *latest) EXPECT_EQ(doc.ServerName, "s.example");
  auto unknown = db_->GetNotaryKeys(ctx_, "s.example", {"ed25519:zzz"});
  // A key ID that no document answers for gives an empty list, not an error.
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(unknown->empty());
}

TEST_P(StorageTest, PartitionOffsetsAreKept) {
  ASSERT_FALSE(db_->SetPartitionOffset(ctx_, "KorvalinOutputRoomEvent", 0, 41));
  ASSERT_FALSE(db_->SetPartitionOffset(ctx_, "KorvalinOutputRoomEvent", 0, 42));
  // Asking a newly opened store shows that the offset comes from the database and not from
  // something db_ holds in memory.
  auto offsets = MustOpen()->PartitionOffsets(ctx_, "KorvalinOutputRoomEvent");
  ASSERT_TRUE(offsets.ok());
  ASSERT_EQ(offsets->size(), 1u);
  EXPECT_EQ((*offsets)[0].Offset, 42);
}

// TEST_P bodies run only for the parameters their suite is instantiated with, so the tests above
// depend on this line.
KV_ENGINE_SUITE(StorageTest);

}  // namespace
}  // namespace korvalin::federationsender::storage
