/*
 * Tests a linear-PCM AudioConverter and the SampleConverter under it, one behaviour per test. pcm
 * builds packed interleaved formats, Converter creates and disposes a converter and runs one
 * AudioConverterFillComplexBuffer call per fill, and Feed serves that call its input through the
 * input procedure. The samples helper turns output bytes back into numbers for comparison. Within
 * one Converter, output is carried across fill calls until a call with no input ends the stream.
 */
#include <AudioConverter/AudioConverter.h>
#include <AudioConverter/SampleConverter.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "signal_tools.h"

namespace {

// The format always has one frame per packet, so bytes per frame and per packet are both
// channels*bits/8; for example, 2 channels of 24 bits give 6.
AudioStreamBasicDescription pcm(double rate, UInt32 channels, UInt32 bits, bool isFloat) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = (isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) | kAudioFormatFlagIsPacked;
  f.mBitsPerChannel = bits;
  f.mChannelsPerFrame = channels;
  f.mBytesPerFrame = f.mBytesPerPacket = channels * bits / 8;
  f.mFramesPerPacket = 1;
  return f;
}

// Hands out a byte range in pieces of at most `chunk` bytes per call, then 0 packets.
struct Feed {
  const uint8_t* data;
  size_t size;
  size_t offset = 0;
  UInt32 bytesPerFrame;
  size_t chunk = SIZE_MAX;
  int calls = 0;

  // Each call serves the least of the bytes left, chunk and the packets asked for, then rounds
  // down to whole frames and points the buffer straight into the source. Once offset reaches size,
  // the call answers 0 packets with noErr.
  static OSStatus proc(AudioConverterRef, UInt32* packets, AudioBufferList* list, AudioStreamPacketDescription**,
                       void* user) {
    auto* f = static_cast<Feed*>(user);
    ++f->calls;
    size_t bytes = std::min({f->size - f->offset, f->chunk, static_cast<size_t>(*packets) * f->bytesPerFrame});
    // A piece that is not a whole number of frames leaves its remainder for the next call; a chunk
    // of 10 with 4-byte frames serves 8 bytes.
    bytes -= bytes % f->bytesPerFrame;
    // AudioBuffer's mData is a non-const pointer, so the const source has to be cast to fit it.
    list->mBuffers[0].mData = const_cast<uint8_t*>(f->data + f->offset);
    list->mBuffers[0].mDataByteSize = static_cast<UInt32>(bytes);
    *packets = static_cast<UInt32>(bytes / f->bytesPerFrame);
    f->offset += bytes;
    return noErr;
  }
};

struct Converter {
  AudioConverterRef ref = nullptr;
  AudioStreamBasicDescription in, out;
  // A failed creation is only recorded as a test failure; ref is then null, as the rejection test
  // expects, and the destructor skips disposal.
  Converter(const AudioStreamBasicDescription& in, const AudioStreamBasicDescription& out) : in(in), out(out) {
    EXPECT_EQ(AudioConverterNew(&in, &out, &ref), noErr);
  }
  ~Converter() {
    if (ref) AudioConverterDispose(ref);
  }

  // One FillComplexBuffer call over the given bytes (none: end of stream); returns the output.
  std::vector<uint8_t> fill(const void* data, size_t bytes, size_t chunk = SIZE_MAX, OSStatus* status = nullptr) {
    Feed feed{static_cast<const uint8_t*>(data), bytes, 0, in.mBytesPerFrame, chunk};
    // The buffer holds four seconds at the output rate: 16 kHz mono 16-bit gives 2*16000*4 =
    // 128000 bytes, more than the three seconds of output the largest call here yields.
    std::vector<uint8_t> outBytes(out.mBytesPerFrame * static_cast<size_t>(out.mSampleRate) * 4);
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    // The AudioBuffer fields are set in the order channel count, byte size, data.
    list.mBuffers[0] = {out.mChannelsPerFrame, static_cast<UInt32>(outBytes.size()), outBytes.data()};
    // On entry packets is the room in frames; on return it is the number of frames written, and
    // the resize below trims to it.
    UInt32 packets = static_cast<UInt32>(outBytes.size() / out.mBytesPerFrame);
    OSStatus rc = AudioConverterFillComplexBuffer(ref, Feed::proc, &feed, &packets, &list, nullptr);
    // A caller that passes status judges the result itself; otherwise any error fails the test.
    if (status)
      *status = rc;
    else
      EXPECT_EQ(rc, noErr);
    outBytes.resize(packets * out.mBytesPerFrame);
    return outBytes;
  }
};

