// mediaapi_media_repository and mediaapi_thumbnail: the statements read the
// same on both engines; only the schemas come from the texts.

#include "mediaapi/storage/tables/tables.h"

namespace korvalin::mediaapi::storage::tables {

namespace {

// The placeholders are filled by position: the arguments InsertMedia passes to Exec must keep this
// column order.
constexpr const char* kInsertMedia =
    "INSERT INTO mediaapi_media_repository (media_id, media_origin, content_type, file_size_bytes, creation_ts, "
    "upload_name, base64hash, user_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";
// The ID and origin are not selected because the caller supplied them. The column order is the
// order of the Scan targets in SelectMedia.
constexpr const char* kSelectMedia =
    "SELECT content_type, file_size_bytes, creation_ts, upload_name, base64hash, user_id FROM "
    "mediaapi_media_repository WHERE media_id = $1 AND media_origin = $2";
// Differs from the select by ID in its fifth column, which is media_id where that one has
// base64hash; the Scan calls differ in the same place.
constexpr const char* kSelectMediaByHash =
    "SELECT content_type, file_size_bytes, creation_ts, upload_name, media_id, user_id FROM "
    "mediaapi_media_repository WHERE base64hash = $1 AND media_origin = $2";
constexpr const char* kInsertThumbnail =
    "INSERT INTO mediaapi_thumbnail (media_id, media_origin, content_type, file_size_bytes, creation_ts, width, "
    "height, resize_method) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";
constexpr const char* kSelectThumbnail =
    "SELECT content_type, file_size_bytes, creation_ts FROM mediaapi_thumbnail WHERE media_id = $1 AND "
    "media_origin = $2 AND width = $3 AND height = $4 AND resize_method = $5";
// Filters on the file alone, so width, height and method have to come back with each row.
constexpr const char* kSelectThumbnails =
    "SELECT content_type, file_size_bytes, creation_ts, width, height, resize_method FROM mediaapi_thumbnail WHERE "
    "media_id = $1 AND media_origin = $2";

// Borrows the pool, which must outlive it. The insert and selects work only after prepare has
// succeeded.
class mediaRepositoryTable final : public MediaRepository {
 public:
  explicit mediaRepositoryTable(sqlutil::Database* db) : db_(db) {}

  Error prepare(const Texts& t) {
    // The schema goes first, since a statement cannot be prepared against a table that does not
    // exist yet.
    KV_TRY(db_->Exec(Context::Background(), t.mediaSchema).error());
    return sqlutil::StatementList{
        {&insertMedia_, kInsertMedia},
        {&selectMedia_, kSelectMedia},
        {&selectMediaByHash_, kSelectMediaByHash},
    }
        .Prepare(db_);
  }

  Error InsertMedia(Context ctx, sqlutil::Txn* txn, const types::MediaMetadata& m) override {
    // Ties the prepared insert to the given transaction, or uses it on the pool when txn is null.
    // A duplicate ID and origin breaks the unique index and comes back as the error.
    return sqlutil::TxStmt(txn, insertMedia_)
        .Exec(ctx, m.MediaID.value, m.Origin, m.ContentType.value, m.FileSizeBytes.value, m.CreationTimestamp.value,
              m.UploadName.value, m.Base64Hash.value, m.UserID.value)
        .error();
  }

  Result<types::MediaMetadata> SelectMedia(Context ctx, const types::MediaID& mediaID,
                                           const hollowmere::ServerName& mediaOrigin) override {
    types::MediaMetadata m;
    m.MediaID = mediaID;
    m.Origin = mediaOrigin;
    // Scans straight into the record already holding the ID and origin. If no row matches, the
    // error is returned unchanged, so callers can test for sqlutil::ErrNoRows, and the half-filled
    // record is dropped.
    Error err = selectMedia_.QueryRow(ctx, mediaID.value, mediaOrigin)
                    .Scan(m.ContentType.value, m.FileSizeBytes.value, m.CreationTimestamp.value, m.UploadName.value,
                          m.Base64Hash.value, m.UserID.value);
    if (err) return err;
    return m;
  }

  Result<types::MediaMetadata> SelectMediaByHash(Context ctx, const types::Base64Hash& mediaHash,
                                                 const hollowmere::ServerName& mediaOrigin) override {
    types::MediaMetadata m;
    m.Base64Hash = mediaHash;
    m.Origin = mediaOrigin;
    // Several rows may carry the same hash, as no unique index covers it. One row is read, and
    // without an ORDER BY which one is left to the engine.
    Error err = selectMediaByHash_.QueryRow(ctx, mediaHash.value, mediaOrigin)
                    .Scan(m.ContentType.value, m.FileSizeBytes.value, m.CreationTimestamp.value, m.UploadName.value,
                          m.MediaID.value, m.UserID.value);
    if (err) return err;
    return m;
  }

