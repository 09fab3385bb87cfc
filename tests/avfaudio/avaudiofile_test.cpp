/*
 * Tests AVAudioFile reading and writing against files whose bytes are known. WAV inputs are laid
 * out with WavBytes and the helpers below, written into a TempDir, then opened so the test can
 * check formats, frame counts, sample values and error codes. Compressed fixtures come from
 * ffmpeg, and one written file is cross-checked with soxi. Read failures are injected through
 * audiofile_sim, and disk-full behaviour uses a small disk that may be skipped. Written files are
 * checked through their raw header bytes, so each writer must be released or closed before its
 * file is inspected.
 */
#include <AVFAudio/AVAudioFile.h>
#include <AudioFile/AudioFile.h>
#include <AudioFile/Control.h>
#include <ExtAudioFile/ExtAudioFile.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../audiofile/wav_bytes.h"
#include "../support/command.h"
#include "../support/disk_full.h"
#include "../support/files.h"

using test_support::WavBytes;

namespace {

// Turns a byte vector into a std::string, the form that writeFile takes and that header
// comparisons use.
std::string bytesOf(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A WAV file whose sample bytes are `samples` as they stand.
std::string wavFile(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                    const std::vector<uint8_t>& samples) {
  // The RIFF size is 36 plus the sample bytes: 4 for "WAVE", 24 for the 16-byte fmt chunk and its
  // header, and 8 for the data header. Four sample bytes therefore give 40.
  WavBytes w;
  w.riff(static_cast<uint32_t>(36 + samples.size())).fmt(tag, channels, rate, bits).raw("data");
  w.u32(static_cast<uint32_t>(samples.size()));
  w.bytes.insert(w.bytes.end(), samples.begin(), samples.end());
  return bytesOf(w.bytes);
}

// Copies the values' object bytes as they are. The result is little-endian, as WAV needs, only on
// a little-endian host.
template <typename T>
std::vector<uint8_t> le(const std::vector<T>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// The buffer takes the file's processing format, so readIntoBuffer accepts it.
// AVAudioFileReadTest.ABufferInAnotherFormatIsRefused shows what happens when the formats differ.
AVAudioPCMBufferPtr bufferFor(const AVAudioFilePtr& file, AVAudioFrameCount capacity) {
  return AVAudioPCMBuffer::initWithPCMFormat(file->processingFormat(), capacity);
}

AVAudioFilePtr openForReading(const std::filesystem::path& path, AVAudioCommonFormat format, bool interleaved,
                              NSErrorPtr* error = nullptr) {
  return AVAudioFile::initForReading(NSURL::fileURLWithPath(path.string()), format, interleaved, error);
}

AVAudioSettings pcmSettings(double rate, int channels, int bits, bool isFloat) {
  return {{AVFormatIDKey, kAudioFormatLinearPCM},   {AVSampleRateKey, rate},
          {AVNumberOfChannelsKey, channels},        {AVLinearPCMBitDepthKey, bits},
          {AVLinearPCMIsFloatKey, isFloat ? 1 : 0}, {AVLinearPCMIsBigEndianKey, 0},
          {AVLinearPCMIsNonInterleaved, 0}};
}

// Reads four bytes at `at` in host order. The caller must make sure at + 4 is within the string.
uint32_t le32At(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// The 44-byte header says exactly what the file holds.
void expectWholeHeader(const std::filesystem::path& path, uint32_t dataBytes) {
  // The size is asserted first, so the substr and le32At reads below stay inside the file.
  // Example: dataBytes 1024 needs a 1068-byte file whose RIFF field holds 1060, the file size
  // minus 8.
  const std::string bytes = readFile(path);
  ASSERT_EQ(bytes.size(), 44u + dataBytes) << path;
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(le32At(bytes, 4), 36u + dataBytes);
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(le32At(bytes, 40), dataBytes);
}

// ffmpeg makes dir/name from a lavfi source with the given output arguments.
std::filesystem::path ffmpegFixture(const std::filesystem::path& dir, const std::string& name,
                                    const std::string& source, const std::string& args) {
  const std::filesystem::path path = dir / name;
  // The source and path are wrapped in single quotes for the shell. Stderr is merged into the
  // output, and -v error keeps ffmpeg quiet, so any captured text means the command failed.
  const std::string cmd =
      "ffmpeg -v error -nostdin -y -f lavfi -i '" + source + "' " + args + " '" + path.string() + "' 2>&1";
  const std::string out = test_support::runCommand(cmd);
  EXPECT_TRUE(out.empty()) << cmd << ": " << out;
  return path;
}

// Reads the whole file in reads of `step` frames; the last read fails with the end-of-file status.
std::vector<float> readAllFirstChannel(const AVAudioFilePtr& file, AVAudioFrameCount step) {
  std::vector<float> samples;
  // Every read asks for up to `step` frames. floatChannelData needs a Float32 processing format,
  // and only channel 0 is kept.
  auto buffer = bufferFor(file, step);
  NSErrorPtr error;
  while (file->readIntoBuffer(*buffer, &error)) {
    // A successful read that returned zero frames would never end the loop, so each one must
    // deliver frames.
    EXPECT_GT(buffer->frameLength(), 0u);
    samples.insert(samples.end(), buffer->floatChannelData()[0], buffer->floatChannelData()[0] + buffer->frameLength());
  }
  EXPECT_TRUE(error && error->code == kAudioFileEndOfFileError) << (error ? error->description() : "no error");
  return samples;
}

// Root mean square over [from, to). It needs to > from, or it divides by zero. A sine of amplitude
// 0.5 gives 0.5/√2, about 0.354.
double rms(const std::vector<float>& v, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(v[i]) * v[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

TEST(AVAudioFileReadTest, WavSamplesOfEveryEncodingReachTheProcessingFormat) {
  TempDir dir;
  struct Case {
    const char* name;
    uint16_t tag;
    uint16_t bits;
    std::vector<uint8_t> samples;  // two stereo frames: (0.5, -0.25), (-1, ~1)
  };
  // Each row encodes the same interleaved values. For u8, 192 gives (192 - 128)/128 = 0.5, and 255
  // gives 127/128. For s24, 00 00 40 is 0x400000/2^23 = 0.5. For s32, 1<<30 over 2^31 is 0.5.
  const std::vector<Case> cases = {
      {"u8", 1, 8, {192, 96, 0, 255}},
      {"s16", 1, 16, le<int16_t>({16384, -8192, -32768, 32767})},
      {"s24", 1, 24, {0, 0, 0x40, 0, 0, 0xE0, 0, 0, 0x80, 0xFF, 0xFF, 0x7F}},
      {"s32", 1, 32, le<int32_t>({1 << 30, -(1 << 29), INT32_MIN, INT32_MAX})},
      {"f32", 3, 32, le<float>({0.5f, -0.25f, -1.0f, 1.0f})},
      {"f64", 3, 64, le<double>({0.5, -0.25, -1.0, 1.0})},
  };
  for (const Case& c : cases) {
    const auto path = dir.path() / (std::string(c.name) + ".wav");
    writeFile(path, wavFile(c.tag, 2, 8000, c.bits, c.samples));
    NSErrorPtr error;
    const auto file = openForReading(path, AVAudioPCMFormatFloat32, false, &error);
    ASSERT_TRUE(file) << c.name << ": " << error->description();
    // Two frames: for s16, 8 sample bytes / (2 channels × 2 bytes) = 2.
    EXPECT_EQ(file->length(), 2) << c.name;
    EXPECT_EQ(file->fileFormat()->streamDescription()->mBitsPerChannel, c.bits) << c.name;
    EXPECT_EQ(file->processingFormat()->sampleRate(), 8000) << c.name;
    EXPECT_EQ(file->processingFormat()->channelCount(), 2u) << c.name;
    auto buffer = bufferFor(file, 16);
    ASSERT_TRUE(file->readIntoBuffer(*buffer, &error)) << c.name;
    ASSERT_EQ(buffer->frameLength(), 2u) << c.name;
    // 8-bit samples reach only 127/128 at the top and step by 1/128, so they get a looser
    // tolerance.
    const float tolerance = c.bits == 8 ? 1.0f / 128 : 1e-4f;
    // The processing format is non-interleaved, so samples are indexed
    // floatChannelData()[channel][frame]. Frame 0 is (0.5, -0.25).
    EXPECT_NEAR(buffer->floatChannelData()[0][0], 0.5f, tolerance) << c.name;
    EXPECT_NEAR(buffer->floatChannelData()[1][0], -0.25f, tolerance) << c.name;
    EXPECT_NEAR(buffer->floatChannelData()[0][1], -1.0f, tolerance) << c.name;
    EXPECT_NEAR(buffer->floatChannelData()[1][1], 1.0f, tolerance) << c.name;
  }
}

TEST(AVAudioFileReadTest, SixteenBitSamplesComeThroughUnchangedInBothLayouts) {
  TempDir dir;
  const auto path = dir.path() / "s16.wav";
  writeFile(path, wavFile(1, 2, 16000, 16, le<int16_t>({1, -2, 3, -4, 5, -6})));
  // The file holds L = 1, 3, 5 and R = -2, -4, -6, and both buffer layouts must show the same
  // values.
  for (const bool interleaved : {true, false}) {
    const auto file = openForReading(path, AVAudioPCMFormatInt16, interleaved);
    ASSERT_TRUE(file);
    auto buffer = bufferFor(file, 3);
    ASSERT_TRUE(file->readIntoBuffer(*buffer, nullptr));
    int16_t* const* ch = buffer->int16ChannelData();
    // The stride is the distance between one frame and the next within a channel. It is 2 when
    // interleaved, where ch[1] starts one sample after ch[0], and 1 when planar, so ch[c][k*s] is
    // frame k either way.
    const size_t s = buffer->stride();
    EXPECT_EQ(std::vector<int>({ch[0][0], ch[0][s], ch[0][2 * s]}), std::vector<int>({1, 3, 5})) << interleaved;
    EXPECT_EQ(std::vector<int>({ch[1][0], ch[1][s], ch[1][2 * s]}), std::vector<int>({-2, -4, -6})) << interleaved;
  }
}

TEST(AVAudioFileReadTest, OnlyTheFramesPresentAreReadWhateverTheHeaderDeclares) {
  TempDir dir;
  const auto path = dir.path() / "short.wav";
  // Declares about 2 GB of 16-bit mono samples, holds 1001 bytes: 500 whole frames.
  WavBytes w;
  w.riff(0xFFFFFFF0u).fmt(1, 1, 16000, 16).data(0x7FFFFFF0u, 1001);
  writeFile(path, bytesOf(w.bytes));
  const auto file = openForReading(path, AVAudioPCMFormatInt16, false);
  ASSERT_TRUE(file);
  // The length comes from the bytes present, not the declared size: 1001 / 2 = 500 whole frames,
  // and the odd last byte is dropped.
  EXPECT_EQ(file->length(), 500);
  // Asked for much more than is there, the read hands over what there is, then the end.
  auto buffer = bufferFor(file, 4096);
  NSErrorPtr error;
  ASSERT_TRUE(file->readIntoBuffer(*buffer, &error));
  EXPECT_EQ(buffer->frameLength(), 500u);
  EXPECT_EQ(file->framePosition(), 500);
  // At the end, a read fails with the end-of-file status instead of succeeding with zero frames.
  EXPECT_FALSE(file->readIntoBuffer(*buffer, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, NSOSStatusErrorDomain);
  EXPECT_EQ(error->code, kAudioFileEndOfFileError);
  // The failed read also leaves the buffer's frameLength at 0.
  EXPECT_EQ(buffer->frameLength(), 0u);
}

TEST(AVAudioFileReadTest, ReadsGoOnFromWhereTheLastEndedAndStopAtTheAskedCount) {
  TempDir dir;
  const auto path = dir.path() / "ramp.wav";
  std::vector<int16_t> ramp(1000);
  // Each sample equals its frame index, so a sample's value shows where in the file a read
  // started.
  for (int i = 0; i < 1000; ++i) ramp[i] = static_cast<int16_t>(i);
  writeFile(path, wavFile(1, 1, 16000, 16, le(ramp)));
  const auto file = openForReading(path, AVAudioPCMFormatInt16, false);
  ASSERT_TRUE(file);
  auto buffer = bufferFor(file, 400);
  // The explicit count of 150 limits this read even though the buffer holds 400.
  ASSERT_TRUE(file->readIntoBuffer(*buffer, 150, nullptr));
  EXPECT_EQ(buffer->frameLength(), 150u);
  ASSERT_TRUE(file->readIntoBuffer(*buffer, nullptr));
  EXPECT_EQ(buffer->frameLength(), 400u);
  // The next read starts at frame 150 and fills all 400 frames. The one after covers 550 to 949.
  EXPECT_EQ(buffer->int16ChannelData()[0][0], 150);
  ASSERT_TRUE(file->readIntoBuffer(*buffer, nullptr));
  EXPECT_EQ(buffer->frameLength(), 400u);
  ASSERT_TRUE(file->readIntoBuffer(*buffer, nullptr));
  // Only 1000 - 950 = 50 frames remain, and the last of them holds 999.
  EXPECT_EQ(buffer->frameLength(), 50u);
  EXPECT_EQ(buffer->int16ChannelData()[0][49], 999);
  // Zero frames asked is no read at all, even at the end.
  EXPECT_TRUE(file->readIntoBuffer(*buffer, 0, nullptr));
}

TEST(AVAudioFileReadTest, AFailedWavReadIsAnErrorAndNotTheEnd) {
  TempDir dir;
  const auto path = dir.path() / "fails.wav";
  // 20000 zero bytes make 10000 mono 16-bit frames, and the 10000-frame buffer below asks for all
  // of them in one read.
  writeFile(path, wavFile(1, 1, 16000, 16, std::vector<uint8_t>(20000, 0)));
  const auto file = openForReading(path, AVAudioPCMFormatFloat32, false);
  ASSERT_TRUE(file);
  audiofile_sim::failReadsFrom(8000, kAudioFileUnspecifiedError);
  auto buffer = bufferFor(file, 10000);
  NSErrorPtr error;
  EXPECT_FALSE(file->readIntoBuffer(*buffer, &error));
  // The injected failure is cleared before the ASSERT below, which could return early and leave it
  // set for later tests.
  audiofile_sim::clearFailures();
  ASSERT_TRUE(error);
  // The code must be the injected one, not kAudioFileEndOfFileError, so a failure is never
  // mistaken for the end.
  EXPECT_EQ(error->code, kAudioFileUnspecifiedError);
}

TEST(AVAudioFileReadTest, CompressedFilesDecodeWholeAtTheirOwnRate) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* args;
    int64_t frames;
    int64_t lengthSlack;  // an MP3's frame count includes the encoder's delay and padding
  };
  const std::vector<Case> cases = {
      {"tone.m4a", "-c:a aac -b:a 128k", 88200, 0},
      {"tone.mp3", "-c:a libmp3lame -b:a 128k", 88200, 2400},
  };
  // Two channels of a 440 Hz sine at amplitude 0.5 and 44100 Hz for 2 s: 88200 frames.
  const std::string tone = "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=44100:d=2";
  for (const Case& c : cases) {
    const auto path = ffmpegFixture(dir.path(), c.name, tone, c.args);
    NSErrorPtr error;
    const auto file = AVAudioFile::initForReading(NSURL::fileURLWithPath(path.string()), &error);
    ASSERT_TRUE(file) << c.name << ": " << error->description();
    EXPECT_EQ(file->fileFormat()->sampleRate(), 44100) << c.name;
    EXPECT_EQ(file->fileFormat()->channelCount(), 2u) << c.name;
    EXPECT_NE(file->fileFormat()->streamDescription()->mFormatID, kAudioFormatLinearPCM) << c.name;
    EXPECT_EQ(file->processingFormat()->commonFormat(), AVAudioPCMFormatFloat32) << c.name;
    // The +1 lets the AAC case, whose slack is 0, be off by one frame.
    EXPECT_NEAR(file->length(), c.frames, c.lengthSlack + 1) << c.name;
    const std::vector<float> samples = readAllFirstChannel(file, 4096);
    EXPECT_NEAR(static_cast<double>(samples.size()), static_cast<double>(c.frames), 2048) << c.name;
    // The first and last 4096 samples are left out, so only the steady tone is measured. This
    // needs more than 8192 samples.
    EXPECT_NEAR(rms(samples, 4096, samples.size() - 4096), 0.5 / std::sqrt(2.0), 0.025) << c.name;
  }
}

TEST(AVAudioFileReadTest, CompressedFilesCutShortFailTheReadThatMeetsTheCut) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cut.m4a", "-c:a aac -movflags +faststart"},
      {"cut.mp3", "-c:a libmp3lame"},
  };
  for (const auto& [name, args] : cases) {
    // +faststart moves the MP4 index to the front of the file, so the cut file still opens. The
    // failure then comes from reading past the cut.
    const auto whole = ffmpegFixture(dir.path(), "whole-" + name, "sine=frequency=440:duration=4", args);
    const std::string bytes = readFile(whole);
    // Only the first 60% of the bytes are kept.
    writeFile(dir.path() / name, bytes.substr(0, bytes.size() * 6 / 10));
    NSErrorPtr error;
    const auto file = openForReading(dir.path() / name, AVAudioPCMFormatFloat32, false, &error);
    ASSERT_TRUE(file) << name << ": " << error->description();
    auto buffer = bufferFor(file, 4096);
    // The loop ends at the first failed read. That failure must be something other than
    // end-of-file.
    while (file->readIntoBuffer(*buffer, &error)) {
    }
    ASSERT_TRUE(error) << name;
    EXPECT_NE(error->code, kAudioFileEndOfFileError) << name << ": " << error->description();
  }
}

TEST(AVAudioFileReadTest, FilesThatCannotBeReadSayWhy) {
  TempDir dir;
  writeFile(dir.path() / "garbage.wav", std::string(5000, '\x5A'));
  // RIFF header, then just the two characters "fm", a chunk id cut short.
  writeFile(dir.path() / "cut-header.wav", bytesOf(WavBytes().riff(16).raw("fm").bytes));
  WavBytes adpcm;
  // Format tag 2 with 4-bit samples: a well-formed WAV whose sample format is rejected.
  adpcm.riff().fmt(2, 1, 8000, 4).data(64, 64);
  writeFile(dir.path() / "adpcm.wav", bytesOf(adpcm.bytes));
  // A directory named like a WAV file.
  std::filesystem::create_directory(dir.path() / "folder.wav");
  const auto video = ffmpegFixture(dir.path(), "video.mp4", "testsrc=duration=1:size=32x32", "-c:v mpeg4");
  struct Case {
    std::filesystem::path path;
    const char* text;
  };
  const std::vector<Case> cases = {
      {dir.path() / "missing.wav", "No such file or directory"},
      {dir.path() / "garbage.wav", "Not a supported audio file"},
      {dir.path() / "cut-header.wav", "The WAV file is damaged"},
      {dir.path() / "adpcm.wav", "sample format is not supported"},
      {dir.path() / "folder.wav", "Is a directory"},
      {video, "no audio track"},
  };
  for (const Case& c : cases) {
    NSErrorPtr error;
    // Each open must fail, give an OSStatus-domain error, and include the case's text in its
    // description.
    EXPECT_FALSE(openForReading(c.path, AVAudioPCMFormatInt16, false, &error)) << c.path;
    ASSERT_TRUE(error) << c.path;
    EXPECT_EQ(error->domain, NSOSStatusErrorDomain);
    EXPECT_NE(error->localizedDescription.find(c.text), std::string::npos)
        << c.path << ": " << error->localizedDescription;
  }
}

TEST(AVAudioFileReadTest, ABufferInAnotherFormatIsRefused) {
  TempDir dir;
  const auto path = dir.path() / "s16.wav";
  writeFile(path, wavFile(1, 2, 16000, 16, le<int16_t>({1, 2, 3, 4})));
  const auto file = openForReading(path, AVAudioPCMFormatFloat32, false);
  ASSERT_TRUE(file);
  // The file's processing format is planar Float32, while this buffer is interleaved Int16.
  auto wrong = AVAudioPCMBuffer::initWithPCMFormat(
      AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatInt16, 16000, 2, true), 16);
  NSErrorPtr error;
  EXPECT_FALSE(file->readIntoBuffer(*wrong, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kAudio_ParamError);
  // The refused read leaves the file position at 0, so no frames were used up.
  EXPECT_EQ(file->framePosition(), 0);
}

TEST(AVAudioFileWriteTest, SixteenKilohertzMonoChunksAreWholeAfterEveryWriteAndWhenClosed) {
  TempDir dir;
  const auto path = dir.path() / "chunk.wav";
  const auto format = AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatInt16, 16000, 1, true);
  NSErrorPtr error;
  auto file = AVAudioFile::initForWriting(NSURL::fileURLWithPath(path.string()), format->settings(),
                                          AVAudioPCMFormatInt16, true, &error);
  ASSERT_TRUE(file) << error->description();
  // The header is already complete while the file holds no samples.
  expectWholeHeader(path, 0);
  auto buffer = AVAudioPCMBuffer::initWithPCMFormat(format, 512);
  // The values run from -16384 to 511*64 - 16384 = 16320.
  for (int i = 0; i < 512; ++i) buffer->int16ChannelData()[0][i] = static_cast<int16_t>(i * 64 - 16384);
  buffer->setFrameLength(512);
  for (int write = 1; write <= 3; ++write) {
    ASSERT_TRUE(file->writeFromBuffer(*buffer, &error)) << error->description();
    // Each 512-frame mono 16-bit write adds 1024 bytes, and the header counts them at once.
    expectWholeHeader(path, 1024u * write);
    EXPECT_EQ(file->length(), 512 * write);
  }
  file->close();
  EXPECT_FALSE(file->isOpen());
  // After close, writes are refused.
  EXPECT_FALSE(file->writeFromBuffer(*buffer, &error));
  file.reset();

  const std::string bytes = readFile(path);
  // Three writes give 3072 data bytes and a RIFF size of 36 + 3072 = 3108.
  const std::string expected = bytesOf(WavBytes().riff(36 + 3072).fmt(1, 1, 16000, 16).raw("data").u32(3072).bytes);
  EXPECT_EQ(bytes.substr(0, 44), expected);
  int16_t sample = 0;
  // Offset 44 + 1024 + 2*511 is the last sample of the second write, which should be 16320.
  std::memcpy(&sample, bytes.data() + 44 + 1024 + 2 * 511, 2);
  EXPECT_EQ(sample, 511 * 64 - 16384);
  // sox reads it as written.
  EXPECT_EQ(test_support::runCommand("soxi -s '" + path.string() + "'"), "1536\n");
}

TEST(AVAudioFileWriteTest, WhatIsWrittenReadsBackInEveryFileEncoding) {
  TempDir dir;
  struct Case {
    int bits;
    bool isFloat;
    double tolerance;
  };
  const std::vector<Case> cases = {
      {16, false, 1.0 / 32768}, {24, false, 1e-6}, {32, false, 1e-7}, {32, true, 0}, {64, true, 0},
      {8, false, 1.0 / 128}};
  // Planar float in, as the platform's default processing format.
  const auto processing = AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatFloat32, 44100, 2, false);
  auto buffer = AVAudioPCMBuffer::initWithPCMFormat(processing, 1000);
  for (int i = 0; i < 1000; ++i) {
    buffer->floatChannelData()[0][i] = 0.8f * std::sin(i * 0.05f);
    buffer->floatChannelData()[1][i] = -0.3f * std::cos(i * 0.11f);
  }
  buffer->setFrameLength(1000);
  for (const Case& c : cases) {
    const auto path = dir.path() / ("out" + std::to_string(c.bits) + (c.isFloat ? "f" : "i") + ".wav");
    NSErrorPtr error;
    {
      auto file = AVAudioFile::initForWriting(NSURL::fileURLWithPath(path.string()),
                                              pcmSettings(44100, 2, c.bits, c.isFloat), &error);
      ASSERT_TRUE(file) << c.bits << ": " << error->description();
      ASSERT_TRUE(file->writeFromBuffer(*buffer, &error)) << error->description();
    }
    // Stereo, 1000 frames: 16-bit gives 1000 × 2 × 2 = 4000 bytes, and 8-bit gives 2000.
    expectWholeHeader(path, 1000u * 2 * (c.bits / 8));
    const auto back = openForReading(path, AVAudioPCMFormatFloat32, false, &error);
    ASSERT_TRUE(back) << c.bits << ": " << error->description();
    // The capacity of 2000 is more than the 1000 frames, so one read must return them all.
    auto read = bufferFor(back, 2000);
    ASSERT_TRUE(back->readIntoBuffer(*read, &error));
    ASSERT_EQ(read->frameLength(), 1000u);
    for (int ch = 0; ch < 2; ++ch)
      for (int i = 0; i < 1000; ++i)
        ASSERT_NEAR(read->floatChannelData()[ch][i], buffer->floatChannelData()[ch][i], c.tolerance + 1e-9)
            << c.bits << (c.isFloat ? " float" : " int") << " channel " << ch << " frame " << i;
  }
}

TEST(AVAudioFileWriteTest, FloatSamplesBeyondFullScaleAreClippedInIntegerFiles) {
  TempDir dir;
  const auto path = dir.path() / "clip.wav";
  const auto processing = AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatFloat32, 16000, 1, false);
  auto buffer = AVAudioPCMBuffer::initWithPCMFormat(processing, 4);
  const float in[4] = {1.5f, -2.0f, 0.5f, -0.5f};
  std::memcpy(buffer->floatChannelData()[0], in, sizeof in);
  buffer->setFrameLength(4);
  {
    auto file =
        AVAudioFile::initForWriting(NSURL::fileURLWithPath(path.string()), pcmSettings(16000, 1, 16, false), nullptr);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->writeFromBuffer(*buffer, nullptr));
  }
  const std::string bytes = readFile(path);
  int16_t out[4];
  // Offset 44 is the first sample after the 44-byte header.
  std::memcpy(out, bytes.data() + 44, sizeof out);
  // 1.5 clips to 32767 and -2.0 clips to -32768, while ±0.5 becomes ±16384, that is 0.5 × 32768.
  EXPECT_EQ(std::vector<int>(out, out + 4), std::vector<int>({32767, -32768, 16384, -16384}));
}