// Each sample is copied out with memcpy, so the byte vector needs no alignment, and then divided
// by scale: 32768 maps int16 to [-1, 1), and 256 drops the low byte of a left-aligned 32-bit
// sample.
template <typename T>
std::vector<double> samples(const std::vector<uint8_t>& bytes, double scale) {
  std::vector<double> out(bytes.size() / sizeof(T));
  for (size_t i = 0; i < out.size(); ++i) {
    T v;
    std::memcpy(&v, bytes.data() + i * sizeof(T), sizeof(T));
    out[i] = v / scale;
  }
  return out;
}

// Packed 24-bit samples in and out: widened and narrowed on the way through, sample for sample.
TEST(AudioConverter, PackedTwentyFourBitInAndOut) {
  // The list includes both 24-bit extremes, 8388607 and -8388608.
  const std::vector<int32_t> values = {0, 1, -1, 8388607, -8388608, 123456, -654321, 4096};
  std::vector<uint8_t> packed;
  for (int32_t v : values) {
    // Each value is stored little-endian in three bytes, low byte first; -1 becomes FF FF FF.
    for (int b = 0; b < 3; ++b) packed.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * b)));
  }
  Converter toThirtyTwo(pcm(16000, 1, 24, false), pcm(16000, 1, 32, false));
  // Widening must put the 24 bits at the top of the int32, so dividing by 256 gives the value
  // back: 1 becomes 256 and returns as 1.
  const auto wide = samples<int32_t>(toThirtyTwo.fill(packed.data(), packed.size()), 256.0);
  ASSERT_EQ(wide.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(wide[i], values[i]) << i;

  std::vector<int32_t> thirtyTwo;
  // The shift goes through uint32 so that negatives do not overflow a signed shift. Narrowing must
  // drop the zero low byte and give back the packed bytes exactly.
  for (int32_t v : values) thirtyTwo.push_back(static_cast<int32_t>(static_cast<uint32_t>(v) << 8));
  Converter toTwentyFour(pcm(16000, 1, 32, false), pcm(16000, 1, 24, false));
  const auto narrow = toTwentyFour.fill(thirtyTwo.data(), thirtyTwo.size() * 4);
  EXPECT_EQ(narrow, packed);

  // Resampling and downmixing work on 24-bit stereo like on any other format.
  const auto sine = test_support::sine(1000, 48000, 48000, 2, 0.5);
  std::vector<uint8_t> stereo24;
  for (float v : sine) {
    const auto s = static_cast<int32_t>(std::lround(v * 8388607.0));
    for (int b = 0; b < 3; ++b) stereo24.push_back(static_cast<uint8_t>(static_cast<uint32_t>(s) >> (8 * b)));
  }
  // This converter resamples by a factor of three and downmixes two channels to one in the same
  // pass.
  Converter resample(pcm(48000, 2, 24, false), pcm(16000, 1, 16, false));
  const auto out = samples<int16_t>(resample.fill(stereo24.data(), stereo24.size()), 32768.0);
  // 48000 input frames are due about 16000 output frames, and no flush follows, so the bound
  // leaves room for frames the filter holds back.
  ASSERT_GT(out.size(), 15000u);
  const auto fit = test_support::fitSine(out, 1000, 16000, 1000, out.size() - 1000);
  EXPECT_NEAR(fit.amplitude, 0.5, 0.01);
  EXPECT_GT(fit.snrDb, 60);
}

