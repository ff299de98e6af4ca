#pragma once
// TLS over any Stream with OpenSSL 3: the client wraps dialed streams for
// https, and a TlsListener serves TLS over another listener.

#include <memory>
#include <string>

#include "internal/context.h"
#include "internal/errors.h"
#include "internal/http/stream.h"

namespace korvalin::http {

// An OpenSSL SSL_CTX; shared by every stream made from it.
class TlsConfig {
 public:
  // Client side. verify=false accepts any certificate; ca_pem (PEM
  // certificates) replaces the system trust store when not empty.
  static Result<std::shared_ptr<TlsConfig>> Client(bool verify, const std::string& ca_pem = "");
  // Server side from a PEM certificate chain and private key.
  static Result<std::shared_ptr<TlsConfig>> Server(const std::string& cert_pem, const std::string& key_pem);
  // Server side that also asks every client for a certificate and refuses
  // one not issued by client_ca_pem (PEM certificates).
  static Result<std::shared_ptr<TlsConfig>> ServerWithClientAuth(const std::string& cert_pem,
                                                                 const std::string& key_pem,
                                                                 const std::string& client_ca_pem);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  void* native() const { return ctx_; }  // SSL_CTX*
  // Whether the peer's certificate is checked (on a server: required).
  bool verify() const { return verify_; }

 private:
  TlsConfig(void* ctx, bool verify) : ctx_(ctx), verify_(verify) {}
  void* ctx_;
  bool verify_;
};

// Wraps a dialed stream; the handshake runs on the first Read or Write and
// checks the certificate against server_name (a host name or an IP
// literal). It is bounded by inner's deadlines; Close() aborts it.
std::unique_ptr<Stream> TlsClient(std::unique_ptr<Stream> inner, std::shared_ptr<TlsConfig> config,
                                  const std::string& server_name);
// Wraps an accepted stream; the handshake runs on the first Read or Write.
std::unique_ptr<Stream> TlsServer(std::unique_ptr<Stream> inner, std::shared_ptr<TlsConfig> config);

// True for streams made by TlsClient/TlsServer.
bool IsTLSStream(const Stream& s);

class TlsListener final : public StreamListener {
 public:
  TlsListener(std::unique_ptr<StreamListener> inner, std::shared_ptr<TlsConfig> config)
      : inner_(std::move(inner)), config_(std::move(config)) {}
  Result<std::unique_ptr<Stream>> Accept() override;
  void Close() override { inner_->Close(); }
  std::string Address() const override { return inner_->Address(); }

 private:
  std::unique_ptr<StreamListener> inner_;
  std::shared_ptr<TlsConfig> config_;
};

}  // namespace korvalin::http
