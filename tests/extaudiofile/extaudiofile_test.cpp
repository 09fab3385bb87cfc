#include <ExtAudioFile/AudioFormat.h>
#include <ExtAudioFile/ExtAudioFile.h>
#include <ExtAudioFile/FFmpegAudio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../support/command.h"
#include "../support/disk_full.h"
#include "../support/temp_dir.h"

using test_support::TempDir;

namespace {

// ffmpeg makes dir/name from a lavfi source with the given output arguments.
std::string ffmpegFixture(const std::filesystem::path& dir, const std::string& name, const std::string& source,
                          const std::string& args) {
  const std::string path = (dir / name).string();
  const std::string cmd = "ffmpeg -v error -nostdin -y -f lavfi -i '" + source + "' " + args + " '" + path + "' 2>&1";
  const std::string out = test_support::runCommand(cmd);
  EXPECT_TRUE(out.empty()) << cmd << ": " << out;
  return path;
}

AudioStreamBasicDescription clientPcm(double rate, UInt32 channels, UInt32 bits) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  f.mBitsPerChannel = bits;
  f.mChannelsPerFrame = channels;
  f.mBytesPerFrame = f.mBytesPerPacket = channels * (bits / 8);
  f.mFramesPerPacket = 1;
  return f;
}

struct UrlFor {
  explicit UrlFor(const std::string& path)
      : url(CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.data()),
                                                    static_cast<CFIndex>(path.size()), false)) {}
  ~UrlFor() {
    if (url) CFRelease(url);
  }
  CFURLRef url;
};

struct OpenFile {
  explicit OpenFile(const std::string& path) {
    UrlFor u(path);
    status = ExtAudioFileOpenURL(u.url, &ref);
  }
  ~OpenFile() {
    if (ref) ExtAudioFileDispose(ref);
  }
  AudioStreamBasicDescription fileFormat() const {
    AudioStreamBasicDescription f{};
    UInt32 size = sizeof f;
    EXPECT_EQ(ExtAudioFileGetProperty(ref, kExtAudioFileProperty_FileDataFormat, &size, &f), noErr);
    return f;
  }
  SInt64 lengthFrames() const {
    SInt64 frames = 0;
    UInt32 size = sizeof frames;
    EXPECT_EQ(ExtAudioFileGetProperty(ref, kExtAudioFileProperty_FileLengthFrames, &size, &frames), noErr);
    return frames;
  }
  OSStatus setClient(const AudioStreamBasicDescription& f) {
    return ExtAudioFileSetProperty(ref, kExtAudioFileProperty_ClientDataFormat, sizeof f, &f);
  }
  // Reads in calls of `frames` frames until the end; every call but the last must fill its buffer.
  std::vector<uint8_t> readAll(UInt32 frameBytes, UInt32 frames = 1000) {
    std::vector<uint8_t> all;
    std::vector<uint8_t> buffer(static_cast<size_t>(frameBytes) * frames);
    bool shortRead = false;
    for (;;) {
      AudioBufferList list{};
      list.mNumberBuffers = 1;
      list.mBuffers[0] = {0, static_cast<UInt32>(buffer.size()), buffer.data()};
      UInt32 n = frames;
      EXPECT_EQ(ExtAudioFileRead(ref, &n, &list), noErr);
      EXPECT_EQ(list.mBuffers[0].mDataByteSize, n * frameBytes);
      if (n == 0) break;
      EXPECT_FALSE(shortRead) << "a read came back short before the end";
      shortRead = n < frames;
      all.insert(all.end(), buffer.begin(), buffer.begin() + n * frameBytes);
    }
    return all;
  }
  ExtAudioFileRef ref = nullptr;
  OSStatus status;
};

std::vector<double> samples16(const std::vector<uint8_t>& bytes) {
  std::vector<double> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int16_t v;
    std::memcpy(&v, &bytes[2 * i], 2);
    out[i] = v / 32768.0;
  }
  return out;
}

