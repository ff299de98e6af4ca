#pragma once
// TLS 1.3 for links. Each node presents a self-signed certificate over its
// ed25519 node key; the handshake's CertificateVerify proves that the peer
// holds the private half of the key in its certificate, and that key is the
// peer's identity. Certificate chains and names mean nothing here.

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/context.h"
#include "internal/crypto.h"
#include "internal/errors.h"

namespace korvalin::yggconn {

class TLSIdentity {
 public:
  // private_key: the 64-byte ed25519 key (seed || public key).
  static Result<std::unique_ptr<TLSIdentity>> New(const crypto::Bytes& private_key);
  ~TLSIdentity();
  TLSIdentity(const TLSIdentity&) = delete;
  TLSIdentity& operator=(const TLSIdentity&) = delete;

  SSL_CTX* ctx() const { return ctx_; }

 private:
  explicit TLSIdentity(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

struct SSLDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SSLPtr = std::unique_ptr<SSL, SSLDeleter>;

struct HandshakeResult {
  SSLPtr ssl;
  crypto::Bytes peer_key;  // 32 bytes, proven by the handshake
};

// Runs the TLS handshake on a connected non-blocking socket, as client or
// server, giving up at the deadline or when stop_fd becomes readable. The
// socket stays owned by the caller.
Result<HandshakeResult> Handshake(const TLSIdentity& id, int fd, bool is_server, Clock::time_point deadline,
                                  int stop_fd);

// Waits until fd is ready for events (POLLIN/POLLOUT), the deadline, or
// stop_fd becoming readable. Returns nil when ready.
Error WaitFD(int fd, short events, Clock::time_point deadline, int stop_fd);

// The text of OpenSSL's error queue (and clears it).
std::string OpenSSLErrors();

}  // namespace korvalin::yggconn
