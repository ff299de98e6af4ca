/*
 * Runs OpenSSL over any Stream instead of a socket, by way of a custom BIO whose callbacks lead
 * back into the TlsStream that owns it. A Read goes through SSL_read to BioRead and on to inner_,
 * and a Write takes the matching path. OpenSSL hands back only a return code, so the callbacks
 * leave the real error in io_err_ and the end of input in eof_ for the caller to pick up. The
 * handshake runs on first use and its outcome is kept. The TlsConfig factories prepare the SSL_CTX
 * that the streams share.
 */
#include "internal/http/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>

namespace korvalin::http {

namespace {

std::string OpenSSLError(std::string_view what) {
  // Reports the oldest queued error and drops the others. The queue belongs to the thread, and
  // leftovers would mislead a later SSL_get_error.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

bool IsIPLiteral(const std::string& host) {
  // 16 bytes hold either form: IPv4 fills 4 of them, IPv6 all. A bracketed "[::1]" is not a
  // literal here.
  unsigned char b[16];
  return inet_pton(AF_INET, host.c_str(), b) == 1 || inet_pton(AF_INET6, host.c_str(), b) == 1;
}

// Declared ahead because the constructor needs the BIO method, while the method's callbacks need
// the complete class.
class TlsStream;
BIO_METHOD* StreamBioMethod();

class TlsStream final : public Stream {
 public:
  TlsStream(std::unique_ptr<Stream> inner, std::shared_ptr<TlsConfig> config, bool server)
      : inner_(std::move(inner)), config_(std::move(config)) {
    ssl_ = SSL_new(static_cast<SSL_CTX*>(config_->native()));
    BIO* bio = BIO_new(StreamBioMethod());
    // The BIO keeps a bare pointer to this object, so the stream must stay at one address while
    // ssl_ lives.
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    // With the same BIO for both directions SSL_set_bio takes over a single reference, and
    // SSL_free releases it.
    SSL_set_bio(ssl_, bio, bio);
    if (server)
      SSL_set_accept_state(ssl_);
    else
      SSL_set_connect_state(ssl_);
  }
  ~TlsStream() override { SSL_free(ssl_); }

  void SetServerName(const std::string& server_name) {
    if (!server_name.empty()) {
      // SNI carries host names only, so an IP literal is just matched against the certificate's IP
      // entries, while a name is both sent and matched. This must be set before the handshake.
      if (IsIPLiteral(server_name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), server_name.c_str());
      } else {
        SSL_set_tlsext_host_name(ssl_, server_name.c_str());
        SSL_set1_host(ssl_, server_name.c_str());
      }
    }
  }

  Result<size_t> Read(char* buf, size_t n) override {
    KV_TRY(Handshake());
    ERR_clear_error();
    io_err_ = Error();
    // SSL_read takes an int, so a larger n is cut to INT_MAX; the caller just gets a short read.
    int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
    if (r > 0) return static_cast<size_t>(r);
    int e = SSL_get_error(ssl_, r);
    // The peer's close_notify is a regular end of stream, reported as 0 bytes.
    if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
    // Checked before OpenSSL's own error, because a failure of inner_, such as a passed deadline,
    // is the cause and OpenSSL knows only that the callback failed.
    if (io_err_) return io_err_;
    if (e == SSL_ERROR_SYSCALL && eof_) return size_t{0};
    return Errorf("{}", OpenSSLError("tls: read"));
  }

  Error Write(const char* buf, size_t n) override {
    KV_TRY(Handshake());
    size_t done = 0;
    // Each pass offers at most INT_MAX bytes, so INT_MAX + 10 bytes take at least two. With n = 0
    // the handshake still runs, but no data is sent.
    while (done < n) {
      ERR_clear_error();
      io_err_ = Error();
      int r = SSL_write(ssl_, buf + done, static_cast<int>(std::min<size_t>(n - done, INT_MAX)));
      if (r <= 0) {
        if (io_err_) return io_err_;
        return Errorf("{}", OpenSSLError("tls: write"));
      }
      done += static_cast<size_t>(r);
    }
    return Error();
  }

  void SetReadDeadline(std::optional<Clock::time_point> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<Clock::time_point> t) override { inner_->SetWriteDeadline(t); }
  void Close() override { inner_->Close(); }
  void CloseWrite() override { inner_->CloseWrite(); }
  void NotifyOnPeerClose(std::function<void()> cb) override { inner_->NotifyOnPeerClose(std::move(cb)); }
  bool NotifyOnReadable(std::function<void()> cb) override {
    // Bytes OpenSSL already holds (decrypted or not) would never show on
    // the socket.
    if (SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_)) {
      // Runs the callback on the caller's thread before returning, so the caller must not hold a
      // lock that cb takes.
      cb();
      return true;
    }
    return inner_->NotifyOnReadable(std::move(cb));
  }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }
  std::string LocalAddress() const override { return inner_->LocalAddress(); }

