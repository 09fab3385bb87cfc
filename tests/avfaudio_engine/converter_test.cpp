// The converter keeps its filter state from call to call: a signal fed in small buffers comes out
// as it does in one piece, and the end of the stream lets the tail out.
#include <AVFAudio/AVAudioConverter.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Each sample's phase comes from its absolute frame index first + i, so buffers built with first =
// 0, 512, 1024 and so on join into one continuous 0.5-amplitude sine, the same as one buffer built
// with first = 0. Samples are written at i * stride within each channel's pointer.
AVAudioPCMBufferPtr sineBuffer(const AVAudioFormatPtr& format, size_t first, size_t frames, double frequency) {
  AVAudioPCMBufferPtr b = AVAudioPCMBuffer::initWithPCMFormat(format, static_cast<AVAudioFrameCount>(frames));
  // The buffer is created with a capacity only. Setting the frame length marks every frame as
  // filled, so the converter reads all of them.
  b->setFrameLength(static_cast<AVAudioFrameCount>(frames));
  for (AVAudioChannelCount c = 0; c < format->channelCount(); ++c)
    for (size_t i = 0; i < frames; ++i)
      b->floatChannelData()[c][i * b->stride()] = static_cast<float>(
          0.5 * std::sin(2 * M_PI * frequency * static_cast<double>(first + i) / format->sampleRate()));
  return b;
}

// Feeds `input` to the converter once, then reports no data for now (or the end of the stream).
std::vector<int16_t> convert(AVAudioConverter& converter, const AVAudioPCMBufferPtr& input, bool end,
                             AVAudioConverterOutputStatus* statusOut = nullptr) {
  // 16384 frames is more than the 10240 that the whole 30720-frame input yields at 16 kHz, so a
  // single call can return all of the output.
  AVAudioPCMBufferPtr out = AVAudioPCMBuffer::initWithPCMFormat(converter.outputFormat(), 16384);
  bool given = false;
  NSErrorPtr error;
  const AVAudioConverterOutputStatus status =
      converter.convertToBuffer(*out, &error, [&](AVAudioPacketCount, AVAudioConverterInputStatus* s) {
        // A null `input` skips the data and only reports the status, which is how the tail is
        // drained.
        if (!given && input) {
          given = true;
          *s = AVAudioConverterInputStatus_HaveData;
          return input;
        }
        *s = end ? AVAudioConverterInputStatus_EndOfStream : AVAudioConverterInputStatus_NoDataNow;
        return AVAudioPCMBufferPtr();
      });
  EXPECT_NE(status, AVAudioConverterOutputStatus_Error) << (error ? error->localizedDescription : "");
  if (statusOut) *statusOut = status;
  // Only channel 0 is read because every output format here is mono int16. frameLength is the
  // number of frames actually produced.
  const int16_t* samples = out->int16ChannelData()[0];
  return std::vector<int16_t>(samples, samples + out->frameLength());
}

