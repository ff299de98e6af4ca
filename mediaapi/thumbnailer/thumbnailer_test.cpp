/*
 * Tests how thumbnails are chosen, named and made, and how the memory budget queues its takers.
 * The generation tests use a SQLite store in a temporary directory, wrapped so that a hook can run
 * before a row is stored and the store calls are counted. The concurrency tests hold one party
 * back with a gate, a table entry or a budget share, wait until the log or the waiting count shows
 * that the others have arrived, and only then let go, so the outcome does not hang on timing.
 */
#include "mediaapi/thumbnailer/thumbnailer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/sqlutil/fixture_test.h"
#include "mediaapi/storage/store_fixture_test.h"
#include "mediaapi/thumbnailer/image.h"
#include "mediaapi/thumbnailer/images_fixture_test.h"

namespace korvalin::mediaapi::thumbnailer {
namespace {

using korvalin::testing::Gate;
using testing::Format;
using types::ThumbnailSize;

// A row with just what the selection reads: size, method and file size. Each call makes its own
// metadata object, so rows with equal contents can still be told apart by pointer.
types::ThumbnailMetadata Stored(int64_t w, int64_t h, std::string method, int64_t fileSize) {
  auto m = std::make_shared<types::MediaMetadata>();
  m->FileSizeBytes = types::FileSizeBytes(fileSize);
  return types::ThumbnailMetadata{m, {w, h, std::move(method)}};
}

// In the 96x500 case both stored sizes score 0 on size, as their width is exact, so the file of 5
// bytes beats the one of 9. In the last case 32x32 is taken first, being better than nothing, then
// 640x480 because it is large enough, and finally 128x128, whose aspect difference is 0 against
// 16000.
TEST(SelectThumbnailTest, BestFitOfStoredAndConfigured) {
  struct Case {
    const char* name;
    ThumbnailSize desired;
    std::vector<types::ThumbnailMetadata> stored;
    std::vector<ThumbnailSize> configured;
    std::optional<ThumbnailSize> wantStored;  // by its size
    std::optional<ThumbnailSize> wantSize;
  } cases[] = {
      {"the matching crop among stored",
       {96, 96, "crop"},
       {Stored(640, 480, "scale", 10), Stored(96, 96, "crop", 10)},
       {},
       ThumbnailSize{96, 96, "crop"},
       std::nullopt},
      {"a stored one too small, a configured one that is not",
       {96, 96, "crop"},
       {Stored(32, 32, "crop", 10)},
       {{128, 128, "crop"}},
       ThumbnailSize{32, 32, "crop"},
       ThumbnailSize{128, 128, "crop"}},
      {"scale never takes crop, stored or configured",
       {96, 96, "scale"},
       {Stored(96, 96, "crop", 1)},
       {{96, 96, "crop"}},
       std::nullopt,
       std::nullopt},
      {"crop prefers the matching method when otherwise equal",
       {96, 96, "crop"},
       {Stored(96, 96, "scale", 1), Stored(96, 96, "crop", 1)},
       {},
       ThumbnailSize{96, 96, "crop"},
       std::nullopt},
      {"exact width and any larger height is as good as exact",
       {96, 96, "scale"},
       {Stored(96, 500, "scale", 5), Stored(96, 96, "scale", 9)},
       {},
       ThumbnailSize{96, 500, "scale"},
       std::nullopt},
      {"the smaller file wins among equals, the first on a tie",
       {50, 50, "scale"},
       {Stored(64, 64, "scale", 30), Stored(64, 64, "scale", 20), Stored(64, 64, "scale", 20)},
       {},
       ThumbnailSize{64, 64, "scale"},
       std::nullopt},
      {"a stored thumbnail beats an equal configured size",
       {64, 64, "scale"},
       {Stored(64, 64, "scale", std::numeric_limits<int64_t>::max())},
       {{64, 64, "scale"}},
       ThumbnailSize{64, 64, "scale"},
       std::nullopt},
      {"nothing stored: the closer configured size",
       {100, 100, "crop"},
       {},
       {{32, 32, "crop"}, {640, 480, "scale"}, {128, 128, "crop"}},
       std::nullopt,
       ThumbnailSize{128, 128, "crop"}},
  };
  for (const auto& c : cases) {
    Selection s = SelectThumbnail(c.desired, c.stored, c.configured);
    // An ASSERT, since the comparison below dereferences the optional.
    ASSERT_EQ(s.Thumbnail.has_value(), c.wantStored.has_value()) << c.name;
    if (c.wantStored) {
      EXPECT_EQ(s.Thumbnail->ThumbnailSize, *c.wantStored) << c.name;
    }
    EXPECT_EQ(s.Size, c.wantSize) << c.name;
  }
  // The tie goes to the first of the two 20-byte files.
  std::vector<types::ThumbnailMetadata> tie = {Stored(64, 64, "scale", 20), Stored(64, 64, "scale", 20)};
  // Compares the metadata pointers, because the two rows have equal contents.
  EXPECT_EQ(SelectThumbnail({50, 50, "scale"}, tie, {}).Thumbnail->MediaMetadata, tie[0].MediaMetadata);
}

// The media file's own name is dropped; only its directory goes into the thumbnail's path.
TEST(GetThumbnailPathTest, BesideTheMediaFile) {
  EXPECT_EQ(GetThumbnailPath(types::Path("/m/a/b/cdef/file"), {96, 32, "crop"}).value,
            "/m/a/b/cdef/thumbnail-96x32-crop");
}

// A store on SQLite with hooks, a table of generations and a media file.
class GenerateTest : public ::testing::Test {
 protected:
  // gen_ holds plain pointers to active_ and to the store db_ owns, so both have to outlive every
  // generation a test starts. Budget stays null here: generations take no memory share unless a
  // test sets one.
  void SetUp() override {
    auto db = storage::Open(sqlutil::testing::OptionsFor("file:" + dir_.File("media.db")));
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = std::make_shared<storage::testing::HookedDatabase>(*db);
    gen_.ActiveThumbnailGeneration = &active_;
    gen_.MaxThumbnailGenerators = 10;
    gen_.MaxImagePixels = 10'000'000;
    gen_.DB = db_.get();
    media_.MediaID = types::MediaID("media1");
    media_.Origin = "a.example";
    std::filesystem::create_directories(dir_.File("h"));
  }
  // Uses the same path on each call, so a test has one source file at a time.
  types::Path Image(Format f, int w, int h) {
    types::Path p(dir_.File("h/file"));
    testing::WriteImage(p.value, f, w, h);
    return p;
  }
  // Runs with a background context; the test that cancels calls GenerateThumbnail itself.
  Result<bool> Generate(const types::Path& src, ThumbnailSize size) {
    return GenerateThumbnail(Context::Background(), src, size, media_, gen_, Log());
  }
  // Only a missing row gives nullopt quietly; another database error also fails the test, so it
  // cannot pass for an absent thumbnail.
  std::optional<types::ThumbnailMetadata> Row(ThumbnailSize s) {
    auto r = db_->GetThumbnail(Context::Background(), media_.MediaID, media_.Origin, s.Width, s.Height, s.ResizeMethod);
    if (r.ok()) return *r;
    EXPECT_TRUE(Is(r.error(), sqlutil::ErrNoRows)) << r.error();
    return std::nullopt;
  }

