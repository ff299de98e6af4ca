#pragma once
// What the media routes share: the configuration, the store, the client
// for other servers, the two tables of work in flight and the background
// thumbnail tasks.

#include <memory>
#include <string>
#include <vector>

#include "hollowmere/client.h"
#include "internal/http/body.h"
#include "internal/http/message.h"
#include "internal/httputil/interfaces.h"
#include "internal/log.h"
#include "internal/task.h"
#include "mediaapi/storage/storage.h"
#include "mediaapi/thumbnailer/thumbnailer.h"
#include "mediaapi/types/types.h"
#include "setup/config/config.h"
#include "util/json.h"

namespace korvalin::mediaapi::routing {

// Every thumbnail generation and remote fetch of the process meets here.
struct State {
  State(const config::MediaAPI& cfg, std::shared_ptr<storage::Database> db, hollowmere::Client* client);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Makes the configured sizes of a stored file in a task of its own, under
  // a context no request cancels; failures are only logged.
  void PregenerateThumbnails(const types::Path& path, const types::MediaMetadata& media, const Logger& logger);

  const config::MediaAPI& Cfg;
  std::shared_ptr<storage::Database> DB;
  hollowmere::Client* Client;
  types::ActiveRemoteRequests ActiveRemoteRequests;
  types::ActiveThumbnailGeneration ActiveThumbnailGeneration;
  thumbnailer::MemoryBudget ThumbnailMemory;
  std::vector<types::ThumbnailSize> ThumbnailSizes;
  thumbnailer::Generator Generator;

 private:
  WaitGroup tasks_;
};

// One download or thumbnail request.
struct DownloadRequest {
  // First only the media ID and origin asked for; then the stored or
  // fetched record.
  types::MediaMetadata MediaMetadata;
  bool IsThumbnailRequest = false;
  types::ThumbnailSize ThumbnailSize;
  korvalin::Logger Logger;
  std::string DownloadFilename;
};

// Fetches media of another server from its origin, once however many
// requests ask at the same time, stores it and sets r's record.
Error GetRemoteFile(Context ctx, DownloadRequest& r, State& st);

// The upload handler behind the access-token check.
util::JSONResponse Upload(http::Request& req, const httputil::Device& device, State& st);

// Answers a download or thumbnail request completely.
http::Response Download(http::Request& req, const hollowmere::ServerName& origin, const std::string& mediaID, State& st,
                        bool isThumbnailRequest, const std::string& downloadName);

// A body reader that yields at most n bytes of another, and tells whether
// that one failed.
class LimitedReader final : public http::BodyReader {
 public:
  LimitedReader(http::BodyReader* inner, int64_t n) : inner_(inner), left_(n) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (inner_ == nullptr || left_ <= 0) return size_t{0};
    auto got = inner_->Read(buf, std::min<uint64_t>(n, static_cast<uint64_t>(left_)));
    if (!got.ok()) {
      failed_ = true;
      return got.error();
    }
    left_ -= static_cast<int64_t>(*got);
    return *got;
  }
  bool Failed() const { return failed_; }

 private:
  http::BodyReader* inner_;
  int64_t left_;
  bool failed_ = false;
};

// A browser takes every media answer for the type it names and never guesses
// another from the bytes, so an upload cannot pass for a page or a script.
inline void SetNoSniff(http::Response& w) { w.headers.Set("X-Content-Type-Options", "nosniff"); }

}  // namespace korvalin::mediaapi::routing
