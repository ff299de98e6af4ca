#pragma once
// The key server's component object. Every operation runs in the caller's
// task; remote key queries and claims run one task per remote server and
// wait for all of them before returning.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "hollowmere/identifiers.h"
#include "keyserver/api/api.h"
#include "keyserver/internal/device_list_update.h"
#include "keyserver/internal/fedclient.h"
#include "keyserver/producers/keychange.h"
#include "keyserver/storage/storage.h"

namespace korvalin::userapi::api {
class UserInternalAPI;
}

namespace korvalin::keyserver::internal {

class KeyInternalAPI final : public api::KeyInternalAPI {
 public:
  KeyInternalAPI(std::shared_ptr<storage::Database> db, hollowmere::ServerName thisServer,
                 std::shared_ptr<FederationClient> fedClient, std::shared_ptr<producers::KeyChangeProducer> producer,
                 std::shared_ptr<DeviceListUpdater> updater)
      : DB(std::move(db)),
        ThisServer(std::move(thisServer)),
        FedClient(std::move(fedClient)),
        Producer(std::move(producer)),
        Updater(std::move(updater)) {}

  void InputDeviceListUpdate(Context ctx, const api::InputDeviceListUpdateRequest& req,
                             api::InputDeviceListUpdateResponse& res) override;
  void PerformClaimKeys(Context ctx, const api::PerformClaimKeysRequest& req,
                        api::PerformClaimKeysResponse& res) override;
  void PerformUploadKeys(Context ctx, const api::PerformUploadKeysRequest& req,
                         api::PerformUploadKeysResponse& res) override;
  void QueryDeviceMessages(Context ctx, const api::QueryDeviceMessagesRequest& req,
                           api::QueryDeviceMessagesResponse& res) override;
  void QueryKeyChanges(Context ctx, const api::QueryKeyChangesRequest& req, api::QueryKeyChangesResponse& res) override;
  void QueryKeys(Context ctx, const api::QueryKeysRequest& req, api::QueryKeysResponse& res) override;
  void QueryOneTimeKeys(Context ctx, const api::QueryOneTimeKeysRequest& req,
                        api::QueryOneTimeKeysResponse& res) override;
  void SetUserAPI(userapi::api::UserInternalAPI* userAPI) override { UserAPI.store(userAPI); }

  std::shared_ptr<storage::Database> DB;
  hollowmere::ServerName ThisServer;
  std::shared_ptr<FederationClient> FedClient;
  std::atomic<userapi::api::UserInternalAPI*> UserAPI{nullptr};
  std::shared_ptr<producers::KeyChangeProducer> Producer;
  std::shared_ptr<DeviceListUpdater> Updater;

 private:
  // user ID -> device IDs (empty: all), grouped by server
  using QueryGrouping = std::map<hollowmere::ServerName, std::map<std::string, std::vector<std::string>>>;
  // user ID -> device ID -> algorithm, grouped by server
  using ClaimGrouping = std::map<hollowmere::ServerName, std::map<std::string, std::map<std::string, std::string>>>;

  void uploadLocalDeviceKeys(Context ctx, const api::PerformUploadKeysRequest& req,
                             api::PerformUploadKeysResponse& res);
  void uploadOneTimeKeys(Context ctx, const api::PerformUploadKeysRequest& req, api::PerformUploadKeysResponse& res);
  // Answers local users; false when a store read failed (Error is set).
  bool queryLocalKeys(Context ctx, const std::string& userID, const std::vector<std::string>& deviceIDs,
                      api::QueryKeysResponse& res);
  QueryGrouping remoteKeysFromDatabase(Context ctx, api::QueryKeysResponse& res, const QueryGrouping& wanted);
  void queryRemoteKeys(Context ctx, std::chrono::nanoseconds timeout, api::QueryKeysResponse& res,
                       QueryGrouping& byServer);
  // Answers the user from the store; unless partial, only when it holds
  // every device asked for (or, asked for all, any).
  Error populateResponseWithDeviceKeysFromDatabase(Context ctx, api::QueryKeysResponse& res, const std::string& userID,
                                                   const std::vector<std::string>& deviceIDs, bool partial = false);
  void claimRemoteKeys(Context ctx, std::chrono::nanoseconds timeout, api::PerformClaimKeysResponse& res,
                       const ClaimGrouping& byServer);
};

// The stored key JSON with "unsigned" set to {"device_display_name": name},
// or to {} for an empty name; JSON that is not an object comes back as it
// is.
std::string WithDisplayName(std::string keyJSON, const std::string& displayName);

// Gives each existing entry the display name of the last new entry with its
// device ID; returns existing, changed in place.
std::vector<api::DeviceMessage>& appendDisplayNames(std::vector<api::DeviceMessage>& existing,
                                                    const std::vector<api::DeviceMessage>& newKeys);

}  // namespace korvalin::keyserver::internal
