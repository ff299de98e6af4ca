/*
 * Checks the configuration the demo node builds for itself and the rule that the node's key
 * replaces a configured one. The first test builds a whole configuration from an instance name and
 * compares identity, database files and derived values. The second calls the identity step alone
 * and captures the log to see when it warns.
 */
#include "cmd/korvalin-demo-yggdrasil/democonfig.h"

#include <gtest/gtest.h>

#include "internal/log.h"

namespace korvalin::demo {
namespace {

TEST(BuildConfigTest, Overrides) {
  const std::string name(64, 'a');
  const std::string key(64, '\x01');
  auto cfg = BuildConfig("node1", name, key);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->Global.ServerName, name);
  EXPECT_EQ(cfg->Global.PrivateKey, key);
  EXPECT_EQ(cfg->Global.KeyID, "ed25519:korvalin-demo-yggdrasil");
  EXPECT_TRUE(cfg->Global.Kafka.UseTolvane);
  EXPECT_EQ(cfg->MSCs.MSCs, std::vector<std::string>{"msc2836"});
  EXPECT_TRUE(cfg->MSCs.Enabled("msc2836"));

  struct Case {
    // A reference into cfg, which therefore has to outlive the table.
    const config::DatabaseOptions& db;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {cfg->UserAPI.AccountDatabase, "file:node1-account.db"},
           {cfg->UserAPI.DeviceDatabase, "file:node1-device.db"},
           {cfg->MediaAPI.Database, "file:node1-mediaapi.db"},
           {cfg->SyncAPI.Database, "file:node1-syncapi.db"},
           {cfg->RoomServer.Database, "file:node1-roomserver.db"},
           {cfg->SigningKeyServer.Database, "file:node1-signingkeyserver.db"},
           {cfg->KeyServer.Database, "file:node1-keyserver.db"},
           {cfg->FederationSender.Database, "file:node1-federationsender.db"},
           {cfg->AppServiceAPI.Database, "file:node1-appservice.db"},
           {cfg->Global.Kafka.Database, "file:node1-tolvane.db"},
           {cfg->MSCs.Database, "file:node1-mscs.db"},
       }) {
    EXPECT_EQ(c.db.ConnectionString.str(), c.want);
  }
  // Derived ran: the dummy registration flow.
  ASSERT_EQ(cfg->Derived.Registration.Flows.size(), 1u);
  // This flow is not set by BuildConfig directly, so finding it shows that Derive ran.
  EXPECT_EQ(cfg->Derived.Registration.Flows[0].Stages, std::vector<std::string>{"m.login.dummy"});
  EXPECT_TRUE(cfg->Verify().IsNil());
}

// A launcher's configuration may name a signing key; the node's key signs
// all the same, and a different one is named in a warning.
TEST(ApplyNodeIdentityTest, TheNodeKeyReplacesAnotherSigningKey) {
  const std::string node(64, '\x01');
  struct Case {
    std::string configured;
    bool warned;
  };
  // No key, the node's own key, and a different key: only the last one warns, since nothing is
  // lost in the other two.
  for (const auto& c : std::vector<Case>{{"", false}, {node, false}, {std::string(64, '\x02'), true}}) {
    config::Korvalin cfg = config::Defaults();
    cfg.Global.PrivateKeyPath = "matrix_key.pem";
    cfg.Global.PrivateKey = c.configured;
    // Set in all three cases, so the key ID is shown to be replaced even when the key already
    // matches.
    cfg.Global.KeyID = "ed25519:other";
    // Has to exist before the call to catch its warning; a new one per case keeps an earlier
    // warning out of the next check.
    LogCapture logs;
    ApplyNodeIdentity(cfg, std::string(64, 'a'), node);
    EXPECT_EQ(cfg.Global.PrivateKey, node);
    EXPECT_EQ(cfg.Global.KeyID, kKeyID);
    EXPECT_EQ(logs.Contains(Level::Warn, "global.private_key"), c.warned) << c.configured.size();
  }
}

}  // namespace
}  // namespace korvalin::demo
