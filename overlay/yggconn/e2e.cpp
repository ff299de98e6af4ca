/*
 * Runs a signed key exchange over an existing stream, then wraps that stream so its bytes travel
 * in numbered AES-GCM records. SecureDial and SecureAccept build the same transcript, check the
 * other side's signature over it and pass it to Finish, which derives one key per direction and
 * returns a SecureStream. Writes are cut into records, sealed and sent; reads gather a whole
 * record, open it and hand out its plaintext. Each direction has its own lock, cipher and counter,
 * so reading and writing can run side by side, but records must be opened in the order they were
 * sealed.
 */
#include "overlay/yggconn/e2e.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace korvalin::yggconn {

namespace {

constexpr std::string_view kMagic = "KVE1";
constexpr std::string_view kTranscriptContext = "korvalin e2e v1";
constexpr size_t kX25519Size = 32;
constexpr size_t kTagSize = 16;
constexpr size_t kHeaderSize = 4;
// Bit 31 is free for this mark because a record body is at most 65516 + 16 = 65532 bytes.
constexpr uint32_t kLastRecord = 0x80000000u;
// How long Close waits for room to send the last record.
constexpr auto kLastRecordWait = std::chrono::seconds(5);

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-256-GCM in one direction, nonces counting records.
class RecordCipher {
 public:
  // The cipher and key are set once here; Seal and Open later pass only a new IV, which leaves the
  // key in the context as it is.
  RecordCipher(const unsigned char* key, bool seal) : ctx_(EVP_CIPHER_CTX_new()), seal_(seal) {
    if (seal_) {
      EVP_EncryptInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, key, nullptr);
    } else {
      EVP_DecryptInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, key, nullptr);
    }
  }

  // out: plaintext size + kTagSize bytes.
  bool Seal(const unsigned char* header, const char* in, size_t n, char* out) {
    // With a null output pointer, EncryptUpdate takes the header as authenticated data and
    // encrypts nothing. The closing record has n = 0 and a null input, so the data step is
    // skipped. The tag exists only after EncryptFinal, which is why it is fetched last.
    unsigned char iv[12];
    NextNonce(iv);
    int len = 0;
    auto* o = reinterpret_cast<unsigned char*>(out);
    return EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv) == 1 &&
           EVP_EncryptUpdate(ctx_.get(), nullptr, &len, header, kHeaderSize) == 1 &&
           (n == 0 || EVP_EncryptUpdate(ctx_.get(), o, &len, reinterpret_cast<const unsigned char*>(in),
                                        static_cast<int>(n)) == 1) &&
           EVP_EncryptFinal_ex(ctx_.get(), o + n, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, o + n) == 1;
  }

  // in: n bytes of ciphertext then the tag; out: n bytes.
  bool Open(const unsigned char* header, const char* in, size_t n, char* out) {
    unsigned char iv[12];
    NextNonce(iv);
    int len = 0;
    unsigned char tag[kTagSize];
    // The tag is copied because the ctrl call takes a non-const pointer. It must be set before
    // DecryptFinal, which is the step that checks it.
    std::memcpy(tag, in + n, kTagSize);
    auto* o = reinterpret_cast<unsigned char*>(out);
    return EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv) == 1 &&
           EVP_DecryptUpdate(ctx_.get(), nullptr, &len, header, kHeaderSize) == 1 &&
           (n == 0 || EVP_DecryptUpdate(ctx_.get(), o, &len, reinterpret_cast<const unsigned char*>(in),
                                        static_cast<int>(n)) == 1) &&
           EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
           EVP_DecryptFinal_ex(ctx_.get(), o + n, &len) == 1;
  }

 private:
  // Builds the IV from four zero bytes and the record number in big-endian order: record 258 ends
  // in bytes 1 and 2. Both ends start at 0 and count without sending the number, so one call per
  // record on each side keeps them in step. A number must not repeat under one key, as GCM fails
  // when a nonce is reused.
  void NextNonce(unsigned char iv[12]) {
    std::memset(iv, 0, 4);
    uint64_t c = counter_++;
    for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<unsigned char>(c >> (56 - 8 * i));
  }

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx_;
  [[maybe_unused]] bool seal_;
  uint64_t counter_ = 0;
};

