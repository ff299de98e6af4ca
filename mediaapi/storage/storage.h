#pragma once
// The media store: the records of every media file and thumbnail this
// server holds (the files themselves live on disk, see fileutils). One
// interface over SQLite ("file:" connection strings) and PostgreSQL.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/clock.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/sqlutil/sql.h"
#include "mediaapi/types/types.h"
#include "setup/config/config.h"

namespace korvalin::mediaapi::storage {

class Database {
 public:
  virtual ~Database() = default;

  // sqlutil::ErrNoRows when no record has that media ID under that origin.
  virtual Result<types::MediaMetadata> GetMediaMetadata(Context ctx, const types::MediaID& mediaID,
                                                        const hollowmere::ServerName& mediaOrigin) = 0;
  // A record of the origin with that content (one of them when several
  // share it); sqlutil::ErrNoRows when none has.
  virtual Result<types::MediaMetadata> GetMediaMetadataByHash(Context ctx, const types::Base64Hash& mediaHash,
                                                              const hollowmere::ServerName& mediaOrigin) = 0;
  // sqlutil::ErrNoRows when there is no such thumbnail.
  virtual Result<types::ThumbnailMetadata> GetThumbnail(Context ctx, const types::MediaID& mediaID,
                                                        const hollowmere::ServerName& mediaOrigin, int64_t width,
                                                        int64_t height, const std::string& resizeMethod) = 0;
  // In no set order; empty when there are none.
  virtual Result<std::vector<types::ThumbnailMetadata>> GetThumbnails(Context ctx, const types::MediaID& mediaID,
                                                                      const hollowmere::ServerName& mediaOrigin) = 0;
  // Stamps the record's CreationTimestamp with the current time (kept by
  // the caller, also when the insert fails), then inserts it; a second
  // record of the same media ID and origin fails.
  virtual Error StoreMediaMetadata(Context ctx, types::MediaMetadata& mediaMetadata) = 0;
  // The same for a thumbnail row; unique per media, width, height and method.
  virtual Error StoreThumbnail(Context ctx, types::ThumbnailMetadata& thumbnailMetadata) = 0;
};

// Opens (and creates) the store the connection string names: SQLite when
// it begins with "file:", PostgreSQL otherwise. Records are stamped with
// clock's time; the system's when null.
Result<std::shared_ptr<Database>> Open(const config::DatabaseOptions& dbProperties,
                                       std::shared_ptr<clocks::Clock> clock = nullptr);

}  // namespace korvalin::mediaapi::storage
