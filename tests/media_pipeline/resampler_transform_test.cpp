/*
 * Drives ResamplerTransform from 48 kHz stereo float input to 16 kHz mono 16-bit output and checks
 * what reaches a RecordingSink. Each Harness configures and starts its own transform, then pushes
 * packets that point straight at test buffers. Input is cut into one-second blocks of 384 000
 * bytes. Output stamps start at the first packet's stamp and then advance by the frames already
 * sent. The tests cover the block size, the stamps, what stop and a restart flush, a sink that
 * throws, a sine crossing block joins without steps, and the configuration errors.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "media_pipeline/resampler_transform.h"
#include "recording_sink.h"
#include "signal_tools.h"

using namespace norva_meetings;

namespace {

constexpr int64_t T = 17339904000000000;
// Input frames are 2 × 32 bits = 8 bytes, so one second is 48 000 × 8 = 384 000 bytes. Output
// frames are 2 bytes, so one second is 32 000 bytes.
const MediaTypeDescription kIn{MediaType::pcm, {48000, 2, 32, 0, 0, 0}};
const MediaTypeDescription kOut{MediaType::pcm, {16000, 1, 16, 1, 0, 0}};

struct Harness {
  std::shared_ptr<test_support::RecordingSink> sink = std::make_shared<test_support::RecordingSink>();
  std::shared_ptr<ResamplerTransform> resampler = std::make_shared<ResamplerTransform>(sink);
  Harness() {
    resampler->config(kIn, kOut);
    resampler->start();
  }
  // The packet points into the caller's buffer. const is cast away only because the packet's data
  // field is a non-const byte pointer.
  void push(const void* data, size_t size, int64_t timestamp) {
    auto p = std::make_shared<MediaPacketSample>();
    p->timestamp = timestamp;
    p->data = static_cast<uint8_t*>(const_cast<void*>(data));
    p->size = size;
    resampler->push(0, p);
  }
};

TEST(ResamplerTransform, ConvertsOneSecondBlocksOnAContinuousTimeLine) {
  Harness h;
  std::vector<uint8_t> zeros(384000);
  h.push(zeros.data(), 383999, T);  // one byte short of a block: nothing yet
  EXPECT_TRUE(h.sink->received.empty());
  h.push(zeros.data(), 1, T + 123456789);  // later timestamps do not move the output time line
  ASSERT_EQ(h.sink->received.size(), 1u);
  EXPECT_EQ(h.sink->received[0].timestamp, T);
  // Output is 16-bit mono, so its frame count is the byte count divided by 2.
  const uint64_t firstFrames = h.sink->received[0].size / 2;
  EXPECT_NEAR(static_cast<double>(firstFrames), 16000, 40);  // minus what the filter holds back
  h.push(zeros.data(), 384000, 0);
  ASSERT_EQ(h.sink->received.size(), 2u);
  // The second block is stamped from the first block's output length, not from its own stamp of 0.
  // With exactly 16 000 frames this would be T + 16000 × 10 000 000 / 16 000 = T + 10 000 000, one
  // second in these ticks.
  EXPECT_EQ(h.sink->received[1].timestamp, T + static_cast<int64_t>(firstFrames * 10000000 / 16000));
}

TEST(ResamplerTransform, PartialBlocksWaitAndStopConvertsTheRemainder) {
  Harness h;
  std::vector<uint8_t> zeros(200000);
  // 200 000 bytes are 25 000 frames, under the 48 000 a block needs, so nothing is converted.
  h.push(zeros.data(), 200000, T);
  EXPECT_EQ(h.sink->totalBytes, 0u);
  h.push(zeros.data(), 200000, T + 1);
  EXPECT_EQ(h.sink->received.size(), 1u);  // one conversion, 16 000 bytes pending
  h.resampler->stop();
  // Everything came out: 400 000 bytes = 50 000 input frames = 16 666 output frames.
  EXPECT_NEAR(static_cast<double>(h.sink->totalBytes / 2), 50000 / 3.0, 1.0);
  EXPECT_GE(h.sink->received.size(), 2u);
  const auto& last = h.sink->received.back();
  uint64_t before = 0;
  for (size_t i = 0; i + 1 < h.sink->received.size(); ++i) before += h.sink->received[i].size / 2;
  // The last packet's stamp continues the time line from the frames of all earlier packets, so the
  // flushed remainder lines up with them.
  EXPECT_EQ(last.timestamp, T + static_cast<int64_t>(before * 10000000 / 16000));
}

TEST(ResamplerTransform, RestartDropsNothingAndReanchors) {
  Harness h;
  std::vector<uint8_t> zeros(100000);
  // 100 000 bytes are 12 500 input frames, less than a block, so only stop produces output.
  h.push(zeros.data(), zeros.size(), T);
  h.resampler->stop();
  const uint64_t afterFirstRun = h.sink->totalBytes;
  const size_t packetsOfFirstRun = h.sink->received.size();
  EXPECT_NEAR(static_cast<double>(afterFirstRun / 2), 12500 / 3.0, 1.0);
  h.resampler->start();
  h.push(zeros.data(), zeros.size(), T + 999);
  h.resampler->stop();
  ASSERT_GT(h.sink->received.size(), packetsOfFirstRun);
  // After start, the time line is taken again from the new first stamp, T + 999, instead of
  // continuing from the first run.
  EXPECT_EQ(h.sink->received[packetsOfFirstRun].timestamp, T + 999);
  // The same input gives exactly as many bytes as the first run, so nothing of the first run's
  // state carries over.
  EXPECT_EQ(h.sink->totalBytes, 2 * afterFirstRun);
}

// A sink that throws must get the same audio at the same time again, not a shifted copy.
TEST(ResamplerTransform, DownstreamThrowNeitherDuplicatesNorLosesAudio) {
  Harness reference;
  Harness h;
  // Three seconds of 440 Hz stereo sine: each second is 96 000 floats, or 384 000 bytes, one block
  // per push.
  const auto signal = test_support::sine(440, 48000, 48000 * 3, 2);
  // Only the first delivery to h's sink throws; the reference run never does.
  h.sink->throwNext = 1;
  for (int second = 0; second < 3; ++second) {
    const float* block = signal.data() + second * 96000;
    reference.push(block, 384000, T + second * 10000000LL);
    if (second == 0) {
      // The throw comes back through push itself. The later pushes must still leave h's sink with
      // the reference's bytes and stamps, so the refused block is neither dropped nor sent twice.
      EXPECT_THROW(h.push(block, 384000, T), std::runtime_error);
    } else {
      h.push(block, 384000, T + second * 10000000LL);
    }
  }
  reference.resampler->stop();
  h.resampler->stop();
  EXPECT_EQ(h.sink->bytes, reference.sink->bytes);
  ASSERT_EQ(h.sink->received.size(), reference.sink->received.size());
  for (size_t i = 0; i < h.sink->received.size(); ++i) {
    EXPECT_EQ(h.sink->received[i].timestamp, reference.sink->received[i].timestamp);
  }
}

TEST(ResamplerTransform, SineSurvivesWithoutSeamsBetweenBlocks) {
  Harness h;
  const double rate = 48000;
  // 193 000 frames: four whole blocks plus a 1000-frame tail that only stop converts.
  const size_t frames = 48000 * 4 + 1000;
  const auto signal = test_support::sine(1000, rate, frames, 2);
  const size_t packetBytes = 4096;  // a device-sized buffer; blocks end mid-packet
  const auto* bytes = reinterpret_cast<const uint8_t*>(signal.data());
  // signal.size() * 4 is the byte count of the float samples; min cuts the last packet short.
  for (size_t off = 0; off < signal.size() * 4; off += packetBytes) {
    h.push(bytes + off, std::min(packetBytes, signal.size() * 4 - off), T);
  }
  h.resampler->stop();
  const auto x = test_support::samples16(h.sink->bytes.data(), h.sink->bytes.size());
  ASSERT_NEAR(static_cast<double>(x.size()), frames / 3.0, 1.0);
  // The first and last 100 output frames are left out of the fit.
  const auto fit = test_support::fitSine(x, 1000, 16000, 100, x.size() - 100);
  EXPECT_GE(fit.snrDb, 60.0);
  // No step at the block seams (every 16 000 output frames, shifted by the filter delay).
  double seam = 0, elsewhere = 0;
  for (size_t i = 100; i < x.size() - 100; ++i) {
    const bool nearSeam = (i % 16000) < 64 || (i % 16000) > 16000 - 64;
    (nearSeam ? seam : elsewhere) = std::max(nearSeam ? seam : elsewhere, std::fabs(fit.residual[i]));
  }
  // 3.0 / 32768 is three steps of a 16-bit sample on samples16's scale. Seams get the same bound
  // as everywhere else, so a step at a join fails the seam check alone.
  EXPECT_LT(seam, 3.0 / 32768);
  EXPECT_LT(elsewhere, 3.0 / 32768);
}

TEST(ResamplerTransform, ConfigErrors) {
  struct Case {
    MediaTypeDescription in, out;
    const char* message;
  };
  const Case cases[] = {
      {{MediaType::wav, kIn.audioDesc}, kOut, "ResamplerTransform only supports raw PCM format"},
      {kIn, {MediaType::wav, kOut.audioDesc}, "ResamplerTransform only supports raw PCM format"},
      {{MediaType::pcm, {48000, 2, 32, 2, 0, 0}}, kOut, "Unsupported input sample format"},
      {kIn, {MediaType::pcm, {16000, 1, 16, 2, 0, 0}}, "Unsupported output sample format"},
      {{MediaType::pcm, {48000, 2, 8, 1, 0, 0}},
       kOut,
       "Failed to create audio converter OSStatus failed: 0x666d743f, 1718449215"},
  };
  for (const Case& c : cases) {
    // A fresh transform per case, so a failed config cannot affect the next case.
    ResamplerTransform r(std::make_shared<test_support::RecordingSink>());
    try {
      r.config(c.in, c.out);
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Pushing into a transform that was never configured is refused with a runtime_error, even with
  // a null sink and an empty packet.
  ResamplerTransform unconfigured(nullptr);
  auto p = std::make_shared<MediaPacketSample>();
  try {
    unconfigured.push(0, p);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Audio converter not initialized");
  }
}

}  // namespace
