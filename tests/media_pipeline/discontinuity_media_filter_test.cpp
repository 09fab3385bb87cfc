/*
 * Tests DiscontinuityMediaFilter through Harness, which pushes packets backed by one 4096-byte
 * buffer into the filter and collects what reaches a RecordingSink. The cases cover when the
 * filter inserts zero-filled silence before a late packet, when it rewrites an early packet's
 * timestamp, how it drops empty packets, and how it splits long gaps into pieces. LogCapture
 * confirms the matching log lines.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "../support/log_capture.h"
#include "media_pipeline/discontinuity_media_filter.h"
#include "recording_sink.h"

using namespace norva_meetings;

namespace {

constexpr int64_t T = 17339904000000000;
// The format is 48 kHz, 2 channels and 32 bits, so one frame takes 8 bytes.
const AudioDescription kStereoFloat48k{48000, 2, 32, 0, 0, 0};

struct Harness {
  std::shared_ptr<test_support::RecordingSink> sink = std::make_shared<test_support::RecordingSink>();
  std::shared_ptr<DiscontinuityMediaFilter> filter;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(4096, 0x7F);
  explicit Harness(const AudioDescription& d = kStereoFloat48k)
      : filter(std::make_shared<DiscontinuityMediaFilter>(d, sink)) {}
  // A size of 0 sends a null data pointer. The packet is returned so a test can see a timestamp
  // the filter rewrote in place.
  std::shared_ptr<MediaPacketSample> push(int64_t timestamp, uint64_t size = 4096) {
    auto p = std::make_shared<MediaPacketSample>();
    p->timestamp = timestamp;
    p->data = size ? buffer.data() : nullptr;
    p->size = size;
    filter->push(0, p);
    return p;
  }
};

// 4096 bytes of 48 kHz stereo float: 512 frames, 106 666 units. Threshold: 833 units.
TEST(DiscontinuityMediaFilter, GapsAndOverlapsFromFourFramesOnAreMended) {
  struct Case {
    const char* name;
    int64_t offset;  // of the third packet from where the stream reached
    uint64_t silenceBytes;
    int64_t thirdTimestamp;
  };
  // This is the time at which the third packet is on time: two 106666-unit packets after T.
  const int64_t expected = T + 2 * 106666;
  // 833 late gives 833 × 48000 / 10,000,000 = 3.998 frames, truncated to 3 frames or 24 bytes.
  // 10000 late is exactly 48 frames. 2000 early is past the threshold, so the packet is restamped
  // to expected instead.
  const Case cases[] = {
      {"on time", 0, 0, expected},
      {"100 units late passes", 100, 0, expected + 100},
      {"100 units early passes", -100, 0, expected - 100},
      {"832 late passes", 832, 0, expected + 832},
      {"833 late is filled", 833, 3 * 8, expected + 833},
      {"1 ms late: 48 frames of silence", 10000, 48 * 8, expected + 10000},
      {"2000 early is moved", -2000, 0, expected},
  };
  for (const Case& c : cases) {
    test_support::LogCapture logs;
    Harness h;
    h.push(T);
    h.push(T + 106666);
    auto third = h.push(expected + c.offset);
    // The filter logs the discontinuity exactly when it either inserted silence or moved the
    // packet.
    const bool mended = c.silenceBytes != 0 || c.thirdTimestamp != expected + c.offset;
    EXPECT_EQ(logs.contains(el::Level::Error, "Discontinuity detected: lastTimestamp=" + std::to_string(T + 106666) +
                                                  ", expectedTimestamp=" + std::to_string(expected)),
              mended)
        << c.name;
    const auto& r = h.sink->received;
    ASSERT_EQ(r.size(), c.silenceBytes ? 4u : 3u) << c.name;
    if (c.silenceBytes) {
      EXPECT_EQ(r[2].timestamp, expected) << c.name;
      EXPECT_EQ(r[2].size, c.silenceBytes) << c.name;
      // The silence bytes follow the first two 4096-byte packets in the sink's byte record.
      EXPECT_TRUE(std::all_of(h.sink->bytes.begin() + 2 * 4096, h.sink->bytes.begin() + 2 * 4096 + c.silenceBytes,
                              [](uint8_t b) { return b == 0; }));
      EXPECT_TRUE(logs.contains(el::Level::Info, "Generated silence packet from " + std::to_string(expected) + " to " +
                                                     std::to_string(expected + c.offset)));
    }
    EXPECT_EQ(third->timestamp, c.thirdTimestamp) << c.name;
    EXPECT_EQ(r.back().timestamp, c.thirdTimestamp) << c.name;
    // In this case the packet itself was restamped, which the third->timestamp check above already
    // confirmed.
    if (c.offset == -2000) {
      EXPECT_TRUE(logs.contains(el::Level::Info, "Corrected packet timestamp to " + std::to_string(expected)));
      // The next packet is expected after the corrected one.
      h.push(expected + 106666);
      EXPECT_EQ(h.sink->received.size(), 4u);
    }
  }
}

// A zero-size packet is not forwarded and does not move the expected time, so a packet at T +
// 106666 is still on time after it.
TEST(DiscontinuityMediaFilter, EndOfStreamPacketsStopHere) {
  Harness h;
  h.push(T);
  h.push(T + 5000000, 0);
  EXPECT_EQ(h.sink->received.size(), 1u);
  h.push(T + 106666);  // the empty packet changed nothing
  EXPECT_EQ(h.sink->received.size(), 2u);
}

// A long gap is filled in pieces of at most a second from one buffer, timed back to back.
TEST(DiscontinuityMediaFilter, LongGapIsFilledInBoundedPieces) {
  Harness h;
  h.sink->keepBytes = false;
  h.push(T);
  const int64_t expected = T + 106666;
  // The gap is 36,000,005,000 units: 3600 whole one-second pieces plus a 24-frame remainder, hence
  // 3601 silence packets between the two real ones.
  const int64_t gap = 3600LL * 10000000 + 5000;  // an hour and half a millisecond
  h.push(expected + gap);
  const auto& r = h.sink->received;
  ASSERT_EQ(r.size(), 1u + 3601 + 1);
  uint64_t silence = 0;
  for (size_t i = 1; i + 1 < r.size(); ++i) {
    EXPECT_LE(r[i].size, 48000u * 8);
    // Each piece is stamped at expected plus the silence already sent, converted from frames to
    // units, so the pieces are back to back.
    EXPECT_EQ(r[i].timestamp, expected + static_cast<int64_t>(silence / 8) * 10000000 / 48000);
    silence += r[i].size;
  }
  EXPECT_EQ(silence, static_cast<uint64_t>(gap * 48000 / 10000000) * 8);
}

// (to - from) x rate does not fit 64 bits here; the frame count must still be exact.
TEST(DiscontinuityMediaFilter, GapArithmeticDoesNotOverflow) {
  // At 1 MHz mono 8-bit, one byte is one frame and lasts 10 units, so 1000 bytes span 10000 units.
  const AudioDescription fast{1000000, 1, 8, 1, 0, 0};
  Harness h(fast);
  h.sink->keepBytes = false;
  h.push(T, 1000);
  const int64_t expected = T + 10000;
  // The gap is 9.504e12 units; multiplied by the 1,000,000 rate it exceeds the signed 64-bit
  // maximum of about 9.22e18.
  const int64_t gap = 11LL * 24 * 3600 * 10000000;  // eleven days
  h.push(expected + gap, 1000);
  // The silence must be exactly gap / 10 bytes, one byte per 10-unit frame, plus the two real
  // 1000-byte packets.
  EXPECT_EQ(h.sink->totalBytes, 2000u + static_cast<uint64_t>(gap / 10));
}

}  // namespace
