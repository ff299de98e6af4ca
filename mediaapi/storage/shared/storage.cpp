#include "mediaapi/storage/shared/storage.h"

#include "mediaapi/storage/tables/texts.h"

namespace korvalin::mediaapi::storage::shared {

namespace {

constexpr const char* kInsertMedia =
    "INSERT INTO mediaapi_media_repository (media_id, media_origin, content_type, file_size_bytes, creation_ts, "
    "upload_name, base64hash, user_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";
constexpr const char* kSelectMedia =
    "SELECT content_type, file_size_bytes, creation_ts, upload_name, base64hash, user_id FROM "
    "mediaapi_media_repository WHERE media_id = $1 AND media_origin = $2";
constexpr const char* kSelectMediaByHash =
    "SELECT content_type, file_size_bytes, creation_ts, upload_name, media_id, user_id FROM "
    "mediaapi_media_repository WHERE base64hash = $1 AND media_origin = $2";
constexpr const char* kInsertThumbnail =
    "INSERT INTO mediaapi_thumbnail (media_id, media_origin, content_type, file_size_bytes, creation_ts, width, "
    "height, resize_method) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";
constexpr const char* kSelectThumbnail =
    "SELECT content_type, file_size_bytes, creation_ts FROM mediaapi_thumbnail WHERE media_id = $1 AND "
    "media_origin = $2 AND width = $3 AND height = $4 AND resize_method = $5";
constexpr const char* kSelectThumbnails =
    "SELECT content_type, file_size_bytes, creation_ts, width, height, resize_method FROM mediaapi_thumbnail WHERE "
    "media_id = $1 AND media_origin = $2";

class Store final : public Database {
 public:
  Store(std::unique_ptr<sqlutil::Database> db, bool sqlite, std::shared_ptr<sqlutil::Writer> writer,
        std::shared_ptr<clocks::Clock> clock)
      : db_(std::move(db)), sqlite_(sqlite), writer_(std::move(writer)), clock_(std::move(clock)) {}

  Error Prepare(const tables::Texts& t) {
    Context ctx = Context::Background();
    KV_TRY(db_->Exec(ctx, t.mediaSchema).error());
    KV_TRY((sqlutil::StatementList{
        {&insertMedia_, kInsertMedia},
        {&selectMedia_, kSelectMedia},
        {&selectMediaByHash_, kSelectMediaByHash},
    }
                .Prepare(db_.get())));
    KV_TRY(db_->Exec(ctx, t.thumbnailSchema).error());
    return sqlutil::StatementList{
        {&insertThumbnail_, kInsertThumbnail},
        {&selectThumbnail_, kSelectThumbnail},
        {&selectThumbnails_, kSelectThumbnails},
    }
        .Prepare(db_.get());
  }

  Result<types::MediaMetadata> GetMediaMetadata(Context ctx, const types::MediaID& mediaID,
                                                const hollowmere::ServerName& mediaOrigin) override {
    types::MediaMetadata m;
    m.MediaID = mediaID;
    m.Origin = mediaOrigin;
    Error err = selectMedia_.QueryRow(ctx, mediaID.value, mediaOrigin)
                    .Scan(m.ContentType.value, m.FileSizeBytes.value, m.CreationTimestamp.value, m.UploadName.value,
                          m.Base64Hash.value, m.UserID.value);
    if (err) return err;
    return m;
  }

  Result<types::MediaMetadata> GetMediaMetadataByHash(Context ctx, const types::Base64Hash& mediaHash,
                                                      const hollowmere::ServerName& mediaOrigin) override {
    types::MediaMetadata m;
    m.Base64Hash = mediaHash;
    m.Origin = mediaOrigin;
    Error err = selectMediaByHash_.QueryRow(ctx, mediaHash.value, mediaOrigin)
                    .Scan(m.ContentType.value, m.FileSizeBytes.value, m.CreationTimestamp.value, m.UploadName.value,
                          m.MediaID.value, m.UserID.value);
    if (err) return err;
    return m;
  }

