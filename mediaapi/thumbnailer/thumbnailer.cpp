/*
 * Picks the stored or configured thumbnail that fits a request best, and makes missing ones. A
 * generation reads the header, takes a memory share for the size found there, decodes the source
 * once and walks the wanted sizes in order. For each size the table of running generations, under
 * its mutex, decides between waiting for the request already making that file, claiming the path,
 * and reporting busy. A claimed path is published to its waiters and removed when the attempt
 * ends, whether it worked or failed.
 */
#include "mediaapi/thumbnailer/thumbnailer.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include "internal/allocator.h"
#include "internal/task.h"
#include "mediaapi/thumbnailer/image.h"

namespace korvalin::mediaapi::thumbnailer {

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// How far a candidate is from the request, lower being better in each field. A default one loses
// to every candidate: even one that is too small has a finite size difference, which is less than
// infinity.
struct Fitness {
  int tooSmall = 1;
  double aspect = std::numeric_limits<double>::infinity();
  double size = std::numeric_limits<double>::infinity();
  int methodMismatch = 0;
  int64_t fileSize = kMaxInt64;
};

// aspect is the cross product of the two shapes, 0 when they match: 640x480 against 96x96 gives
// |480*96 - 640*96| = 15360. size multiplies the two side differences, so one exact side makes it
// 0 whatever the other is: 96x500 against 96x96 scores 0.
Fitness CalcThumbnailFitness(const types::ThumbnailSize& c, int64_t fileSize, const types::ThumbnailSize& d) {
  Fitness f;
  f.tooSmall = c.Width < d.Width || c.Height < d.Height ? 1 : 0;
  f.aspect = static_cast<double>(std::llabs(c.Height * d.Width - c.Width * d.Height));
  f.size = static_cast<double>(std::llabs((d.Width - c.Width) * (d.Height - c.Height)));
  f.methodMismatch = c.ResizeMethod != d.ResizeMethod ? 1 : 0;
  f.fileSize = fileSize;
  return f;
}

// The first criterion that differs decides. Full equality gives false, so a caller that replaces
// its best only on true keeps the earlier candidate. aspect counts for crop alone, as a scaled
// thumbnail has the source's shape, not the box's.
bool BetterThan(const Fitness& a, const Fitness& b, bool crop) {
  if (a.tooSmall != b.tooSmall) return a.tooSmall < b.tooSmall;
  if (crop && a.aspect != b.aspect) return a.aspect < b.aspect;
  if (a.size != b.size) return a.size < b.size;
  if (a.methodMismatch != b.methodMismatch) return a.methodMismatch < b.methodMismatch;
  return a.fileSize < b.fileSize;
}

// A row, or a file without one, counts; a file known to be absent does
// not.
Result<bool> IsThumbnailExists(Context ctx, const types::Path& path, const types::ThumbnailSize& size,
                               const types::MediaMetadata& media, const Generator& g, const Logger& logger) {
  auto row = g.DB->GetThumbnail(ctx, media.MediaID, media.Origin, size.Width, size.Height, size.ResizeMethod);
  if (row.ok()) return true;
  // Only a missing row leads on to the file check; another database error does not tell whether
  // the thumbnail exists, so it is returned.
  if (!Is(row.error(), sqlutil::ErrNoRows)) {
    logger.WithError(row.error()).Error("Failed to query database for thumbnail.");
    return row.error();
  }
  struct stat st {};
  // Only ENOENT counts as absence; a stat that fails for another reason leaves the thumbnail
  // counted as existing.
  if (::stat(path.value.c_str(), &st) != 0 && errno == ENOENT) return false;
  return true;
}

// Makes one size from a decoded image, or waits for the request making it.
Result<bool> CreateThumbnail(Context ctx, const types::Path& src, const Image& img, const types::ThumbnailSize& size,
                             const types::MediaMetadata& media, const Generator& g, Logger logger) {
  logger = logger.WithField("Width", size.Width)
               .WithField("Height", size.Height)
               .WithField("ResizeMethod", size.ResizeMethod);
  // An image that fits gets no thumbnail of that size.
  if (size.Width >= img.Width() && size.Height >= img.Height()) return false;
  const types::Path path = GetThumbnailPath(src, size);

  types::ActiveThumbnailGeneration& active = *g.ActiveThumbnailGeneration;
  std::shared_ptr<types::ThumbnailGenerationResult> owned;
  {
    // Look-up and claim happen under one lock, so two requests cannot both claim the same path.
    std::unique_lock<std::mutex> lock(active.Mutex);
    auto it = active.PathToResult.find(path.value);
    if (it != active.PathToResult.end()) {
      // A shared_ptr of its own, because the maker erases the table entry right after signalling,
      // while this request still has to read Done and Err.
      std::shared_ptr<types::ThumbnailGenerationResult> entry = it->second;
      logger.Info("Waiting for another request to generate the thumbnail.");
      entry->Cond.wait(lock, [&] { return entry->Done; });
      // After a success the waiter goes on with owned null, and the existence check below finds
      // the new thumbnail and ends the call with false.
      if (entry->Err) return entry->Err;
    } else if (static_cast<int64_t>(active.PathToResult.size()) < g.MaxThumbnailGenerators) {
      // A set owned marks this request as the maker; only the maker publishes a result and erases
      // the entry.
      owned = std::make_shared<types::ThumbnailGenerationResult>();
      active.PathToResult[path.value] = owned;
    } else {
      return true;
    }
  }

  // Declared before the guard, so it is still alive when the guard reads it on the way out.
  Error result;
  // Published on every way out, whatever this request hands back.
  ScopeGuard broadcast([&] {
    if (!owned) return;
    std::lock_guard<std::mutex> lock(active.Mutex);
    auto it = active.PathToResult.find(path.value);
    if (it != active.PathToResult.end()) {
      logger.Info("Signalling the requests waiting for this thumbnail.");
      it->second->Err = result;
      it->second->Done = true;
      it->second->Cond.notify_all();
    }
    active.PathToResult.erase(path.value);
  });
  // Failures after the claim return through here, so that waiters get the same error. A plain
  // return would leave result empty, which they would read as success.
  auto fail = [&](Error err) -> Result<bool> {
    result = err;
    return err;
  };

  // Checked after the claim, so a thumbnail finished just before it is found and not made again.
  auto exists = IsThumbnailExists(ctx, path, size, media, g, logger);
  if (!exists.ok()) return fail(exists.error());
  if (*exists) return false;

  const auto start = std::chrono::steady_clock::now();
  auto written = WriteThumbnailJPEG(path.value, img, size.Width, size.Height, size.ResizeMethod == "crop");
  if (!written.ok()) {
    logger.WithError(written.error()).Error("Failed to encode and write image");
    return fail(written.error());
  }
  const auto took = std::chrono::steady_clock::now() - start;
  auto [actualWidth, actualHeight] = *written;
  logger.WithField("ActualWidth", actualWidth)
      .WithField("ActualHeight", actualHeight)
      .WithField("processTime",
                 fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count()))
      .Info("Generated thumbnail");

