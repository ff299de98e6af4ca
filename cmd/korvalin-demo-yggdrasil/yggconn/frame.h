#pragma once
// The frame carried inside a link's TLS session. A stream's OPEN names the
// node that opened it and the node it is for; a node that is neither opens
// a stream onward along its route and relays between the two. Later frames
// of a stream are known by their stream ID on the link.
//
//   0  u8  version (2)
//   1  u8  type
//   2  u8  flags
//   3  u8  hop limit
//   4  u32 stream ID (big-endian), chosen by the node that opened it
//   8  u32 payload length (big-endian)
//  12  32  source node key
//  44  32  destination node key
//  76  payload

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvalin::yggconn {

inline constexpr uint8_t kFrameVersion = 2;
inline constexpr size_t kFrameHeaderSize = 76;
inline constexpr size_t kKeySize = 32;
// Largest payload a frame may carry; larger lengths end the link.
inline constexpr uint32_t kMaxFramePayload = 64 * 1024;
// Relays a stream may pass through; each relay lowers it by one.
inline constexpr uint8_t kDefaultHopLimit = 64;
// Credit every stream starts with in each direction before any WINDOW frame.
inline constexpr uint32_t kInitialStreamWindow = 64 * 1024;

enum class FrameType : uint8_t {
  Open = 1,    // a new stream from source to destination
  Data = 2,    // payload bytes; consumes the receiver's credit
  Window = 3,  // payload: u32 more bytes the sender of this frame will accept;
               // 0 bytes on stream ID 0 (which no stream has) is a keep-alive
  Close = 4,   // the sender will neither send nor read any more
  Reset = 5,   // the stream is refused or aborted; payload: reason text
  GoAway = 6,  // link-wide (stream ID 0): the sender opens no more streams
               // on this link; it ends once both sides said so and no
               // stream is left
  Route = 7,   // link-wide (stream ID 0): route announcements (route.h)
};

// Set on frames sent by the node that opened the stream, so stream IDs
// chosen by each end never collide.
inline constexpr uint8_t kFlagFromOpener = 0x01;

struct FrameHeader {
  FrameType type = FrameType::Data;
  uint8_t flags = 0;
  uint8_t hop_limit = kDefaultHopLimit;
  uint32_t stream_id = 0;
  uint32_t length = 0;
  std::string src;  // kKeySize bytes
  std::string dst;  // kKeySize bytes
};

// Appends a frame (header and payload) to out.
void AppendFrame(std::string& out, const FrameHeader& h, std::string_view payload);

// Splits a byte stream into frames.
class FrameReader {
 public:
  struct Frame {
    FrameHeader header;
    std::string payload;
  };
  void Feed(const char* data, size_t n) { buf_.append(data, n); }
  // The next whole frame; nullopt when more bytes are needed. Sets *error
  // (and returns nullopt) when the bytes cannot be a frame.
  std::optional<Frame> Next(std::string* error);

 private:
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace korvalin::yggconn