  Result<types::ThumbnailMetadata> GetThumbnail(Context ctx, const types::MediaID& mediaID,
                                                const hollowmere::ServerName& mediaOrigin, int64_t width,
                                                int64_t height, const std::string& resizeMethod) override {
    auto m = std::make_shared<types::MediaMetadata>();
    m->MediaID = mediaID;
    m->Origin = mediaOrigin;
    Error err = selectThumbnail_.QueryRow(ctx, mediaID.value, mediaOrigin, width, height, resizeMethod)
                    .Scan(m->ContentType.value, m->FileSizeBytes.value, m->CreationTimestamp.value);
    if (err) return err;
    return types::ThumbnailMetadata{std::move(m), types::ThumbnailSize{width, height, resizeMethod}};
  }

  Result<std::vector<types::ThumbnailMetadata>> GetThumbnails(Context ctx, const types::MediaID& mediaID,
                                                              const hollowmere::ServerName& mediaOrigin) override {
    KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, selectThumbnails_.Query(ctx, mediaID.value, mediaOrigin));
    std::vector<types::ThumbnailMetadata> out;
    {
      sqlutil::CloseRows close(ctx, rows, "selectThumbnails");
      while (rows.Next()) {
        auto m = std::make_shared<types::MediaMetadata>();
        m->MediaID = mediaID;
        m->Origin = mediaOrigin;
        types::ThumbnailSize size;
        KV_TRY(rows.Scan(m->ContentType.value, m->FileSizeBytes.value, m->CreationTimestamp.value, size.Width,
                         size.Height, size.ResizeMethod));
        out.push_back(types::ThumbnailMetadata{std::move(m), std::move(size)});
      }
    }
    KV_TRY(rows.Err());
    return out;
  }

  Error StoreMediaMetadata(Context ctx, types::MediaMetadata& m) override {
    m.CreationTimestamp = types::UnixMs(clock_->NowMillis());
    return Write([&](sqlutil::Txn* txn) {
      return sqlutil::TxStmt(txn, insertMedia_)
          .Exec(ctx, m.MediaID.value, m.Origin, m.ContentType.value, m.FileSizeBytes.value, m.CreationTimestamp.value,
                m.UploadName.value, m.Base64Hash.value, m.UserID.value)
          .error();
    });
  }

  Error StoreThumbnail(Context ctx, types::ThumbnailMetadata& t) override {
    types::MediaMetadata& m = *t.MediaMetadata;
    m.CreationTimestamp = types::UnixMs(clock_->NowMillis());
    return Write([&](sqlutil::Txn* txn) {
      return sqlutil::TxStmt(txn, insertThumbnail_)
          .Exec(ctx, m.MediaID.value, m.Origin, m.ContentType.value, m.FileSizeBytes.value, m.CreationTimestamp.value,
                t.ThumbnailSize.Width, t.ThumbnailSize.Height, t.ThumbnailSize.ResizeMethod)
          .error();
    });
  }

 private:
  // SQLite: on the writer task, one transaction per insert; PostgreSQL:
  // in the caller, on the pool.
  Error Write(const sqlutil::WriterFunc& f) {
    if (sqlite_) return writer_->Do(db_.get(), nullptr, f);
    return f(nullptr);
  }

  std::unique_ptr<sqlutil::Database> db_;
  bool sqlite_;
  std::shared_ptr<sqlutil::Writer> writer_;
  std::shared_ptr<clocks::Clock> clock_;
  sqlutil::Stmt insertMedia_, selectMedia_, selectMediaByHash_;
  sqlutil::Stmt insertThumbnail_, selectThumbnail_, selectThumbnails_;
};

}  // namespace

Result<std::shared_ptr<Database>> OpenWith(const config::DatabaseOptions& opts, const tables::Texts& texts,
                                           std::shared_ptr<clocks::Clock> clock) {
  const bool sqlite = opts.ConnectionString.IsSQLite();
  std::shared_ptr<sqlutil::Writer> writer;
  if (sqlite) writer = sqlutil::NewExclusiveWriter();
  KV_ASSIGN_OR_RETURN(auto db, sqlutil::Open(opts));
  if (!writer) writer = sqlutil::NewWriterFor(db.get());
  auto store = std::make_shared<Store>(std::move(db), sqlite, std::move(writer), clocks::OrSystem(std::move(clock)));
  KV_TRY(store->Prepare(texts));
  return std::shared_ptr<Database>(std::move(store));
}

}  // namespace korvalin::mediaapi::storage::shared