double rms(const std::vector<double>& x, size_t from, size_t to, size_t step = 1, size_t offset = 0) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = from * step + offset; i < to * step; i += step, ++n) sum += x[i] * x[i];
  return std::sqrt(sum / n);
}

// A new M4A file of `channels` channels at `rate` taking 16-bit PCM of the same rate and channels.
ExtAudioFileRef createM4A(const std::string& path, double rate, UInt32 channels) {
  UrlFor u(path);
  AudioStreamBasicDescription aac{};
  aac.mSampleRate = rate;
  aac.mFormatID = kAudioFormatMPEG4AAC;
  aac.mChannelsPerFrame = channels;
  ExtAudioFileRef out = nullptr;
  EXPECT_EQ(ExtAudioFileCreateWithURL(u.url, kAudioFileM4AType, &aac, nullptr, kAudioFileFlags_EraseFile, &out), noErr);
  if (out == nullptr) return nullptr;
  const auto client = clientPcm(rate, channels, 16);
  EXPECT_EQ(ExtAudioFileSetProperty(out, kExtAudioFileProperty_ClientDataFormat, sizeof client, &client), noErr);
  return out;
}

class ExtAudioFileTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(ExtAudioFileTest, DescribesEachKindOfFile) {
  const std::string tone = "sine=frequency=1000:sample_rate=44100:duration=2";
  struct Case {
    std::string path;
    AudioFormatID id;
    UInt32 channels, bits;
    AudioFormatFlags flags;
  };
  const Case cases[] = {
      {ffmpegFixture(dir.path(), "a.m4a", tone, "-ac 2 -c:a aac -b:a 128k"), kAudioFormatMPEG4AAC, 2, 0, 0},
      {ffmpegFixture(dir.path(), "a.mp3", tone, "-ac 1 -c:a libmp3lame -b:a 96k"), kAudioFormatMPEGLayer3, 1, 0, 0},
      {ffmpegFixture(dir.path(), "a.wav", tone, "-ac 2 -c:a pcm_s24le"), kAudioFormatLinearPCM, 2, 24,
       kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked},
      {ffmpegFixture(dir.path(), "f.wav", tone, "-ac 1 -c:a pcm_f32le"), kAudioFormatLinearPCM, 1, 32,
       kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked},
  };
  for (const Case& c : cases) {
    OpenFile file(c.path);
    ASSERT_EQ(file.status, noErr) << c.path;
    const auto f = file.fileFormat();
    EXPECT_EQ(f.mFormatID, c.id) << c.path;
    EXPECT_EQ(f.mSampleRate, 44100) << c.path;
    EXPECT_EQ(f.mChannelsPerFrame, c.channels) << c.path;
    EXPECT_EQ(f.mBitsPerChannel, c.bits) << c.path;
    EXPECT_EQ(f.mFormatFlags, c.flags) << c.path;
    // A length for progress: MP3 counts whole codec frames, priming and padding included.
    EXPECT_NEAR(static_cast<double>(file.lengthFrames()), 88200, 2 * 1152) << c.path;
  }
}