  std::error_code ec;
  auto fileSize = std::filesystem::file_size(path.value, ec);
  if (ec) return fail(Errorf("stat {}: {}", path.value, ec.message()));

  types::ThumbnailMetadata row;
  row.MediaMetadata = std::make_shared<types::MediaMetadata>();
  row.MediaMetadata->MediaID = media.MediaID;
  row.MediaMetadata->Origin = media.Origin;
  row.MediaMetadata->ContentType = types::ContentType("image/jpeg");
  row.MediaMetadata->FileSizeBytes = types::FileSizeBytes(static_cast<int64_t>(fileSize));
  // The row holds the requested size, which is what look-ups ask for: a 1000x500 source scaled
  // into 96x96 is stored as 96x96 although the file is 96x48.
  row.ThumbnailSize = size;
  if (Error err = g.DB->StoreThumbnail(ctx, row)) {
    logger.WithError(err)
        .WithField("ActualWidth", actualWidth)
        .WithField("ActualHeight", actualHeight)
        .Error("Failed to store thumbnail metadata in database.");
    return fail(err);
  }
  return false;
}

Result<Image> ReadFile(const types::Path& src, const Generator& g, const Logger& logger) {
  auto img = DecodeImage(src.value, g.MaxImagePixels);
  if (!img.ok()) logger.WithError(img.error()).WithField("src", src.value).Error("Failed to read src file");
  return img;
}

