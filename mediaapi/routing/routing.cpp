/*
 * Builds the shared State of the media routes and registers the upload, download and thumbnail
 * handlers on the router. Downloads and thumbnails run through one handler factory, which differs
 * only in counter name and a flag. The handlers hold plain pointers or references to the State, so
 * whoever calls Setup must keep the returned shared_ptr as long as the routes are served.
 * Thumbnail work started after a store runs as counted background tasks, which the State waits for
 * when destroyed.
 */
#include "mediaapi/routing/routing.h"

#include "internal/httputil/httpapi.h"
#include "mediaapi/routing/internal.h"

namespace korvalin::mediaapi::routing {

namespace {

// The download handler of both names: request logger, CORS headers,
// decoded path variables, the "allow_remote" rule, then Download; each
// answer counted under its status code.
http::Handler MakeDownloadAPI(const std::string& name, State& st, metrics::Registry& registry) {
  auto family =
      registry.NewCounter({.Namespace = "",
                           .Subsystem = "",
                           .Name = name,
                           .Help = "Total number of media_api requests for either thumbnails or full downloads"});
  if (!family.ok()) Log().WithError(family.error()).Fatalf("Failed to register the media counter {}", name);
  prometheus::Family<prometheus::Counter>* counter = *family;
  const bool thumbnail = name == "thumbnail";
  // Captures st by reference and does not keep it alive.
  return [&st, counter, thumbnail](http::Request& in) {
    if (in.method == "OPTIONS") {
      // A CORS preflight: the headers say what may be asked; no file.
      http::Response preflight;
      util::SetCORSHeaders(preflight);
      preflight.status = 200;
      return preflight;
    }
    http::Request req = util::RequestWithLogging(in);
    auto decoded = httputil::URLDecodeMapValues(req.vars);
    // If any variable does not decode, all are dropped. Download then sees empty names and refuses
    // them, instead of working with half-decoded ones.
    std::map<std::string, std::string> vars = decoded.ok() ? *decoded : std::map<std::string, std::string>();
    auto var = [&](const char* k) {
      auto it = vars.find(k);
      return it == vars.end() ? std::string() : it->second;
    };
    const std::string serverName = var("serverName");
    http::Response res;
    std::string allowRemote = req.QueryParam("allow_remote").value_or("");
    for (char& c : allowRemote) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Compared in lower case, so "FALSE" counts too. A missing parameter or any other value, "0"
    // included, goes on to Download, and so does the own server's media.
    if (allowRemote == "false" && serverName != st.Cfg.Matrix->ServerName) {
      util::SetCORSHeaders(res);
      SetNoSniff(res);
      res.headers.Set("Content-Type", "application/json");
      res.status = 404;
    } else {
      res = Download(req, serverName, var("mediaId"), st, thumbnail, var("downloadName"));
    }
    counter->Add({{"code", std::to_string(res.status)}}).Increment();
    return res;
  };
}

}  // namespace

State::State(const config::MediaAPI& cfg, std::shared_ptr<storage::Database> db, hollowmere::Client* client)
    : Cfg(cfg), DB(std::move(db)), Client(client), ThumbnailMemory(cfg.MaxThumbnailMemoryBytes) {
  // Copies the configured sizes; PregenerateThumbnails reads this list.
  for (const auto& s : cfg.ThumbnailSizes) ThumbnailSizes.push_back({s.Width, s.Height, s.ResizeMethod});
  // Generator points at members of this same object and at the database DB owns. A State must
  // therefore stay where it was built, which Setup ensures by creating it with make_shared.
  Generator.ActiveThumbnailGeneration = &ActiveThumbnailGeneration;
  Generator.MaxThumbnailGenerators = cfg.MaxThumbnailGenerators;
  Generator.MaxImagePixels = cfg.MaxImagePixels;
  Generator.Budget = &ThumbnailMemory;
  Generator.DB = DB.get();
}

// Tasks use this, ThumbnailSizes and Generator, so they must end before the members are destroyed.
State::~State() { tasks_.Wait(); }

void State::PregenerateThumbnails(const types::Path& path, const types::MediaMetadata& media, const Logger& logger) {
  // Counted before the task starts; otherwise the destructor could find a count of zero and not
  // wait for it.
  tasks_.Add();
  // Path, metadata and logger are copied, since the request they come from may end first.
  Go("media-thumbnails", [this, path, media, logger] {
    ScopeGuard done([this] { tasks_.Done(); });
    // A background context, so that the end of the request does not cancel the work. Failure and a
    // full generator are only logged, as the file itself is already stored.
    auto busy = thumbnailer::GenerateThumbnails(Context::Background(), path, ThumbnailSizes, media, Generator, logger);
    if (!busy.ok()) {
      logger.WithError(busy.error()).Warn("Error generating thumbnails");
    } else if (*busy) {
      logger.Warn("Maximum number of active thumbnail generators reached. Skipping pre-generation.");
    }
  });
}

std::shared_ptr<State> Setup(http::Router& mediaRouter, const config::MediaAPI& cfg,
                             std::shared_ptr<storage::Database> db, httputil::UserInternalAPI* userAPI,
                             hollowmere::Client* client, metrics::Registry* registry) {
  auto st = std::make_shared<State>(cfg, std::move(db), client);
  metrics::Registry& reg = registry != nullptr ? *registry : metrics::DefaultRegistry();
  State* s = st.get();
  http::Handler upload = httputil::MakeAuthAPI(
      "upload", userAPI, [s](http::Request& req, const httputil::Device& device) { return Upload(req, device, *s); });
  // Built once and shared by both prefixes, so r0 and v1 count into the same counter and its name
  // is registered once.
  http::Handler download = MakeDownloadAPI("download", *s, reg);
  http::Handler thumbnail = MakeDownloadAPI("thumbnail", *s, reg);
  for (const char* prefix : {"/r0", "/v1"}) {
    std::string p = prefix;
    mediaRouter.Handle(p + "/upload", upload).Methods("POST", "OPTIONS").StreamBody();
    mediaRouter.Handle(p + "/download/{serverName}/{mediaId}", download).Methods("GET", "OPTIONS");
    mediaRouter.Handle(p + "/download/{serverName}/{mediaId}/{downloadName}", download).Methods("GET", "OPTIONS");
  }
  mediaRouter.Handle("/r0/thumbnail/{serverName}/{mediaId}", thumbnail).Methods("GET", "OPTIONS");
  return st;
}

}  // namespace korvalin::mediaapi::routing