// Encoder priming and padding are not part of the audio: what goes in comes out, frame for frame
// (to within the MP4 edit list's millisecond).
TEST_F(ExtAudioFileTest, WrittenAudioReadsBackAtItsOwnLength) {
  const std::string path = (dir.path() / "out.m4a").string();
  const int rate = 44100;
  const int64_t frames = 2 * rate + 321;
  {
    ExtAudioFileRef out = createM4A(path, rate, 2);
    ASSERT_NE(out, nullptr);
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2);
    for (int64_t i = 0; i < frames; ++i) {
      pcm[2 * i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 500 * i / rate));
      pcm[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 700 * i / rate));
    }
    for (int64_t done = 0; done < frames; done += 3000) {
      const auto n = static_cast<UInt32>(std::min<int64_t>(3000, frames - done));
      AudioBufferList list{};
      list.mNumberBuffers = 1;
      list.mBuffers[0] = {2, n * 4, pcm.data() + 2 * done};
      ASSERT_EQ(ExtAudioFileWrite(out, n, &list), noErr);
    }
    ASSERT_EQ(ExtAudioFileDispose(out), noErr);
  }
  const std::string probe = test_support::runCommand(
      "ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels,bit_rate "
      "-of default=noprint_wrappers=1 '" +
      path + "'");
  EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
  EXPECT_NE(probe.find("profile=LC"), std::string::npos) << probe;
  EXPECT_NE(probe.find("sample_rate=44100"), std::string::npos) << probe;
  EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;
  const auto bitRate = std::stol(probe.substr(probe.find("bit_rate=") + 9));
  EXPECT_NEAR(bitRate, ffaudio::defaultAacBitRate(rate, 2), 20000) << probe;

  OpenFile file(path);
  ASSERT_EQ(file.status, noErr);
  EXPECT_EQ(file.lengthFrames(), frames);
  ASSERT_EQ(file.setClient(clientPcm(rate, 2, 16)), noErr);
  const auto back = samples16(file.readAll(4));
  EXPECT_EQ(static_cast<int64_t>(back.size() / 2), frames);
  // Both channels kept apart and at their level (8000 / 32768 peak).
  EXPECT_NEAR(rms(back, 4410, back.size() / 2 - 4410, 2, 0), 8000 / 32768.0 / std::sqrt(2), 0.01);
  EXPECT_NEAR(rms(back, 4410, back.size() / 2 - 4410, 2, 1), 8000 / 32768.0 / std::sqrt(2), 0.01);
}

// The file keeps its length to the frame, also for the shortest audio: the length recorded in it
// counts samples (FFmpeg's own reader says the same), and it reads back as that many frames.
TEST_F(ExtAudioFileTest, LengthsAreKeptToTheFrame) {
  const struct {
    int rate;
    UInt32 channels;
    UInt32 frames;
  } cases[] = {
      {44100, 1, 225026}, {48000, 2, 244927}, {8000, 1, 1},  {8000, 1, 100}, {16000, 1, 1},
      {16000, 1, 100},    {44100, 1, 1},      {48000, 2, 2}, {96000, 1, 1},  {96000, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frames) + " frames at " + std::to_string(c.rate) + " Hz");
    const std::string path = (dir.path() / "out.m4a").string();
    ExtAudioFileRef out = createM4A(path, c.rate, c.channels);
    ASSERT_NE(out, nullptr);
    std::vector<int16_t> pcm(static_cast<size_t>(c.frames) * c.channels);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(6000 * std::sin(0.05 * i));
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    list.mBuffers[0] = {c.channels, static_cast<UInt32>(pcm.size() * 2), pcm.data()};
    ASSERT_EQ(ExtAudioFileWrite(out, c.frames, &list), noErr);
    ASSERT_EQ(ExtAudioFileDispose(out), noErr);

    const std::string probed = test_support::runCommand(
        "ffprobe -v error -show_entries stream=duration_ts -of default=noprint_wrappers=1:nokey=1 '" + path + "'");
    EXPECT_EQ(probed, std::to_string(c.frames) + "\n");
    OpenFile file(path);
    ASSERT_EQ(file.status, noErr);
    EXPECT_EQ(file.lengthFrames(), c.frames);
    ASSERT_EQ(file.setClient(clientPcm(c.rate, c.channels, 16)), noErr);
    EXPECT_EQ(file.readAll(2 * c.channels).size(), size_t{2} * c.channels * c.frames);
  }
}

