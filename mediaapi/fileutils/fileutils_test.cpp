/*
 * Checks where content ends up on disk: the layout and limits of hash paths, the hashing copy into
 * a temporary directory, and the move to the final path. A reader that deals out text in small
 * pieces drives the copy, and the move tests chain a write, its record and the move. Besides the
 * results, the tests look at what remains under base/tmp, since a failed write and every move must
 * leave nothing there.
 */
#include "mediaapi/fileutils/fileutils.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/testutil/testutil.h"

namespace korvalin::mediaapi::fileutils {
namespace {

namespace fs = std::filesystem;

// Gives text in pieces, then fails when failAfter pieces were read.
class PiecesReader final : public http::BodyReader {
 public:
  // failAfter counts the reads that succeed first: 3 lets three through and fails the fourth,
  // while the default -1 switches failing off.
  PiecesReader(std::string text, size_t piece, int failAfter = -1)
      : text_(std::move(text)), piece_(piece), failAfter_(failAfter) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (failAfter_ >= 0 && reads_++ >= failAfter_) return NewError("connection reset by peer");
    // The smallest of buffer, piece and remaining text, so pos_ cannot pass the end; once all is
    // read k is 0, which marks the end. "hello" with piece 1 takes five reads of one byte, then
    // one of 0.
    size_t k = std::min({n, piece_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t piece_;
  int failAfter_;
  int reads_ = 0;
  size_t pos_ = 0;
};

bool TmpIsEmpty(const std::string& base) { return !fs::exists(base + "/tmp") || fs::is_empty(base + "/tmp"); }

// Pins both ends of the allowed length: 3 and 255 characters pass, 2 and 256 are refused. In
// "../../media_store2/x" the first two characters become the directories "." and ".", and the rest
// climbs to /srv/media_store2, which a bare string-prefix comparison with the base would accept.
TEST(GetPathFromBase64HashTest, LayoutAndBounds) {
  const types::Path base("/srv/media_store");
  struct Case {
    std::string hash;
    std::string path;  // "" when refused
    std::string error;
  } cases[] = {
      {"abc", "/srv/media_store/a/b/c/file", ""},
      {"47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU",
       "/srv/media_store/4/7/DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU/file", ""},
      {std::string(255, 'x'), "/srv/media_store/x/x/" + std::string(253, 'x') + "/file", ""},
      {"ab", "", "Invalid filePath (Base64Hash too short - min 3 characters): \"ab\""},
      {std::string(256, 'y'), "",
       "Invalid filePath (Base64Hash too long - max 255 characters): \"" + std::string(256, 'y') + "\""},
      // Out of the base, also into a sibling that shares its name's start.
      {"../../../etc", "", "Invalid filePath (not within absBasePath /srv/media_store): /etc/file"},
      {"../../media_store2/x", "",
       "Invalid filePath (not within absBasePath /srv/media_store): /srv/media_store2/x/file"},
  };
  for (const auto& c : cases) {
    auto got = GetPathFromBase64Hash(types::Base64Hash(c.hash), base);
    if (c.path.empty()) {
      ASSERT_FALSE(got.ok()) << c.hash;
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << c.hash << ": " << got.error().Message();
      EXPECT_EQ(got->value, c.path);
    }
  }
}

// The cases cover an empty input, single-byte reads, and 307200 bytes in pieces of 5000, the last
// a short one of 2200. That last case names no expected hash, so only the hash's length is
// checked.
TEST(WriteTempFileTest, HashesAndStoresWhatItReads) {
  korvalin::testing::TempDir dir;
  const types::Path base(dir.File("media"));
  struct Case {
    std::string text;
    size_t piece;
    std::string hash;
  } cases[] = {
      {"", 10, "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"},
      {"hello", 1, "LPJNul-wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ"},
      {std::string(300 * 1024, 'z'), 5000, ""},
  };
  for (const auto& c : cases) {
    PiecesReader r(c.text, c.piece);
    TempFile t = WriteTempFile(Context::Background(), r, base);
    ASSERT_FALSE(t.Err) << t.Err.Message();
    EXPECT_EQ(t.Size.value, static_cast<int64_t>(c.text.size()));
    if (!c.hash.empty()) {
      EXPECT_EQ(t.Hash.value, c.hash);
    }
    EXPECT_EQ(t.Hash.value.size(), 43u);
    EXPECT_TRUE(t.Dir.value.starts_with(base.value + "/tmp/"));
    EXPECT_EQ(korvalin::testing::ReadFile(t.Dir.value + "/content"), c.text);
    // Each good result is removed here, so that the later check for an empty tmp sees only what
    // the failing write left.
    RemoveDir(t.Dir, Log());
  }
  // A reader failing midway leaves nothing behind.
  PiecesReader bad("abcdefghij", 2, 3);
  // The fourth read fails after "abcdef" was handed over, and the reader's message must come back
  // unchanged.
  TempFile t = WriteTempFile(Context::Background(), bad, base);
  ASSERT_TRUE(t.Err);
  EXPECT_EQ(t.Err.Message(), "connection reset by peer");
  EXPECT_EQ(t.Size.value, -1);
  EXPECT_EQ(t.Dir.value, "");
  EXPECT_TRUE(TmpIsEmpty(base.value));
  // A base that cannot hold the temporary directories.
  korvalin::testing::WriteFile(dir.File("plain"), "x");
  PiecesReader r("x", 1);
  // The base is a regular file, so no tmp can be made below it; the end of the message comes from
  // the system and is not compared.
  t = WriteTempFile(Context::Background(), r, types::Path(dir.File("plain")));
  ASSERT_TRUE(t.Err);
  EXPECT_TRUE(t.Err.Message().starts_with("Failed to create temp dir: Failed to create base temp dir: mkdir "))
      << t.Err.Message();
}

class MoveFileTest : public ::testing::Test {
 protected:
  // A temporary directory holding text, and its record.
  std::pair<TempFile, types::MediaMetadata> Write(const std::string& text) {
    PiecesReader r(text, 1000);
    TempFile t = WriteTempFile(Context::Background(), r, base_);
    // EXPECT, not ASSERT: a fatal assertion returns void, which a function with a result cannot
    // do.
    EXPECT_FALSE(t.Err);
    types::MediaMetadata m;
    m.Base64Hash = t.Hash;
    m.FileSizeBytes = t.Size;
    return {t, m};
  }
  korvalin::testing::TempDir dir_;
  types::Path base_{dir_.File("media")};
};

TEST_F(MoveFileTest, NewContentMovesDuplicatesAreDropped) {
  auto [first, m] = Write("same bytes");
  Moved moved = MoveFileWithHashCheck(first.Dir, m, base_, Log());
  ASSERT_FALSE(moved.Err) << moved.Err.Message();
  EXPECT_FALSE(moved.Duplicate);
  EXPECT_EQ(moved.Path.value, GetPathFromBase64Hash(m.Base64Hash, base_)->value);
  EXPECT_EQ(korvalin::testing::ReadFile(moved.Path.value), "same bytes");
  EXPECT_FALSE(fs::exists(first.Dir.value));

  // The first move used up its temporary directory, so the duplicate needs a second write.
  auto [second, m2] = Write("same bytes");
  Moved again = MoveFileWithHashCheck(second.Dir, m2, base_, Log());
  ASSERT_FALSE(again.Err) << again.Err.Message();
  EXPECT_TRUE(again.Duplicate);
  EXPECT_EQ(again.Path.value, moved.Path.value);
  EXPECT_TRUE(TmpIsEmpty(base_.value));
}

TEST_F(MoveFileTest, FailuresRemoveTheTemporaryDirectory) {
  auto [first, m] = Write("stored");
  ASSERT_FALSE(MoveFileWithHashCheck(first.Dir, m, base_, Log()).Err);
  const std::string stored = GetPathFromBase64Hash(m.Base64Hash, base_)->value;

  // The same hash with another size: a collision, the stored file kept.
  auto [second, m2] = Write("other");
  // "other" has 5 bytes and "stored" 6; with the borrowed hash both map to one path, and only the
  // size tells them apart.
  m2.Base64Hash = m.Base64Hash;
  Moved collided = MoveFileWithHashCheck(second.Dir, m2, base_, Log());
  ASSERT_TRUE(collided.Err);
  // Duplicate is set together with Err here, so Err has to be looked at before Duplicate is read
  // as success.
  EXPECT_TRUE(collided.Duplicate);
  EXPECT_EQ(collided.Err.Message(), "downloaded file with hash collision but different file size (" + stored + ")");
  EXPECT_EQ(korvalin::testing::ReadFile(stored), "stored");
  EXPECT_FALSE(fs::exists(second.Dir.value));

  // A hash that maps to no path.
  auto [third, m3] = Write("x");
  m3.Base64Hash = types::Base64Hash("ab");
  Moved noPath = MoveFileWithHashCheck(third.Dir, m3, base_, Log());
  ASSERT_TRUE(noPath.Err);
  EXPECT_TRUE(noPath.Err.Message().starts_with("failed to get file path from metadata: Invalid filePath"));
  EXPECT_FALSE(fs::exists(third.Dir.value));

  // The existence check fails for another reason than absence (a file
  // where the hash's directory belongs): a failure, nothing moved.
  auto [fourth, m4] = Write("y");
  const std::string target = GetPathFromBase64Hash(m4.Base64Hash, base_)->value;
  fs::create_directories(fs::path(target).parent_path().parent_path());
  // In base/h[0]/h[1]/h[2:]/file this makes h[2:] a plain file, so the path below it cannot be
  // reached at all.
  korvalin::testing::WriteFile(fs::path(target).parent_path().string(), "in the way");
  Moved unsure = MoveFileWithHashCheck(fourth.Dir, m4, base_, Log());
  ASSERT_TRUE(unsure.Err);
  EXPECT_FALSE(unsure.Duplicate);
  EXPECT_TRUE(unsure.Err.Message().starts_with("failed to move file to final destination (" + target + "): "))
      << unsure.Err.Message();
  EXPECT_FALSE(fs::exists(fourth.Dir.value));
  EXPECT_TRUE(TmpIsEmpty(base_.value));
}

}  // namespace
}  // namespace korvalin::mediaapi::fileutils
