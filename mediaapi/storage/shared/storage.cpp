/*
 * Implements the media store as one class over two table objects, for both engines. Reads go
 * straight to a table's prepared select, while inserts are stamped from the clock and then pass
 * through a single routing step that picks the writer or the pool. OpenWith builds everything in
 * order: writer, pool, store, then tables and statements. A store is handed out only after that
 * last step has succeeded.
 */
#include "mediaapi/storage/shared/storage.h"

#include "mediaapi/storage/tables/tables.h"

namespace korvalin::mediaapi::storage::shared {

namespace {

// Does not touch its tables until Prepare has filled media_ and thumbnails_; both are null before
// that, and the other methods dereference them unchecked.
class Store final : public Database {
 public:
  Store(std::unique_ptr<sqlutil::Database> db, bool sqlite, std::shared_ptr<sqlutil::Writer> writer,
        std::shared_ptr<clocks::Clock> clock)
      : db_(std::move(db)), sqlite_(sqlite), writer_(std::move(writer)), clock_(std::move(clock)) {}

  // Each table runs its schema and prepares its statements here. The first error ends the
  // sequence, so a failure on the media table leaves thumbnails_ null and the store unusable.
  Error Prepare(const tables::Texts& t) {
    KV_ASSIGN_OR_RETURN(media_, tables::NewMediaRepositoryTable(db_.get(), t));
    KV_ASSIGN_OR_RETURN(thumbnails_, tables::NewThumbnailsTable(db_.get(), t));
    return {};
  }

  Result<types::MediaMetadata> GetMediaMetadata(Context ctx, const types::MediaID& mediaID,
                                                const hollowmere::ServerName& mediaOrigin) override {
    return media_->SelectMedia(ctx, mediaID, mediaOrigin);
  }

  Result<types::MediaMetadata> GetMediaMetadataByHash(Context ctx, const types::Base64Hash& mediaHash,
                                                      const hollowmere::ServerName& mediaOrigin) override {
    return media_->SelectMediaByHash(ctx, mediaHash, mediaOrigin);
  }

  Result<types::ThumbnailMetadata> GetThumbnail(Context ctx, const types::MediaID& mediaID,
                                                const hollowmere::ServerName& mediaOrigin, int64_t width,
                                                int64_t height, const std::string& resizeMethod) override {
    return thumbnails_->SelectThumbnail(ctx, mediaID, mediaOrigin, width, height, resizeMethod);
  }

  Result<std::vector<types::ThumbnailMetadata>> GetThumbnails(Context ctx, const types::MediaID& mediaID,
                                                              const hollowmere::ServerName& mediaOrigin) override {
    return thumbnails_->SelectThumbnails(ctx, mediaID, mediaOrigin);
  }

  Error StoreMediaMetadata(Context ctx, types::MediaMetadata& m) override {
    // The stamp is taken before the write is handed over, so it marks the time of the call, not
    // the moment the insert runs.
    m.CreationTimestamp = types::UnixMs(clock_->NowMillis());
    return Write([&](sqlutil::Txn* txn) { return media_->InsertMedia(ctx, txn, m); });
  }

  Error StoreThumbnail(Context ctx, types::ThumbnailMetadata& t) override {
    // A reference into the shared metadata, so every holder of that pointer sees the new stamp.
    // The pointer must not be null.
    types::MediaMetadata& m = *t.MediaMetadata;
    m.CreationTimestamp = types::UnixMs(clock_->NowMillis());
    return Write([&](sqlutil::Txn* txn) { return thumbnails_->InsertThumbnail(ctx, txn, t); });
  }

 private:
  // SQLite: on the writer task, one transaction per insert; PostgreSQL:
  // in the caller, on the pool.
  Error Write(const sqlutil::WriterFunc& f) {
    if (sqlite_) return writer_->Do(db_.get(), nullptr, f);
    // With a null transaction the table runs its own prepared statement on the pool.
    return f(nullptr);
  }

  // Declared first and so destroyed last: the tables below keep a raw pointer to this database and
  // statements prepared on it.
  std::unique_ptr<sqlutil::Database> db_;
  bool sqlite_;
  std::shared_ptr<sqlutil::Writer> writer_;
  std::shared_ptr<clocks::Clock> clock_;
  std::unique_ptr<tables::MediaRepository> media_;
  std::unique_ptr<tables::Thumbnails> thumbnails_;
};

}  // namespace

Result<std::shared_ptr<Database>> OpenWith(const config::DatabaseOptions& opts, const tables::Texts& texts,
                                           std::shared_ptr<clocks::Clock> clock) {
  // Open chose the texts with the same test; the two must agree, or the schema would use the other
  // engine's integer type.
  const bool sqlite = opts.ConnectionString.IsSQLite();
  std::shared_ptr<sqlutil::Writer> writer;
  if (sqlite) writer = sqlutil::NewExclusiveWriter();
  KV_ASSIGN_OR_RETURN(auto db, sqlutil::Open(opts));
  if (!writer) writer = sqlutil::NewWriterFor(db.get());
  auto store = std::make_shared<Store>(std::move(db), sqlite, std::move(writer), clocks::OrSystem(std::move(clock)));
  // Prepare is not part of Database, so it has to run while the concrete type is still at hand. On
  // failure the store is released here.
  KV_TRY(store->Prepare(texts));
  return std::shared_ptr<Database>(std::move(store));
}

}  // namespace korvalin::mediaapi::storage::shared