// Client formats: mono is averaged going down and duplicated going up; 24-bit samples come packed.
TEST_F(ExtAudioFileTest, ClientChannelsAndSampleSizes) {
  // Left: full-scale/4 DC-free square at 100 Hz; right: silence.
  const std::string stereo =
      ffmpegFixture(dir.path(), "lr.wav", "aevalsrc=0.25*sin(2*PI*100*t)|0:s=16000:d=1", "-c:a pcm_s16le");
  OpenFile down(stereo);
  ASSERT_EQ(down.status, noErr);
  ASSERT_EQ(down.setClient(clientPcm(16000, 1, 16)), noErr);
  const auto mono = samples16(down.readAll(2));
  ASSERT_EQ(mono.size(), 16000u);
  EXPECT_NEAR(rms(mono, 0, mono.size()), 0.25 / 2 / std::sqrt(2), 0.002);

  const std::string single =
      ffmpegFixture(dir.path(), "m.wav", "aevalsrc=0.5*sin(2*PI*100*t):s=16000:d=1", "-c:a pcm_s16le");
  OpenFile up(single);
  ASSERT_EQ(up.status, noErr);
  ASSERT_EQ(up.setClient(clientPcm(16000, 3, 24)), noErr);
  const auto bytes = up.readAll(9);
  ASSERT_EQ(bytes.size(), 16000u * 9);
  for (size_t frame = 0; frame < 16000; frame += 997) {
    int32_t first = 0;
    for (int ch = 0; ch < 3; ++ch) {
      const uint8_t* p = &bytes[frame * 9 + ch * 3];
      const auto v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                                          static_cast<uint32_t>(p[2]) << 24) >>
                     8;
      if (ch == 0) first = v;
      EXPECT_EQ(v, first) << frame;
      EXPECT_NEAR(v / 8388608.0, 0.5 * std::sin(2 * M_PI * 100 * frame / 16000.0), 0.001) << frame;
    }
  }
}

TEST_F(ExtAudioFileTest, RefusesClientFormatsItCannotDeliver) {
  const std::string path =
      ffmpegFixture(dir.path(), "a.wav", "sine=frequency=1000:sample_rate=16000:duration=0.1", "-c:a pcm_s16le");
  OpenFile file(path);
  ASSERT_EQ(file.status, noErr);
  // Before a client format is set there is nothing to read into.
  std::vector<uint8_t> buffer(64);
  AudioBufferList list{};
  list.mNumberBuffers = 1;
  list.mBuffers[0] = {1, 64, buffer.data()};
  UInt32 frames = 32;
  EXPECT_EQ(ExtAudioFileRead(file.ref, &frames, &list), kExtAudioFileError_InvalidOperationOrder);

  auto with = [](AudioStreamBasicDescription f, auto change) {
    change(f);
    return f;
  };
  const auto good = clientPcm(16000, 1, 16);
  struct Case {
    const char* name;
    AudioStreamBasicDescription format;
    OSStatus status;
  };
  const Case cases[] = {
      {"AAC", with(good, [](auto& f) { f.mFormatID = kAudioFormatMPEG4AAC; }), kExtAudioFileError_NonPCMClientFormat},
      {"float", with(good, [](auto& f) { f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked; }),
       kExtAudioFileError_InvalidDataFormat},
      {"0 channels", clientPcm(16000, 0, 16), kExtAudioFileError_InvalidDataFormat},
      {"rate 0", clientPcm(0, 1, 16), kExtAudioFileError_InvalidDataFormat},
      {"rate NaN", clientPcm(std::nan(""), 1, 16), kExtAudioFileError_InvalidDataFormat},
      {"8 bits", clientPcm(16000, 1, 8), kExtAudioFileError_InvalidDataFormat},
      {"20 bits", clientPcm(16000, 1, 20), kExtAudioFileError_InvalidDataFormat},
      {"frame size disagrees", with(good, [](auto& f) { f.mBytesPerFrame = 4; }), kExtAudioFileError_InvalidDataFormat},
      {"big endian", with(good, [](auto& f) { f.mFormatFlags |= kAudioFormatFlagIsBigEndian; }),
       kExtAudioFileError_InvalidDataFormat},
  };
  for (const Case& c : cases) EXPECT_EQ(file.setClient(c.format), c.status) << c.name;
  EXPECT_EQ(ExtAudioFileSetProperty(file.ref, kExtAudioFileProperty_ClientDataFormat, 39, &good),
            kExtAudioFileError_InvalidPropertySize);
}