TEST(ConverterTest, SmallBuffersComeOutAsOnePieceDoesWithNoFrameLost) {
  const AVAudioFormatPtr in = AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatFloat32, 48000, 1, false);
  const AVAudioFormatPtr out = AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatInt16, 16000, 1, false);
  const size_t buffers = 60;
  AVAudioConverterPtr pieces = AVAudioConverter::initFromFormat(in, out);
  AVAudioConverterPtr whole = AVAudioConverter::initFromFormat(in, out);
  ASSERT_TRUE(pieces && whole);
  std::vector<int16_t> fromPieces;
  for (size_t i = 0; i < buffers; ++i) {
    AVAudioConverterOutputStatus status;
    const std::vector<int16_t> part = convert(*pieces, sineBuffer(in, i * 512, 512, 440), false, &status);
    // Every piece must end as InputRanDry, not EndOfStream, because the block answers NoDataNow
    // after its one buffer.
    EXPECT_EQ(status, AVAudioConverterOutputStatus_InputRanDry);
    fromPieces.insert(fromPieces.end(), part.begin(), part.end());
  }
  // Without this final EndOfStream call, the frames still held in the filter would be missing and
  // fromPieces would fall short of 10240.
  const std::vector<int16_t> tail = convert(*pieces, nullptr, true);
  fromPieces.insert(fromPieces.end(), tail.begin(), tail.end());
  std::vector<int16_t> fromWhole = convert(*whole, sineBuffer(in, 0, buffers * 512, 440), true);
  // 30720 frames at 48 kHz are exactly 10240 at 16 kHz.
  EXPECT_EQ(fromPieces.size(), 10240u);
  // The comparison is exact, sample for sample, so splitting the input into pieces must not change
  // a single output value.
  EXPECT_EQ(fromPieces, fromWhole);
  // After its end the converter starts afresh.
  AVAudioConverterOutputStatus status;
  // A second end with no data yields no frames and reports EndOfStream again.
  EXPECT_TRUE(convert(*pieces, nullptr, true, &status).empty());
  EXPECT_EQ(status, AVAudioConverterOutputStatus_EndOfStream);
  // Converting the whole signal again must match the fresh converter exactly, so no filter state
  // survives the end.
  EXPECT_EQ(convert(*pieces, sineBuffer(in, 0, buffers * 512, 440), true), fromWhole);
}

// Both formats run at 16 kHz, so only channel mixing and the float-to-int16 step are tested.
TEST(ConverterTest, PlanarChannelsAreAveragedIntoMonoAndMismatchedInputIsAnError) {
  const AVAudioFormatPtr stereo = AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatFloat32, 16000, 2, false);
  const AVAudioFormatPtr mono = AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatInt16, 16000, 1, false);
  AVAudioConverterPtr converter = AVAudioConverter::initFromFormat(stereo, mono);
  ASSERT_TRUE(converter);
  AVAudioPCMBufferPtr b = AVAudioPCMBuffer::initWithPCMFormat(stereo, 4);
  b->setFrameLength(4);
  const float left[] = {0.2f, -0.5f, 1.0f, 0.0f};
  const float right[] = {0.4f, 0.5f, 0.0f, -1.0f};
  for (int i = 0; i < 4; ++i) {
    b->floatChannelData()[0][i] = left[i];
    b->floatChannelData()[1][i] = right[i];
  }
  const std::vector<int16_t> samples = convert(*converter, b, true);
  ASSERT_EQ(samples.size(), 4u);
  // The averages of each left/right pair: (0.2+0.4)/2 = 0.3, (-0.5+0.5)/2 = 0, (1.0+0)/2 = 0.5,
  // (0-1)/2 = -0.5.
  const double expected[] = {0.3, 0.0, 0.5, -0.5};
  // Dividing by 32768 maps int16 back to [-1, 1). The tolerance allows two int16 steps of
  // rounding.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(samples[i] / 32768.0, expected[i], 2.0 / 32768) << i;

  // This is a 44.1 kHz buffer given to a converter built for 16 kHz input. It must yield Error
  // with a described NSError rather than being converted.
  AVAudioPCMBufferPtr wrong =
      sineBuffer(AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatFloat32, 44100, 2, false), 0, 64, 440);
  AVAudioPCMBufferPtr out = AVAudioPCMBuffer::initWithPCMFormat(mono, 64);
  NSErrorPtr error;
  const auto status = converter->convertToBuffer(*out, &error, [&](AVAudioPacketCount, AVAudioConverterInputStatus* s) {
    *s = AVAudioConverterInputStatus_HaveData;
    return wrong;
  });
  EXPECT_EQ(status, AVAudioConverterOutputStatus_Error);
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->localizedDescription.empty());
  // A 3-to-2 channel conversion is refused at construction: initFromFormat returns null.
  EXPECT_EQ(
      AVAudioConverter::initFromFormat(AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatFloat32, 48000, 3, false),
                                       AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatFloat32, 48000, 2, false)),
      nullptr);
}

}  // namespace
