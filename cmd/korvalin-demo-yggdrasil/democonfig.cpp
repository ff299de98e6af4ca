#include "cmd/korvalin-demo-yggdrasil/democonfig.h"

#include <fmt/format.h>

#include "internal/log.h"

namespace korvalin::demo {

void ApplyNodeIdentity(config::Korvalin& cfg, const std::string& serverName, const std::string& privateKey) {
  // The server name is the node's key, so no other key can sign for it.
  if (!cfg.Global.PrivateKey.empty() && cfg.Global.PrivateKey != privateKey) {
    Log()
        .WithField("private_key", cfg.Global.PrivateKeyPath)
        .Warn("The signing key of global.private_key is not the overlay node's key and is ignored");
  }
  cfg.Global.ServerName = serverName;
  cfg.Global.PrivateKey = privateKey;
  cfg.Global.KeyID = kKeyID;
}

Result<config::Korvalin> BuildConfig(const std::string& instance, const std::string& serverName,
                                     const std::string& privateKey) {
  config::Korvalin cfg = config::Defaults();
  ApplyNodeIdentity(cfg, serverName, privateKey);
  cfg.Global.Kafka.UseTolvane = true;

  auto file = [&](const char* store) { return config::DataSource(fmt::format("file:{}-{}.db", instance, store)); };
  cfg.UserAPI.AccountDatabase.ConnectionString = file("account");
  cfg.UserAPI.DeviceDatabase.ConnectionString = file("device");
  cfg.MediaAPI.Database.ConnectionString = file("mediaapi");
  // The thumbnails clients ask for (avatars, list entries, previews), made
  // after each upload and fetch; without them every thumbnail request is
  // answered with the whole file.
  cfg.MediaAPI.ThumbnailSizes = {{32, 32, "crop"}, {96, 96, "crop"}, {640, 480, "scale"}};
  cfg.SyncAPI.Database.ConnectionString = file("syncapi");
  cfg.RoomServer.Database.ConnectionString = file("roomserver");
  cfg.SigningKeyServer.Database.ConnectionString = file("signingkeyserver");
  cfg.KeyServer.Database.ConnectionString = file("keyserver");
  cfg.FederationSender.Database.ConnectionString = file("federationsender");
  cfg.AppServiceAPI.Database.ConnectionString = file("appservice");
  cfg.Global.Kafka.Database.ConnectionString = file("tolvane");
  cfg.MSCs.Database.ConnectionString = file("mscs");
  cfg.MSCs.MSCs = {"msc2836"};

  if (Error err = cfg.Derive()) return Errorf("cfg.Derive: {}", err);
  return cfg;
}

}  // namespace korvalin::demo
