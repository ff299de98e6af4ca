/*
 * Runs a real server on a background thread and reaches it over loopback sockets, so a test covers
 * the path from bytes on the wire to the handler and back. TestServer binds in its constructor, so
 * its address is known once the object exists, and joins its thread in Stop(). A listener passed
 * in takes the place of the plain one, which lets RemoteAddressListener sit under the server.
 * RawConn is the client end and keeps bytes read past one message for the next call.
 * MakeSelfSigned yields a certificate that a server can present and a verifying client can load as
 * its CA.
 */
#pragma once
// Test fixtures of the HTTP layer: a server on 127.0.0.1:0, a raw client
// connection for wire-level checks, and a self-signed certificate for TLS.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/http/server.h"
#include "internal/http/tcp.h"

namespace korvalin::http::testing {

// A Server serving a TCP listener on a free loopback port.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions opts = {}, std::unique_ptr<StreamListener> listener = nullptr)
      : server_(std::move(h), std::move(opts)) {
    if (!listener) {
      auto l = TcpListener::Listen("127.0.0.1:0");
      EXPECT_TRUE(l.ok()) << l.error().Message();
      listener = std::move(*l);
    }
    listener_ = std::move(listener);
    address_ = listener_->Address();
    // The thread starts last, when every member it touches exists, including serve_err_, which is
    // declared after thread_. listener_ and address_ are set before it, so the serving thread
    // never sees them change.
    thread_ = std::thread([this] { serve_err_ = server_.Serve(*listener_); });
  }
  ~TestServer() { Stop(); }
  void Stop() {
    // After the first Stop() the thread is no longer joinable, so a later call, such as the
    // destructor's, does nothing. The join also keeps server_ and listener_ alive until Serve has
    // returned.
    if (!thread_.joinable()) return;
    (void)server_.Shutdown();
    thread_.join();
  }
  Server& server() { return server_; }
  const std::string& address() const { return address_; }
  std::string URL(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://" + address_ + path;
  }
  // The serving thread writes serve_err_ without a lock. Read it after Stop(), whose join puts the
  // write before the read.
  Error serve_error() const { return serve_err_; }

 private:
  Server server_;
  std::unique_ptr<StreamListener> listener_;
  std::string address_;
  std::thread thread_;
  Error serve_err_;
};

// A TCP listener on a free loopback port whose streams report another
// remote address, as clients from elsewhere would show: shown(the real
// "ip:port") gives it.
class RemoteAddressListener : public StreamListener {
 public:
  using ShowFunc = std::function<std::string(const std::string& real)>;
  explicit RemoteAddressListener(ShowFunc shown) : shown_(std::move(shown)) {
    auto l = TcpListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.ok()) << l.error().Message();
    l_ = std::move(*l);
  }
  Result<std::unique_ptr<Stream>> Accept() override {
    auto s = l_->Accept();
    if (!s.ok()) return s.error();
    // The shown address is worked out once per connection, on the thread that calls Accept, and
    // stays fixed for the life of the stream.
    std::string remote = shown_((*s)->RemoteAddress());
    return std::unique_ptr<Stream>(new Shown(std::move(*s), std::move(remote)));
  }
  void Close() override { l_->Close(); }
  std::string Address() const override { return l_->Address(); }

 private:
  // Owns the accepted stream and hands its calls on to it; RemoteAddress() is the one answer it
  // gives itself.
  class Shown : public Stream {
   public:
    Shown(std::unique_ptr<Stream> s, std::string remote) : s_(std::move(s)), remote_(std::move(remote)) {}
    Result<size_t> Read(char* buf, size_t n) override { return s_->Read(buf, n); }
    Error Write(const char* buf, size_t n) override { return s_->Write(buf, n); }
    void SetReadDeadline(std::optional<Clock::time_point> t) override { s_->SetReadDeadline(t); }
    void SetWriteDeadline(std::optional<Clock::time_point> t) override { s_->SetWriteDeadline(t); }
    void Close() override { s_->Close(); }
    void CloseWrite() override { s_->CloseWrite(); }
    void NotifyOnPeerClose(std::function<void()> cb) override { s_->NotifyOnPeerClose(std::move(cb)); }
    std::string RemoteAddress() const override { return remote_; }
    std::string LocalAddress() const override { return s_->LocalAddress(); }

   private:
    std::unique_ptr<Stream> s_;
    std::string remote_;
  };
  ShowFunc shown_;
  std::unique_ptr<TcpListener> l_;
};

