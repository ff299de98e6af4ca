#pragma once
// The media store's tables, each created and prepared on the pool with its
// engine's texts. Writes take the transaction the store's writer gives
// (nullptr: the pool).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/context.h"
#include "internal/errors.h"
#include "internal/sqlutil/sql.h"
#include "mediaapi/storage/tables/texts.h"
#include "mediaapi/types/types.h"

namespace korvalin::mediaapi::storage::tables {

// mediaapi_media_repository: one row per stored file.
class MediaRepository {
 public:
  virtual ~MediaRepository() = default;
  virtual Error InsertMedia(Context ctx, sqlutil::Txn* txn, const types::MediaMetadata& m) = 0;
  virtual Result<types::MediaMetadata> SelectMedia(Context ctx, const types::MediaID& mediaID,
                                                   const hollowmere::ServerName& mediaOrigin) = 0;
  virtual Result<types::MediaMetadata> SelectMediaByHash(Context ctx, const types::Base64Hash& mediaHash,
                                                         const hollowmere::ServerName& mediaOrigin) = 0;
};

// mediaapi_thumbnail: one row per size and method of a file.
class Thumbnails {
 public:
  virtual ~Thumbnails() = default;
  virtual Error InsertThumbnail(Context ctx, sqlutil::Txn* txn, const types::ThumbnailMetadata& t) = 0;
  virtual Result<types::ThumbnailMetadata> SelectThumbnail(Context ctx, const types::MediaID& mediaID,
                                                           const hollowmere::ServerName& mediaOrigin, int64_t width,
                                                           int64_t height, const std::string& resizeMethod) = 0;
  virtual Result<std::vector<types::ThumbnailMetadata>> SelectThumbnails(Context ctx, const types::MediaID& mediaID,
                                                                         const hollowmere::ServerName& mediaOrigin) = 0;
};

Result<std::unique_ptr<MediaRepository>> NewMediaRepositoryTable(sqlutil::Database* db, const Texts& texts);
Result<std::unique_ptr<Thumbnails>> NewThumbnailsTable(sqlutil::Database* db, const Texts& texts);

}  // namespace korvalin::mediaapi::storage::tables