  korvalin::testing::TempDir dir_;
  std::shared_ptr<storage::testing::HookedDatabase> db_;
  types::ActiveThumbnailGeneration active_;
  Generator gen_;
  types::MediaMetadata media_;
};

// 1000x500 scaled into 96x96 is 96 by 500*96/1000 = 48, and 50x200 is 50*96/200 = 24 by 96. 50x50
// fits inside 96x96 and gets no thumbnail with either method. 50x200 is higher than the box, so
// its crop is made, by enlarging it to 96x384 and cutting out the centre.
TEST_F(GenerateTest, ScaleAndCropSizes) {
  struct Case {
    Format format;
    int w, h;
    ThumbnailSize size;
    std::pair<int, int> written;  // {-1,-1}: no thumbnail made
  } cases[] = {
      {Format::kPNG, 1000, 500, {96, 96, "scale"}, {96, 48}}, {Format::kPNG, 1000, 500, {96, 96, "crop"}, {96, 96}},
      {Format::kJPEG, 300, 600, {64, 64, "scale"}, {32, 64}}, {Format::kGIF, 200, 100, {50, 50, "crop"}, {50, 50}},
      {Format::kJPEG, 50, 50, {96, 96, "scale"}, {-1, -1}},   {Format::kJPEG, 50, 50, {96, 96, "crop"}, {-1, -1}},
      {Format::kPNG, 50, 200, {96, 96, "crop"}, {96, 96}},    {Format::kPNG, 50, 200, {96, 96, "scale"}, {24, 96}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} {}x{} {}", c.w, c.h, c.size.Width, c.size.Height, c.size.ResizeMethod));
    // Emptied for each case, because a leftover thumbnail file counts as made even without a row.
    std::filesystem::remove_all(dir_.File("h"));
    std::filesystem::create_directories(dir_.File("h"));
    // Cases with the same source share an ID; their rows differ by resize method.
    media_.MediaID = types::MediaID(fmt::format("m{}x{}{}", c.w, c.h, static_cast<int>(c.format)));
    types::Path src = Image(c.format, c.w, c.h);
    auto busy = Generate(src, c.size);
    ASSERT_TRUE(busy.ok()) << busy.error().Message();
    EXPECT_FALSE(*busy);
    const std::string thumb = GetThumbnailPath(src, c.size).value;
    // An image that already fits leaves neither file nor row, and is reported as not busy rather
    // than as an error.
    if (c.written.first < 0) {
      EXPECT_FALSE(std::filesystem::exists(thumb));
      EXPECT_FALSE(Row(c.size));
      continue;
    }
    EXPECT_EQ(testing::ImageSize(thumb), c.written);
    EXPECT_TRUE(testing::IsJPEG(korvalin::testing::ReadFile(thumb)));
    auto row = Row(c.size);
    ASSERT_TRUE(row);  // the requested size, whatever was written
    EXPECT_EQ(row->MediaMetadata->ContentType.value, "image/jpeg");
    EXPECT_EQ(row->MediaMetadata->FileSizeBytes.value, static_cast<int64_t>(std::filesystem::file_size(thumb)));
  }
}

TEST_F(GenerateTest, DecodingRefusals) {
  LogCapture logs;
  // Decoded with no sizes at all: an image is fine, anything else fails.
  types::Path src = Image(Format::kPNG, 20, 20);
  auto none = GenerateThumbnails(Context::Background(), src, {}, media_, gen_, Log());
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_FALSE(*none);
  // The text and the empty file are refused by their leading bytes. The two cut-off images keep a
  // valid signature, so they pass that check and have to fail in the module.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"text", "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>"},
      {"empty", ""},
      {"a truncated JPEG", testing::EncodeImage(Format::kJPEG, 300, 300).substr(0, 400)},
      {"a PNG header only", testing::EncodeImage(Format::kPNG, 300, 300).substr(0, 40)},
  };
  for (const auto& c : cases) {
    korvalin::testing::WriteFile(src.value, c.bytes);
    auto r = GenerateThumbnails(Context::Background(), src, {{8, 8, "crop"}}, media_, gen_, Log());
    EXPECT_FALSE(r.ok()) << c.name;
  }
  EXPECT_TRUE(logs.Contains(Level::Error, "Failed to read src file"));
  // More pixels than allowed is refused from the header alone.
  gen_.MaxImagePixels = 100 * 100 - 1;
  // 100x100 is 10,000 pixels against a limit of 9,999, so one pixel too many is enough.
  src = Image(Format::kJPEG, 100, 100);
  auto big = Generate(src, {8, 8, "scale"});
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().Message().find("100x100 pixels is more than the limit of 9999"), std::string::npos)
      << big.error().Message();
  EXPECT_FALSE(std::filesystem::exists(GetThumbnailPath(src, {8, 8, "scale"}).value));
  // The counter covers the whole test: neither the empty list of sizes nor a refused file stored a
  // row.
  EXPECT_EQ(db_->storeThumbnailCalls.load(), 0);
}