TEST(AudioConverter, RejectsFormatsItCannotConvert) {
  struct Case {
    const char* name;
    AudioStreamBasicDescription in;
    AudioStreamBasicDescription out;
    OSStatus expected;
  };
  // Each case changes base in one respect through with, which edits a copy and returns it.
  auto base = pcm(48000, 2, 32, true);
  auto mono16 = pcm(16000, 1, 16, false);
  auto with = [](AudioStreamBasicDescription f, auto change) {
    change(f);
    return f;
  };
  const Case cases[] = {
      {"not linear PCM", with(base, [](auto& f) { f.mFormatID = kAudioFormatMPEG4AAC; }), mono16,
       kAudioConverterErr_FormatNotSupported},
      {"20-bit integer", pcm(48000, 2, 20, false), mono16, kAudioConverterErr_FormatNotSupported},
      {"8-bit integer", pcm(48000, 1, 8, false), mono16, kAudioConverterErr_FormatNotSupported},
      {"64-bit float", pcm(48000, 1, 64, true), mono16, kAudioConverterErr_FormatNotSupported},
      {"big endian", with(base, [](auto& f) { f.mFormatFlags |= kAudioFormatFlagIsBigEndian; }), mono16,
       kAudioConverterErr_FormatNotSupported},
      {"non-interleaved", with(base, [](auto& f) { f.mFormatFlags |= kAudioFormatFlagIsNonInterleaved; }), mono16,
       kAudioConverterErr_FormatNotSupported},
      {"frame size disagrees", with(base, [](auto& f) { f.mBytesPerFrame = 4; }), mono16,
       kAudioConverterErr_FormatNotSupported},
      {"no channels", pcm(48000, 0, 32, true), mono16, kAudioConverterErr_FormatNotSupported},
      {"input rate 0", pcm(0, 2, 32, true), mono16, kAudioConverterErr_InputSampleRateOutOfRange},
      {"input rate NaN", pcm(std::nan(""), 2, 32, true), mono16, kAudioConverterErr_InputSampleRateOutOfRange},
      {"output rate negative", base, pcm(-16000, 1, 16, false), kAudioConverterErr_OutputSampleRateOutOfRange},
      {"stereo to three channels", base, pcm(48000, 3, 32, true), kAudioConverterErr_FormatNotSupported},
  };
  for (const Case& c : cases) {
    // ref starts non-null so that the nullptr check proves a failed creation clears it.
    AudioConverterRef ref = reinterpret_cast<AudioConverterRef>(0x1);
    EXPECT_EQ(AudioConverterNew(&c.in, &c.out, &ref), c.expected) << c.name;
    EXPECT_EQ(ref, nullptr) << c.name;
  }
  AudioConverterRef ref = nullptr;
  // A null input description is a parameter error rather than an unsupported format.
  EXPECT_EQ(AudioConverterNew(nullptr, &mono16, &ref), kAudio_ParamError);
}

TEST(AudioConverter, ConvertsSampleEncodingsAndChannelsAtTheSameRate) {
  struct Case {
    const char* name;
    AudioStreamBasicDescription in;
    AudioStreamBasicDescription out;
    std::vector<uint8_t> input;  // one or two frames
    std::vector<double> expected;
  };
  // The fold runs one lambda per argument in order, appending that argument's raw bytes;
  // bytesOf(0.5f, 0.25f) gives 8 bytes, one stereo float frame.
  auto bytesOf = [](auto... v) {
    std::vector<uint8_t> b;
    (([&] {
       const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
       b.insert(b.end(), p, p + sizeof(v));
     }()),
     ...);
    return b;
  };
  // Worked values: (0.5+0.25)/2 = 0.375, 0.5*32768 = 16384, 1.5 clips to 32767, -1234 shifted up
  // 16 bits, 2^30/2^31 = 0.5, and (1000-3000)/2 = -1000.
  const Case cases[] = {
      {"stereo float averaged to mono",
       pcm(16000, 2, 32, true),
       pcm(16000, 1, 32, true),
       bytesOf(0.5f, 0.25f),
       {0.375}},
      {"mono float copied to stereo", pcm(16000, 1, 32, true), pcm(16000, 2, 32, true), bytesOf(0.25f), {0.25, 0.25}},
      {"float to 16-bit", pcm(16000, 1, 32, true), pcm(16000, 1, 16, false), bytesOf(0.5f), {16384}},
      {"float beyond full scale clips", pcm(16000, 1, 32, true), pcm(16000, 1, 16, false), bytesOf(1.5f), {32767}},
      {"16-bit to 32-bit",
       pcm(16000, 1, 16, false),
       pcm(16000, 1, 32, false),
       bytesOf(int16_t(-1234)),
       {-1234.0 * 65536}},
      {"32-bit to float", pcm(16000, 1, 32, false), pcm(16000, 1, 32, true), bytesOf(int32_t(1 << 30)), {0.5}},
      {"16-bit stereo averaged",
       pcm(16000, 2, 16, false),
       pcm(16000, 1, 16, false),
       bytesOf(int16_t(1000), int16_t(-3000)),
       {-1000}},
  };
  for (const Case& c : cases) {
    Converter conv(c.in, c.out);
    // Repeat the frame so the output does not depend on the converter's start-up.
    std::vector<uint8_t> input;
    for (int i = 0; i < 64; ++i) input.insert(input.end(), c.input.begin(), c.input.end());
    std::vector<uint8_t> out = conv.fill(input.data(), input.size());
    // The empty call ends the stream and releases any held-back frames; together both calls must
    // give exactly 64 output frames.
    std::vector<uint8_t> tail = conv.fill(nullptr, 0);
    out.insert(out.end(), tail.begin(), tail.end());
    ASSERT_EQ(out.size(), 64 * c.out.mBytesPerFrame) << c.name;
    std::vector<double> got;
    const bool isFloat = c.out.mFormatFlags & kAudioFormatFlagIsFloat;
    if (isFloat)
      got = samples<float>(out, 1.0);
    else if (c.out.mBitsPerChannel == 16)
      got = samples<int16_t>(out, 1.0);
    else
      got = samples<int32_t>(out, 1.0);
    // Only the final frame is compared, to within 1e-6 for float or one step for integers.
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_NEAR(got[got.size() - c.expected.size() + i], c.expected[i], isFloat ? 1e-6 : 1.0) << c.name;
    }
  }
}