  // BIO callbacks.
  int BioRead(char* out, int len) {
    auto r = inner_->Read(out, static_cast<size_t>(len));
    if (!r.ok()) {
      // Kept for Read, Write or Handshake, which reset io_err_ before each OpenSSL call so that an
      // old failure is not reported again.
      io_err_ = r.error();
      return -1;
    }
    // Unlike io_err_, eof_ is never reset: the end of the inner stream is final.
    if (*r == 0) eof_ = true;
    return static_cast<int>(*r);
  }
  int BioWrite(const char* in, int len) {
    if (Error err = inner_->Write(in, static_cast<size_t>(len))) {
      io_err_ = err;
      return -1;
    }
    // inner_->Write reports no count, so success stands for all len bytes.
    return len;
  }

 private:
  // Both outcomes are remembered: after success this returns at once, and after a failure each
  // later Read or Write gets the same error without touching ssl_ again.
  Error Handshake() {
    if (handshake_done_) return Error();
    if (handshake_err_) return handshake_err_;
    ERR_clear_error();
    io_err_ = Error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      handshake_done_ = true;
      return Error();
    }
    // The order runs from the most specific cause to the least: a failure of inner_, a rejected
    // certificate, a peer that hung up, and last whatever OpenSSL queued.
    if (io_err_) {
      handshake_err_ = Errorf("tls: handshake: {}", io_err_);
    } else if (SSL_get_verify_result(ssl_) != X509_V_OK) {
      ERR_clear_error();
      handshake_err_ =
          Errorf("tls: certificate verify failed: {}", X509_verify_cert_error_string(SSL_get_verify_result(ssl_)));
    } else if (eof_) {
      handshake_err_ = NewError("tls: handshake: connection closed by peer");
    } else {
      handshake_err_ = NewError(OpenSSLError("tls: handshake"));
    }
    return handshake_err_;
  }

  std::unique_ptr<Stream> inner_;
  std::shared_ptr<TlsConfig> config_;
  SSL* ssl_ = nullptr;
  Error io_err_;
  Error handshake_err_;
  bool eof_ = false;
  bool handshake_done_ = false;
};

int BioReadCb(BIO* b, char* out, int len) {
  // With the retry flags cleared, a -1 from the callback counts as a failure. If they were set,
  // SSL_get_error would report a wish to try again, which the callers do not handle.
  BIO_clear_retry_flags(b);
  return static_cast<TlsStream*>(BIO_get_data(b))->BioRead(out, len);
}
int BioWriteCb(BIO* b, const char* in, int len) {
  BIO_clear_retry_flags(b);
  return static_cast<TlsStream*>(BIO_get_data(b))->BioWrite(in, len);
}
// OpenSSL flushes during the handshake and needs a success answer. BioWrite passes its bytes
// straight to inner_, so there is nothing to do; other commands get 0.
long BioCtrlCb(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
int BioCreateCb(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}
// The BIO does not own the TlsStream it points to, so nothing is released.
int BioDestroyCb(BIO*) { return 1; }

BIO_METHOD* StreamBioMethod() {
  // Built once, on first use, and shared by all the BIOs for the life of the process; initialising
  // a local static is thread-safe.
  static BIO_METHOD* m = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "korvalin stream");
    BIO_meth_set_read(m, BioReadCb);
    BIO_meth_set_write(m, BioWriteCb);
    BIO_meth_set_ctrl(m, BioCtrlCb);
    BIO_meth_set_create(m, BioCreateCb);
    BIO_meth_set_destroy(m, BioDestroyCb);
    return m;
  }();
  return m;
}

}  // namespace