// Inputs that would make FFmpeg open another file or another demuxer are refused; paths are paths.
TEST_F(ExtAudioFileTest, OnlyLocalFilesOfThreeKinds) {
  const std::string wav =
      ffmpegFixture(dir.path(), "real.wav", "sine=frequency=1000:sample_rate=16000:duration=0.1", "-c:a pcm_s16le");
  const auto write = [&](const std::string& name, const std::string& text) {
    const std::string path = (dir.path() / name).string();
    std::ofstream(path) << text;
    return path;
  };
  struct Case {
    const char* name;
    std::string path;
    OSStatus status;
  };
  const Case cases[] = {
      {"concat script", write("list.m4a", "ffconcat version 1.0\nfile '" + wav + "'\n"),
       kAudioFileUnsupportedFileTypeError},
      {"HLS playlist", write("list.mp3", "#EXTM3U\n#EXTINF:1,\n" + wav + "\n#EXT-X-ENDLIST\n"),
       kAudioFileUnsupportedFileTypeError},
      {"random bytes", write("noise.wav", std::string(5000, '\x37')), kAudioFileUnsupportedFileTypeError},
      {"a URL-like name that does not exist", "http://localhost/a.m4a", kAudioFileFileNotFoundError},
      {"a folder", dir.path().string(), kAudioFileUnsupportedFileTypeError},
  };
  for (const Case& c : cases) {
    OpenFile file(c.path);
    EXPECT_EQ(file.status, c.status) << c.name;
    EXPECT_EQ(file.ref, nullptr) << c.name;
  }
  // A colon in a local name is part of the name.
  const std::string colon = (dir.path() / "concat:real.wav").string();
  std::filesystem::copy_file(wav, colon);
  OpenFile file(colon);
  EXPECT_EQ(file.status, noErr);
}

TEST_F(ExtAudioFileTest, CreateChecksItsArguments) {
  const std::string existing = (dir.path() / "old.m4a").string();
  std::ofstream(existing) << "old";
  UrlFor u(existing);
  AudioStreamBasicDescription aac{};
  aac.mSampleRate = 16000;
  aac.mFormatID = kAudioFormatMPEG4AAC;
  aac.mChannelsPerFrame = 1;
  ExtAudioFileRef out = nullptr;
  EXPECT_EQ(ExtAudioFileCreateWithURL(u.url, kAudioFileM4AType, &aac, nullptr, 0, &out), kAudioFilePermissionsError);
  EXPECT_EQ(ExtAudioFileCreateWithURL(u.url, kAudioFileWAVEType, &aac, nullptr, kAudioFileFlags_EraseFile, &out),
            kAudioFileUnsupportedFileTypeError);
  auto pcm = clientPcm(16000, 1, 16);
  EXPECT_EQ(ExtAudioFileCreateWithURL(u.url, kAudioFileM4AType, &pcm, nullptr, kAudioFileFlags_EraseFile, &out),
            kAudioFileUnsupportedDataFormatError);
  aac.mSampleRate = 12345;  // not a rate AAC has
  EXPECT_EQ(ExtAudioFileCreateWithURL(u.url, kAudioFileM4AType, &aac, nullptr, kAudioFileFlags_EraseFile, &out),
            kAudioFileUnsupportedDataFormatError);
  EXPECT_EQ(out, nullptr);
  std::ifstream in(existing);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "old");  // nothing replaced it
  // Writing before a client format is set.
  aac.mSampleRate = 16000;
  ASSERT_EQ(ExtAudioFileCreateWithURL(u.url, kAudioFileM4AType, &aac, nullptr, kAudioFileFlags_EraseFile, &out), noErr);
  int16_t samples[16] = {};
  AudioBufferList list{};
  list.mNumberBuffers = 1;
  list.mBuffers[0] = {1, sizeof samples, samples};
  EXPECT_EQ(ExtAudioFileWrite(out, 16, &list), kExtAudioFileError_InvalidOperationOrder);
  // Nothing was written: there is no M4A file to complete.
  EXPECT_EQ(ExtAudioFileDispose(out), kAudioFileInvalidFileError);
}

