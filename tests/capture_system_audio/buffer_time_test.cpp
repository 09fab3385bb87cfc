// When a captured buffer ends, on synthetic clocks, and what the stream output does with a sample:
// the PCM buffer and its time for the handler, or nothing.
#include <gtest/gtest.h>

#include <ScreenCaptureSim/Control.h>

#include <optional>
#include <vector>

#include "BufferTime.h"
#include "CaptureCore.h"

namespace {

namespace sim = screencapture_sim;
using norva_system_audio::BufferClocks;
using norva_system_audio::bufferEndUnixTime;
using norva_system_audio::CaptureCoreStreamOutput;
using norva_system_audio::FrameSequence;

// Unix time U, host time H, and a stream clock that lies `offset` seconds behind the host's.
BufferClocks Clocks(double unixNow, double hostNow, double offset) {
  return {unixNow, hostNow, [offset](CMTime t) { return CMTimeGetSeconds(t) + offset; }};
}

TEST(BufferTime, IsTheBuffersEndMovedFromTheHostClockOntoTheWallClock) {
  const BufferClocks clocks = Clocks(1700000000.25, 5000.5, 4000.0);
  // Ends 10 s + 290 frames into the stream: E = 4010.018125 on the host clock.
  EXPECT_DOUBLE_EQ(bufferEndUnixTime(CMTimeMake(160000, 16000), CMTimeMake(290, 16000), clocks),
                   1700000000.25 - 5000.5 + 4010.018125);
  // A duration of value 0 stamps the buffer at its presentation time.
  EXPECT_DOUBLE_EQ(bufferEndUnixTime(CMTimeMake(160000, 16000), CMTimeMake(0, 16000), clocks),
                   1700000000.25 - 5000.5 + 4010.0);
  // Durations in another timescale add exactly.
  EXPECT_DOUBLE_EQ(bufferEndUnixTime(CMTimeMake(1, 2), CMTimeMake(250000000, 1000000000), Clocks(10, 0, 0)), 10.75);
}

class FixedClocks : public norva_system_audio::IClockSource {
 public:
  explicit FixedClocks(std::optional<BufferClocks> clocks) : clocks_(std::move(clocks)) {}
  std::optional<BufferClocks> read(SCStream&) const override { return clocks_; }

 private:
  std::optional<BufferClocks> clocks_;
};

struct Handed {
  AVAudioPCMBufferPtr buffer;
  double time = 0;
};

class StreamOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset(sim::Screen::Empty);
    auto display = std::make_shared<SCDisplay>();
    display->displayID = 1;
    stream_ = SCStream::initWithFilter(SCContentFilter::initWithDisplay(display, {}), SCStreamConfiguration());
  }
  void TearDown() override { stream_.reset(); }

  // Hands one audio sample to an output reading `clocks`; returns what reached the handler and
  // what was printed.
  std::vector<Handed> Deliver(std::optional<BufferClocks> clocks, const sim::AudioSampleSpec& spec,
                              std::string* printed) {
    std::vector<Handed> handed;
    CaptureCoreStreamOutput output(std::make_shared<FrameSequence>(), std::make_shared<FixedClocks>(clocks));
    output.pcmBufferHandler = [&](const AVAudioPCMBufferPtr& buffer, double time) { handed.push_back({buffer, time}); };
    const std::shared_ptr<opaqueCMSampleBuffer> sample = sim::makeAudioSample(spec);
    testing::internal::CaptureStdout();
    output.didOutputSampleBuffer(*stream_, sample.get(), SCStreamOutputTypeAudio);
    *printed = testing::internal::GetCapturedStdout();
    return handed;
  }

  SCStreamPtr stream_;
};

TEST_F(StreamOutputTest, HandsTheSamplesOnWithTheirEndTime) {
  sim::AudioSampleSpec spec;
  spec.channels = {{0.5f, -0.25f, 1.5f}};
  spec.presentationTime = CMTimeMake(32000, 16000);
  std::string printed;
  const std::vector<Handed> handed = Deliver(Clocks(1000, 100, 50), spec, &printed);
  EXPECT_EQ(printed, "");
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_DOUBLE_EQ(handed[0].time, 1000 - 100 + 50 + 2 + 3.0 / 16000);
  const AVAudioPCMBuffer& buffer = *handed[0].buffer;
  EXPECT_EQ(buffer.format()->sampleRate(), 16000);
  ASSERT_EQ(buffer.frameLength(), 3u);
  ASSERT_TRUE(buffer.floatChannelData());
  EXPECT_EQ(std::vector<float>(buffer.floatChannelData()[0], buffer.floatChannelData()[0] + 3), spec.channels[0]);
}

TEST_F(StreamOutputTest, WithoutAClockTheBufferIsDropped) {
  sim::AudioSampleSpec spec;
  spec.channels = {{0.5f}};
  std::string printed;
  EXPECT_TRUE(Deliver(std::nullopt, spec, &printed).empty());
  EXPECT_EQ(printed, "No clock available\n");
}

TEST_F(StreamOutputTest, OnlyUsableSamplesReachTheHandler) {
  std::string printed;
  sim::AudioSampleSpec noFormat;
  noFormat.channels = {{0.5f, 0.5f}};
  noFormat.withFormat = false;
  EXPECT_TRUE(Deliver(Clocks(0, 0, 0), noFormat, &printed).empty());

  // A buffer of 0 frames is handed on: it adds nothing, stamped at its presentation time.
  sim::AudioSampleSpec empty;
  empty.channels = {{}};
  empty.presentationTime = CMTimeMake(8000, 16000);
  empty.duration = CMTimeMake(0, 16000);
  const std::vector<Handed> handed = Deliver(Clocks(10, 0, 0), empty, &printed);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].buffer->frameLength(), 0u);
  EXPECT_DOUBLE_EQ(handed[0].time, 10.5);
}

}  // namespace
