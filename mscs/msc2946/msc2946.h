#pragma once
// The spaces summary ("msc2946"): which rooms a space contains and how they
// link, walked breadth-first along the space arrows from one room. Rooms
// this server holds and the caller may see are summarised here; for the
// others a local user's request goes to the servers the arrows name.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hollowmere/event.h"
#include "hollowmere/msctypes.h"
#include "hollowmere/signing.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/http/router.h"
#include "internal/httputil/interfaces.h"
#include "mscs/federation.h"
#include "mscs/msc2946/storage/storage.h"
#include "roomserver/api/internal_api.h"
#include "setup/base.h"
#include "userapi/api/api.h"
#include "util/json.h"

namespace korvalin::mscs::msc2946 {

inline constexpr const char* kClientSpacesPath = "/unstable/org.matrix.msc2946/rooms/{roomID}/spaces";
inline constexpr const char* kFederationSpacesPath = "/unstable/org.matrix.msc2946/spaces/{roomID}";

// The defaults of a request body.
hollowmere::MSC2946SpacesRequest DefaultRequest();
// The answer's JSON: "rooms" and "events" are null when nothing was listed.
boost::json::value ResponseJSON(const hollowmere::MSC2946SpacesResponse& res);

// The IDs already listed in one answer, per caller.
struct BatchCache {
  std::mutex mu;
  std::map<std::string, std::set<std::string>> sets;  // guarded by mu
};

// One request's walk.
class SpacesWalker {
 public:
  struct Deps {
    Database* DB = nullptr;
    roomserver::api::RoomserverInternalAPI* RSAPI = nullptr;
    FederationAPI* FSAPI = nullptr;
    hollowmere::ServerName ThisServer;
  };
  // caller: a local user's device; absent for a server, then serverName is
  // the asking server.
  SpacesWalker(Context ctx, const Deps& deps, hollowmere::MSC2946SpacesRequest req, std::string rootRoomID,
               std::optional<httputil::Device> caller, hollowmere::ServerName serverName, BatchCache& cache)
      : ctx_(std::move(ctx)),
        deps_(deps),
        req_(std::move(req)),
        rootRoomID_(std::move(rootRoomID)),
        caller_(std::move(caller)),
        serverName_(std::move(serverName)),
        cache_(cache) {}

  // Never fails: what goes wrong is logged and the room concerned passed
  // over.
  hollowmere::MSC2946SpacesResponse Walk();

 private:
  std::string callerID() const;
  bool alreadySent(const std::string& id);
  void markSent(const std::string& id);
  bool roomIsExcluded(const std::string& roomID) const;
  bool roomExists(const std::string& roomID);
  bool authorised(const std::string& roomID);
  bool authorisedUser(const std::string& roomID);
  bool authorisedServer(const std::string& roomID);
  Result<std::vector<hollowmere::MSC2946StrippedEvent>> references(const std::string& roomID);
  std::optional<hollowmere::PublicRoom> publicRoomsChunk(const std::string& roomID);
  std::optional<hollowmere::HeaderedEvent> stateEvent(const std::string& roomID, const std::string& type,
                                                      const std::string& stateKey);
  Result<std::optional<hollowmere::MSC2946SpacesResponse>> federatedRoomInfo(const std::string& roomID);

  Context ctx_;
  Deps deps_;
  hollowmere::MSC2946SpacesRequest req_;
  std::string rootRoomID_;
  std::optional<httputil::Device> caller_;
  hollowmere::ServerName serverName_;
  BatchCache& cache_;
};

class Feature {
 public:
  Feature(SpacesWalker::Deps deps, std::shared_ptr<Database> db, hollowmere::JSONVerifier* keyRing);

  // The reference hook. Failures are logged.
  void OnEventPersisted(const hollowmere::HeaderedEvent& ev);

  util::JSONResponse ClientRequest(http::Request& req, const httputil::Device& device);
  // Checks the request's X-Matrix signature itself.
  util::JSONResponse FederationRequest(http::Request& req);

  // Mounts both routes (POST and OPTIONS).
  static void AddRoutes(const std::shared_ptr<Feature>& f, http::Router& client, http::Router& federation,
                        std::shared_ptr<httputil::UserInternalAPI> tokens);

  Database& DB() { return *db_; }

 private:
  SpacesWalker::Deps deps_;
  std::shared_ptr<Database> db_;
  hollowmere::JSONVerifier* keyRing_;
};

// Switches the spaces summary on: opens the store from the "mscs" section
// ("Cannot enable MSC2946: …" when it cannot), switches the hooks on and
// attaches the reference hook, and mounts the routes.
Error Enable(setup::BaseKorvalin& base, roomserver::api::RoomserverInternalAPI* rsAPI,
             userapi::api::UserInternalAPI* userAPI, FederationAPI* fsAPI, hollowmere::JSONVerifier* keyRing);

// What Enable builds, without the hook.
Result<std::shared_ptr<Feature>> Setup(setup::BaseKorvalin& base, roomserver::api::RoomserverInternalAPI* rsAPI,
                                       std::shared_ptr<httputil::UserInternalAPI> tokens, FederationAPI* fsAPI,
                                       hollowmere::JSONVerifier* keyRing);

}  // namespace korvalin::mscs::msc2946