// The format service names exactly the rates and channel counts at which an AAC file can be
// created: each one listed creates one, and its neighbours do not.
TEST_F(ExtAudioFileTest, TheFormatServiceNamesWhatAacIsEncodedAt) {
  const AudioFormatID aac = kAudioFormatMPEG4AAC;
  UInt32 size = 0;
  ASSERT_EQ(AudioFormatGetPropertyInfo(kAudioFormatProperty_AvailableEncodeSampleRates, sizeof aac, &aac, &size),
            noErr);
  std::vector<AudioValueRange> ranges(size / sizeof(AudioValueRange));
  ASSERT_EQ(
      AudioFormatGetProperty(kAudioFormatProperty_AvailableEncodeSampleRates, sizeof aac, &aac, &size, ranges.data()),
      noErr);
  ASSERT_EQ(size, ranges.size() * sizeof(AudioValueRange));
  std::vector<double> rates;
  for (const auto& r : ranges) {
    EXPECT_EQ(r.mMinimum, r.mMaximum);
    rates.push_back(r.mMinimum);
  }
  EXPECT_TRUE(std::is_sorted(rates.begin(), rates.end()));
  for (double common : {8000.0, 16000.0, 44100.0, 48000.0}) {
    EXPECT_NE(std::find(rates.begin(), rates.end(), common), rates.end()) << common;
  }

  AudioStreamBasicDescription format{};
  format.mFormatID = kAudioFormatMPEG4AAC;
  format.mSampleRate = 44100;
  ASSERT_EQ(
      AudioFormatGetPropertyInfo(kAudioFormatProperty_AvailableEncodeNumberChannels, sizeof format, &format, &size),
      noErr);
  std::vector<UInt32> counts(size / sizeof(UInt32));
  ASSERT_EQ(AudioFormatGetProperty(kAudioFormatProperty_AvailableEncodeNumberChannels, sizeof format, &format, &size,
                                   counts.data()),
            noErr);
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.front(), 1u);

  const std::string path = (dir.path() / "probe.m4a").string();
  UrlFor u(path);
  auto creates = [&](double rate, UInt32 channels) {
    AudioStreamBasicDescription d{};
    d.mFormatID = kAudioFormatMPEG4AAC;
    d.mSampleRate = rate;
    d.mChannelsPerFrame = channels;
    ExtAudioFileRef out = nullptr;
    const OSStatus status =
        ExtAudioFileCreateWithURL(u.url, kAudioFileM4AType, &d, nullptr, kAudioFileFlags_EraseFile, &out);
    if (out != nullptr) ExtAudioFileDispose(out);
    EXPECT_TRUE(status == noErr || status == kAudioFileUnsupportedDataFormatError) << status;
    return status == noErr;
  };
  for (double rate : rates) {
    EXPECT_TRUE(creates(rate, 1)) << rate;
    EXPECT_FALSE(creates(rate + 1, 1)) << rate + 1;
  }
  EXPECT_FALSE(creates(rates.front() - 1, 1));
  for (size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(counts[i], i + 1);  // every count from 1 up
    EXPECT_TRUE(creates(44100, counts[i])) << counts[i];
  }
  EXPECT_FALSE(creates(44100, counts.back() + 1));

  // A buffer with room for two rates gets two.
  AudioValueRange two[2] = {};
  size = sizeof two + 3;
  EXPECT_EQ(AudioFormatGetProperty(kAudioFormatProperty_AvailableEncodeSampleRates, sizeof aac, &aac, &size, two),
            noErr);
  EXPECT_EQ(size, sizeof two);
  EXPECT_EQ(two[1].mMinimum, rates[1]);
  // Questions it has no answer for.
  const AudioFormatID pcm = kAudioFormatLinearPCM;
  EXPECT_EQ(AudioFormatGetPropertyInfo(kAudioFormatProperty_AvailableEncodeSampleRates, sizeof pcm, &pcm, &size),
            kAudioFormatUnknownFormatError);
  EXPECT_EQ(AudioFormatGetPropertyInfo(kAudioFormatProperty_AvailableEncodeNumberChannels, sizeof aac, &aac, &size),
            kAudioFormatBadSpecifierSizeError);
  EXPECT_EQ(AudioFormatGetPropertyInfo(0x6E6F7065, sizeof aac, &aac, &size), kAudioFormatUnsupportedPropertyError);
}

