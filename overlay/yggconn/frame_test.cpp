/*
 * Exercises the frame writer and reader together, then the multicast beacon's encoding. Valid
 * input must come back unchanged, and input with one thing altered must be refused.
 */
#include "overlay/yggconn/frame.h"

#include <gtest/gtest.h>

#include "overlay/yggconn/multicast.h"

namespace korvalin::yggconn {
namespace {

// Leaves hop_limit unset, so the round trip also checks the default value in FrameHeader.
FrameHeader Header(FrameType t, uint32_t id) {
  FrameHeader h;
  h.type = t;
  h.flags = kFlagFromOpener;
  h.stream_id = id;
  h.src = std::string(kKeySize, 'a');
  h.dst = std::string(kKeySize, 'b');
  return h;
}

TEST(FrameTest, RoundTripByteByByte) {
  std::string wire;
  AppendFrame(wire, Header(FrameType::Open, 7), {});
  AppendFrame(wire, Header(FrameType::Data, 7), "hello");
  // This frame covers two edges: the largest payload allowed, and a stream ID whose high bytes
  // would come out wrong if chars were sign-extended.
  AppendFrame(wire, Header(FrameType::Data, 0xfffffffe), std::string(kMaxFramePayload, 'x'));

  // Fed a byte at a time, the reader still finds the same frames.
  FrameReader r;
  std::vector<FrameReader::Frame> got;
  std::string err;
  for (char c : wire) {
    r.Feed(&c, 1);
    while (auto f = r.Next(&err)) got.push_back(std::move(*f));
    // An incomplete frame must give no frame and no error, so err has to stay empty after every
    // byte.
    ASSERT_TRUE(err.empty()) << err;
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].header.type, FrameType::Open);
  EXPECT_EQ(got[1].payload, "hello");
  EXPECT_EQ(got[1].header.src, std::string(kKeySize, 'a'));
  EXPECT_EQ(got[1].header.dst, std::string(kKeySize, 'b'));
  EXPECT_EQ(got[1].header.flags, kFlagFromOpener);
  EXPECT_EQ(got[1].header.hop_limit, kDefaultHopLimit);
  EXPECT_EQ(got[2].header.stream_id, 0xfffffffeu);
  EXPECT_EQ(got[2].payload.size(), kMaxFramePayload);
}

TEST(FrameTest, MalformedHeadersAreRefused) {
  std::string good;
  AppendFrame(good, Header(FrameType::Data, 1), "x");
  struct Case {
    const char* name;
    size_t offset;
    char value;
    const char* why;
  } cases[] = {
      {"version", 0, 9, "unknown frame version"},
      {"type zero", 1, 0, "unknown frame type"},
      {"type high", 1, 8, "unknown frame type"},
      {"huge length", 8, 0x7f, "too large"},
  };
  // Each case changes one byte of a valid frame. Offset 8 is the top byte of the length, so 0x7f
  // turns the length 1 into 0x7f000001.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wire = good;
    wire[c.offset] = c.value;
    FrameReader r;
    r.Feed(wire.data(), wire.size());
    std::string err;
    EXPECT_FALSE(r.Next(&err).has_value());
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
  }
}

TEST(BeaconTest, Format) {
  Beacon b{std::string(32, '\x07'), 9001};
  std::string wire = EncodeBeacon(b);
  EXPECT_EQ(wire.size(), 39u);
  std::optional<Beacon> back = DecodeBeacon(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key, b.key);
  EXPECT_EQ(back->port, 9001);
  // The last two cases keep the right length of 39, so they are refused for their content: a
  // different prefix, and two zero bytes at the end.
  for (std::string bad : {std::string(), wire.substr(1), wire + "x", "XVYG" + wire.substr(4),
                          wire.substr(0, 37) + std::string(2, '\0')}) {
    EXPECT_FALSE(DecodeBeacon(bad));
  }
}

}  // namespace
}  // namespace korvalin::yggconn
