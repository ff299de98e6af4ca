/*
 * Runs the store through its public interface: each parameterised test opens a database for its
 * engine in SetUp, stores records and reads them back. A fake clock makes the expected timestamps
 * exact numbers. The tests reuse the media ID "abc", so they depend on starting with empty tables.
 * An Error converts to true when something failed, which is why successful writes are checked with
 * EXPECT_FALSE or ASSERT_FALSE.
 */
#include "mediaapi/storage/storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <tuple>

#include "internal/sqlutil/fixture_test.h"
#include "internal/testing/clock.h"

namespace korvalin::mediaapi::storage {
namespace {

using korvalin::testing::Engine;
using sqlutil::testing::OptionsFor;
using types::MediaMetadata;

// Gives the fields values that differ from each other, so a column swapped in an insert or a
// select shows up as a mismatch on reading.
MediaMetadata Media(std::string id, std::string origin, std::string hash) {
  MediaMetadata m;
  m.MediaID = types::MediaID(std::move(id));
  m.Origin = std::move(origin);
  m.ContentType = types::ContentType("image/png");
  m.FileSizeBytes = types::FileSizeBytes(42);
  m.CreationTimestamp = types::UnixMs(-1);  // replaced by the store's clock
  m.UploadName = types::Filename("cat%20pic.png");
  m.Base64Hash = types::Base64Hash(std::move(hash));
  m.UserID = types::MatrixUserID("@alice:a.example");
  return m;
}

// Leaves the upload name, hash and user ID at their defaults, since the thumbnail table has no
// columns for them. The size serves as a marker that tells rows apart when they are read back.
types::ThumbnailMetadata Thumb(const std::string& id, int64_t w, int64_t h, std::string method, int64_t size = 100) {
  auto m = std::make_shared<MediaMetadata>();
  m->MediaID = types::MediaID(id);
  m->Origin = "a.example";
  m->ContentType = types::ContentType("image/jpeg");
  m->FileSizeBytes = types::FileSizeBytes(size);
  return types::ThumbnailMetadata{m, {w, h, std::move(method)}};
}

// Holds one open store per test, along with the clock that stamps its records and the connection
// string needed to open the same database again.
class MediaStoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  // The members are already constructed here, so the directory and clock can be used. A failed
  // ASSERT in SetUp keeps the test body from running with a null db_.
  void SetUp() override {
    dsn_ = korvalin::testing::NewDatabase(GetParam(), dir_, "media");
    auto db = storage::Open(OptionsFor(dsn_), clock_);
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = *db;
  }
  Context ctx_ = Context::Background();
  korvalin::testing::TempDir dir_;
  std::string dsn_;
  // The time ends in 123 milliseconds on purpose of the checks: a store that cut it to whole
  // seconds would give back 1700000000000 and fail them.
  std::shared_ptr<clocks::testing::FakeClock> clock_ =
      std::make_shared<clocks::testing::FakeClock>(clocks::WallTime(std::chrono::milliseconds(1700000000123)));
  // Declared after dir_ and therefore destroyed before it, so the store lets go of its files
  // before the directory object goes away.
  std::shared_ptr<Database> db_;
};

// Every field must survive the round trip, and both lookups must be limited to the origin asked
// for.
TEST_P(MediaStoreTest, MediaRecordsByIDAndByHash) {
  MediaMetadata m = Media("abc", "a.example", "hash1");
  ASSERT_FALSE(db_->StoreMediaMetadata(ctx_, m));
  EXPECT_EQ(m.CreationTimestamp.value, 1700000000123);  // the caller keeps the stamp

  auto got = db_->GetMediaMetadata(ctx_, types::MediaID("abc"), "a.example");
  ASSERT_TRUE(got.ok()) << got.error();
  const MediaMetadata& g = *got;
  EXPECT_EQ(g.MediaID.value, "abc");
  EXPECT_EQ(g.Origin, "a.example");
  EXPECT_EQ(g.ContentType.value, "image/png");
  EXPECT_EQ(g.FileSizeBytes.value, 42);
  EXPECT_EQ(g.CreationTimestamp.value, 1700000000123);
  EXPECT_EQ(g.UploadName.value, "cat%20pic.png");
  EXPECT_EQ(g.Base64Hash.value, "hash1");
  EXPECT_EQ(g.UserID.value, "@alice:a.example");

  // Absent: an unknown ID, and a stored ID under another origin.
  for (auto [id, origin] : {std::pair{"nope", "a.example"}, std::pair{"abc", "b.example"}}) {
    auto none = db_->GetMediaMetadata(ctx_, types::MediaID(id), origin);
    ASSERT_FALSE(none.ok()) << id << " " << origin;
    EXPECT_TRUE(Is(none.error(), sqlutil::ErrNoRows)) << none.error();
  }

  // This lookup fills the media ID from the row and the hash from the argument, the reverse of the
  // lookup by ID, so both are checked again.
  auto byHash = db_->GetMediaMetadataByHash(ctx_, types::Base64Hash("hash1"), "a.example");
  ASSERT_TRUE(byHash.ok()) << byHash.error();
  EXPECT_EQ(byHash->MediaID.value, "abc");
  EXPECT_EQ(byHash->Base64Hash.value, "hash1");
  EXPECT_EQ(byHash->UserID.value, "@alice:a.example");
  auto otherOrigin = db_->GetMediaMetadataByHash(ctx_, types::Base64Hash("hash1"), "b.example");
  ASSERT_FALSE(otherOrigin.ok());
  EXPECT_TRUE(Is(otherOrigin.error(), sqlutil::ErrNoRows)) << otherOrigin.error();
}

TEST_P(MediaStoreTest, OneRecordPerMediaIDAndOrigin) {
  MediaMetadata m = Media("abc", "a.example", "h");
  ASSERT_FALSE(db_->StoreMediaMetadata(ctx_, m));
  // Moving the clock from 1700000000123 to 5 tells a new stamp from the first one, and also from
  // the -1 that Media sets.
  clock_->Set(clocks::WallTime(std::chrono::milliseconds(5)));
  MediaMetadata again = Media("abc", "a.example", "other");
  // The hash differs from the first record's, so only the shared ID and origin can cause this
  // failure.
  EXPECT_TRUE(db_->StoreMediaMetadata(ctx_, again));
  EXPECT_EQ(again.CreationTimestamp.value, 5);  // stamped although the insert failed
  // The same ID under another origin is a separate record, because the unique index covers the
  // pair.
  MediaMetadata elsewhere = Media("abc", "b.example", "h");
  EXPECT_FALSE(db_->StoreMediaMetadata(ctx_, elsewhere));
  // One hash, several media IDs: the lookup by hash finds one of them.
  MediaMetadata second = Media("def", "a.example", "h");
  ASSERT_FALSE(db_->StoreMediaMetadata(ctx_, second));
  auto byHash = db_->GetMediaMetadataByHash(ctx_, types::Base64Hash("h"), "a.example");
  ASSERT_TRUE(byHash.ok()) << byHash.error();
  // The select has no ordering, so either record is a correct answer and the test must not settle
  // on one.
  EXPECT_TRUE(byHash->MediaID.value == "abc" || byHash->MediaID.value == "def");
}

TEST_P(MediaStoreTest, ThumbnailRows) {
  auto empty = db_->GetThumbnails(ctx_, types::MediaID("abc"), "a.example");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->empty());

