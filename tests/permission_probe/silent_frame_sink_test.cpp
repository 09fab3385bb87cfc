// The silent-frame counter: whole 10-ms frames per packet, a frame silent only when no sample goes
// above the threshold, the remainder of a packet dropped and logged, and the formats it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "../support/quiet_logs.h"
#include "media_pipeline/silent_frame_sink_mac.h"

using namespace norva_meetings;
using test_support::LogCapture;

namespace {

// Each description's fourth field is what the refusal cases vary: with 32 bits only 0 is accepted,
// and with 16 bits only 1. At a rate of 48000 the sink takes 480 samples per 10-ms frame, so a
// frame of floats is 480 × 4 = 1920 bytes whatever the second field holds.
const AudioDescription kFloat48k{48000, 2, 32, 0, 8, 384000};
const AudioDescription kInt16At16k{16000, 1, 16, 1, 2, 32000};

template <typename Sample>
std::shared_ptr<MediaPacketSample> packetOf(std::vector<Sample>& samples, size_t extraBytes = 0) {
  return std::make_shared<MediaPacketSample>(
      MediaPacketSample{0, reinterpret_cast<uint8_t*>(samples.data()), samples.size() * sizeof(Sample) - extraBytes});
}

// The two counters copied out of the shared record after the sink has stopped.
struct Counted {
  uint64_t total;
  uint64_t silent;
};

// Pushes the packets into a started sink and returns the counts.
Counted countPackets(const AudioDescription& format, const std::vector<std::shared_ptr<MediaPacketSample>>& packets,
                     float threshold = 0.0f) {
  // The record is shared with the sink, so its counts can still be read here once the sink has
  // gone out of scope.
  auto result = std::make_shared<FrameAnalysisResult>();
  // The constructor may print its frame-size line to standard output (see
  // TheFrameSizeLineGoesWhereTheLogsGo); capturing it keeps that line out of the test's output,
  // and the text is then thrown away.
  testing::internal::CaptureStdout();
  SilentFrameSinkMac sink(format, result, threshold);
  testing::internal::GetCapturedStdout();
  // Pushes come only after start, which zeroes the record.
  sink.start();
  for (const auto& packet : packets) sink.push(0, packet);
  // Stop comes before the counts are read; it is also where they are logged.
  sink.stop();
  return {result->totalFrames, result->silentFrames};
}

}  // namespace

// Worked remainders at 1920 bytes a frame: 500 floats are 2000 bytes, one frame and 80 left over;
// 479 floats are 1916 bytes, no frame at all; 1441 floats less 2 bytes are 5762 bytes, three
// frames and 2 left over. So the leftover is not rounded to whole samples.
TEST(SilentFrameSink, CountsWholeFramesAndLogsWhatIsLeftOfAPacket) {
  struct Case {
    const char* name;
    size_t floats;
    size_t trimBytes;
    uint64_t frames;
    std::string remainder;  // empty: no line
  } cases[] = {
      {"one frame exactly", 480, 0, 1, ""},
      {"a frame and 80 bytes", 500, 0, 1, "SilentFrameSinkMac: Remaining unprocessed bytes in packet: 80"},
      {"shorter than a frame", 479, 0, 0, "SilentFrameSinkMac: Remaining unprocessed bytes in packet: 1916"},
      {"three frames and a partial float", 1441, 2, 3, "SilentFrameSinkMac: Remaining unprocessed bytes in packet: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> samples(c.floats, 0.0f);
    LogCapture logs;
    // Every sample is zero and the threshold is 0, so every counted frame is silent and the silent
    // count must equal the frame count.
    const Counted counted = countPackets(kFloat48k, {packetOf(samples, c.trimBytes)});
    EXPECT_EQ(counted.total, c.frames);
    EXPECT_EQ(counted.silent, c.frames);
    // A packet that fills whole frames exactly must log no remainder line.
    const auto lines = logs.find(el::Level::Info, "SilentFrameSinkMac: Remaining");
    if (c.remainder.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.remainder});
    }
  }
}

