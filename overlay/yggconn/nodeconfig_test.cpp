/*
 * Checks how a node's config file is created, reused, tightened and rejected, and how peer
 * addresses are parsed. The file tests go through LoadOrCreateNodeConfig and compare its result
 * with the bytes and mode bits on disk. The corrupt-file and address tests are tables: a row holds
 * an input and the expected outcome, and SCOPED_TRACE names the row that failed.
 */
#include "overlay/yggconn/nodeconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/testutil/testutil.h"

namespace korvalin::yggconn {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(NodeConfigTest, CreatedPrivateAndReused) {
  TempDir dir;
  std::string path = NodeConfigPath(dir.path(), "alice");
  EXPECT_EQ(path, dir.path() + "/alice-yggdrasil.conf");

  // Nothing exists at this path yet, so this call has to create the file; the second call below
  // finds it and has to load it.
  Result<NodeConfig> first = LoadOrCreateNodeConfig(path);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries. What is left must be read and
  // write for the owner alone, since the file holds the private key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(first->public_key.size(), 32u);
  // A private key is 64 bytes, with the public key as its second half, so the tail from offset 32
  // must equal public_key.
  EXPECT_EQ(first->private_key.substr(32), first->public_key);
  EXPECT_EQ(first->listen, kDefaultListen);

  std::string text = ReadFile(path);
  Result<NodeConfig> second = LoadOrCreateNodeConfig(path);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->private_key, first->private_key);
  // Equal bytes show that loading a good file does not rewrite it with other content.
  EXPECT_EQ(ReadFile(path), text);
  EXPECT_NE(text.find(crypto::HexEncode(first->public_key)), std::string::npos);
  // No temporary file is left beside it.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(NodeConfigTest, LooseModeIsTightened) {
  TempDir dir;
  std::string path = dir.File("n-yggdrasil.conf");
  ASSERT_TRUE(LoadOrCreateNodeConfig(path).ok());
  // The mode is loosened after creation, so it is the next load that has to bring it back to 0600.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(LoadOrCreateNodeConfig(path).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(NodeConfigTest, CorruptFileIsAnErrorAndKept) {
  crypto::Ed25519KeyPair kp = crypto::Ed25519Generate();
  // A valid public key that does not belong to kp, for the rows where the two halves or the two
  // fields disagree.
  crypto::Ed25519KeyPair other = crypto::Ed25519Generate();
  std::string priv = crypto::HexEncode(kp.private_key);
  struct Case {
    const char* name;
    std::string text;
    const char* why;
  } cases[] = {
      {"empty", "", ""},
      {"not json", "PrivateKey = abc", ""},
      {"array", "[]", "not a JSON object"},
      {"no key", R"({"Listen":"tcp://[::]:0"})", "no \"PrivateKey\""},
      {"short key", R"({"PrivateKey":"abcd"})", "not 64 hex-encoded bytes"},
      {"not hex", "{\"PrivateKey\":\"" + std::string(128, 'z') + "\"}", "not 64 hex-encoded bytes"},
      {"public half wrong", "{\"PrivateKey\":\"" + priv.substr(0, 64) + crypto::HexEncode(other.public_key) + "\"}",
       "not a valid ed25519 key"},
      {"public key mismatch",
       "{\"PrivateKey\":\"" + priv + "\",\"PublicKey\":\"" + crypto::HexEncode(other.public_key) + "\"}",
       "does not belong"},
      {"bad listen", "{\"PrivateKey\":\"" + priv + "\",\"Listen\":\"udp://x:1\"}", "invalid peer address"},
      {"listen not text", "{\"PrivateKey\":\"" + priv + "\",\"Listen\":5}", "\"Listen\" is not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("n-yggdrasil.conf");
    WriteFile(path, c.text);
    Result<NodeConfig> r = LoadOrCreateNodeConfig(path);
    // ASSERT leaves the whole test, so the first row that is wrongly accepted also skips the rows
    // after it.
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("is corrupt"), std::string::npos) << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.why), std::string::npos) << r.error().Message();
    // A rejected file must stay byte for byte as it was: overwriting it would lose whatever key
    // could still be recovered from it.
    EXPECT_EQ(ReadFile(path), c.text);
  }

  // A well-formed file is accepted with its listen address.
  TempDir dir;
  std::string path = dir.File("n-yggdrasil.conf");
  // "PublicKey" is left out here, so the public key checked below has to come from the private key
  // alone.
  WriteFile(path, "{\"PrivateKey\":\"" + priv + "\",\"Listen\":\"tcp://127.0.0.1:9\"}");
  Result<NodeConfig> r = LoadOrCreateNodeConfig(path);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->public_key, kp.public_key);
  EXPECT_EQ(r->listen, "tcp://127.0.0.1:9");
}

TEST(NodeConfigTest, UnreadableDirectoryIsAnError) {
  Result<NodeConfig> r = LoadOrCreateNodeConfig("/nonexistent-dir/x-yggdrasil.conf");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("cannot create"), std::string::npos) << r.error().Message();
}

TEST(PeerURITest, Parse) {
  // 64 hex digits stand for the 32 bytes of an ed25519 public key; the "key=abc" row is refused
  // with only three.
  std::string key(64, 'a');
  struct Case {
    std::string uri;
    bool ok;
    std::string host;
    uint16_t port;
    bool has_key;
  } cases[] = {
      {"tcp://127.0.0.1:9001", true, "127.0.0.1", 9001, false},
      {"tcp://example.org:1/", true, "example.org", 1, false},
      {"tcp://[::1]:80", true, "::1", 80, false},
      {"tcp://[fe80::1%eth0]:80", true, "fe80::1%eth0", 80, false},
      {"tcp://[::1]:80?key=" + key, true, "::1", 80, true},
      {"tcp://h:1?key=abc", false, "", 0, false},
      {"tcp://h:1?other=1", false, "", 0, false},
      {"udp://h:1", false, "", 0, false},
      {"tcp://h", false, "", 0, false},
      {"tcp://:1", false, "", 0, false},
      {"tcp://h:70000", false, "", 0, false},
      {"tcp://h:x", false, "", 0, false},
      {"tcp://::1:80", false, "", 0, false},
      {"tcp://[::1]80", false, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    Result<PeerURI> r = ParsePeerURI(c.uri);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().Message());
    // A refused address carries no PeerURI, so the fields below may be read only for accepted
    // rows.
    if (!c.ok) continue;
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->key.has_value(), c.has_key);
  }
}

}  // namespace
}  // namespace korvalin::yggconn