TEST_F(GenerateTest, LimitOfConcurrentGenerations) {
  // Larger than the sizes asked for below; an image that fits would return false before the limit
  // is looked at.
  types::Path src = Image(Format::kPNG, 200, 200);
  // Limit 0: every thumbnail that needs making reports busy.
  gen_.MaxThumbnailGenerators = 0;
  auto busy = Generate(src, {32, 32, "crop"});
  ASSERT_TRUE(busy.ok());
  EXPECT_TRUE(*busy);
  auto many = GenerateThumbnails(Context::Background(), src, {{32, 32, "crop"}, {64, 64, "crop"}}, media_, gen_, Log());
  ASSERT_TRUE(many.ok());
  EXPECT_TRUE(*many);
  // The table full with another path: busy at once, nothing inserted.
  gen_.MaxThumbnailGenerators = 1;
  // An entry whose Done stays false stands for a generation still running elsewhere, and with a
  // limit of 1 it fills the table.
  active_.PathToResult["/elsewhere"] = std::make_shared<types::ThumbnailGenerationResult>();
  busy = Generate(src, {32, 32, "crop"});
  ASSERT_TRUE(busy.ok());
  EXPECT_TRUE(*busy);
  EXPECT_EQ(active_.PathToResult.size(), 1u);
  EXPECT_EQ(db_->storeThumbnailCalls.load(), 0);
  // A full table still lets a request wait for a path in flight, and hands
  // it that generation's outcome.
  const ThumbnailSize size{32, 32, "crop"};
  // The test plays the maker: it enters the path itself, and later sets Err and Done under the
  // table's mutex, as a real generation does.
  auto inFlight = std::make_shared<types::ThumbnailGenerationResult>();
  active_.PathToResult.clear();
  active_.PathToResult[GetThumbnailPath(src, size).value] = inFlight;
  LogCapture logs;
  Result<bool> waited = false;
  std::thread waiter([&] { waited = Generate(src, size); });
  // The message is logged with the table's mutex held, just before the wait. The lock taken below
  // is therefore granted only once the waiter sleeps and has released it.
  while (!logs.Contains(Level::Info, "Waiting for another request to generate the thumbnail.")) {
    std::this_thread::yield();
  }
  {
    std::lock_guard<std::mutex> g(active_.Mutex);
    inFlight->Err = NewError("disk full");
    inFlight->Done = true;
    inFlight->Cond.notify_all();
  }
  waiter.join();
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().Message(), "disk full");
}