Result<bool> CreateThumbnails(Context ctx, const types::Path& src, const std::vector<types::ThumbnailSize>& configs,
                              const types::MediaMetadata& mediaMetadata, const Generator& g, const Logger& logger) {
  KV_ASSIGN_OR_RETURN(Image img, ReadFile(src, g, logger));
  for (const auto& size : configs) {
    auto busy = CreateThumbnail(ctx, src, img, size, mediaMetadata, g, logger);
    if (!busy.ok()) {
      logger.WithError(busy.error()).WithField("src", src.value).Error("Failed to generate thumbnails");
      return busy.error();
    }
    // Sizes made before the busy one stay made; those after it are not tried.
    if (*busy) return true;
  }
  return false;
}

}  // namespace

// The result is also the key in the table of running generations, so requests meet there when
// directory, size and method agree.
types::Path GetThumbnailPath(const types::Path& src, const types::ThumbnailSize& size) {
  std::string dir = std::filesystem::path(src.value).parent_path().string();
  return types::Path(fmt::format("{}/thumbnail-{}x{}-{}", dir, size.Width, size.Height, size.ResizeMethod));
}

// Stored thumbnails are judged first, and configured sizes then compete with the best of them, so
// Size is set only by one that is strictly better. Both can be set: for a 96x96 crop, a stored
// 32x32 and a configured 128x128 are both returned.
Selection SelectThumbnail(const types::ThumbnailSize& desired, const std::vector<types::ThumbnailMetadata>& thumbnails,
                          const std::vector<types::ThumbnailSize>& thumbnailSizes) {
  const bool crop = desired.ResizeMethod == "crop";
  Fitness best;
  Selection out;
  for (const auto& t : thumbnails) {
    if (desired.ResizeMethod == "scale" && t.ThumbnailSize.ResizeMethod != "scale") continue;
    Fitness f = CalcThumbnailFitness(t.ThumbnailSize, t.MediaMetadata->FileSizeBytes.value, desired);
    if (BetterThan(f, best, crop)) {
      out.Thumbnail = t;
      best = f;
    }
  }
  for (const auto& s : thumbnailSizes) {
    if (desired.ResizeMethod == "scale" && s.ResizeMethod != "scale") continue;
    // The largest file size lets an otherwise equal stored thumbnail win, so nothing is made that
    // is already there.
    Fitness f = CalcThumbnailFitness(s, kMaxInt64, desired);
    if (BetterThan(f, best, crop)) {
      out.Size = s;
      best = f;
    }
  }
  return out;
}

Result<bool> GenerateThumbnails(Context ctx, const types::Path& src, const std::vector<types::ThumbnailSize>& configs,
                                const types::MediaMetadata& mediaMetadata, const Generator& g, const Logger& logger) {
  // The header tells what the decoded image will hold, before any of it is
  // decoded.
  auto size = ReadImageSize(src.value, g.MaxImagePixels);
  if (!size.ok()) {
    logger.WithError(size.error()).WithField("src", src.value).Error("Failed to read src file");
    return size.error();
  }
  const int64_t bytes = DecodeBytes(size->first, size->second);
  // Declared in this scope so that it outlasts CreateThumbnails, which owns the decoded image.
  // Without a budget it stays empty and gives nothing back.
  MemoryBudget::Share share;
  if (g.Budget != nullptr) {
    KV_ASSIGN_OR_RETURN(share, g.Budget->Take(ctx, bytes));
  }
  // The image is freed on the way out of this call, before its share.
  auto made = CreateThumbnails(ctx, src, configs, mediaMetadata, g, logger);
  // Before the share goes back: the next generation starts with the pages
  // of this one returned.
  allocator::ReleaseAfterFree(static_cast<size_t>(bytes));
  return made;
}

Result<bool> GenerateThumbnail(Context ctx, const types::Path& src, const types::ThumbnailSize& config,
                               const types::MediaMetadata& mediaMetadata, const Generator& g, const Logger& logger) {
  return GenerateThumbnails(ctx, src, {config}, mediaMetadata, g, logger);
}

}  // namespace korvalin::mediaapi::thumbnailer
