/*
 * Tests StreamingAudioReader on audio made with sox or written byte by byte: the length it reports
 * at 16 kHz mono, when it chooses to stream, chunked reads after seeks, resampling, channel mixing
 * and compressed decoding, the errors it logs, and how it treats odd headers, non-finite samples
 * and non-regular files. Most tests share one per-process temporary directory owned by the
 * ReaderFiles fixture. ReaderBuffer covers a reader fed from the caller's own samples through
 * setBuffer instead of a file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include <sys/stat.h>

#include "../support/log_capture.h"
#include "sox_fixture.h"
#include "streaming_audio_reader.h"

using norva_whisper::StreamingAudioReader;

namespace fs = std::filesystem;

namespace {

// Each test process gets its own directory, named with its pid, so parallel runs never share
// files; it is made before the suite's first test and removed after its last.
class ReaderFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("reader_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // A 440 Hz sine at half volume, written at `rate` Hz with sox not resampling it.
  static std::string makeTone(const std::string& name, int rate, const std::string& format, const std::string& length) {
    return makeSoxAudio(dir_, name, rate, format, length);
  }

  static fs::path dir_;
};

fs::path ReaderFiles::dir_;

// Sums squares in double so rounding stays small over hundreds of thousands of samples; empty
// input gives 0 instead of dividing by zero. A sine of amplitude 0.5 gives about 0.5 / sqrt(2) =
// 0.354.
float rms(const std::vector<float>& samples) {
  double sum = 0;
  for (float s : samples) sum += double(s) * s;
  return samples.empty() ? 0.0f : float(std::sqrt(sum / samples.size()));
}

// 640000 samples is exactly 40 s at 16 kHz: that length does not stream, and one sample more does.
// The duration is samples / 16000, so 640001 gives 40.0000625 s.
TEST_F(ReaderFiles, StreamsOnlyAboveFortySecondsAtSixteenKilohertz) {
  struct Case {
    const char* length;
    uint64_t samples;
    bool streams;
  };
  for (const Case& c : {Case{"640000s", 640000, false}, Case{"640001s", 640001, true}}) {
    // The "s" suffix makes sox write an exact count of samples, not seconds.
    const std::string path = makeTone(std::string("len_") + c.length + ".wav", 16000, "-c 1 -b 16", c.length);
    StreamingAudioReader reader;
    ASSERT_TRUE(reader.openFile(path));
    EXPECT_EQ(reader.totalSamples(), c.samples);
    EXPECT_EQ(reader.shouldStream(), c.streams) << c.length;
    EXPECT_FLOAT_EQ(reader.getDurationSeconds(), float(c.samples) / 16000.0f);
  }
}

TEST_F(ReaderFiles, SlicesReadAfterSeeksMatchTheWholeRead) {
  const std::string path = makeTone("slices.wav", 16000, "-c 1 -b 16", "100000s");
  StreamingAudioReader reader;
  test_support::LogCapture log;
  ASSERT_TRUE(reader.openFile(path));
  // 100000 samples / 16000 Hz = 6.25 s.
  EXPECT_TRUE(log.contains(el::Level::Info, "StreamingAudioReader: Opened file with 100000 samples (6.25s)"));

  std::vector<float> whole;
  ASSERT_TRUE(reader.readAll(whole));
  ASSERT_EQ(whole.size(), 100000u);

  // Read backwards so every slice needs a real seek.
  std::vector<float> joined(whole.size());
  // Start goes 90000, 60000, 30000, 0; the break after the slice at 0 keeps the unsigned start
  // from wrapping below zero.
  for (size_t start = 90000;; start -= 30000) {
    std::vector<float> slice;
    ASSERT_TRUE(reader.readChunk(start, 30000, slice));
    // Only the slice at 90000 is cut short, to 100000 - 90000 = 10000 samples.
    ASSERT_EQ(slice.size(), std::min<size_t>(30000, 100000 - start));
    std::copy(slice.begin(), slice.end(), joined.begin() + start);
    if (start < 30000) break;
  }
  EXPECT_EQ(joined, whole);

  // The output holds values first, to show that a read at or past the end clears it and still
  // reports success.
  std::vector<float> past{1.0f, 2.0f};
  EXPECT_TRUE(reader.readChunk(100000, 10, past));
  EXPECT_TRUE(past.empty());
  EXPECT_TRUE(reader.readChunk(500000, 10, past));
  EXPECT_TRUE(past.empty());
}

// 8000 Hz for 1 s, 44100 Hz for 2 s and 48000 Hz for 0.5 s come out as 16000, 32000 and 8000
// samples at 16 kHz, with stereo mixed down to one channel.
TEST_F(ReaderFiles, ResamplesAndMixesDownToSixteenKilohertzMono) {
  struct Case {
    const char* name;
    int rate;
    const char* format;
    const char* length;
    uint64_t expected;
  };
  const Case cases[] = {
      {"low.wav", 8000, "-c 1 -b 16", "1", 16000},
      {"cd.wav", 44100, "-c 2 -b 16", "2", 32000},
      {"float48k.wav", 48000, "-c 2 -e floating-point -b 32", "0.5", 8000},
  };
  for (const Case& c : cases) {
    const std::string path = makeTone(c.name, c.rate, c.format, c.length);
    StreamingAudioReader reader;
    ASSERT_TRUE(reader.openFile(path)) << c.name;
    // The resampler may round the announced length up by one frame.
    EXPECT_NEAR(double(reader.totalSamples()), double(c.expected), 1.0) << c.name;
    std::vector<float> samples;
    ASSERT_TRUE(reader.readAll(samples)) << c.name;
    EXPECT_NEAR(double(samples.size()), double(c.expected), 1.0) << c.name;
    // A 0.5-amplitude sine has an RMS near 0.354 whatever the channel layout.
    EXPECT_NEAR(rms(samples), 0.354f, 0.03f) << c.name;
  }
}

// Three seconds are 48000 samples at 16 kHz; the chunk read is the middle second, away from the
// delay at the start and the padding at the end.
TEST_F(ReaderFiles, DecodesCompressedFormats) {
  struct Case {
    const char* name;
    int rate;
    const char* format;
  };
  for (const Case& c : {Case{"tone.mp3", 44100, "-c 2 -t mp3"}, Case{"tone.ogg", 44100, "-c 2 -t vorbis"},
                        Case{"tone.flac", 22050, "-c 1 -t flac"}}) {
    const std::string path = makeTone(c.name, c.rate, c.format, "3");
    StreamingAudioReader reader;
    ASSERT_TRUE(reader.openFile(path)) << c.name;
    // MP3 and Vorbis add encoder delay and padding: allow a frame or two.
    EXPECT_NEAR(double(reader.totalSamples()), 48000.0, 2500.0) << c.name;
    std::vector<float> samples;
    ASSERT_TRUE(reader.readChunk(16000, 16000, samples)) << c.name;
    EXPECT_EQ(samples.size(), 16000u) << c.name;
    EXPECT_NEAR(rms(samples), 0.354f, 0.05f) << c.name;
  }
}

// The garbage file fills 4096 bytes with 'x', and the missing file never exists; each failed open
// logs exactly one line.
TEST_F(ReaderFiles, UndecodableFileFailsWithTheDecodersReason) {
  const fs::path path = dir_ / "garbage.wav";
  std::ofstream(path) << std::string(4096, 'x');
  StreamingAudioReader reader;
  test_support::LogCapture log;
  EXPECT_FALSE(reader.openFile(path.string()));
  EXPECT_FALSE(reader.openFile((dir_ / "missing.wav").string()));

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string prefix = "StreamingAudioReader: Failed to open file: " + path.string() + " (error: ";
  // rfind at position 0 checks that the message begins with the prefix; the length check requires
  // at least one character of reason before the closing parenthesis.
  EXPECT_EQ(lines[0].message.rfind(prefix, 0), 0u) << lines[0].message;
  EXPECT_GT(lines[0].message.size(), prefix.size() + 1) << "the decoder's description is missing";
  EXPECT_EQ(lines[0].message.back(), ')');

  // A failed open leaves the reader closed: nothing to read, no length.
  std::vector<float> out{1.0f};
  // Reading from a closed reader succeeds with an empty result instead of failing.
  EXPECT_TRUE(reader.readChunk(0, 10, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(reader.getDurationSeconds(), 0.0f);
  EXPECT_FALSE(reader.shouldStream());
}

// A WAV file written by hand: `format` 1 (16-bit PCM) or 3 (32-bit float), `declaredBytes` in the data
// chunk's header whatever the samples that follow.
std::string writeWav(const fs::path& path, uint32_t rate, uint16_t format, const std::vector<float>& samples,
                     uint32_t declaredBytes = 0) {
  // Truncation matters because tests rewrite the same path with different headers.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  // Format 3 stores 4-byte floats; every other format value is written as 2-byte integers.
  const uint16_t bytesPerSample = format == 3 ? 4 : 2;
  const uint32_t dataBytes = uint32_t(samples.size()) * bytesPerSample;
  out.write("RIFF", 4);
  // The RIFF size counts the 36 header bytes after this field plus the sample data.
  u32(36 + dataBytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(format);
  u16(1);
  u32(rate);
  u32(rate * bytesPerSample);
  u16(bytesPerSample);
  u16(uint16_t(bytesPerSample * 8));
  out.write("data", 4);
  // A declaredBytes of 0 means "use the real size", so the header always matches the samples
  // unless a non-zero size is given.
  u32(declaredBytes != 0 ? declaredBytes : dataBytes);
  for (float v : samples) {
    if (format == 3) {
      out.write(reinterpret_cast<const char*>(&v), 4);
    } else {
      // Scales to 16 bits: 0.25 becomes 8191, and negative values keep their two's-complement bits
      // through the int16 to uint16 cast.
      u16(uint16_t(int16_t(v * 32767.0f)));
    }
  }
  return path.string();
}

// 1000 and 384000 Hz open; 1 and 999 Hz fail with the reader's own range message; 768001 Hz and
// the largest 32-bit rate only have to fail, since their empty expected reason checks just the
// prefix.
TEST_F(ReaderFiles, RefusesDeclaredRatesOutsideAudiosRange) {
  const std::vector<float> tone(2000, 0.25f);
  // Some rates in range are still more than the decoder's resampler takes (it refuses them itself).
  struct Case {
    uint32_t rate;
    bool opens;
    const char* error;
  };
  for (const Case c : {Case{1, false, "sample rate 1 Hz is outside 1000 to 768000 Hz"},
                       Case{999, false, "sample rate 999 Hz is outside 1000 to 768000 Hz"}, Case{1000, true, ""},
                       Case{384000, true, ""}, Case{768001, false, ""}, Case{0xffffffffu, false, ""}}) {
    SCOPED_TRACE(c.rate);
    // Every case rewrites the same file, so no case can read a previous case's header.
    const std::string path = writeWav(dir_ / "rate.wav", c.rate, 1, tone);
    StreamingAudioReader reader;
    test_support::LogCapture log;
    EXPECT_EQ(reader.openFile(path), c.opens);
    if (!c.opens) {
      EXPECT_TRUE(
          log.contains(el::Level::Error, "StreamingAudioReader: Failed to open file: " + path + " (error: " + c.error));
      // A refused file leaves no length behind.
      EXPECT_EQ(reader.totalSamples(), 0u);
    }
  }
}

// 0x7ffffff0 bytes is about 2 GB declared in front of 16000 real samples.
TEST_F(ReaderFiles, BuffersHoldWhatDecodesNotWhatAHeaderDeclares) {
  // One second of samples behind a data chunk that claims 2 GB.
  const std::string path = writeWav(dir_ / "claims.wav", 16000, 1, std::vector<float>(16000, 0.25f), 0x7ffffff0);
  StreamingAudioReader reader;
  ASSERT_TRUE(reader.openFile(path));
  std::vector<float> samples;
  ASSERT_TRUE(reader.readAll(samples));
  EXPECT_EQ(samples.size(), 16000u);
  // A capacity of at most a million floats shows that the buffer was not reserved from the
  // declared size.
  EXPECT_LE(samples.capacity(), 1000000u);
}

// NaN and both infinities become 0 and 1e30 clamps to 1.0; a buffer given with setBuffer gets the
// same treatment, so -2.0 becomes -1.0.
TEST_F(ReaderFiles, NonFiniteSamplesBecomeSilenceAndOthersStayWithinFullScale) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::string path = writeWav(dir_ / "odd.wav", 16000, 3, {0.5f, nan, -inf, inf, 1e30f, -0.5f});
  StreamingAudioReader reader;
  ASSERT_TRUE(reader.openFile(path));
  std::vector<float> samples;
  ASSERT_TRUE(reader.readAll(samples));
  EXPECT_EQ(samples, (std::vector<float>{0.5f, 0.0f, 0.0f, 0.0f, 1.0f, -0.5f}));

  std::vector<float> buffer = {nan, 0.25f, -2.0f};
  // The buffer replaces the opened file as the source of readAll.
  reader.setBuffer(buffer);
  ASSERT_TRUE(reader.readAll(samples));
  EXPECT_EQ(samples, (std::vector<float>{0.0f, 0.25f, -1.0f}));
}

// A FIFO and a directory are both refused, each with one error line; the FIFO's reason is "Invalid
// file".
TEST_F(ReaderFiles, OpensRegularFilesOnlyWithoutBlocking) {
  const fs::path fifo = dir_ / "fifo.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  StreamingAudioReader reader;
  test_support::LogCapture log;
  // Without a writer, opening the FIFO for reading would block this thread for good.
  EXPECT_FALSE(reader.openFile(fifo.string()));
  EXPECT_FALSE(reader.openFile(dir_.string()));
  EXPECT_EQ(log.count(el::Level::Error, "StreamingAudioReader: Failed to open file: "), 2u);
  EXPECT_TRUE(log.contains(el::Level::Error, fifo.string() + " (error: Invalid file)"));
}

// 700000 samples is 43.75 s, over the 40 s that streams a file, yet a caller's buffer never
// streams.
TEST(ReaderBuffer, ServesTheCallersSamplesWithoutStreaming) {
  std::vector<float> samples(700000);
  // Each sample tells its position, within full scale.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(i) / 1e6f;
  StreamingAudioReader reader;
  reader.setBuffer(samples);
  EXPECT_FALSE(reader.shouldStream());
  EXPECT_FLOAT_EQ(reader.getDurationSeconds(), 43.75f);

  std::vector<float> out;
  // Asking for 480000 samples from 699990 returns only the 10 that remain.
  ASSERT_TRUE(reader.readChunk(699990, 480000, out));
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(out.front(), 699990.0f / 1e6f);
  EXPECT_EQ(out.back(), 699999.0f / 1e6f);

  // Closing twice is allowed; after close the reader behaves like one that never opened.
  reader.close();
  reader.close();
  EXPECT_EQ(reader.totalSamples(), 0u);
  EXPECT_TRUE(reader.readChunk(0, 1, out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
