#include "overlay/yggconn/nodeconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "internal/log.h"

namespace korvalin::yggconn {

namespace {

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

Error Corrupt(const std::string& path, const std::string& why) {
  return Errorf("yggconn: node configuration file {} is corrupt: {}", Quote(path), why);
}

Error WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewError(std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  return Error();
}

Result<NodeConfig> Parse(const std::string& path, const std::string& text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return Corrupt(path, ec.message());
  if (!v.is_object()) return Corrupt(path, "not a JSON object");
  const boost::json::object& o = v.as_object();
  auto str = [&](const char* key) -> const boost::json::string* {
    const boost::json::value* f = o.if_contains(key);
    return f ? f->if_string() : nullptr;
  };

  const boost::json::string* priv = str("PrivateKey");
  if (!priv) return Corrupt(path, "no \"PrivateKey\"");
  std::optional<crypto::Bytes> raw = crypto::HexDecode(std::string_view(*priv));
  if (!raw || raw->size() != crypto::kEd25519PrivateKeySize) {
    return Corrupt(path, "\"PrivateKey\" is not 64 hex-encoded bytes");
  }
  std::optional<crypto::Ed25519KeyPair> kp =
      crypto::Ed25519FromSeed(std::string_view(*raw).substr(0, crypto::kEd25519SeedSize));
  if (!kp || kp->private_key != *raw) return Corrupt(path, "\"PrivateKey\" is not a valid ed25519 key");
  if (const boost::json::string* pub = str("PublicKey")) {
    if (crypto::HexDecode(std::string_view(*pub)) != kp->public_key) {
      return Corrupt(path, "\"PublicKey\" does not belong to \"PrivateKey\"");
    }
  }

  NodeConfig cfg{kp->public_key, kp->private_key, kDefaultListen};
  if (const boost::json::value* l = o.if_contains("Listen")) {
    if (!l->is_string()) return Corrupt(path, "\"Listen\" is not a string");
    cfg.listen = std::string(l->as_string());
    if (Result<PeerURI> u = ParsePeerURI(cfg.listen); !u.ok()) return Corrupt(path, u.error().Message());
  }
  return cfg;
}

Result<NodeConfig> Create(const std::string& path) {
  crypto::Ed25519KeyPair kp = crypto::Ed25519Generate();
  NodeConfig cfg{kp.public_key, kp.private_key, kDefaultListen};
  boost::json::object o;
  o["PrivateKey"] = crypto::HexEncode(cfg.private_key);
  o["PublicKey"] = crypto::HexEncode(cfg.public_key);
  o["Listen"] = cfg.listen;
  std::string text = boost::json::serialize(o) + "\n";

  // Written beside the target and linked into place, so the file either
  // does not exist or is complete, and a file created meanwhile by someone
  // else is never overwritten.
  std::string tmp = path + ".tmp-" + crypto::RandomString(8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("yggconn: cannot create {}: {}", Quote(path), std::strerror(errno));
  Error err = WriteAll(fd, text);
  if (!err && ::fsync(fd) != 0) err = NewError(std::strerror(errno));
  ::close(fd);
  if (!err && ::link(tmp.c_str(), path.c_str()) != 0) {
    // Some file systems have no hard links; there, rename into place.
    if ((errno != EPERM && errno != EOPNOTSUPP) || ::rename(tmp.c_str(), path.c_str()) != 0) {
      err = NewError(std::strerror(errno));
    }
  }
  ::unlink(tmp.c_str());
  if (err) return Errorf("yggconn: cannot write {}: {}", Quote(path), err);
  return cfg;
}

}  // namespace

std::string NodeConfigPath(const std::string& dir, const std::string& name) {
  return fmt::format("{}/{}-yggdrasil.conf", dir, name);
}

Result<NodeConfig> LoadOrCreateNodeConfig(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Create(path);
    return Errorf("yggconn: cannot open {}: {}", Quote(path), std::strerror(errno));
  }
  std::string text;
  struct stat st {};
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = NewError(std::strerror(errno));
  } else {
    // The file holds the private key: keep it to its owner.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
      Log().Warnf("yggconn: cannot restrict the mode of {}: {}", Quote(path), std::strerror(errno));
    }
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = NewError(std::strerror(errno));
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > (1 << 20)) {
        ::close(fd);
        return Corrupt(path, "too large");
      }
    }
  }
  ::close(fd);
  if (err) return Errorf("yggconn: cannot read {}: {}", Quote(path), err);
  return Parse(path, text);
}

Result<PeerURI> ParsePeerURI(const std::string& uri) {
  auto bad = [&](const char* why) { return Errorf("yggconn: invalid peer address {}: {}", Quote(uri), why); };
  constexpr std::string_view kScheme = "tcp://";
  std::string_view rest(uri);
  if (rest.substr(0, kScheme.size()) != kScheme) return bad("want tcp://host:port");
  rest.remove_prefix(kScheme.size());

  PeerURI out;
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);

  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      return bad("want [address]:port");
    }
    out.host = std::string(rest.substr(1, close - 1));
    port = rest.substr(close + 2);
  } else {
    size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return bad("no port");
    out.host = std::string(rest.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return bad("IPv6 addresses need brackets");
    port = rest.substr(colon + 1);
  }
  if (out.host.empty()) return bad("no host");
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535) return bad("bad port");
  out.port = static_cast<uint16_t>(p);

  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (kv.substr(0, 4) == "key=") {
      std::optional<crypto::Bytes> k = crypto::HexDecode(kv.substr(4));
      if (!k || k->size() != crypto::kEd25519PublicKeySize) return bad("key is not 64 hex digits");
      out.key = std::move(*k);
    } else {
      return bad("unknown parameter");
    }
  }
  return out;
}

}  // namespace korvalin::yggconn
