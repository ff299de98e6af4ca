// Uploads: the body goes to a temporary file while it is hashed, is moved
// under its hash (or dropped when that content is stored already) and gets
// a record under a new media ID.

#include <limits>

#include "internal/crypto.h"
#include "mediaapi/fileutils/fileutils.h"
#include "mediaapi/routing/internal.h"
#include "mediaapi/routing/names.h"
#include "util/jsonerror.h"

namespace korvalin::mediaapi::routing {

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

struct UploadRequest {
  types::MediaMetadata MediaMetadata;
  korvalin::Logger Logger;
};

util::JSONResponse TooLarge(int64_t max) {
  return jsonerror::Respond(
      413, "M_UNKNOWN", fmt::format("HTTP Content-Length is greater than the maximum allowed upload size ({}).", max));
}

// The body could not be read: the client's failure.
util::JSONResponse FailedToUpload() { return jsonerror::Respond(400, "M_UNKNOWN", "Failed to upload"); }
// The file or its record could not be kept: this server's failure.
util::JSONResponse FailedToStore() { return jsonerror::Respond(500, "M_UNKNOWN", "Failed to upload"); }
util::JSONResponse InternalError() { return jsonerror::Respond(500, "M_UNKNOWN", "Internal Server Error"); }

std::optional<util::JSONResponse> Validate(const UploadRequest& r, int64_t max) {
  if (max > 0 && r.MediaMetadata.FileSizeBytes.value > max) return TooLarge(max);
  if (r.MediaMetadata.UploadName.value.starts_with("~")) {
    return jsonerror::Respond(400, "M_UNKNOWN", "File name must not begin with '~'.");
  }
  if (!r.MediaMetadata.UserID.value.empty() && !hollowmere::SplitID('@', r.MediaMetadata.UserID.value).ok()) {
    return jsonerror::Respond(400, "M_BAD_JSON", "user id must be in the form @localpart:domain");
  }
  return std::nullopt;
}

// 32 random bytes as hex, not yet used by this server.
Result<types::MediaID> GenerateMediaID(Context ctx, State& st) {
  for (;;) {
    types::MediaID id(crypto::HexEncode(crypto::RandomBytes(32)));
    auto existing = st.DB->GetMediaMetadata(ctx, id, st.Cfg.Matrix->ServerName);
    if (existing.ok()) continue;
    if (Is(existing.error(), sqlutil::ErrNoRows)) return id;
    return Errorf("db.GetMediaMetadata: {}", existing.error());
  }
}

std::optional<util::JSONResponse> StoreFileAndMetadata(Context ctx, UploadRequest& r, const types::Path& tmpDir,
                                                       State& st) {
  fileutils::Moved moved =
      fileutils::MoveFileWithHashCheck(tmpDir, r.MediaMetadata, types::Path(st.Cfg.AbsBasePath), r.Logger);
  if (moved.Err) {
    r.Logger.WithError(moved.Err).Error("Failed to move file.");
    return FailedToStore();
  }
  if (moved.Duplicate) {
    r.Logger.WithField("dst", moved.Path.value).Info("File was stored previously - discarding duplicate");
  }
  if (Error err = st.DB->StoreMediaMetadata(ctx, r.MediaMetadata)) {
    // A file moved in just now stays: a concurrent upload of the same
    // content may already have a record that points at it.
    r.Logger.WithError(err).Warn("Failed to store metadata");
    return FailedToStore();
  }
  st.PregenerateThumbnails(moved.Path, r.MediaMetadata, r.Logger);
  return std::nullopt;
}

std::optional<util::JSONResponse> DoUpload(Context ctx, UploadRequest& r, http::BodyReader* body, State& st) {
  const types::MediaMetadata& m = r.MediaMetadata;
  r.Logger.WithField("UploadName", m.UploadName)
      .WithField("FileSizeBytes", m.FileSizeBytes)
      .WithField("ContentType", m.ContentType)
      .Info("Uploading file");
  const int64_t max = st.Cfg.MaxFileSizeBytes;
  if (max == kMaxInt64) {
    r.Logger.Error("Error while transferring file, configured max_file_size_bytes overflows int64");
    return FailedToStore();
  }
  // One byte past the maximum tells an over-long body from one at it.
  LimitedReader limited(body, max + 1);
  fileutils::TempFile tmp = fileutils::WriteTempFile(ctx, limited, types::Path(st.Cfg.AbsBasePath));
  if (tmp.Err) {
    r.Logger.WithError(tmp.Err).WithField("MaxFileSizeBytes", max).Warn("Error while transferring file");
    if (!tmp.Dir.value.empty()) fileutils::RemoveDir(tmp.Dir, r.Logger);
    // Anything but the body's own failure is the disk's.
    return limited.Failed() ? FailedToUpload() : FailedToStore();
  }
  if (tmp.Size.value > max) {
    fileutils::RemoveDir(tmp.Dir, r.Logger);
    return TooLarge(max);
  }
  auto existing = st.DB->GetMediaMetadataByHash(ctx, tmp.Hash, st.Cfg.Matrix->ServerName);
  const bool stored = existing.ok();
  if (!stored && !Is(existing.error(), sqlutil::ErrNoRows)) {
    fileutils::RemoveDir(tmp.Dir, r.Logger);
    r.Logger.WithError(existing.error()).Error("Error querying the database by hash.");
    return InternalError();
  }
  r.MediaMetadata.FileSizeBytes = tmp.Size;
  r.MediaMetadata.Base64Hash = tmp.Hash;
  auto id = GenerateMediaID(ctx, st);
  if (!id.ok()) {
    fileutils::RemoveDir(tmp.Dir, r.Logger);
    r.Logger.WithError(id.error())
        .Error(stored ? "Failed to generate media ID for existing file" : "Failed to generate media ID for new upload");
    return InternalError();
  }
  r.MediaMetadata.MediaID = *id;
  r.Logger = r.Logger.WithField("media_id", id->value);
  r.Logger.WithField("Base64Hash", m.Base64Hash)
      .WithField("UploadName", m.UploadName)
      .WithField("FileSizeBytes", m.FileSizeBytes)
      .WithField("ContentType", m.ContentType)
      .Info("File uploaded");
  // The same content stored already is found by the move, which drops
  // this copy and removes the temporary directory either way.
  return StoreFileAndMetadata(ctx, r, tmp.Dir, st);
}

}  // namespace