// An M4A file needs an audio track, and the muxer leaves out one without samples: a file given no
// audio is not completed. The shortest audio there is (one frame) makes a file that reads back.
TEST_F(ExtAudioFileTest, AFileGivenNoAudioIsNotCompletedAndOneFrameIsEnough) {
  for (const UInt32 frames : {0u, 1u, 5u}) {
    SCOPED_TRACE(frames);
    const std::string path = (dir.path() / (std::to_string(frames) + "-frames.m4a")).string();
    ExtAudioFileRef out = createM4A(path, 16000, 1);
    ASSERT_NE(out, nullptr);
    std::vector<int16_t> samples(frames, 3000);
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    list.mBuffers[0] = {1, frames * 2, samples.data()};
    EXPECT_EQ(ExtAudioFileWrite(out, frames, &list), noErr);
    EXPECT_EQ(ExtAudioFileDispose(out), frames == 0 ? OSStatus{kAudioFileInvalidFileError} : OSStatus{noErr});
    if (frames == 0) continue;
    OpenFile back(path);
    ASSERT_EQ(back.status, noErr);
    ASSERT_EQ(back.setClient(clientPcm(16000, 1, 16)), noErr);
    EXPECT_EQ(back.readAll(2).size() / 2, frames);
  }
}

// A file that holds less than its header or container promises fails instead of passing for a
// shorter one: a WAV file cut inside its data when it is opened, a cut M4A or MP3 (one with a
// frame-count header) at the read that meets the cut, an M4A whose sample tables are damaged so
// that it decodes no frame when it is opened.
TEST_F(ExtAudioFileTest, CutAndDamagedFilesFail) {
  const std::string tone = "sine=frequency=440:sample_rate=16000:duration=4";
  const std::string wav = ffmpegFixture(dir.path(), "whole.wav", tone, "-c:a pcm_s16le");
  // Its index first, so that its first half still opens.
  const std::string m4a = ffmpegFixture(dir.path(), "whole.m4a", tone, "-c:a aac -movflags +faststart");
  const std::string mp3 = ffmpegFixture(dir.path(), "whole.mp3", tone, "-c:a libmp3lame");
  const auto bytesOf = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto put = [&](const std::string& name, const std::string& bytes) {
    const std::string path = (dir.path() / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  const auto halfOf = [&](const std::string& path, const std::string& name) {
    const std::string bytes = bytesOf(path);
    return put(name, bytes.substr(0, bytes.size() / 2));
  };
  // The uniform sample size of the sample-size table ("stsz": version and flags, then the size).
  const auto damaged = [&](const std::string& atom, size_t at, const std::string& name) {
    std::string bytes = bytesOf(m4a);
    const size_t box = bytes.find(atom);
    if (box == std::string::npos || box + at + 4 > bytes.size()) {
      ADD_FAILURE() << "no " << atom;
      return std::string();
    }
    for (size_t i = 0; i < 4; ++i) bytes[box + at + i] = i == 0 ? '\x7f' : '\xff';
    return put(name, bytes);
  };
  struct Case {
    std::string path;
    OSStatus open;  // noErr: opens, and a read fails instead
  };
  const Case cases[] = {
      {halfOf(wav, "cut.wav"), kAudioFileUnsupportedFileTypeError},
      {halfOf(m4a, "cut.m4a"), noErr},
      {halfOf(mp3, "cut.mp3"), noErr},
      {damaged("stsz", 8, "sizes.m4a"), kAudioFileUnsupportedFileTypeError},
      {damaged("stts", 16, "times.m4a"), kAudioFileUnsupportedFileTypeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    OpenFile file(c.path);
    ASSERT_EQ(file.status, c.open);
    if (c.open != noErr) continue;
    ASSERT_EQ(file.setClient(clientPcm(16000, 1, 16)), noErr);
    std::vector<int16_t> buffer(4096);
    OSStatus status = noErr;
    for (;;) {
      AudioBufferList list{};
      list.mNumberBuffers = 1;
      list.mBuffers[0] = {1, static_cast<UInt32>(buffer.size() * 2), buffer.data()};
      UInt32 n = 4096;
      status = ExtAudioFileRead(file.ref, &n, &list);
      if (status != noErr || n == 0) break;
    }
    EXPECT_EQ(status, kAudioFileInvalidFileError);
  }
  // The whole files, WAV files whose header declares no length (streamed, or not yet finished),
  // and one whose data end inside a frame, read to their end.
  const std::string whole = bytesOf(wav);
  const size_t data = whole.find("data");
  ASSERT_NE(data, std::string::npos);
  const auto withDataSize = [&](std::string bytes, uint32_t size) {
    for (size_t i = 0; i < 4; ++i) bytes[data + 4 + i] = static_cast<char>(size >> (8 * i));
    return bytes;
  };
  const auto dataSize = static_cast<uint32_t>(whole.size() - data - 8);
  for (const std::string& path : {wav, m4a, mp3, put("streamed.wav", withDataSize(whole, 0xFFFFFFFF)),
                                  put("unfinished.wav", withDataSize(whole, 0)),
                                  put("partial-frame.wav", withDataSize(whole, dataSize + 1) + '\x01')}) {
    SCOPED_TRACE(path);
    OpenFile file(path);
    ASSERT_EQ(file.status, noErr);
    ASSERT_EQ(file.setClient(clientPcm(16000, 1, 16)), noErr);
    EXPECT_NEAR(static_cast<double>(file.readAll(2).size() / 2), 64000, 1200);
  }
}

// Writes `seconds` of noise into an M4A file on a disk of `diskBytes`; gives the first failed
// write's status (noErr when every write went through) and the status of closing the file.
// False when the test is skipped (no small disk here).
bool writeOntoSmallDisk(uint64_t diskBytes, int seconds, OSStatus& firstFailure, OSStatus& disposed) {
  test_support::SmallDisk disk(diskBytes);
  if (disk.skipped()) return false;
  const std::string path = (disk.path() / "full.m4a").string();
  ExtAudioFileRef out = createM4A(path, 44100, 2);
  if (out == nullptr) return false;
  std::vector<int16_t> noise(44100 * 2);
  uint32_t seed = 1;
  for (auto& s : noise) s = static_cast<int16_t>((seed = seed * 1664525u + 1013904223u) >> 16);
  firstFailure = noErr;
  for (int second = 0; second < seconds && firstFailure == noErr; ++second) {
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    list.mBuffers[0] = {2, static_cast<UInt32>(noise.size() * 2), noise.data()};
    firstFailure = ExtAudioFileWrite(out, 44100, &list);
  }
  disposed = ExtAudioFileDispose(out);
  std::filesystem::remove(path);
  return true;
}

// The disk fills while the audio is written: that write says dskFulErr, and so does closing.
TEST_F(ExtAudioFileTest, DiskFullWhileWriting) {
  OSStatus firstFailure = noErr, disposed = noErr;
  if (!writeOntoSmallDisk(64 * 1024, 30, firstFailure, disposed)) return;
  EXPECT_EQ(firstFailure, dskFulErr);
  EXPECT_EQ(disposed, dskFulErr);
}

// Everything written still fits the writer's buffer: only completing the file meets the full disk.
TEST_F(ExtAudioFileTest, DiskFullWhenCompletingTheFile) {
  OSStatus firstFailure = noErr, disposed = noErr;
  if (!writeOntoSmallDisk(4096, 1, firstFailure, disposed)) return;
  EXPECT_EQ(firstFailure, noErr);
  EXPECT_EQ(disposed, dskFulErr);
}

}  // namespace