  // Rows differ by width, height or method alone.
  for (auto t : {Thumb("abc", 96, 96, "crop", 1000), Thumb("abc", 96, 96, "scale", 900), Thumb("abc", 96, 32, "crop"),
                 Thumb("abc", 32, 96, "crop")}) {
    // The loop variable is a copy because the store needs a mutable thumbnail. The copy still
    // shares its metadata pointer, and the stamp checked next is read through it.
    EXPECT_FALSE(db_->StoreThumbnail(ctx_, t)) << t.ThumbnailSize.Width << "x" << t.ThumbnailSize.Height;
    EXPECT_EQ(t.MediaMetadata->CreationTimestamp.value, 1700000000123);
  }
  // Repeats the first row's key but carries the default size 100 instead of 1000, so an overwrite
  // would be visible in the full listing below.
  auto dup = Thumb("abc", 96, 96, "crop");
  EXPECT_TRUE(db_->StoreThumbnail(ctx_, dup));

  // Two rows are 96x96 for this file; size 900 shows that the method picked the right one.
  auto one = db_->GetThumbnail(ctx_, types::MediaID("abc"), "a.example", 96, 96, "scale");
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->MediaMetadata->FileSizeBytes.value, 900);
  EXPECT_EQ(one->MediaMetadata->ContentType.value, "image/jpeg");
  EXPECT_EQ(one->MediaMetadata->CreationTimestamp.value, 1700000000123);
  EXPECT_EQ(one->MediaMetadata->MediaID.value, "abc");
  EXPECT_EQ(one->ThumbnailSize, (types::ThumbnailSize{96, 96, "scale"}));
  // Each case departs from a stored row in one column: the method, the width, then the origin.
  for (auto [w, h, method, origin] : {std::tuple{96, 96, "fit", "a.example"}, std::tuple{64, 96, "crop", "a.example"},
                                      std::tuple{96, 96, "crop", "b.example"}}) {
    auto none = db_->GetThumbnail(ctx_, types::MediaID("abc"), origin, w, h, method);
    ASSERT_FALSE(none.ok()) << w << "x" << h << " " << method << " " << origin;
    EXPECT_TRUE(Is(none.error(), sqlutil::ErrNoRows)) << none.error();
  }

  auto all = db_->GetThumbnails(ctx_, types::MediaID("abc"), "a.example");
  ASSERT_TRUE(all.ok()) << all.error();
  // GetThumbnails promises no order, so the rows are gathered in a set before they are compared.
  std::set<std::tuple<int64_t, int64_t, std::string, int64_t>> seen;
  for (const auto& t : *all) {
    EXPECT_EQ(t.MediaMetadata->MediaID.value, "abc");
    EXPECT_EQ(t.MediaMetadata->Origin, "a.example");
    seen.insert({t.ThumbnailSize.Width, t.ThumbnailSize.Height, t.ThumbnailSize.ResizeMethod,
                 t.MediaMetadata->FileSizeBytes.value});
  }
  // Four rows, with 1000 still on the 96x96 crop: the rejected duplicate neither added a row nor
  // replaced one.
  EXPECT_EQ(seen, (std::set<std::tuple<int64_t, int64_t, std::string, int64_t>>{
                      {96, 96, "crop", 1000}, {96, 96, "scale", 900}, {96, 32, "crop", 100}, {32, 96, "crop", 100}}));
}

