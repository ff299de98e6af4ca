#pragma once
// Thumbnails of stored images: the choice of the stored thumbnail or
// configured size that fits a request best, and their making, each
// thumbnail once however many requests ask for it at the same time, with
// at most a set number of generations running at once and the memory of
// their decoded images within a budget.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/context.h"
#include "internal/errors.h"
#include "internal/log.h"
#include "mediaapi/storage/storage.h"
#include "mediaapi/thumbnailer/budget.h"
#include "mediaapi/types/types.h"

namespace korvalin::mediaapi::thumbnailer {

// What generations share: the table of those in flight, their limit, the
// largest image decoded, the memory their decoded images may hold together
// (none: no bound), and the store of thumbnail rows.
struct Generator {
  types::ActiveThumbnailGeneration* ActiveThumbnailGeneration = nullptr;
  int MaxThumbnailGenerators = 10;
  int64_t MaxImagePixels = 0;
  MemoryBudget* Budget = nullptr;
  storage::Database* DB = nullptr;
};

// The thumbnail file beside the media file: "thumbnail-<w>x<h>-<method>".
types::Path GetThumbnailPath(const types::Path& src, const types::ThumbnailSize& size);

struct Selection {
  // The best stored thumbnail.
  std::optional<types::ThumbnailMetadata> Thumbnail;
  // A configured size that fits better than every stored one: the one to
  // make.
  std::optional<types::ThumbnailSize> Size;
};
Selection SelectThumbnail(const types::ThumbnailSize& desired, const std::vector<types::ThumbnailMetadata>& thumbnails,
                          const std::vector<types::ThumbnailSize>& thumbnailSizes);

// Makes each configured size the media lacks, decoding the source once;
// the decode waits until its image fits in the budget, and the memory of a
// large one goes back to the system once it is freed. true: the generator
// limit was reached and the rest was not made.
Result<bool> GenerateThumbnails(Context ctx, const types::Path& src, const std::vector<types::ThumbnailSize>& configs,
                                const types::MediaMetadata& mediaMetadata, const Generator& g, const Logger& logger);
// The same for one size.
Result<bool> GenerateThumbnail(Context ctx, const types::Path& src, const types::ThumbnailSize& config,
                               const types::MediaMetadata& mediaMetadata, const Generator& g, const Logger& logger);

}  // namespace korvalin::mediaapi::thumbnailer