void PutHeader(unsigned char* h, uint32_t v) {
  h[0] = static_cast<unsigned char>(v >> 24);
  h[1] = static_cast<unsigned char>(v >> 16);
  h[2] = static_cast<unsigned char>(v >> 8);
  h[3] = static_cast<unsigned char>(v);
}
uint32_t GetHeader(const char* p) {
  // Going through unsigned char stops a byte such as 0xff from being sign-extended and spilling
  // into the higher bytes.
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Members from read_mu_ to read_failure_ belong to the reading side and those from write_mu_ to
// write_failure_ to the writing side. closed_ is atomic because Close sets it without holding
// either lock.
class SecureStream final : public http::Stream {
 public:
  SecureStream(std::unique_ptr<http::Stream> transport, const unsigned char* send_key, const unsigned char* recv_key,
               std::string local_hex, std::string remote_hex)
      : t_(std::move(transport)),
        open_(recv_key, false),
        seal_(send_key, true),
        local_hex_(std::move(local_hex)),
        remote_hex_(std::move(remote_hex)) {
    // 4 + 65516 + 16 = 65536 bytes, enough for the largest record. The buffer keeps this size, so
    // the read loop has room whenever a record is incomplete.
    rbuf_.resize(kHeaderSize + kMaxRecordPlaintext + kTagSize);
  }
  ~SecureStream() override { Close(); }

  // Returns leftover plaintext first, then loops until a record yields bytes, the last record has
  // been seen or an error occurs. A return of 0 means the end, except when the caller passes n =
  // 0.
  Result<size_t> Read(char* buf, size_t n) override {
    std::lock_guard<std::mutex> g(read_mu_);
    if (closed_) return http::ErrClosed;
    for (;;) {
      if (ppos_ < plain_.size()) {
        size_t k = std::min(n, plain_.size() - ppos_);
        std::memcpy(buf, plain_.data() + ppos_, k);
        ppos_ += k;
        return k;
      }
      if (eof_) return size_t{0};
      if (read_failure_) return read_failure_;
      // A whole record in rbuf_[rstart_, rend_).
      size_t have = rend_ - rstart_;
      size_t need = kHeaderSize;
      if (have >= kHeaderSize) {
        uint32_t h = GetHeader(rbuf_.data() + rstart_);
        size_t body = h & ~kLastRecord;
        // The lower bound keeps the later subtraction of the tag size from wrapping around, and
        // the upper one keeps the record within rbuf_.
        if (body < kTagSize || body > kMaxRecordPlaintext + kTagSize) {
          return Fail(Errorf("yggconn: stream from {}: bad record of {} bytes", remote_hex_, body));
        }
        need = kHeaderSize + body;
      }
      if (have < need) {
        // Moving the partial record to the front makes the whole rest of the buffer available, so
        // a record that began near the end still fits.
        if (rstart_ > 0) {
          std::memmove(rbuf_.data(), rbuf_.data() + rstart_, have);
          rstart_ = 0;
          rend_ = have;
        }
        Result<size_t> r = t_->Read(rbuf_.data() + rend_, rbuf_.size() - rend_);
        // A transport error, such as a passed deadline, is not stored in read_failure_. The bytes
        // gathered so far stay in rbuf_, so a later Read can go on from there.
        if (!r.ok()) return r.error();
        // The transport ended with no last record seen, so this is an error and not a normal end.
        if (*r == 0) return Fail(Errorf("yggconn: stream from {} cut short", remote_hex_));
        rend_ += *r;
        continue;
      }
      unsigned char header[kHeaderSize];
      std::memcpy(header, rbuf_.data() + rstart_, kHeaderSize);
      uint32_t h = GetHeader(rbuf_.data() + rstart_);
      size_t plain = (h & ~kLastRecord) - kTagSize;
      const char* ct = rbuf_.data() + rstart_ + kHeaderSize;
      // Straight into the caller's buffer when it takes the whole record.
      char* dst = nullptr;
      if (plain <= n) {
        dst = buf;
      } else {
        plain_.resize(plain);
        dst = plain_.data();
      }
      if (!open_.Open(header, ct, plain, dst)) {
        return Fail(Errorf("yggconn: stream from {}: record failed authentication", remote_hex_));
      }
      rstart_ += need;
      // One transport read may bring several records; the offsets go back to 0 only when the last
      // of them is used up.
      if (rstart_ == rend_) rstart_ = rend_ = 0;
      if (h & kLastRecord) eof_ = true;
      if (dst == buf) {
        // An empty record must not return 0, which would look like the end. The loop goes on
        // instead, and if it was the last record, eof_ ends the read on the next pass.
        if (plain > 0) return plain;
        continue;
      }
      // The next pass serves the record from plain_. With n = 100 and a record of 250 bytes, three
      // calls return 100, 100 and 50.
      ppos_ = 0;
    }
  }

  Error Write(const char* buf, size_t n) override {
    std::lock_guard<std::mutex> g(write_mu_);
    if (closed_) return http::ErrClosed;
    if (last_sent_) return Errorf("yggconn: stream to {} was ended for writing", remote_hex_);
    if (write_failure_) return write_failure_;
    // 100000 bytes go out as records of 65516 and 34484 bytes, and n = 0 sends nothing. If a later
    // record fails, the earlier ones have already been sent.
    while (n > 0) {
      size_t k = std::min(n, kMaxRecordPlaintext);
      if (Error e = SendRecordLocked(buf, k, false)) return e;
      buf += k;
      n -= k;
    }
    return Error();
  }

  void SetReadDeadline(std::optional<Clock::time_point> t) override { t_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<Clock::time_point> t) override { t_->SetWriteDeadline(t); }

  void CloseWrite() override {
    std::lock_guard<std::mutex> g(write_mu_);
    // Ends only the sending direction; reading goes on. The flags ensure that at most one last
    // record is sent.
    if (!closed_ && !last_sent_ && !write_failure_) (void)SendRecordLocked(nullptr, 0, true);
  }

  void Close() override {
    // The exchange lets only the first caller through, so the destructor does nothing after an
    // explicit Close.
    if (closed_.exchange(true)) return;
    {
      // A write blocked in another thread is cut off rather than waited for:
      // then no last record goes, and the peer sees the stream as cut short.
      std::unique_lock<std::mutex> g(write_mu_, std::try_to_lock);
      if (g.owns_lock() && !last_sent_ && !write_failure_) {
        t_->SetWriteDeadline(Clock::now() + kLastRecordWait);
        (void)SendRecordLocked(nullptr, 0, true);
      }
    }
    t_->Close();
  }

  void NotifyOnPeerClose(std::function<void()> cb) override { t_->NotifyOnPeerClose(std::move(cb)); }

  // Ready at once with plaintext or a whole record already here; otherwise
  // when the transport has bytes (the rest of a record may still be on its
  // way, as with TLS).
  bool NotifyOnReadable(std::function<void()> cb) override {
    bool now;
    {
      // The lock covers only the check. The callback runs after it is released, so it may call
      // Read without deadlocking on read_mu_.
      std::lock_guard<std::mutex> g(read_mu_);
      now = closed_ || ppos_ < plain_.size() || eof_ || read_failure_ || WholeRecordLocked();
    }
    if (!now) return t_->NotifyOnReadable(std::move(cb));
    if (cb) cb();
    return true;
  }

  std::string RemoteAddress() const override { return remote_hex_; }
  std::string LocalAddress() const override { return local_hex_; }

 private:
  // Keeps the error so that NotifyOnReadable counts the stream as ready. The caller holds
  // read_mu_.
  Error Fail(Error e) {
    read_failure_ = e;
    return e;
  }

  bool WholeRecordLocked() const {
    size_t have = rend_ - rstart_;
    if (have < kHeaderSize) return false;
    size_t body = GetHeader(rbuf_.data() + rstart_) & ~kLastRecord;
    if (body < kTagSize || body > kMaxRecordPlaintext + kTagSize) return true;  // Read fails at once
    return have >= kHeaderSize + body;
  }

  // The caller holds write_mu_. Records must reach the transport in the order they are sealed,
  // since the peer derives each nonce by counting.
  Error SendRecordLocked(const char* buf, size_t n, bool last) {
    wbuf_.resize(kHeaderSize + n + kTagSize);
    // Five bytes of data give the header 0x00000015, and an empty last record gives 0x80000010.
    uint32_t h = static_cast<uint32_t>(n + kTagSize) | (last ? kLastRecord : 0);
    auto* header = reinterpret_cast<unsigned char*>(wbuf_.data());
    PutHeader(header, h);
    if (!seal_.Seal(header, buf, n, wbuf_.data() + kHeaderSize)) {
      write_failure_ = NewError("yggconn: sealing a record failed");
      return write_failure_;
    }
    // Set before the write, so a last record that fails on the way is not sent a second time.
    if (last) last_sent_ = true;
    if (Error e = t_->Write(wbuf_.data(), wbuf_.size())) {
      // A record half sent leaves the stream unusable.
      write_failure_ = e;
      return e;
    }
    return Error();
  }

  std::unique_ptr<http::Stream> t_;
  std::atomic<bool> closed_{false};

  std::mutex read_mu_;
  RecordCipher open_;
  std::string rbuf_;
  // Unused input lies in rbuf_ from rstart_ up to rend_ and may hold several records or part of
  // one.
  size_t rstart_ = 0, rend_ = 0;
  // Holds a record that was too big for the caller's buffer; ppos_ is how much of it has been
  // handed out.
  std::string plain_;
  size_t ppos_ = 0;
  bool eof_ = false;
  Error read_failure_;

  std::mutex write_mu_;
  RecordCipher seal_;
  std::string wbuf_;
  bool last_sent_ = false;
  Error write_failure_;

  const std::string local_hex_, remote_hex_;
};

// Loops because a Read may return fewer bytes than asked. It never takes more than n, so records
// that follow the handshake stay in the transport for SecureStream.
Error ReadFull(http::Stream& s, char* buf, size_t n) {
  while (n > 0) {
    KV_ASSIGN_OR_RETURN(size_t k, s.Read(buf, n));
    if (k == 0) return NewError("stream closed during the handshake");
    buf += k;
    n -= k;
  }
  return Error();
}

// A key pair for one handshake, whose private half is wiped on destruction.
struct Ephemeral {
  unsigned char pub[kX25519Size];
  unsigned char priv[kX25519Size];
  Ephemeral() {
    crypto::Init();
    randombytes_buf(priv, sizeof priv);
    crypto_scalarmult_base(pub, priv);
  }
  ~Ephemeral() { sodium_memzero(priv, sizeof priv); }
};

// The opener's key and ephemeral come first on both sides, whichever side calls; otherwise the
// signatures and derived keys would not match.
std::string Transcript(std::string_view a, std::string_view b, std::string_view ea, std::string_view eb) {
  std::string t(kTranscriptContext);
  t.append(a);
  t.append(b);
  t.append(ea);
  t.append(eb);
  return t;
}

// The two record keys: opener to responder, then responder to opener.
Result<std::unique_ptr<http::Stream>> Finish(std::unique_ptr<http::Stream> t, const Ephemeral& mine,
                                             std::string_view theirs, const std::string& transcript, bool opener,
                                             const crypto::Bytes& local, const crypto::Bytes& remote) {
  unsigned char dh[kX25519Size];
  // libsodium returns non-zero when the shared secret comes out as all zeros, as with a low-order
  // point from the peer.
  if (crypto_scalarmult(dh, mine.priv, reinterpret_cast<const unsigned char*>(theirs.data())) != 0) {
    return NewError("handshake: unusable ephemeral key");
  }
  unsigned char keys[64];
  crypto_generichash(keys, sizeof keys, reinterpret_cast<const unsigned char*>(transcript.data()), transcript.size(),
                     dh, sizeof dh);
  sodium_memzero(dh, sizeof dh);
  // The first 32 bytes are the opener's sending key and the responder's receiving key, so the two
  // ends pick opposite halves.
  const unsigned char* send = opener ? keys : keys + 32;
  const unsigned char* recv = opener ? keys + 32 : keys;
  auto s =
      std::make_unique<SecureStream>(std::move(t), send, recv, crypto::HexEncode(local), crypto::HexEncode(remote));
  sodium_memzero(keys, sizeof keys);
  return std::unique_ptr<http::Stream>(std::move(s));
}

std::string_view View(const unsigned char* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace

Result<std::unique_ptr<http::Stream>> SecureDial(std::unique_ptr<http::Stream> t, const crypto::Bytes& local_private,
                                                 const crypto::Bytes& remote, Clock::time_point deadline) {
  // The 64-byte private key is the seed followed by the public key, so the part after the seed is
  // this node's public key.
  crypto::Bytes local = local_private.substr(crypto::kEd25519SeedSize);
  // The deadline bounds the whole handshake. It is cleared before Finish, or it would later break
  // off ordinary traffic.
  t->SetReadDeadline(deadline);
  t->SetWriteDeadline(deadline);
  Ephemeral e;
  std::string m1(kMagic);
  m1.append(View(e.pub, sizeof e.pub));
  KV_TRY(t->Write(m1.data(), m1.size()));
  char m2[kX25519Size + crypto::kEd25519SignatureSize];
  KV_TRY(ReadFull(*t, m2, sizeof m2));
  std::string_view eb(m2, kX25519Size), sig_b(m2 + kX25519Size, crypto::kEd25519SignatureSize);
  std::string transcript = Transcript(local, remote, View(e.pub, sizeof e.pub), eb);
  // The opener checks the responder before sending its own signature. The role word in front of
  // the transcript keeps one side's signature from being played back as the other's.
  if (!crypto::Ed25519Verify(remote, "responder" + transcript, sig_b)) {
    return Errorf("handshake: the node reached is not {}", crypto::HexEncode(remote));
  }
  crypto::Bytes sig_a = crypto::Ed25519Sign(local_private, "initiator" + transcript);
  KV_TRY(t->Write(sig_a.data(), sig_a.size()));
  t->SetReadDeadline(std::nullopt);
  t->SetWriteDeadline(std::nullopt);
  return Finish(std::move(t), e, eb, transcript, true, local, remote);
}

Result<std::unique_ptr<http::Stream>> SecureAccept(std::unique_ptr<http::Stream> t, const crypto::Bytes& local_private,
                                                   const crypto::Bytes& claimed, Clock::time_point deadline) {
  crypto::Bytes local = local_private.substr(crypto::kEd25519SeedSize);
  t->SetReadDeadline(deadline);
  t->SetWriteDeadline(deadline);
  char m1[kMagic.size() + kX25519Size];
  KV_TRY(ReadFull(*t, m1, sizeof m1));
  // Checked before an ephemeral key is made or anything is signed, so a plain stream ends here.
  if (std::string_view(m1, kMagic.size()) != kMagic) return NewError("handshake: not a secured stream");
  std::string_view ea(m1 + kMagic.size(), kX25519Size);
  Ephemeral e;
  // claimed takes the opener's place and is only an assertion until sig_a is verified against it
  // below.
  std::string transcript = Transcript(claimed, local, ea, View(e.pub, sizeof e.pub));
  std::string m2(View(e.pub, sizeof e.pub));
  m2.append(crypto::Ed25519Sign(local_private, "responder" + transcript));
  KV_TRY(t->Write(m2.data(), m2.size()));
  char sig_a[crypto::kEd25519SignatureSize];
  KV_TRY(ReadFull(*t, sig_a, sizeof sig_a));
  if (!crypto::Ed25519Verify(claimed, "initiator" + transcript, std::string_view(sig_a, sizeof sig_a))) {
    return Errorf("handshake: the opener is not {}", crypto::HexEncode(claimed));
  }
  t->SetReadDeadline(std::nullopt);
  t->SetWriteDeadline(std::nullopt);
  return Finish(std::move(t), e, ea, transcript, false, local, claimed);
}

}  // namespace korvalin::yggconn