// The converter keeps its filter state between calls: converting in one-second calls, with the
// input handed over in odd pieces, gives exactly what one call over everything gives.
TEST(AudioConverter, BlockwiseConversionMatchesOneConversionOfEverything) {
  const auto in = pcm(48000, 2, 32, true);
  const auto out = pcm(16000, 1, 16, false);
  const std::vector<float> signal = test_support::sine(997.0, 48000, 48000 * 3, 2);
  const size_t totalBytes = signal.size() * sizeof(float);

  Converter whole(in, out);
  std::vector<uint8_t> reference;
  // 384000 bytes is one second of 48 kHz stereo float (48000*8). Steps of three seconds cover the
  // whole signal in a single call here.
  for (size_t off = 0; off < totalBytes; off += 3 * 384000) {
    auto part = whole.fill(reinterpret_cast<const uint8_t*>(signal.data()) + off,
                           std::min<size_t>(3 * 384000, totalBytes - off));
    reference.insert(reference.end(), part.begin(), part.end());
  }
  auto tail = whole.fill(nullptr, 0);
  reference.insert(reference.end(), tail.begin(), tail.end());

  Converter blocks(in, out);
  std::vector<uint8_t> got;
  for (size_t off = 0; off < totalBytes; off += 384000) {
    // Pieces of 4104 bytes are 513 frames, which does not divide 48000, so the last piece of each
    // one-second call is short.
    auto part = blocks.fill(reinterpret_cast<const uint8_t*>(signal.data()) + off, 384000, 4096 + 8);
    got.insert(got.end(), part.begin(), part.end());
  }
  tail = blocks.fill(nullptr, 0);
  got.insert(got.end(), tail.begin(), tail.end());

  // Three seconds at 16 kHz mono 16-bit are 16000*3*2 = 96000 bytes.
  EXPECT_EQ(reference.size(), 16000u * 3 * 2);
  EXPECT_EQ(got, reference);
}

TEST(AudioConverter, SineKeepsItsFrequencyWithAtLeast60DbSnr) {
  const auto in = pcm(48000, 2, 32, true);
  const auto out = pcm(16000, 1, 16, false);
  Converter conv(in, out);
  std::vector<uint8_t> converted;
  // There is no closing flush, so the output is a little under 48000 samples; the bound of 47000
  // allows for what the filter holds back.
  for (int second = 0; second < 3; ++second) {
    const auto block = test_support::sine(1000.0, 48000, 48000, 2, 0.5, second * 48000);
    auto part = conv.fill(block.data(), block.size() * sizeof(float));
    converted.insert(converted.end(), part.begin(), part.end());
  }
  const std::vector<double> x = samples<int16_t>(converted, 32768.0);
  ASSERT_GT(x.size(), 47000u);
  const auto fit = test_support::fitSine(x, 1000.0, 16000, 200, x.size() - 200);
  EXPECT_NEAR(fit.amplitude, 0.5, 0.01);
  EXPECT_GE(fit.snrDb, 60.0);
}

TEST(AudioConverter, EndOfStreamFlushesTheTailAndStartsAfresh) {
  const auto in = pcm(48000, 1, 32, true);
  const auto out = pcm(16000, 1, 32, true);
  Converter conv(in, out);
  const auto block = test_support::sine(440.0, 48000, 4800, 1);
  // 4800 frames at 48 kHz are due 1600 at 16 kHz, and each 32-bit float mono frame is 4 bytes.
  size_t frames = conv.fill(block.data(), block.size() * sizeof(float)).size() / 4;
  EXPECT_LT(frames, 1600u);  // the filter holds some input back
  frames += conv.fill(nullptr, 0).size() / 4;
  EXPECT_EQ(frames, 1600u);
  // A new stream after the flush comes out whole again.
  frames = conv.fill(block.data(), block.size() * sizeof(float)).size() / 4;
  frames += conv.fill(nullptr, 0).size() / 4;
  EXPECT_EQ(frames, 1600u);
}

