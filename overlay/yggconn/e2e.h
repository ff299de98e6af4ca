#pragma once
// End-to-end security of a stream between two nodes, whatever nodes relay
// it. The two ends run a handshake over their node keys, then every byte
// travels in authenticated, encrypted records that only they can read:
//
//   opener    -> responder: "KVE1" || eA                      (36 bytes)
//   responder -> opener:    eB || sig_B("responder" || T)     (96 bytes)
//   opener    -> responder: sig_A("initiator" || T)           (64 bytes)
//
// eA and eB are fresh X25519 keys; T = "korvalin e2e v1" || A || B || eA ||
// eB with A and B the two ed25519 node keys; sig_X is X's ed25519 signature.
// Each side checks the other's signature against the key it expects (the
// key dialled, or the opener's key as the frames name it), so a relay can
// pose as neither end. BLAKE2b-512 keyed with X25519(eA, eB) over T gives
// one AES-256-GCM key per direction.
//
// Record: u32 header (bit 31: last record; low bits: length of what
// follows), then the ciphertext and its 16-byte tag. The nonce is the
// record's number in its direction and the header is authenticated, so
// records cannot be dropped, reordered, replayed or cut short unseen: a
// stream whose transport ends before the last record reads as an error, not
// as the end.

#include <chrono>
#include <memory>

#include "internal/context.h"
#include "internal/crypto.h"
#include "internal/errors.h"
#include "internal/http/stream.h"

namespace korvalin::yggconn {

// Plaintext bytes per record at most, so a record fits one frame.
inline constexpr size_t kMaxRecordPlaintext = 64 * 1024 - 4 - 16;

// Runs the opener's side over transport, a new stream to the node whose
// 32-byte key is remote. local_private: this node's 64-byte ed25519 key.
Result<std::unique_ptr<http::Stream>> SecureDial(std::unique_ptr<http::Stream> transport,
                                                 const crypto::Bytes& local_private, const crypto::Bytes& remote,
                                                 Clock::time_point deadline);
// Runs the responder's side; claimed is the key the opener says it has.
Result<std::unique_ptr<http::Stream>> SecureAccept(std::unique_ptr<http::Stream> transport,
                                                   const crypto::Bytes& local_private, const crypto::Bytes& claimed,
                                                   Clock::time_point deadline);

}  // namespace korvalin::yggconn