// SSL_new takes its own reference to the context, so this drops only the one held here.
TlsConfig::~TlsConfig() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

Result<std::shared_ptr<TlsConfig>> TlsConfig::Client(bool verify, const std::string& ca_pem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return NewError(OpenSSLError("tls: SSL_CTX_new"));
  // cfg owns ctx from here on, so the early returns below free it.
  std::shared_ptr<TlsConfig> cfg(new TlsConfig(ctx, verify));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that drops the connection without close_notify then reads as a normal end of stream
  // instead of an error.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (!verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return cfg;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The system roots are loaded only when no bundle is given, so a bundle replaces them rather
  // than adding to them.
  if (ca_pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return NewError(OpenSSLError("tls: loading system roots"));
    return cfg;
  }
  BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    // The store holds its own reference, so this one is released.
    X509_free(cert);
    added++;
  }
  BIO_free(bio);
  // The loop ends when PEM_read_bio_X509 finds no further certificate, which leaves an error in
  // the queue.
  ERR_clear_error();
  if (added == 0) return NewError("tls: no certificate in the CA bundle");
  return cfg;
}

Result<std::shared_ptr<TlsConfig>> TlsConfig::Server(const std::string& cert_pem, const std::string& key_pem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return NewError(OpenSSLError("tls: SSL_CTX_new"));
  std::shared_ptr<TlsConfig> cfg(new TlsConfig(ctx, false));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  bool first = true;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The first certificate is the server's own, and the rest are sent as its chain: a PEM with a
    // leaf and one intermediate gives one of each. SSL_CTX_use_certificate takes its own
    // reference, so only the leaf is freed here.
    if (first) {
      SSL_CTX_use_certificate(ctx, cert);
      X509_free(cert);
      first = false;
    } else {
      SSL_CTX_add_extra_chain_cert(ctx, cert);  // takes ownership
    }
  }
  BIO_free(bio);
  ERR_clear_error();
  if (first) return NewError("tls: no certificate in the certificate PEM");
  bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return NewError(OpenSSLError("tls: reading the private key"));
  // The certificate is already loaded, so the key is checked against it here and again by
  // SSL_CTX_check_private_key.
  int ok = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return NewError(OpenSSLError("tls: the private key does not match the certificate"));
  }
  return cfg;
}

std::unique_ptr<Stream> TlsClient(std::unique_ptr<Stream> inner, std::shared_ptr<TlsConfig> config,
                                  const std::string& server_name) {
  auto s = std::make_unique<TlsStream>(std::move(inner), std::move(config), false);
  s->SetServerName(server_name);
  return s;
}

Result<std::shared_ptr<TlsConfig>> TlsConfig::ServerWithClientAuth(const std::string& cert_pem,
                                                                   const std::string& key_pem,
                                                                   const std::string& client_ca_pem) {
  KV_ASSIGN_OR_RETURN(auto cfg, Server(cert_pem, key_pem));
  SSL_CTX* ctx = static_cast<SSL_CTX*>(cfg->native());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  BIO* bio = BIO_new_mem_buf(client_ca_pem.data(), static_cast<int>(client_ca_pem.size()));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (added == 0) return NewError("tls: no certificate in the client CA PEM");
  // SSL_VERIFY_PEER alone would still let in a client that sends no certificate; the second flag
  // refuses it.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Server() builds its config with verify_ false, so it is raised once the context really demands
  // a certificate.
  cfg->verify_ = true;
  return cfg;
}

std::unique_ptr<Stream> TlsServer(std::unique_ptr<Stream> inner, std::shared_ptr<TlsConfig> config) {
  return std::make_unique<TlsStream>(std::move(inner), std::move(config), true);
}

// Looks at the outermost object only: a TLS stream wrapped in another Stream gives false.
bool IsTLSStream(const Stream& s) { return dynamic_cast<const TlsStream*>(&s) != nullptr; }

Result<std::unique_ptr<Stream>> TlsListener::Accept() {
  KV_ASSIGN_OR_RETURN(auto s, inner_->Accept());
  // No handshake happens here, so a slow client holds up its own first Read or Write and not the
  // accept loop.
  return TlsServer(std::move(s), config_);
}

}  // namespace korvalin::http