TEST(SilentFrameSink, AFrameIsSilentOnlyWhenNoSampleIsAboveTheThreshold) {
  // Frames never span packets: each packet below is one frame of 480 floats.
  std::vector<float> zeros(480, 0.0f);
  // Negative zero has magnitude zero, so it is silence just as positive zero is.
  std::vector<float> negativeZeros(480, -0.0f);
  std::vector<float> tiny(480, 0.0f);
  // A single tiny sample anywhere in the frame, of either sign, makes the frame loud at threshold
  // 0. So the test is on magnitude and strictly above the threshold.
  tiny[479] = 1.0e-30f;
  std::vector<float> negativeTiny(480, 0.0f);
  negativeTiny[0] = -1.0e-30f;
  const Counted atZero =
      countPackets(kFloat48k, {packetOf(zeros), packetOf(negativeZeros), packetOf(tiny), packetOf(negativeTiny)});
  EXPECT_EQ(atZero.total, 4u);
  // Only the zeros and the negative zeros are silent.
  EXPECT_EQ(atZero.silent, 2u);

  std::vector<float> quiet(480, 0.001f);
  std::vector<float> loud(480, 0.0f);
  loud[10] = -0.5f;
  // At 0.01, a constant 0.001 stays silent, while a single -0.5 is loud by its magnitude.
  const Counted atThreshold = countPackets(kFloat48k, {packetOf(quiet), packetOf(loud)}, 0.01f);
  EXPECT_EQ(atThreshold.total, 2u);
  EXPECT_EQ(atThreshold.silent, 1u);
}

TEST(SilentFrameSink, SixteenBitFramesCompareTheTruncatedThreshold) {
  // At 16 kHz a frame is 160 samples.
  std::vector<int16_t> lowest(160, 0);
  lowest[80] = -32768;
  std::vector<int16_t> ones(160, 1);
  std::vector<int16_t> zeros(160, 0);
  // At threshold 0, the frame holding -32768 is loud, the all-ones frame is loud and only the
  // zeros are silent.
  const Counted strict = countPackets(kInt16At16k, {packetOf(lowest), packetOf(ones), packetOf(zeros)});
  EXPECT_EQ(strict.total, 3u);
  EXPECT_EQ(strict.silent, 1u);
  // 1.9 counts as 1: samples of magnitude 1 are silence, -32768 is not.
  const Counted lenient = countPackets(kInt16At16k, {packetOf(lowest), packetOf(ones), packetOf(zeros)}, 1.9f);
  // Truncated to 1, the threshold now lets the all-ones frame count as silence beside the zeros,
  // while -32768 stays loud.
  EXPECT_EQ(lenient.silent, 2u);
}

TEST(SilentFrameSink, PacketsWithoutDataAreLoggedAndCountNothing) {
  std::vector<float> zeros(480, 0.0f);
  const uint8_t byte = 0;
  LogCapture logs;
  const Counted counted = countPackets(
      kFloat48k,
      {nullptr, std::make_shared<MediaPacketSample>(),
       std::make_shared<MediaPacketSample>(MediaPacketSample{0, const_cast<uint8_t*>(&byte), 0}), packetOf(zeros)});
  EXPECT_EQ(counted.total, 1u);
  EXPECT_EQ(logs.find(el::Level::Error, "SilentFrameSinkMac: Invalid packet").size(), 3u);
}