TEST_F(GenerateTest, ConcurrentRequestsMakeOneThumbnail) {
  types::Path src = Image(Format::kJPEG, 400, 300);
  const ThumbnailSize size{96, 96, "crop"};
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "the store fails" : "the store succeeds");
    // The file is removed and the media ID changed for each round, since the last round's file or
    // row would count as made and the store would not be reached.
    std::filesystem::remove(GetThumbnailPath(src, size).value);
    media_.MediaID = types::MediaID(failing ? "fails" : "succeeds");
    db_->storeThumbnailCalls = 0;
    // The generator holds its row until every other request waits for it.
    Gate release;
    // Runs in the maker while its path is still in the table, so requests that arrive meanwhile
    // find the entry and wait.
    db_->beforeStoreThumbnail = [&]() -> Error {
      release.Wait();
      return failing ? NewError("database is locked") : Error();
    };
    LogCapture logs;
    constexpr int kRequests = 8;
    std::vector<Result<bool>> results(kRequests, false);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) threads.emplace_back([&, i] { results[i] = Generate(src, size); });
    // Counts the requests that have logged that they wait; of the 8, one makes the thumbnail and 7
    // must get here.
    auto waiting = [&] {
      int n = 0;
      for (const auto& e : logs.Entries()) n += e.message == "Waiting for another request to generate the thumbnail.";
      return n;
    };
    while (waiting() < kRequests - 1) std::this_thread::yield();
    // Opened earlier, a late request in the failing round could find the written file without its
    // row, count it as made and return success instead of the store's error.
    release.Open();
    for (auto& t : threads) t.join();
    EXPECT_EQ(db_->storeThumbnailCalls.load(), 1);
    for (const auto& r : results) {
      if (failing) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().Message(), "database is locked");
      } else {
        ASSERT_TRUE(r.ok()) << r.error().Message();
        EXPECT_FALSE(*r);
      }
    }
    // The entry is erased after a failure too, so it takes up no place under the limit.
    EXPECT_TRUE(active_.PathToResult.empty());
  }
  // The thumbnail file written without its row counts as made: nothing is
  // made again.
  db_->beforeStoreThumbnail = nullptr;
  db_->storeThumbnailCalls = 0;
  // The media ID is still the one whose row was refused, so only the file on disk can make the
  // thumbnail count as existing.
  auto again = Generate(src, size);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(db_->storeThumbnailCalls.load(), 0);
}