util::JSONResponse Upload(http::Request& req, const httputil::Device& device, State& st) {
  UploadRequest r;
  r.MediaMetadata.Origin = st.Cfg.Matrix->ServerName;
  r.MediaMetadata.ContentType = types::ContentType(req.headers.Get("Content-Type"));
  int64_t declared = -1;
  if (auto cl = req.headers.Find("Content-Length")) {
    try {
      declared = std::stoll(*cl);
    } catch (const std::exception&) {
      declared = -1;
    }
  }
  r.MediaMetadata.FileSizeBytes = types::FileSizeBytes(declared);
  r.MediaMetadata.UploadName = types::Filename(EscapePathSegment(req.QueryParam("filename").value_or("")));
  r.MediaMetadata.UserID = types::MatrixUserID(device.UserID);
  r.Logger = util::GetLogger(req.ctx).WithField("Origin", st.Cfg.Matrix->ServerName);
  if (auto refused = Validate(r, st.Cfg.MaxFileSizeBytes)) return *refused;
  if (auto failed = DoUpload(req.ctx, r, req.body_reader, st)) return *failed;
  return util::JSONResponse{200,
                            boost::json::object{{"content_uri", fmt::format("mxc://{}/{}", st.Cfg.Matrix->ServerName,
                                                                            r.MediaMetadata.MediaID)}},
                            {}};
}

}  // namespace korvalin::mediaapi::routing
