// Serves the client routes over the user API with SQLite stores (in a
// temporary directory) on a loopback port, for driving with real Matrix
// clients. Prints "LISTENING <address>" and runs until its standard input
// closes.
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "clientapi/routing/routing.h"
#include "clientapi/userutil/accounts_store.h"
#include "internal/crypto.h"
#include "internal/http/server.h"
#include "internal/http/tcp.h"
#include "internal/log.h"
#include "userapi/storage/accounts/accounts.h"
#include "userapi/userapi.h"

int main() {
  using namespace korvalin;
  SetLogLevel(Level::Warn);
  config::Korvalin cfg = config::Defaults();
  cfg.Global.ServerName = "test.local";
  cfg.Global.PrivateKey = crypto::Ed25519Generate().private_key;
  cfg.ClientAPI.RateLimiting.Enabled = false;
  if (Error err = cfg.Derive()) {
    std::cerr << err.Message() << "\n";
    return 1;
  }
  char dirTemplate[] = "/tmp/korvalin-clientapi-XXXXXX";
  if (!mkdtemp(dirTemplate)) {
    std::cerr << "mkdtemp failed\n";
    return 1;
  }
  const std::string dir = dirTemplate;
  cfg.UserAPI.AccountDatabase.ConnectionString = "file:" + dir + "/accounts.db";
  cfg.UserAPI.DeviceDatabase.ConnectionString = "file:" + dir + "/devices.db";
  cfg.UserAPI.BCryptCost = 4;
  auto accounts = userapi::accounts::NewDatabase(cfg.UserAPI.AccountDatabase, cfg.Global.ServerName,
                                                 cfg.UserAPI.BCryptCost, cfg.UserAPI.OpenIDTokenLifetimeMS);
  if (!accounts.ok()) {
    std::cerr << accounts.error().Message() << "\n";
    return 1;
  }
  clientapi::userutil::StoreAccountDatabase accountDB(*accounts);
  auto userAPI = userapi::NewInternalAPI(*accounts, cfg.UserAPI, {}, nullptr);
  http::Router root;
  clientapi::routing::SetupOptions o;
  o.publicAPIMux = &root.PathPrefix("/_matrix/client/").Subrouter();
  o.quarnelAdminRouter = &root.PathPrefix("/_quarnel/").Subrouter();
  o.cfg = &cfg.ClientAPI;
  o.accountDB = &accountDB;
  o.userAPI = userAPI.get();
  o.mscCfg = &cfg.MSCs;
  auto state = clientapi::routing::Setup(o);

  auto listener = http::TcpListener::Listen("127.0.0.1:0");
  if (!listener.ok()) {
    std::cerr << listener.error().Message() << "\n";
    return 1;
  }
  http::Server server(root.AsHandler());
  std::cout << "LISTENING " << (*listener)->Address() << std::endl;
  std::thread serving([&] { (void)server.Serve(**listener); });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (void)server.Shutdown();
  serving.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
