// Downloads and thumbnails: the record from the store (or the file from
// its origin), then the file, or a thumbnail of it, streamed from disk
// with a fixed set of headers.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "hollowmere/request.h"
#include "internal/http/body.h"
#include "mediaapi/fileutils/fileutils.h"
#include "mediaapi/routing/internal.h"
#include "mediaapi/routing/names.h"
#include "util/jsonerror.h"

namespace korvalin::mediaapi::routing {

namespace {

// Keeps a file served from this origin from running script or loading
// anything: an uploaded HTML or SVG page is shown as inert content.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'none'; plugin-types application/pdf; style-src 'unsafe-inline'; "
    "object-src 'self';";

// An open file and its size on disk.
struct OpenFile {
  // Shared because the response still streams from it after Download has returned.
  std::shared_ptr<http::FileBody> Body;
  int64_t Size = 0;
};

Result<OpenFile> Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("os.Open: open {}: {}", path, strerror(errno));
  OpenFile f{std::make_shared<http::FileBody>(fd), 0};
  struct stat st {};
  // The size is taken from the open descriptor, not the path, so it belongs to the very file that
  // is streamed even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return Errorf("file.Stat: stat {}: {}", path, strerror(errno));
  f.Size = static_cast<int64_t>(st.st_size);
  return f;
}

// A file answer: everything written here, nothing before.
struct Served {
  std::shared_ptr<types::MediaMetadata> Record;
  OpenFile File;
  // Set only for a full-file download that has a name; a thumbnail, or the original standing in
  // for one, goes out without the header.
  std::optional<std::string> Disposition;
};

// A number from the query, or -1 when it is missing, empty, too large or not all digits after an
// optional sign. "640" gives 640; "12px" gives -1, where std::stoll alone would read 12. Validate
// then refuses anything not above 0.
int64_t QueryInt(const http::Request& req, const char* name) {
  auto v = req.QueryParam(name);
  if (!v || v->empty()) return -1;
  const std::string& s = *v;
  size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
  if (i == s.size() || !std::all_of(s.begin() + i, s.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return -1;
  }
  // Digits alone can still overflow: "99999999999999999999" makes stoll throw.
  try {
    return std::stoll(s);
  } catch (const std::exception&) {
    return -1;
  }
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns the refusal, or nothing when the request may go on. It also fills in r's default resize
// method, so it must run before the size is used to find or make a thumbnail.
std::optional<util::JSONResponse> Validate(DownloadRequest& r) {
  static const std::regex kMediaID("^[A-Za-z0-9_=-]+$");
  // The whole ID must match and the + asks for at least one character, so an empty ID, a slash or
  // a dot is refused.
  if (!std::regex_match(r.MediaMetadata.MediaID.value, kMediaID)) {
    return jsonerror::Respond(404, "M_NOT_FOUND",
                              "mediaId must be a non-empty string using only characters in A-Za-z0-9_=-");
  }
  if (r.MediaMetadata.Origin.empty())
    return jsonerror::Respond(404, "M_NOT_FOUND", "serverName must be a non-empty string");
  // The origin names the server a fetch goes to and the record it is kept
  // under: nothing but a server name may stand there.
  if (!hollowmere::IsValidServerName(r.MediaMetadata.Origin)) {
    return jsonerror::Respond(404, "M_NOT_FOUND", "serverName must be a valid server name");
  }
  if (r.IsThumbnailRequest) {
    if (r.ThumbnailSize.Width <= 0 || r.ThumbnailSize.Height <= 0) {
      return jsonerror::Respond(400, "M_UNKNOWN", "width and height must be greater than 0");
    }
    if (r.ThumbnailSize.ResizeMethod.empty()) r.ThumbnailSize.ResizeMethod = "scale";
    if (r.ThumbnailSize.ResizeMethod != "crop" && r.ThumbnailSize.ResizeMethod != "scale") {
      return jsonerror::Respond(400, "M_UNKNOWN", "method must be one of crop or scale");
    }
  }
  return std::nullopt;
}

// Makes one size, then reads its row back from the store. An empty result without an error means
// that the generator reported busy or that no row was there afterwards; the request then goes on
// without this size, whereas an error ends it.
Result<std::optional<types::ThumbnailMetadata>> GenerateThumbnail(Context ctx, DownloadRequest& r,
                                                                  const types::Path& path,
                                                                  const types::ThumbnailSize& size, State& st) {
  auto busy = thumbnailer::GenerateThumbnail(ctx, path, size, r.MediaMetadata, st.Generator, r.Logger);
  if (!busy.ok()) return Errorf("thumbnailer.GenerateThumbnail: {}", busy.error());
  if (*busy) return std::optional<types::ThumbnailMetadata>();
  auto row = st.DB->GetThumbnail(ctx, r.MediaMetadata.MediaID, r.MediaMetadata.Origin, size.Width, size.Height,
                                 size.ResizeMethod);
  if (!row.ok()) {
    if (Is(row.error(), sqlutil::ErrNoRows)) return std::optional<types::ThumbnailMetadata>();
    return Errorf("db.GetThumbnail: {}", row.error());
  }
  return std::optional<types::ThumbnailMetadata>(std::move(*row));
}

// The thumbnail to serve, open, or none (then the full file is served).
Result<std::optional<Served>> GetThumbnailFile(Context ctx, DownloadRequest& r, const types::Path& path, State& st) {
  // Filled from up to three sources in turn: the exact size made on demand, a stored one, and,
  // with dynamic thumbnails off, a suggested size made now. With a cap of 1000, a request for 1200
  // by 600 skips the first, as one side too large is enough.
  std::optional<types::ThumbnailMetadata> thumbnail;
  // Sizes past the cap are never made to order.
  const bool dynamic = st.Cfg.DynamicThumbnails && r.ThumbnailSize.Width <= st.Cfg.MaxDynamicThumbnailSize &&
                       r.ThumbnailSize.Height <= st.Cfg.MaxDynamicThumbnailSize;
  if (dynamic) {
    KV_ASSIGN_OR_RETURN(thumbnail, GenerateThumbnail(ctx, r, path, r.ThumbnailSize, st));
  }
  if (!thumbnail) {
    auto stored = st.DB->GetThumbnails(ctx, r.MediaMetadata.MediaID, r.MediaMetadata.Origin);
    if (!stored.ok()) return Errorf("db.GetThumbnails: {}", stored.error());
    thumbnailer::Selection choice = thumbnailer::SelectThumbnail(r.ThumbnailSize, *stored, st.ThumbnailSizes);
    thumbnail = choice.Thumbnail;
    // With dynamic thumbnails on nothing is generated here, so a size past the cap gets a stored
    // thumbnail or the full file.
    if (choice.Size && !st.Cfg.DynamicThumbnails) {
      r.Logger.WithField("Width", choice.Size->Width)
          .WithField("Height", choice.Size->Height)
          .WithField("ResizeMethod", choice.Size->ResizeMethod)
          .Info("Pre-generating thumbnail for immediate response.");
      KV_ASSIGN_OR_RETURN(thumbnail, GenerateThumbnail(ctx, r, path, *choice.Size, st));
    }
  }
  if (!thumbnail) return std::optional<Served>();
  const types::MediaMetadata& tm = *thumbnail->MediaMetadata;
  // r belongs to the caller, whose "Responding with thumbnail" line then carries these fields.
  r.Logger = r.Logger.WithField("Width", thumbnail->ThumbnailSize.Width)
                 .WithField("Height", thumbnail->ThumbnailSize.Height)
                 .WithField("ResizeMethod", thumbnail->ThumbnailSize.ResizeMethod)
                 .WithField("FileSizeBytes", tm.FileSizeBytes)
                 .WithField("ContentType", tm.ContentType);
  KV_ASSIGN_OR_RETURN(OpenFile file, Open(thumbnailer::GetThumbnailPath(path, thumbnail->ThumbnailSize).value));
  // A mismatch, such as a file cut short, fails the request; it does not fall back to the
  // original.
  if (file.Size != tm.FileSizeBytes.value) return NewError("thumbnail file sizes on disk and in database differ");
  return std::optional<Served>(Served{thumbnail->MediaMetadata, std::move(file), std::nullopt});
}

// Opens and checks the original even when a thumbnail is asked for, so a missing or wrongly sized
// original fails that request too.
Result<Served> RespondFromLocalFile(Context ctx, DownloadRequest& r, State& st) {
  auto path = fileutils::GetPathFromBase64Hash(r.MediaMetadata.Base64Hash, types::Path(st.Cfg.AbsBasePath));
  if (!path.ok()) return Errorf("fileutils.GetPathFromBase64Hash: {}", path.error());
  KV_ASSIGN_OR_RETURN(OpenFile file, Open(path->value));
  const int64_t recorded = r.MediaMetadata.FileSizeBytes.value;
  // A record without a positive size is not compared; 500 recorded against 480 on disk is an
  // error.
  if (recorded > 0 && recorded != file.Size) {
    r.Logger.WithField("fileSizeDatabase", recorded)
        .WithField("fileSizeDisk", file.Size)
        .Warn("File size in database and on-disk differ.");
    return NewError("file size in database and on-disk differ");
  }
  auto record = std::make_shared<types::MediaMetadata>(r.MediaMetadata);
  auto described = [&] {
    return r.Logger.WithField("UploadName", record->UploadName)
        .WithField("Base64Hash", record->Base64Hash)
        .WithField("FileSizeBytes", record->FileSizeBytes)
        .WithField("ContentType", record->ContentType);
  };
  if (r.IsThumbnailRequest) {
    KV_ASSIGN_OR_RETURN(auto thumbnail, GetThumbnailFile(ctx, r, *path, st));
    if (thumbnail) {
      r.Logger.Info("Responding with thumbnail");
      return std::move(*thumbnail);
    }
    described().Info("No good thumbnail found. Responding with original file.");
    return Served{record, std::move(file), std::nullopt};
  }
  described().Info("Responding with file");
  // The name in the request wins over the one given at upload; with neither, no
  // Content-Disposition is sent.
  std::string name = r.DownloadFilename.empty() ? record->UploadName.value : r.DownloadFilename;
  std::optional<std::string> disposition;
  if (!name.empty()) {
    KV_ASSIGN_OR_RETURN(std::string value, DownloadDisposition(name));
    disposition = std::move(value);
  }
  return Served{record, std::move(file), std::move(disposition)};
}

// The record to serve, or none.
Result<std::optional<Served>> DoDownload(Context ctx, DownloadRequest& r, State& st) {
  // r comes in with only the ID and origin. A stored record replaces it whole; without one
  // GetRemoteFile has to fill it, because RespondFromLocalFile takes hash, size and type from it.
  auto found = st.DB->GetMediaMetadata(ctx, r.MediaMetadata.MediaID, r.MediaMetadata.Origin);
  if (!found.ok() && !Is(found.error(), sqlutil::ErrNoRows)) {
    return Errorf("db.GetMediaMetadata: {}", found.error());
  }
  if (found.ok()) {
    r.MediaMetadata = *found;
  } else if (r.MediaMetadata.Origin == st.Cfg.Matrix->ServerName) {
    // This server is the origin itself, so there is nowhere else to ask; Download turns the empty
    // result into "File not found".
    return std::optional<Served>();
  } else {
    KV_TRY(GetRemoteFile(ctx, r, st));
  }
  KV_ASSIGN_OR_RETURN(Served served, RespondFromLocalFile(ctx, r, st));
  return std::optional<Served>(std::move(served));
}

// Takes over the response with the headers already set, so errors keep the CORS and nosniff
// headers and the JSON type. If the body cannot be encoded, the status goes out with an empty one.
http::Response JSONErrorResponse(http::Response w, const DownloadRequest& r, const util::JSONResponse& res) {
  auto body = util::EncodeBody(res.JSON);
  w.status = res.Code;
  w.body = body.ok() ? *body : "";
  r.Logger.WithField("code", res.Code).Infof("Responding ({} bytes)", w.body.size());
  return w;
}

}  // namespace

http::Response Download(http::Request& req, const hollowmere::ServerName& origin, const std::string& mediaID, State& st,
                        bool isThumbnailRequest, const std::string& downloadName) {
  http::Response w;
  util::SetCORSHeaders(w);
  SetNoSniff(w);
  w.headers.Set("Content-Type", "application/json");

  DownloadRequest r;
  r.MediaMetadata.MediaID = types::MediaID(mediaID);
  r.MediaMetadata.Origin = origin;
  r.IsThumbnailRequest = isThumbnailRequest;
  r.DownloadFilename = downloadName;
  r.Logger = util::GetLogger(req.ctx).WithField("Origin", origin).WithField("MediaID", mediaID);
  if (isThumbnailRequest) {
    r.ThumbnailSize.Width = QueryInt(req, "width");
    r.ThumbnailSize.Height = QueryInt(req, "height");
    // Lower-cased first, so "CROP" passes Validate as "crop"; a missing method becomes "" here and
    // "scale" there.
    r.ThumbnailSize.ResizeMethod = Lower(req.QueryParam("method").value_or(""));
  }
  if (auto refused = Validate(r)) return JSONErrorResponse(std::move(w), r, *refused);

  auto served = DoDownload(req.ctx, r, st);
  if (!served.ok()) {
    // Any failure of DoDownload, a store error as much as a failed fetch, is answered with 404 and
    // its message.
    return JSONErrorResponse(std::move(w), r,
                             jsonerror::Respond(404, "M_NOT_FOUND", "Failed to download: " + served.error().Message()));
  }
  if (!served->has_value())
    return JSONErrorResponse(std::move(w), r, jsonerror::Respond(404, "M_NOT_FOUND", "File not found"));
  Served& s = **served;
  w.status = 200;
  // Replaces the JSON type set for errors. When a thumbnail is served this is the thumbnail's own
  // record, so the type may differ from the original's.
  w.headers.Set("Content-Type", s.Record->ContentType.value);
  w.headers.Set("Content-Length", std::to_string(s.File.Size));
  w.headers.Set("Content-Security-Policy", kContentSecurityPolicy);
  if (s.Disposition) w.headers.Set("Content-Disposition", *s.Disposition);
  w.body_stream = s.File.Body;
  // The same size as in Content-Length, so header and stream cannot disagree.
  w.body_stream_length = s.File.Size;
  return w;
}

}  // namespace korvalin::mediaapi::routing
