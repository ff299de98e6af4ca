/*
 * Turns frames into bytes and back. AppendFrame writes a fixed header with big-endian integers
 * followed by the payload, and FrameReader::Next takes one frame at a time from the bytes gathered
 * so far, using the same offsets, so the two must change together.
 */
#include "overlay/yggconn/frame.h"

#include <cassert>

namespace korvalin::yggconn {

namespace {
void PutU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
uint32_t GetU32(const char* p) {
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}
}  // namespace

void AppendFrame(std::string& out, const FrameHeader& h, std::string_view payload) {
  // The length on the wire comes from the payload, not from h.length. The assert disappears in
  // NDEBUG builds, so callers must keep to these sizes.
  assert(h.src.size() == kKeySize && h.dst.size() == kKeySize && payload.size() <= kMaxFramePayload);
  out.reserve(out.size() + kFrameHeaderSize + payload.size());
  out.push_back(static_cast<char>(kFrameVersion));
  out.push_back(static_cast<char>(h.type));
  out.push_back(static_cast<char>(h.flags));
  out.push_back(static_cast<char>(h.hop_limit));
  PutU32(out, h.stream_id);
  PutU32(out, static_cast<uint32_t>(payload.size()));
  out.append(h.src);
  out.append(h.dst);
  out.append(payload);
}

// An empty result means either that more bytes are needed or that the header is bad; only the
// latter sets *error. A bad frame is not skipped, so calling again meets it again.
std::optional<FrameReader::Frame> FrameReader::Next(std::string* error) {
  if (buf_.size() - pos_ < kFrameHeaderSize) {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    return std::nullopt;
  }
  const char* p = buf_.data() + pos_;
  if (static_cast<uint8_t>(p[0]) != kFrameVersion) {
    *error = "unknown frame version " + std::to_string(static_cast<uint8_t>(p[0]));
    return std::nullopt;
  }
  uint8_t type = static_cast<uint8_t>(p[1]);
  if (type < static_cast<uint8_t>(FrameType::Open) || type > static_cast<uint8_t>(FrameType::Route)) {
    *error = "unknown frame type " + std::to_string(type);
    return std::nullopt;
  }
  uint32_t len = GetU32(p + 8);
  // Checked before waiting for the payload, so an oversized length is refused from the header
  // alone.
  if (len > kMaxFramePayload) {
    *error = "frame payload of " + std::to_string(len) + " bytes is too large";
    return std::nullopt;
  }
  if (buf_.size() - pos_ < kFrameHeaderSize + len) return std::nullopt;
  Frame f;
  f.header.type = static_cast<FrameType>(type);
  f.header.flags = static_cast<uint8_t>(p[2]);
  f.header.hop_limit = static_cast<uint8_t>(p[3]);
  f.header.stream_id = GetU32(p + 4);
  f.header.length = len;
  f.header.src.assign(p + 12, kKeySize);
  f.header.dst.assign(p + 44, kKeySize);
  f.payload.assign(p + kFrameHeaderSize, len);
  pos_ += kFrameHeaderSize + len;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return f;
}

}  // namespace korvalin::yggconn