// Opening runs the schema statements again, which must leave existing tables and their rows alone.
TEST_P(MediaStoreTest, ReopeningKeepsTheRows) {
  MediaMetadata m = Media("abc", "a.example", "h");
  ASSERT_FALSE(db_->StoreMediaMetadata(ctx_, m));
  // Drops the fixture's reference first, so the second store reads what was saved instead of
  // sharing the database with the first.
  db_.reset();
  auto db = storage::Open(OptionsFor(dsn_));
  ASSERT_TRUE(db.ok()) << db.error();
  auto got = (*db)->GetMediaMetadata(ctx_, types::MediaID("abc"), "a.example");
  ASSERT_TRUE(got.ok()) << got.error();
}

KV_ENGINE_SUITE(MediaStoreTest);

// The engine follows the connection string: "file:" is SQLite, anything
// else (a short one too) is PostgreSQL, which fails to connect here.
TEST(MediaStoreOpenTest, EngineByConnectionString) {
  korvalin::testing::TempDir dir;
  EXPECT_TRUE(storage::Open(OptionsFor("file:" + dir.File("m.db"))).ok());
  // The temporary store is already gone by this line; the file it created has to remain.
  EXPECT_TRUE(std::filesystem::exists(dir.File("m.db")));
  for (const char* dsn : {"file", "fil:x", "postgres://127.0.0.1:1/none?connect_timeout=1"}) {
    EXPECT_FALSE(storage::Open(OptionsFor(dsn)).ok()) << dsn;
  }
}

}  // namespace
}  // namespace korvalin::mediaapi::storage
