#pragma once
// Discovery of neighbours on the local links: every period the node sends a
// small beacon (its key and link port) to an IPv6 link-local multicast group
// on each multicast-capable interface, and reports the beacons it hears.
// A beacon only says where to dial; the TLS handshake proves the key.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/context.h"
#include "internal/crypto.h"
#include "internal/errors.h"
#include "internal/task.h"

namespace korvalin::yggconn {

struct Beacon {
  crypto::Bytes key;  // 32 bytes
  uint16_t port = 0;
};
std::string EncodeBeacon(const Beacon& b);
std::optional<Beacon> DecodeBeacon(std::string_view data);

class Multicast {
 public:
  // host: the sender's address with its zone ("fe80::1%eth0").
  using OnBeacon = std::function<void(const crypto::Bytes& key, const std::string& host, uint16_t port)>;

  // group: "[ff02::114]:9001".
  static Result<std::unique_ptr<Multicast>> Start(const std::string& group, Clock::duration period, Beacon self,
                                                  OnBeacon on_beacon);
  ~Multicast();
  void Close();

 private:
  Multicast() = default;
  void Run();
  void SendBeacons();
  void ReceiveBeacons();

  int fd_ = -1;
  int stop_fd_ = -1;
  std::string group_addr_;
  uint16_t group_port_ = 0;
  Clock::duration period_{};
  std::string beacon_;
  crypto::Bytes self_key_;
  OnBeacon on_beacon_;

  std::mutex mu_;
  bool closed_ = false;        // guarded by mu_
  std::set<unsigned> joined_;  // interface indexes; the task's own
  WaitGroup tasks_;
};

}  // namespace korvalin::yggconn