TEST_F(GenerateTest, GenerationsBeyondTheMemoryBudgetWaitTheirTurn) {
  types::Path src = Image(Format::kPNG, 200, 100);
  // 200 * 100 * 3 * 3 / 2 = 90,000 bytes. The budget is exactly that, so a single generation fills
  // it.
  const int64_t bytes = DecodeBytes(200, 100);
  MemoryBudget budget(bytes);
  gen_.Budget = &budget;
  // While the decoded image is held, its share of the budget is.
  std::atomic<int64_t> heldWhileMaking{-1};
  db_->beforeStoreThumbnail = [&]() -> Error {
    heldWhileMaking = budget.Held();
    return {};
  };
  // Another generation holds the whole budget: this one queues, and runs
  // once it is given back.
  auto other = budget.Take(Context::Background(), bytes);
  ASSERT_TRUE(other.ok());
  Result<bool> made = true;
  std::thread t([&] { made = Generate(src, {32, 32, "crop"}); });
  while (budget.Waiting() == 0) std::this_thread::yield();
  // The share is taken before the decode, so a generation that still queues cannot have stored
  // anything.
  EXPECT_EQ(db_->storeThumbnailCalls.load(), 0);
  *other = MemoryBudget::Share();
  t.join();
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_FALSE(*made);
  EXPECT_EQ(heldWhileMaking.load(), bytes);
  EXPECT_EQ(budget.Held(), 0);
  EXPECT_TRUE(Row({32, 32, "crop"}));

  // A request that gives up while it waits makes nothing and takes nothing.
  auto all = budget.Take(Context::Background(), bytes);
  ASSERT_TRUE(all.ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<bool> gaveUp = true;
  std::thread waiter([&, ctx = ctx] { gaveUp = GenerateThumbnail(ctx, src, {16, 16, "crop"}, media_, gen_, Log()); });
  while (budget.Waiting() == 0) std::this_thread::yield();
  // The whole budget is still held here, so only the cancel can end the wait.
  cancel();
  waiter.join();
  ASSERT_FALSE(gaveUp.ok());
  EXPECT_TRUE(Is(gaveUp.error(), ErrCanceled)) << gaveUp.error().Message();
  // A request that gives up takes its ticket out of the queue; left there, it would block everyone
  // behind it.
  EXPECT_EQ(budget.Waiting(), 0u);
  EXPECT_FALSE(Row({16, 16, "crop"}));
}

TEST(MemoryBudgetTest, FirstComeFirstServed) {
  MemoryBudget budget(100);
  auto first = budget.Take(Context::Background(), 60);
  ASSERT_TRUE(first.ok());
  // Takes a share and drops it when the thread's function ends. A failed Take is accepted only
  // when the context has ended.
  auto taker = [&](int64_t bytes, Context ctx = Context::Background()) {
    return std::thread([&budget, bytes, ctx] {
      auto s = budget.Take(ctx, bytes);
      EXPECT_TRUE(s.ok() || ctx.Done());
    });
  };
  // 50 does not fit beside 60; 10 would, but waits behind it.
  std::thread big = taker(50);
  while (budget.Waiting() < 1) std::this_thread::yield();
  // The loop below also stops when the held amount changes, as it would if the 10 were let in
  // ahead of the 50.
  std::thread small = taker(10);
  while (budget.Waiting() < 2 && budget.Held() == 60) std::this_thread::yield();
  EXPECT_EQ(budget.Held(), 60);
  EXPECT_EQ(budget.Waiting(), 2u);
  *first = MemoryBudget::Share();
  // With the 60 given back, the 50 is admitted first and the 10 after it; together they fit in
  // 100, so the 10 need not wait for the 50 to be returned.
  big.join();
  small.join();
  EXPECT_EQ(budget.Held(), 0);

  // A share larger than the whole budget waits until nothing is held, then
  // holds it all.
  auto some = budget.Take(Context::Background(), 1);
  ASSERT_TRUE(some.ok());
  Result<MemoryBudget::Share> huge = MemoryBudget::Share();
  std::thread alone([&] { huge = budget.Take(Context::Background(), 1000); });
  while (budget.Waiting() < 1) std::this_thread::yield();
  *some = MemoryBudget::Share();
  alone.join();
  ASSERT_TRUE(huge.ok());
  // The request for 1000 was cut to the total of 100, and its share lives on in huge.
  EXPECT_EQ(budget.Held(), 100);

  // One that gives up leaves its place: the next in line goes on.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // huge still holds all 100, so this taker and the next one both have to queue.
  std::thread quitter = taker(10, ctx);
  while (budget.Waiting() < 1) std::this_thread::yield();
  std::thread next = taker(10);
  while (budget.Waiting() < 2) std::this_thread::yield();
  cancel();
  quitter.join();
  // The quitter's ticket was at the front and is gone; next is now first but still waits, because
  // nothing fits until huge is dropped.
  EXPECT_EQ(budget.Waiting(), 1u);
  *huge = MemoryBudget::Share();
  next.join();
  EXPECT_EQ(budget.Waiting(), 0u);
  EXPECT_EQ(budget.Held(), 0);
}

}  // namespace
}  // namespace korvalin::mediaapi::thumbnailer