TEST(AVAudioFileWriteTest, AnExistingFileIsReplacedAndPathsThatAreNotFilesAreRefused) {
  TempDir dir;
  const auto existing = dir.path() / "old.wav";
  writeFile(existing, std::string(100000, 'x'));
  auto file =
      AVAudioFile::initForWriting(NSURL::fileURLWithPath(existing.string()), pcmSettings(16000, 1, 16, false), nullptr);
  ASSERT_TRUE(file);
  file.reset();
  // Only the new 44-byte header remains, so the 100000 old bytes are gone.
  expectWholeHeader(existing, 0);

  std::filesystem::create_directory(dir.path() / "folder.wav");
  // One path is a directory, and the other lies under a directory "no" that does not exist.
  const std::vector<std::filesystem::path> refused = {dir.path() / "folder.wav", dir.path() / "no" / "such.wav"};
  for (const auto& path : refused) {
    NSErrorPtr error;
    EXPECT_FALSE(
        AVAudioFile::initForWriting(NSURL::fileURLWithPath(path.string()), pcmSettings(16000, 1, 16, false), &error))
        << path;
    ASSERT_TRUE(error) << path;
    EXPECT_NE(error->localizedDescription.find("could not be created"), std::string::npos)
        << error->localizedDescription;
  }
  // A failed create leaves nothing inside the directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "folder.wav"));
}