 private:
  sqlutil::Database* db_;
  sqlutil::Stmt insertMedia_, selectMedia_, selectMediaByHash_;
};

// Follows the same pattern as the media table: a borrowed pool, and prepare before any other call.
class thumbnailsTable final : public Thumbnails {
 public:
  explicit thumbnailsTable(sqlutil::Database* db) : db_(db) {}

  Error prepare(const Texts& t) {
    KV_TRY(db_->Exec(Context::Background(), t.thumbnailSchema).error());
    return sqlutil::StatementList{
        {&insertThumbnail_, kInsertThumbnail},
        {&selectThumbnail_, kSelectThumbnail},
        {&selectThumbnails_, kSelectThumbnails},
    }
        .Prepare(db_);
  }

  Error InsertThumbnail(Context ctx, sqlutil::Txn* txn, const types::ThumbnailMetadata& t) override {
    // The metadata pointer must be set. It describes the thumbnail's own file, and its upload
    // name, hash and user ID are not stored.
    const types::MediaMetadata& m = *t.MediaMetadata;
    return sqlutil::TxStmt(txn, insertThumbnail_)
        .Exec(ctx, m.MediaID.value, m.Origin, m.ContentType.value, m.FileSizeBytes.value, m.CreationTimestamp.value,
              t.ThumbnailSize.Width, t.ThumbnailSize.Height, t.ThumbnailSize.ResizeMethod)
        .error();
  }

  // The returned metadata has the thumbnail's content type, size and timestamp; upload name, hash
  // and user ID stay at their defaults.
  Result<types::ThumbnailMetadata> SelectThumbnail(Context ctx, const types::MediaID& mediaID,
                                                   const hollowmere::ServerName& mediaOrigin, int64_t width,
                                                   int64_t height, const std::string& resizeMethod) override {
    auto m = std::make_shared<types::MediaMetadata>();
    m->MediaID = mediaID;
    m->Origin = mediaOrigin;
    Error err = selectThumbnail_.QueryRow(ctx, mediaID.value, mediaOrigin, width, height, resizeMethod)
                    .Scan(m->ContentType.value, m->FileSizeBytes.value, m->CreationTimestamp.value);
    if (err) return err;
    // The query matched width, height and method exactly, so the arguments can stand in for the
    // row's values.
    return types::ThumbnailMetadata{std::move(m), types::ThumbnailSize{width, height, resizeMethod}};
  }

  Result<std::vector<types::ThumbnailMetadata>> SelectThumbnails(Context ctx, const types::MediaID& mediaID,
                                                                 const hollowmere::ServerName& mediaOrigin) override {
    KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, selectThumbnails_.Query(ctx, mediaID.value, mediaOrigin));
    std::vector<types::ThumbnailMetadata> out;
    {
      // The inner block limits this guard's lifetime: it ends before rows.Err() is read below, and
      // also when a failed Scan returns early.
      sqlutil::CloseRows close(ctx, rows, "selectThumbnails");
      while (rows.Next()) {
        // A new object for each row; the results hold shared pointers, so reusing one would make
        // all entries show the last row.
        auto m = std::make_shared<types::MediaMetadata>();
        m->MediaID = mediaID;
        m->Origin = mediaOrigin;
        types::ThumbnailSize size;
        KV_TRY(rows.Scan(m->ContentType.value, m->FileSizeBytes.value, m->CreationTimestamp.value, size.Width,
                         size.Height, size.ResizeMethod));
        out.push_back(types::ThumbnailMetadata{std::move(m), std::move(size)});
      }
    }
    // Next also returns false when reading breaks off. Without this check a partial list would
    // pass for the complete one, while an empty list is a valid result.
    KV_TRY(rows.Err());
    return out;
  }

 private:
  sqlutil::Database* db_;
  sqlutil::Stmt insertThumbnail_, selectThumbnail_, selectThumbnails_;
};

}  // namespace

// The table is returned only once prepared; if prepare fails, the object is freed and its error is
// passed on.
Result<std::unique_ptr<MediaRepository>> NewMediaRepositoryTable(sqlutil::Database* db, const Texts& texts) {
  auto t = std::make_unique<mediaRepositoryTable>(db);
  KV_TRY(t->prepare(texts));
  return std::unique_ptr<MediaRepository>(std::move(t));
}

Result<std::unique_ptr<Thumbnails>> NewThumbnailsTable(sqlutil::Database* db, const Texts& texts) {
  auto t = std::make_unique<thumbnailsTable>(db);
  KV_TRY(t->prepare(texts));
  return std::unique_ptr<Thumbnails>(std::move(t));
}

}  // namespace korvalin::mediaapi::storage::tables