// The frame size goes to standard output where the log lines go there too (the engine), else into
// the log only (an addon whose host passed logToStdout false).
TEST(SilentFrameSink, TheFrameSizeLineGoesWhereTheLogsGo) {
  // 480 is 48000 samples a second times 10 ms.
  const std::string line = "SilentFrameSinkBase initialized with frame size: 480 samples for 10 ms frames.";
  for (const bool logsToStdout : {true, false}) {
    SCOPED_TRACE(logsToStdout);
    test_support::LogsToStandardOutput logs(logsToStdout);
    LogCapture captured;
    testing::internal::CaptureStdout();
    SilentFrameSinkMac sink(kFloat48k, std::make_shared<FrameAnalysisResult>(), 0.0f);
    // With stdout logging on, the line goes to standard output with a newline. With it off, the
    // line goes into the log instead, never to both.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), logsToStdout ? line + "\n" : "");
    EXPECT_EQ(captured.find(el::Level::Info, line).size(), logsToStdout ? 0u : 1u);
  }
}

TEST(SilentFrameSink, StartZeroesTheSharedCountsAndStopLogsThem) {
  // The record starts at 7 total and 3 silent. Construction leaves these untouched, and only start
  // zeroes them.
  auto result = std::make_shared<FrameAnalysisResult>(FrameAnalysisResult{7, 3});
  testing::internal::CaptureStdout();
  SilentFrameSinkMac sink(kFloat48k, result, 0.0f);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(result->totalFrames, 7u);
  sink.start();
  EXPECT_EQ(result->totalFrames, 0u);
  EXPECT_EQ(result->silentFrames, 0u);
  std::vector<float> samples(960, 0.0f);
  // Sample 600 falls in the second 480-sample frame (480 to 959), so that frame is loud and only
  // the first of the two frames is silent.
  samples[600] = 0.25f;
  sink.push(0, packetOf(samples));
  LogCapture logs;
  sink.stop();
  // Stop logs both counts at Info, each message ending in a newline.
  EXPECT_EQ(logs.find(el::Level::Info, "SilentFrameSinkBase:"),
            (std::vector<std::string>{"SilentFrameSinkBase: Total frames processed: 2\n",
                                      "SilentFrameSinkBase: Silent frames detected: 1\n"}));
  // The record outlives the sink for whoever holds it.
  EXPECT_EQ(result->silentFrames, 1u);
}

TEST(SilentFrameSink, ARateTooLowForOneSamplePerFrameCountsNothingAndSaysSoOnce) {
  std::vector<float> samples(1000, 0.5f);
  LogCapture logs;
  // At 50 Hz a 10-ms frame is half a sample, so it holds none. Two packets arrive, yet the warning
  // appears once.
  const Counted counted = countPackets({50, 1, 32, 0, 4, 200}, {packetOf(samples), packetOf(samples)});
  EXPECT_EQ(counted.total, 0u);
  EXPECT_EQ(logs.count(el::Level::Warning, "holds no sample at 50 Hz"), 1u);
}

TEST(SilentFrameSink, RefusesAnEmptyRecordAndOtherFormats) {
  struct Case {
    AudioDescription format;
    bool withRecord;
    const char* message;
  } cases[] = {
      {kFloat48k, false, "SilentFrameSinkBase requires a valid shared FrameAnalysisResult"},
      // The record is checked first.
      {{48000, 2, 24, 1, 6, 0}, false, "SilentFrameSinkBase requires a valid shared FrameAnalysisResult"},
      {{48000, 2, 24, 1, 6, 0}, true, "SilentFrameSinkBase only supports 16-bit signed int or 32-bit float samples."},
      {{48000, 2, 32, 1, 8, 0}, true, "SilentFrameSinkBase only supports 16-bit signed int or 32-bit float samples."},
      {{48000, 2, 16, 0, 4, 0}, true, "SilentFrameSinkBase only supports 16-bit signed int or 32-bit float samples."},
      {{48000, 2, 16, 2, 4, 0}, true, "SilentFrameSinkBase only supports 16-bit signed int or 32-bit float samples."},
  };
  for (const Case& c : cases) {
    try {
      // The record is checked before the format: the second case has both wrong and gets the
      // record message.
      SilentFrameSinkMac sink(c.format, c.withRecord ? std::make_shared<FrameAnalysisResult>() : nullptr, 0.0f);
      ADD_FAILURE() << "made a sink for " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}