// A plain TCP connection speaking raw bytes.
class RawConn {
 public:
  explicit RawConn(const std::string& address) {
    auto s = DialTCP(Context::Background(), address);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    if (s.ok()) stream_ = std::move(*s);
  }
  // Over a stream already open (a TLS client's).
  explicit RawConn(std::unique_ptr<Stream> s) : stream_(std::move(s)) {}
  // Write returns an Error that tests true on failure, hence EXPECT_FALSE.
  void Send(std::string_view data) { EXPECT_FALSE(stream_->Write(data.data(), data.size())); }
  // Reads one response with a Content-Length body (or none); "" on EOF.
  std::string ReadResponse() {
    // Parses what is buffered before reading, since one Read may have brought in several
    // responses, and reads more only while the head or the body is incomplete.
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t len = 0;
        // Lowercasing keeps the length, so an offset found in the lowered head also fits buf_. The
        // leading line break stops a match inside a longer name such as X-Content-Length.
        size_t cl = Lower(buf_.substr(0, end)).find("\r\ncontent-length: ");
        // The search text is 18 characters long, so cl + 18 is the first digit, and stoul stops at
        // the carriage return. For "HTTP/1.1 200 OK", then "Content-Length: 5", cl is 15, the
        // digit is at 33, end is 34, and the response is complete at 34 + 4 + 5 = 43 bytes.
        if (cl != std::string::npos) len = std::stoul(buf_.substr(cl + 18));
        if (buf_.size() >= end + 4 + len) {
          std::string out = buf_.substr(0, end + 4 + len);
          buf_.erase(0, end + 4 + len);
          return out;
        }
      }
      char tmp[4096];
      auto r = stream_->Read(tmp, sizeof tmp);
      // A read error gives "" just as EOF does, and a partial response stays in buf_.
      if (!r.ok() || *r == 0) return "";
      buf_.append(tmp, *r);
    }
  }
  // Reads a response head only (for HEAD requests).
  std::string ReadHead() {
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        // Content-Length is ignored here: an answer to HEAD may announce a body that never comes,
        // and ReadResponse would wait for it.
        std::string out = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        return out;
      }
      char tmp[4096];
      auto r = stream_->Read(tmp, sizeof tmp);
      if (!r.ok() || *r == 0) return "";
      buf_.append(tmp, *r);
    }
  }
  // True once the server closed the connection (reads until EOF).
  bool ReadsEOF() {
    char tmp[4096];
    // Reads the stream itself and drops what arrives; buf_ is neither looked at nor filled. A read
    // error, such as a passed deadline, counts as not closed.
    for (;;) {
      auto r = stream_->Read(tmp, sizeof tmp);
      if (!r.ok()) return false;
      if (*r == 0) return true;
    }
  }
  Stream& stream() { return *stream_; }
  void Close() { stream_->Close(); }

 private:
  static std::string Lower(std::string s) {
    // tolower is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  std::unique_ptr<Stream> stream_;
  std::string buf_;
};

// A self-signed certificate (its own CA) for 127.0.0.1 and localhost.
struct TestCert {
  std::string cert_pem, key_pem;
};

inline TestCert MakeSelfSigned(const std::string& commonName = "korvalin test") {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from one hour ago, to allow for clock differences, until 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // Issuer equal to subject makes the certificate its own issuer; name points into x and is not
  // freed.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // X509_add_ext stores a copy, so the extension is freed here.
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(x, bc, -1);
  X509_EXTENSION_free(bc);
  // The signature covers all the fields above, so signing has to come last.
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data;
    long n = BIO_get_mem_data(b, &data);
    // data points into the BIO's own memory, so it is copied before BIO_free.
    std::string out(data, n);
    BIO_free(b);
    return out;
  };
  TestCert c;
  c.cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  c.key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

}  // namespace korvalin::http::testing