TEST(AudioConverter, InputProcedureErrorEndsTheCallWithItsStatus) {
  const auto f = pcm(16000, 1, 16, false);
  Converter conv(f, f);
  std::vector<uint8_t> out(1024);
  AudioBufferList list{};
  list.mNumberBuffers = 1;
  list.mBuffers[0] = {1, static_cast<UInt32>(out.size()), out.data()};
  UInt32 packets = 512;
  // The procedure serves nothing and returns its own nonzero status every time.
  auto failing = [](AudioConverterRef, UInt32* n, AudioBufferList*, AudioStreamPacketDescription**, void*) -> OSStatus {
    *n = 0;
    return 0x6e6f6474;  // a caller's own "no data yet"
  };
  // FillComplexBuffer must end with that same status and report 0 packets written.
  EXPECT_EQ(AudioConverterFillComplexBuffer(conv.ref, failing, nullptr, &packets, &list, nullptr), 0x6e6f6474);
  EXPECT_EQ(packets, 0u);
  // A null converter is rejected as a parameter error.
  EXPECT_EQ(AudioConverterFillComplexBuffer(nullptr, failing, nullptr, &packets, &list, nullptr), kAudio_ParamError);
}

// The flush lets out every frame the input is due at the output rate, also where libswresample's
// filter never started (an input shorter than half its length, or a rate far below the input's),
// and whatever room each flush call has. The audio of a short input comes through, not silence.
TEST(SampleConverter, AFlushLetsOutEveryFrameTheInputIsDue) {
  struct Case {
    int inRate, outRate;
    int frames;
  };
  const Case cases[] = {
      {16000, 8000, 30},     {8000, 16000, 10},     {44100, 48000, 5},     {48000, 16000, 9},
      {16000, 1, 100000},    {16000, 2, 100000},    {16000, 3, 100000},    {16000, 4, 100000},
      {44100, 16000, 44100}, {16000, 44100, 16000}, {16000, 8000, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.inRate) + " -> " + std::to_string(c.outRate) + ", " + std::to_string(c.frames));
    // Integer division rounds down: 5 frames at 44100 to 48000 give 240000/44100 = 5, and 100000
    // frames at 16000 to 1 give 6.
    const int64_t due = static_cast<int64_t>(c.frames) * c.outRate / c.inRate;
    std::vector<int16_t> input(static_cast<size_t>(c.frames));
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<int16_t>(8000 * std::sin(0.3 * i));
    // Two flush sizes are tried: one ample, and one of only 7 frames, which forces several flush
    // calls.
    for (const int room : {1 << 20, 7}) {
      audioconverter::SampleConverter converter;
      ASSERT_EQ(converter.configure(audioconverter::integerSpec(c.inRate, 1, 16),
                                    audioconverter::integerSpec(c.outRate, 1, 16)),
                0);
      std::vector<int16_t> output(static_cast<size_t>(due) + (1 << 20));
      uint8_t* at = reinterpret_cast<uint8_t*>(output.data());
      const uint8_t* in = reinterpret_cast<const uint8_t*>(input.data());
      // The first call hands over all the input with 2^20 frames of room; the flush calls follow.
      int64_t got = converter.convert(&at, 1 << 20, &in, c.frames);
      ASSERT_GE(got, 0);
      for (;;) {
        at = reinterpret_cast<uint8_t*>(output.data() + got);
        // A null input of 0 frames asks for a flush. The loop goes on while a call fills all its
        // room, and a short return means the tail is done.
        const int n = converter.convert(&at, room, nullptr, 0);
        ASSERT_GE(n, 0);
        got += n;
        if (n < room) break;
      }
      // The total may be the due count or one frame more.
      EXPECT_GE(got, due) << "room " << room;
      EXPECT_LE(got, due + 1) << "room " << room;
      // For short inputs, a sample above 1000 in magnitude shows that audio came through rather
      // than silence.
      if (c.frames < 100) {
        EXPECT_TRUE(std::any_of(output.begin(), output.begin() + got, [](int16_t v) { return std::abs(v) > 1000; }))
            << "room " << room;
      }
    }
  }
}

}  // namespace
