/*
 * Turns a node's ed25519 key into a TLS 1.3 identity and runs handshakes that yield the peer's
 * public key. TLSIdentity::New wraps the key in a self-signed certificate and sets up one SSL_CTX.
 * Handshake makes a connection from that context over a custom socket BIO and drives it step by
 * step, with WaitFD doing the waiting and watching the deadline and the stop descriptor. Comparing
 * the resulting key with an expected one is left to the caller.
 */
#include "overlay/yggconn/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace korvalin::yggconn {

// Empties the calling thread's OpenSSL error queue, oldest entry first, so what is reported here
// does not turn up again in a later failure.
std::string OpenSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS failure" : out;
}

namespace {

// Self-signed certificates are the norm here; the key is checked after the
// handshake instead of a chain.
int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

// A socket BIO that writes with MSG_NOSIGNAL: a peer that vanishes makes
// writes fail with EPIPE instead of killing the process with SIGPIPE.
int SockWrite(BIO* b, const char* data, int len) {
  // The descriptor itself is stored in the BIO's data pointer, where Handshake puts it; the
  // pointer is never dereferenced.
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  // The retry flag is what makes SSL_get_error answer WANT_WRITE. Without it a full send buffer
  // would look like a broken connection.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int SockRead(BIO* b, char* data, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(fd, data, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  // A 0 from recv, the peer's end of stream, is passed on without a retry flag, so it is not
  // mistaken for "try again".
  return static_cast<int>(n);
}

// OpenSSL flushes during the handshake and takes 0 for a failure; nothing is buffered here, so
// flushing succeeds at once.
long SockCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int SockCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* SocketMethod() {
  // Built once, on first use, and shared by all connections; initialisation of a function's static
  // is thread-safe.
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "yggconn socket");
    BIO_meth_set_write(bm, SockWrite);
    BIO_meth_set_read(bm, SockRead);
    BIO_meth_set_ctrl(bm, SockCtrl);
    BIO_meth_set_create(bm, SockCreate);
    return bm;
  }();
  return m;
}

}  // namespace

Result<std::unique_ptr<TLSIdentity>> TLSIdentity::New(const crypto::Bytes& private_key) {
  if (private_key.size() != crypto::kEd25519PrivateKeySize) return NewError("yggconn: node key must be 64 bytes");
  // The private key is the seed followed by the public key, so the part after the seed is the
  // public half. Its hex form becomes the certificate's common name.
  std::string pub_hex = crypto::HexEncode(std::string_view(private_key).substr(crypto::kEd25519SeedSize));
  // OpenSSL's raw ed25519 private key is the seed alone, hence the seed size as length rather than
  // that of the whole key.
  std::unique_ptr<EVP_PKEY, PKeyDeleter> pkey(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(private_key.data()), crypto::kEd25519SeedSize));
  if (!pkey) return Errorf("yggconn: loading node key: {}", OpenSSLErrors());

  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  // X.509 counts versions from zero: 2 means version 3.
  if (!cert || !X509_set_version(cert.get(), 2)) return Errorf("yggconn: certificate: {}", OpenSSLErrors());
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), crypto::RandomUint64() >> 1);
  // Starting a day in the past allows for a peer whose clock runs behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(pub_hex.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), pkey.get());
  // Ed25519 signs the whole message itself: no digest.
  if (X509_sign(cert.get(), pkey.get(), nullptr) <= 0)
    return Errorf("yggconn: signing certificate: {}", OpenSSLErrors());

  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!ctx) return Errorf("yggconn: TLS context: {}", OpenSSLErrors());
  // From here the identity owns the context, so the error return below frees it too.
  std::unique_ptr<TLSIdentity> id(new TLSIdentity(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // Without tickets or a session cache no session is resumed, so each connection proves its keys
  // anew.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // A write may take only part of the data, and a retry may pass the same bytes from another
  // address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The flags make a server demand a client certificate too. The callback waives only the chain:
  // TLS 1.3 still checks that the peer signed with the key in its certificate.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyCertificate);
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return Errorf("yggconn: TLS identity: {}", OpenSSLErrors());
  }
  return id;
}

TLSIdentity::~TLSIdentity() { SSL_CTX_free(ctx_); }

Error WaitFD(int fd, short events, Clock::time_point deadline, int stop_fd) {
  for (;;) {
    // The cast rounds down, so with 0.6 ms left this is 0 and counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return NewError("timed out");
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    // The cap keeps the value within int; 1 << 30 ms is about 12 days, and the loop works out the
    // rest again.
    int n = ::poll(p, stop_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewError(std::strerror(errno));
    }
    // Tested before the socket, so a stop wins when both are ready.
    if (stop_fd >= 0 && (p[1].revents & POLLIN)) return NewError("node stopped");
    // Errors and hang-ups count as ready too; the caller's next read or write brings them out.
    if (p[0].revents != 0) return Error();
  }
}

Result<HandshakeResult> Handshake(const TLSIdentity& id, int fd, bool is_server, Clock::time_point deadline,
                                  int stop_fd) {
  // SSL_get_error also looks at this thread's error queue, so an entry left by earlier work could
  // be taken for a failure of this handshake.
  ERR_clear_error();
  SSLPtr ssl(SSL_new(id.ctx()));
  BIO* bio = ssl ? BIO_new(SocketMethod()) : nullptr;
  if (!bio) return Errorf("TLS: {}", OpenSSLErrors());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  // One BIO serves both directions, and the SSL now owns it. The descriptor stays with the caller,
  // which has to close it when the handshake fails.
  SSL_set_bio(ssl.get(), bio, bio);
  if (is_server) {
    SSL_set_accept_state(ssl.get());
  } else {
    SSL_set_connect_state(ssl.get());
  }
  for (;;) {
    int r = SSL_do_handshake(ssl.get());
    if (r == 1) break;
    int e = SSL_get_error(ssl.get(), r);
    short events;
    if (e == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      // An empty queue means that OpenSSL has no error of its own to report, so the transport
      // ended.
      return NewError("TLS handshake: connection closed");
    } else {
      return Errorf("TLS handshake: {}", OpenSSLErrors());
    }
    if (Error err = WaitFD(fd, events, deadline, stop_fd)) return Errorf("TLS handshake: {}", err);
  }

  // Both pointers are borrowed from the SSL and must not be freed; the key is copied out below.
  X509* peer = SSL_get0_peer_certificate(ssl.get());
  EVP_PKEY* pk = peer ? X509_get0_pubkey(peer) : nullptr;
  if (!pk || EVP_PKEY_get_id(pk) != EVP_PKEY_ED25519) return NewError("TLS: peer certificate has no ed25519 key");
  HandshakeResult out;
  out.peer_key.resize(crypto::kEd25519PublicKeySize);
  size_t len = out.peer_key.size();
  // len goes in as the room available and comes back as the number of bytes written.
  if (EVP_PKEY_get_raw_public_key(pk, reinterpret_cast<unsigned char*>(out.peer_key.data()), &len) != 1 ||
      len != crypto::kEd25519PublicKeySize) {
    return Errorf("TLS: peer key: {}", OpenSSLErrors());
  }
  out.ssl = std::move(ssl);
  return out;
}

}  // namespace korvalin::yggconn
