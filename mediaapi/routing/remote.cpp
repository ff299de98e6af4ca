// Media of other servers: fetched from their origin once however many
// requests ask at the same time, stored like uploads and kept.

#include "internal/goformat.h"
#include "mediaapi/fileutils/fileutils.h"
#include "mediaapi/routing/internal.h"
#include "mediaapi/routing/names.h"

namespace korvalin::mediaapi::routing {

namespace {

// Identifies one piece of media in ActiveRemoteRequests; requests with equal keys share a single
// fetch.
std::string Key(const types::MediaMetadata& m) { return fmt::format("mxc://{}/{}", m.Origin, m.MediaID); }

// The client learns only that the download failed; CreateRemoteRequest logs the cause or the
// status code before returning this.
Error CouldNotDownload(const types::MediaMetadata& m) {
  return Errorf("file with media ID {} could not be downloaded from {}", GoQuote(m.MediaID.value), GoQuote(m.Origin));
}

// The origin's answer to a download, its body still unread.
Result<http::Response> CreateRemoteRequest(Context ctx, DownloadRequest& r, State& st) {
  auto res = st.Client->CreateMediaDownloadRequest(ctx, r.MediaMetadata.Origin, r.MediaMetadata.MediaID);
  if (!res.ok()) {
    r.Logger.WithError(res.error()).Warn("Failed to fetch remote file");
    return CouldNotDownload(r.MediaMetadata);
  }
  // Any status but 200 ends the request here, so FetchRemoteFile never stores an error page as
  // media.
  if (res->status == 200) return res;
  if (res->status == 404) {
    // Nothing to store and nothing to serve, for this request and its
    // waiters alike.
    return Errorf("file with media ID {} was not found on {}", GoQuote(r.MediaMetadata.MediaID.value),
                  GoQuote(r.MediaMetadata.Origin));
  }
  r.Logger.WithField("StatusCode", res->status).Warn("Received error response");
  return CouldNotDownload(r.MediaMetadata);
}

// Where the fetched content lies on disk, and whether the same content had been stored there
// before. The path feeds the thumbnail generation.
struct Fetched {
  types::Path Path;
  bool Duplicate = false;
};

// Streams the origin's body into a temporary file, checks its length, then moves it to its place
// by hash. Along the way it fills r.MediaMetadata with type, name, size and hash, which the caller
// stores as the record.
Result<Fetched> FetchRemoteFile(Context ctx, DownloadRequest& r, State& st) {
  r.Logger.Info("Fetching remote file");
  KV_ASSIGN_OR_RETURN(http::Response res, CreateRemoteRequest(ctx, r, st));
  const int64_t max = st.Cfg.MaxFileSizeBytes;
  // How much of the body may be read: the declared length within the
  // maximum, else one byte past the maximum, to tell a body too long.
  int64_t declared = -1;
  if (std::string cl = res.headers.Get("Content-Length"); !cl.empty()) {
    try {
      size_t used = 0;
      declared = std::stoll(cl, &used);
      // std::stoll stops at the first character that is no digit: "1x" parses as 1 with used at 1
      // of 2. The throw sends that case to the same handler as text without a number or out of
      // range.
      if (used != cl.size()) throw std::invalid_argument(cl);
    } catch (const std::exception&) {
      Error err = Errorf("strconv.ParseInt: parsing {}: invalid syntax", GoQuote(cl));
      r.Logger.WithError(err).Warn("Failed to parse content length");
      return err;
    }
    // A declared length over the maximum is refused before any of the body is copied to disk. A
    // maximum of 0 or less means no limit.
    if (max > 0 && declared > max) {
      return Errorf("remote file size ({} bytes) exceeds locally configured max media size ({} bytes)", declared, max);
    }
  }
  r.MediaMetadata.ContentType = types::ContentType(res.headers.Get("Content-Type"));
  r.MediaMetadata.UploadName = types::Filename(UploadNameFromDisposition(res.headers.Get("Content-Disposition")));

  r.Logger.Info("Transferring remote file");
  // With a maximum of 10 and no declared length the limit is 11: a body of 11 bytes or more gives
  // a size of 11 and is refused below, while one of exactly 10 passes.
  const int64_t limit = declared >= 0 ? declared : (max > 0 ? max + 1 : std::numeric_limits<int64_t>::max());
  LimitedReader body(res.body_stream.get(), limit);
  fileutils::TempFile tmp = fileutils::WriteTempFile(ctx, body, types::Path(st.Cfg.AbsBasePath));
  // The reader above holds a raw pointer to this stream and must not be read after this.
  res.body_stream.reset();  // the connection ends here
  Error short_or_long;
  // Only a short body needs a check when a length was declared, since the reader stops at that
  // length. Without one, only the extra byte can show a body too long.
  if (!tmp.Err && declared >= 0 && tmp.Size.value < declared) {
    short_or_long = Errorf("remote file ended after {} of {} bytes", tmp.Size.value, declared);
  } else if (!tmp.Err && declared < 0 && max > 0 && tmp.Size.value > max) {
    short_or_long = Errorf("remote file size exceeds locally configured max media size ({} bytes)", max);
  }
  if (tmp.Err || short_or_long) {
    // The directory can be there even when writing failed, so it is removed on both kinds of
    // failure; an empty name means there is none.
    if (!tmp.Dir.value.empty()) fileutils::RemoveDir(tmp.Dir, r.Logger);
    r.Logger.WithError(tmp.Err ? tmp.Err : short_or_long)
        .WithField("MaxFileSizeBytes", max)
        .Warn("Error while downloading file from remote server");
    // Only the undeclared overrun is named to the caller. Write errors and short bodies get the
    // general text, with the detail left in the log.
    if (!tmp.Err && declared < 0) return short_or_long;
    return NewError("file could not be downloaded from remote server");
  }
  r.Logger.Info("Remote file transferred");
  r.MediaMetadata.FileSizeBytes = tmp.Size;
  r.MediaMetadata.Base64Hash = tmp.Hash;
  // Size and hash must be in the metadata by now, because the move is given that record to work
  // from.
  fileutils::Moved moved =
      fileutils::MoveFileWithHashCheck(tmp.Dir, r.MediaMetadata, types::Path(st.Cfg.AbsBasePath), r.Logger);
  if (moved.Err) return Errorf("fileutils.MoveFileWithHashCheck: {}", moved.Err);
  if (moved.Duplicate) {
    r.Logger.WithField("dst", moved.Path.value).Info("File was stored previously - discarding duplicate");
  }
  return Fetched{moved.Path, moved.Duplicate};
}

Error FetchRemoteFileAndStoreMetadata(Context ctx, DownloadRequest& r, State& st) {
  // The file goes in place before the record is written, so that a stored record does not point at
  // content still on its way.
  KV_ASSIGN_OR_RETURN(Fetched fetched, FetchRemoteFile(ctx, r, st));
  const types::MediaMetadata& m = r.MediaMetadata;
  auto described = [&] {
    return r.Logger.WithField("Base64Hash", m.Base64Hash)
        .WithField("UploadName", m.UploadName)
        .WithField("FileSizeBytes", m.FileSizeBytes)
        .WithField("ContentType", m.ContentType);
  };
  described().Info("Storing file metadata to media repository database");
  if (Error err = st.DB->StoreMediaMetadata(ctx, r.MediaMetadata)) {
    // The file stays, as for uploads: another record may point at it.
    r.Logger.WithError(err).Warn("Failed to store metadata");
    return NewError("failed to store file metadata in DB");
  }
  // Runs only once the record is stored, and in the background: the requests waiting for this file
  // do not wait for its thumbnails.
  st.PregenerateThumbnails(fetched.Path, r.MediaMetadata, r.Logger);
  described().Info("Remote file cached");
  return Error();
}

}  // namespace

// The first request for a key becomes the fetcher and the others sleep on its entry. Outcome and
// metadata travel through that entry, so waiters never touch the origin or the database here.
Error GetRemoteFile(Context ctx, DownloadRequest& r, State& st) {
  types::ActiveRemoteRequests& active = st.ActiveRemoteRequests;
  const std::string key = Key(r.MediaMetadata);
  std::shared_ptr<types::RemoteRequestResult> entry;
  {
    // Lookup and insertion happen under one lock; otherwise two requests could both find no entry
    // and both fetch.
    std::unique_lock<std::mutex> lock(active.Mutex);
    if (auto it = active.MXCToResult.find(key); it != active.MXCToResult.end()) {
      // An own shared_ptr keeps the entry alive while waiting, since publish erases it from the
      // map before the waiters wake.
      std::shared_ptr<types::RemoteRequestResult> waited = it->second;
      r.Logger.Info("Waiting for another request to fetch the remote file.");
      // The wait releases the mutex, so publish can take it. Testing Done guards against spurious
      // wakeups.
      waited->Cond.wait(lock, [&] { return waited->Done; });
      if (waited->Error) return waited->Error;
      r.MediaMetadata = *waited->MediaMetadata;
      return Error();
    }
    entry = std::make_shared<types::RemoteRequestResult>();
    active.MXCToResult[key] = entry;
  }

  // This request fetches; the outcome goes to every waiter on every way
  // out, and the entry is gone in the same step.
  auto publish = [&](Error err) {
    std::lock_guard<std::mutex> lock(active.Mutex);
    if (auto it = active.MXCToResult.find(key); it != active.MXCToResult.end()) {
      r.Logger.Info("Signalling other requests waiting for this request to fetch the remote file.");
      // Waiters get a copy, because r belongs to the fetching request and may be gone before they
      // read it.
      it->second->MediaMetadata = std::make_shared<types::MediaMetadata>(r.MediaMetadata);
      it->second->Error = err;
      it->second->Done = true;
      it->second->Cond.notify_all();
    }
    // Failures are not remembered: the next request for this key starts a fetch of its own.
    active.MXCToResult.erase(key);
  };
  Error err;
  try {
    auto stored = st.DB->GetMediaMetadata(ctx, r.MediaMetadata.MediaID, r.MediaMetadata.Origin);
    if (stored.ok()) {
      // Fetched by another request between the first lookup and now.
      r.MediaMetadata = *stored;
    } else if (!Is(stored.error(), sqlutil::ErrNoRows)) {
      err = Errorf("db.GetMediaMetadata: {}", stored.error());
    } else if (Error fetchErr = FetchRemoteFileAndStoreMetadata(ctx, r, st)) {
      err = Errorf("r.fetchRemoteFileAndStoreMetadata: {}", fetchErr);
    }
  } catch (...) {
    // Without this an exception would leave the entry in the map with Done false, and current and
    // later requests for the key would wait forever.
    publish(NewError("paniced"));
    throw;
  }
  publish(err);
  return err;
}

}  // namespace korvalin::mediaapi::routing