TEST(AVAudioFileWriteTest, SettingsThatAreNotLittleEndianPcmAreRefused) {
  TempDir dir;
  AVAudioSettings aac = {{AVFormatIDKey, kAudioFormatMPEG4AAC}, {AVSampleRateKey, 44100}, {AVNumberOfChannelsKey, 2}};
  AVAudioSettings bigEndian = pcmSettings(16000, 1, 16, false);
  bigEndian[AVLinearPCMIsBigEndianKey] = 1;
  AVAudioSettings noRate = pcmSettings(16000, 1, 16, false);
  noRate.erase(AVSampleRateKey);
  // AAC, big-endian PCM, PCM with no sample rate, and 12-bit PCM are each refused with
  // kAudioFileUnsupportedDataFormatError.
  for (const AVAudioSettings& settings : {aac, bigEndian, noRate, pcmSettings(16000, 1, 12, false)}) {
    NSErrorPtr error;
    EXPECT_FALSE(
        AVAudioFile::initForWriting(NSURL::fileURLWithPath((dir.path() / "x.wav").string()), settings, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kAudioFileUnsupportedDataFormatError);
  }
  // A refused create leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.wav"));
}

TEST(AVAudioFileWriteTest, DiskFullFailsTheWriteAndKeepsTheFileWhole) {
  test_support::SmallDisk disk(64 * 1024);
  // When no small disk is available, the test returns early and checks nothing.
  if (disk.skipped()) return;
  const auto path = disk.path() / "full.wav";
  const auto format = AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatInt16, 16000, 1, true);
  auto file = AVAudioFile::initForWriting(NSURL::fileURLWithPath(path.string()), format->settings(),
                                          AVAudioPCMFormatInt16, true, nullptr);
  ASSERT_TRUE(file);
  auto buffer = AVAudioPCMBuffer::initWithPCMFormat(format, 4000);
  // Each write is 4000 mono 16-bit frames, or 8000 bytes.
  buffer->setFrameLength(4000);
  NSErrorPtr error;
  int written = 0;
  while (file->writeFromBuffer(*buffer, &error)) ++written;
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, dskFulErr) << error->description();
  EXPECT_GT(written, 0);
  // The failed write adds no frames to the length.
  EXPECT_EQ(file->length(), written * 4000);
  file.reset();
  // The file holds exactly the header and the bytes of the successful writes, because
  // expectWholeHeader also checks the size. So nothing is left over from the failed write.
  expectWholeHeader(path, static_cast<uint32_t>(written) * 8000);
}

}  // namespace
