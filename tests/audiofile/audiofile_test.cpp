/*
 * Tests a WAV reader at two levels: riff::readWavLayout and riff::isCutShort on bytes in memory,
 * then the AudioFile calls (open through a file URL, get property, read bytes, close) on files on
 * disk. WavBytes builds each header chunk by chunk, so declared sizes and the bytes actually
 * present can differ on purpose. Layouts clamp declared sizes to the bytes present and then to
 * whole frames, and every reader test checks its results against that rule. Fuzz rounds at both
 * levels accept any failure status but check that an accepted file yields data inside its own
 * bytes.
 */
#include <AudioFile/AudioFile.h>
#include <AudioFile/Control.h>
#include <AudioFile/RiffReader.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <string>

#include "../support/temp_dir.h"
#include "wav_bytes.h"

using test_support::TempDir;
using test_support::WavBytes;

namespace {

// Truncates any earlier content, so one path can be reused for each case.
void writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Opens a path through a file URL, as the audio code does.
OSStatus openPath(const std::string& path, AudioFileID* file) {
  // The final false marks the path as not a folder.
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.data()),
                                                         static_cast<CFIndex>(path.size()), false);
  // No URL, no open: a bad path status is returned before the file system is touched.
  if (url == nullptr) return kAudio_BadFilePathError;
  const OSStatus status = AudioFileOpenURL(url, kAudioFileReadPermission, 0, file);
  // The URL is released whether or not the open succeeded.
  CFRelease(url);
  return status;
}

AudioStreamBasicDescription formatOf(AudioFileID file) {
  AudioStreamBasicDescription f{};
  UInt32 size = sizeof f;
  EXPECT_EQ(AudioFileGetProperty(file, kAudioFilePropertyDataFormat, &size, &f), noErr);
  return f;
}

// Passes exactly the size of T, so the expected type must match the property's size.
template <typename T>
T property(AudioFileID file, AudioFilePropertyID id) {
  T value{};
  UInt32 size = sizeof value;
  EXPECT_EQ(AudioFileGetProperty(file, id, &size, &value), noErr);
  return value;
}

TEST(RiffReader, LayoutOfEachKindOfFile) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint16_t tag, channels, containerBits;
    uint32_t rate;
    uint64_t dataOffset, dataSize;
  };
  // 12-byte RIFF header, 24-byte fmt chunk and 8-byte data header put plain data at 44; an
  // extensible fmt chunk of 48 bytes puts it at 68. "cut data": 1001 bytes of 4-byte frames →
  // 1000. "odd data size": declared 7 → 6.
  const Case cases[] = {
      {"16-bit PCM", WavBytes().riff().fmt(1, 2, 44100, 16).data(400, 400).bytes, 1, 2, 16, 44100, 44, 400},
      {"32-bit float", WavBytes().riff().fmt(3, 1, 48000, 32).data(64, 64).bytes, 3, 1, 32, 48000, 44, 64},
      {"extensible 24-bit PCM", WavBytes().riff().fmtExtensible(1, 2, 48000, 24, 24).data(60, 60).bytes, 1, 2, 24,
       48000, 68, 60},
      {"extensible float", WavBytes().riff().fmtExtensible(3, 1, 16000, 32, 32).data(8, 8).bytes, 3, 1, 32, 16000, 68,
       8},
      {"20 bits in a 24-bit container", WavBytes().riff().fmtExtensible(1, 1, 16000, 24, 20).data(9, 9).bytes, 1, 1, 24,
       16000, 68, 9},
      // Unknown chunks before and between, one of odd size with its pad byte.
      {"chunks to skip", WavBytes().riff().chunk("LIST", 7).fmt(1, 1, 8000, 16).chunk("fact", 4).data(6, 6).bytes, 1, 1,
       16, 8000, 44 + 16 + 12, 6},
      // Declared sizes past the end: clamped to the bytes present, then to whole frames.
      {"cut data", WavBytes().riff(0xFFFFFFFF).fmt(1, 2, 16000, 16).data(0xFFFFFFF0, 1001).bytes, 1, 2, 16, 16000, 44,
       1000},
      {"odd data size", WavBytes().riff().fmt(1, 1, 16000, 16).data(7, 8).bytes, 1, 1, 16, 16000, 44, 6},
      // No length declared (a writer that has not finished, or streams): the data run to the end of
      // the file, in whole frames.
      {"data size 0", WavBytes().riff().fmt(1, 2, 16000, 16).data(0, 1001).bytes, 1, 2, 16, 16000, 44, 1000},
      {"data size 0xFFFFFFFF", WavBytes().riff().fmt(1, 2, 16000, 16).data(0xFFFFFFFF, 1001).bytes, 1, 2, 16, 16000, 44,
       1000},
      {"8-bit", WavBytes().riff().fmt(1, 1, 8000, 8).data(5, 5).bytes, 1, 1, 8, 8000, 44, 5},
      // Any other tag is kept as it stands.
      {"ADPCM", WavBytes().riff().fmt(0x11, 1, 8000, 4).data(4, 4).bytes, 0x11, 1, 8, 8000, 44, 4},
  };
  for (const Case& c : cases) {
    riff::WavLayout layout;
    ASSERT_EQ(riff::readWavLayout(c.bytes.data(), c.bytes.size(), layout), riff::WavError::None) << c.name;
    EXPECT_EQ(layout.format.formatTag, c.tag) << c.name;
    EXPECT_EQ(layout.format.channels, c.channels) << c.name;
    EXPECT_EQ(layout.format.sampleRate, c.rate) << c.name;
    EXPECT_EQ(layout.format.containerBits, c.containerBits) << c.name;
    EXPECT_EQ(layout.dataOffset, c.dataOffset) << c.name;
    EXPECT_EQ(layout.dataSize, c.dataSize) << c.name;
  }
}

// Cut short: the data chunk declares whole frames the file does not hold. A length the header does
// not give (0, 0xFFFFFFFF as streaming writers leave it), or a file holding more than it declares,
// is no promise.
TEST(RiffReader, CutShortWhenTheDataChunkDeclaresFramesTheFileLacks) {
  // One stereo 16-bit frame is 4 bytes. 399 of 400 leaves 99 whole frames, so it is cut; declaring
  // 402 with 400 present still promises only 100 whole frames, so it is not.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool cut;
  };
  const auto stereo16 = [] { return WavBytes().riff().fmt(1, 2, 16000, 16); };
  const Case cases[] = {
      {"whole", stereo16().data(400, 400).bytes, false},
      {"one frame missing", stereo16().data(400, 396).bytes, true},
      {"cut inside the last frame", stereo16().data(400, 399).bytes, true},
      {"a partial last frame declared and present", stereo16().data(402, 402).bytes, false},
      {"a partial last frame declared, the whole frames present", stereo16().data(402, 400).bytes, false},
      {"more present than declared", stereo16().data(400, 800).bytes, false},
      {"no length: 0", stereo16().data(0, 400).bytes, false},
      {"no length: 0xFFFFFFFF", stereo16().data(0xFFFFFFFF, 400).bytes, false},
      {"a lie near 0xFFFFFFFF", stereo16().data(0xFFFFFFF0, 400).bytes, true},
      {"ADPCM blocks missing", WavBytes().riff().fmt(0x11, 1, 8000, 4).data(8, 4).bytes, true},
  };
  for (const Case& c : cases) {
    riff::WavLayout layout;
    ASSERT_EQ(riff::readWavLayout(c.bytes.data(), c.bytes.size(), layout), riff::WavError::None) << c.name;
    EXPECT_EQ(riff::isCutShort(layout), c.cut) << c.name;
  }
}

TEST(RiffReader, RefusesBrokenHeaders) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    riff::WavError error;
  };
  const auto good = WavBytes().riff().fmt(1, 1, 16000, 16).data(4, 4).bytes;
  // The RIFF header is 12 bytes, so 7 bytes is cut inside it; the fmt chunk ends at byte 36, so 30
  // is cut inside that; a 14-byte fmt body is shorter than the 16 the fields need.
  const Case cases[] = {
      {"empty", {}, riff::WavError::NotWav},
      {"not RIFF", WavBytes().raw("RIFX").u32(0).raw("WAVE").fmt(1, 1, 16000, 16).data(2, 2).bytes,
       riff::WavError::NotWav},
      {"not WAVE", WavBytes().raw("RIFF").u32(0).raw("AVI ").bytes, riff::WavError::NotWav},
      {"cut in RIFF header", std::vector<uint8_t>(good.begin(), good.begin() + 7), riff::WavError::Truncated},
      {"cut in format chunk", std::vector<uint8_t>(good.begin(), good.begin() + 30), riff::WavError::Truncated},
      {"format chunk too short", WavBytes().riff().raw("fmt ").u32(14).fill(14, 1).data(2, 2).bytes,
       riff::WavError::BadFormat},
      {"no format", WavBytes().riff().data(4, 4).bytes, riff::WavError::NoFormat},
      {"no data", WavBytes().riff().fmt(1, 1, 16000, 16).bytes, riff::WavError::NoData},
      {"rate 0", WavBytes().riff().fmt(1, 1, 0, 16).data(2, 2).bytes, riff::WavError::BadFormat},
      {"channels 0", WavBytes().riff().fmt(1, 0, 16000, 16).data(2, 2).bytes, riff::WavError::BadFormat},
      {"bits 0", WavBytes().riff().fmt(1, 1, 16000, 0).data(2, 2).bytes, riff::WavError::BadFormat},
      {"64-bit integer", WavBytes().riff().fmt(1, 1, 16000, 64).data(8, 8).bytes, riff::WavError::Unsupported},
      {"16-bit float", WavBytes().riff().fmt(3, 1, 16000, 16).data(2, 2).bytes, riff::WavError::Unsupported},
      // A chunk claiming more bytes than the file holds hides everything after it.
      {"huge chunk before format", WavBytes().riff().raw("JUNK").u32(0xFFFFFFF0).fmt(1, 1, 16000, 16).data(2, 2).bytes,
       riff::WavError::Truncated},
  };
  for (const Case& c : cases) {
    riff::WavLayout layout;
    EXPECT_EQ(riff::readWavLayout(c.bytes.data(), c.bytes.size(), layout), c.error) << c.name;
  }
}

// Cut headers, sizes and fields overwritten at random: always a status, and a layout that stays
// inside the bytes it came from.
TEST(RiffReader, ShortFuzz) {
  const auto base =
      WavBytes().riff(100).chunk("LIST", 5).fmtExtensible(1, 2, 48000, 24, 24).chunk("fact", 4).data(60, 60).bytes;
  // A fixed seed makes every run repeat the same 20000 rounds.
  std::mt19937 random(20240611);
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> bytes = base;
    // The four kinds rotate: cut to a random length, overwrite four bytes, set an aligned size
    // field large, insert a run of one random byte.
    const int kind = round % 4;
    if (kind == 0) {
      bytes.resize(random() % (bytes.size() + 1));
    } else if (kind == 1) {
      for (int n = 0; n < 4; ++n) bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
    } else if (kind == 2) {
      // A size field (every chunk size sits at a multiple of 4 here) set to something large.
      const size_t at = (random() % (bytes.size() / 4)) * 4;
      // Half the time near 0xFFFFFFFF, where adding offsets could wrap, otherwise any 32-bit
      // value.
      const uint32_t v = random() % 2 ? 0xFFFFFFFFu - (random() % 16) : static_cast<uint32_t>(random());
      std::memcpy(&bytes[at], &v, 4);
    } else {
      // Inserts up to 8 copies of a random byte, shifting every later chunk off its expected
      // place.
      bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(random() % bytes.size()), random() % 9,
                   static_cast<uint8_t>(random()));
    }
    riff::WavLayout layout;
    // Any refusal is allowed; only accepted layouts are checked.
    if (riff::readWavLayout(bytes.data(), bytes.size(), layout) != riff::WavError::None) continue;
    ASSERT_LE(layout.dataOffset + layout.dataSize, bytes.size()) << round;
    ASSERT_GT(layout.format.channels, 0) << round;
    ASSERT_GT(layout.format.sampleRate, 0u) << round;
    // A frame size of 0 means no fixed frame size, so whole-frame clamping is not checked there.
    if (layout.frameBytes != 0) {
      ASSERT_EQ(layout.dataSize % layout.frameBytes, 0u) << round;
    }
  }
}

class AudioFileTest : public ::testing::Test {
 protected:
  std::string put(const std::string& name, const std::vector<uint8_t>& bytes) {
    const auto path = dir.path() / name;
    writeBytes(path, bytes);
    return path.string();
  }
  TempDir dir;
};

TEST_F(AudioFileTest, DescribesEachEncoding) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    AudioFormatID id;
    AudioFormatFlags flags;
    UInt32 bits, bytesPerFrame;
    UInt64 packets;
  };
  const AudioFormatFlags sint = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  // bytesPerFrame is channels × bits / 8 and packets the data size over it: 400 / 4 = 100, 60 / 6
  // = 10, 64 / 4 = 16. Eight-bit PCM carries no signed flag; ADPCM keeps its tag in the format ID
  // with zero sizes.
  const Case cases[] = {
      {"16-bit", WavBytes().riff().fmt(1, 2, 44100, 16).data(400, 400).bytes, kAudioFormatLinearPCM, sint, 16, 4, 100},
      {"24-bit extensible", WavBytes().riff().fmtExtensible(1, 2, 48000, 24, 24).data(60, 60).bytes,
       kAudioFormatLinearPCM, sint, 24, 6, 10},
      {"float", WavBytes().riff().fmt(3, 1, 48000, 32).data(64, 64).bytes, kAudioFormatLinearPCM,
       kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 32, 4, 16},
      {"8-bit unsigned", WavBytes().riff().fmt(1, 1, 8000, 8).data(5, 5).bytes, kAudioFormatLinearPCM,
       kAudioFormatFlagIsPacked, 8, 1, 5},
      {"IMA ADPCM", WavBytes().riff().fmt(0x11, 1, 8000, 4).data(4, 4).bytes, kAudioFormatMicrosoftWaveTagBase | 0x11,
       0, 0, 0, 4},
  };
  for (const Case& c : cases) {
    AudioFileID file = nullptr;
    ASSERT_EQ(openPath(put("f.wav", c.bytes), &file), noErr) << c.name;
    const auto f = formatOf(file);
    EXPECT_EQ(f.mFormatID, c.id) << c.name;
    EXPECT_EQ(f.mFormatFlags, c.flags) << c.name;
    EXPECT_EQ(f.mBitsPerChannel, c.bits) << c.name;
    EXPECT_EQ(f.mBytesPerFrame, c.bytesPerFrame) << c.name;
    EXPECT_EQ(property<UInt64>(file, kAudioFilePropertyAudioDataPacketCount), c.packets) << c.name;
    EXPECT_EQ(AudioFileClose(file), noErr);
  }
}

TEST_F(AudioFileTest, ReadsToTheEndWithEndOfFileAndTheBytesItGot) {
  AudioFileID file = nullptr;
  // The header declares 0xFFFF data bytes but only 100 follow; the checks below take each data
  // byte's value to equal its offset.
  ASSERT_EQ(openPath(put("f.wav", WavBytes().riff().fmt(1, 1, 16000, 16).data(0xFFFF, 100).bytes), &file), noErr);
  // The declared size runs past the end of the file: only the 100 bytes present count.
  EXPECT_EQ(property<UInt64>(file, kAudioFilePropertyAudioDataByteCount), 100u);
  uint8_t buffer[64];
  UInt32 n = 64;
  EXPECT_EQ(AudioFileReadBytes(file, false, 0, &n, buffer), noErr);
  EXPECT_EQ(n, 64u);
  EXPECT_EQ(buffer[63], 63);
  n = 64;
  // Asking for 64 from offset 64 gets the 36 bytes left, together with the end-of-file status.
  EXPECT_EQ(AudioFileReadBytes(file, false, 64, &n, buffer), kAudioFileEndOfFileError);
  EXPECT_EQ(n, 36u);
  EXPECT_EQ(buffer[0], 64);
  EXPECT_EQ(buffer[35], 99);
  n = 64;
  EXPECT_EQ(AudioFileReadBytes(file, false, 100, &n, buffer), kAudioFileEndOfFileError);
  EXPECT_EQ(n, 0u);
  n = 64;
  // A negative offset is a position error and reads nothing.
  EXPECT_EQ(AudioFileReadBytes(file, false, -2, &n, buffer), kAudioFilePositionError);
  EXPECT_EQ(n, 0u);
  AudioFileClose(file);
}

// A cut file reads as the frames it holds; the declared packet count tells what it should hold.
TEST_F(AudioFileTest, TheDeclaredPacketCountTellsACutFile) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    UInt64 packets, declared;
  };
  // Mono 16-bit frames are 2 bytes: 61 bytes hold 30 whole packets, while the declared 100 bytes
  // would hold 50. Without a declared length the declared count follows what is present.
  const Case cases[] = {
      {"whole", WavBytes().riff().fmt(1, 1, 16000, 16).data(100, 100).bytes, 50, 50},
      {"cut", WavBytes().riff().fmt(1, 1, 16000, 16).data(100, 61).bytes, 30, 50},
      {"no length declared", WavBytes().riff().fmt(1, 1, 16000, 16).data(0xFFFFFFFF, 61).bytes, 30, 30},
      {"unfinished: size 0", WavBytes().riff().fmt(1, 1, 16000, 16).data(0, 61).bytes, 30, 30},
      {"unfinished, no sample yet", WavBytes().riff().fmt(1, 1, 16000, 16).data(0, 0).bytes, 0, 0},
  };
  for (const Case& c : cases) {
    AudioFileID file = nullptr;
    ASSERT_EQ(openPath(put("f.wav", c.bytes), &file), noErr) << c.name;
    EXPECT_EQ(property<UInt64>(file, kAudioFilePropertyAudioDataPacketCount), c.packets) << c.name;
    EXPECT_EQ(property<UInt64>(file, kAudioFilePropertyDeclaredPacketCount), c.declared) << c.name;
    AudioFileClose(file);
  }
}

TEST_F(AudioFileTest, OpenFailures) {
  struct Case {
    const char* name;
    std::string path;
    OSStatus status;
  };
  const std::string fifo = (dir.path() / "fifo.wav").string();
  // A FIFO with no writer would block an ordinary open.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const Case cases[] = {
      {"missing", (dir.path() / "missing.wav").string(), kAudioFileFileNotFoundError},
      {"a folder", dir.path().string(), kAudioFileUnsupportedFileTypeError},
      {"a FIFO (no writer: opening must not wait)", fifo, kAudioFileUnsupportedFileTypeError},
      {"not a WAV file", put("text.wav", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!'}),
       kAudioFileUnsupportedFileTypeError},
      {"cut header", put("cut.wav", WavBytes().riff().fmt(1, 1, 16000, 16).bytes), kAudioFileInvalidFileError},
      {"rate 0", put("rate.wav", WavBytes().riff().fmt(1, 1, 0, 16).data(2, 2).bytes), kAudioFileInvalidFileError},
      {"48-bit integer", put("wide.wav", WavBytes().riff().fmt(1, 1, 16000, 48).data(6, 6).bytes),
       kAudioFileUnsupportedDataFormatError},
  };
  for (const Case& c : cases) {
    // A non-null sentinel, so the check below proves a failed open writes nullptr.
    AudioFileID file = reinterpret_cast<AudioFileID>(0x1);
    // The open runs on its own thread so the 30-second wait can check that it returns at all.
    auto result = std::async(std::launch::async, [&] { return openPath(c.path, &file); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
    EXPECT_EQ(result.get(), c.status) << c.name;
    EXPECT_EQ(file, nullptr) << c.name;
  }
  // Write access is not offered; a path with a NUL makes no URL.
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>("a\0b"), 3, false);
  EXPECT_EQ(url, nullptr);
  const std::string good = put("good.wav", WavBytes().riff().fmt(1, 1, 16000, 16).data(2, 2).bytes);
  url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(good.data()),
                                                static_cast<CFIndex>(good.size()), false);
  AudioFileID file = nullptr;
  // Read-write permission is refused even on a valid file.
  EXPECT_EQ(AudioFileOpenURL(url, kAudioFileReadWritePermission, 0, &file), kAudioFileOperationNotSupportedError);
  CFRelease(url);
}

TEST_F(AudioFileTest, PropertyErrors) {
  AudioFileID file = nullptr;
  ASSERT_EQ(openPath(put("f.wav", WavBytes().riff().fmt(1, 1, 16000, 16).data(2, 2).bytes), &file), noErr);
  AudioStreamBasicDescription f{};
  // One byte short of the structure is a size error, not a partial copy.
  UInt32 size = sizeof f - 1;
  EXPECT_EQ(AudioFileGetProperty(file, kAudioFilePropertyDataFormat, &size, &f), kAudioFileBadPropertySizeError);
  size = 4;
  EXPECT_EQ(AudioFileGetProperty(file, 0x78787878, &size, &f), kAudioFileUnsupportedPropertyError);
  EXPECT_EQ(property<SInt64>(file, kAudioFilePropertyDataOffset), 44);
  EXPECT_EQ(property<AudioFileTypeID>(file, kAudioFilePropertyFileFormat), kAudioFileWAVEType);
  AudioFileClose(file);
}

// A relative path is taken from the current folder when the URL is made.
TEST_F(AudioFileTest, RelativePathsResolveAgainstTheCurrentFolder) {
  put("rel.wav", WavBytes().riff().fmt(1, 1, 16000, 16).data(2, 2).bytes);
  const auto previous = std::filesystem::current_path();
  // The folder is changed only while the URL is made, then restored at once.
  std::filesystem::current_path(dir.path());
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>("rel.wav"), 7, false);
  std::filesystem::current_path(previous);
  ASSERT_NE(url, nullptr);
  char path[4096];
  ASSERT_TRUE(CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8*>(path), sizeof path));
  // The URL holds the absolute path resolved at creation, so the later open works from the old
  // folder.
  EXPECT_EQ(std::string(path), (dir.path() / "rel.wav").string());
  char tiny[4];
  // A 4-byte buffer cannot hold the path, so the call reports failure.
  EXPECT_FALSE(CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8*>(tiny), sizeof tiny));
  AudioFileID file = nullptr;
  EXPECT_EQ(AudioFileOpenURL(url, kAudioFileReadPermission, 0, &file), noErr);
  AudioFileClose(file);
  CFRelease(url);
}

// Offsets past 4 GiB: a sparse file whose data chunk starts after a chunk of almost 4 GiB.
TEST_F(AudioFileTest, DataBeyondFourGigabytes) {
  const std::string path = (dir.path() / "big.wav").string();
  // RIFF header, fmt chunk and the JUNK header make 44 bytes; the JUNK body of 0xFFFFFFF0 bytes is
  // never written.
  auto head = WavBytes().riff().fmt(1, 1, 16000, 16).raw("JUNK").u32(0xFFFFFFF0).bytes;
  const uint64_t dataChunk = head.size() + 0xFFFFFFF0ull;
  auto tail = WavBytes().data(8, 8).bytes;
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  // Writing past the hole leaves a sparse file, so the data chunk sits beyond 4 GiB without using
  // that space.
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(dataChunk)), static_cast<ssize_t>(tail.size()));
  ::close(fd);

  AudioFileID file = nullptr;
  ASSERT_EQ(openPath(path, &file), noErr);
  // The data starts 8 bytes past its chunk header; 8 bytes of mono 16-bit are 4 packets.
  EXPECT_EQ(property<SInt64>(file, kAudioFilePropertyDataOffset), static_cast<SInt64>(dataChunk + 8));
  EXPECT_EQ(property<UInt64>(file, kAudioFilePropertyAudioDataPacketCount), 4u);
  uint8_t buffer[8] = {};
  UInt32 n = 8;
  EXPECT_EQ(AudioFileReadBytes(file, false, 0, &n, buffer), noErr);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(buffer[7], 7);
  AudioFileClose(file);
}

TEST_F(AudioFileTest, InjectedReadFailure) {
  AudioFileID file = nullptr;
  ASSERT_EQ(openPath(put("f.wav", WavBytes().riff().fmt(1, 1, 16000, 16).data(100, 100).bytes), &file), noErr);
  // Reads reaching byte 50 fail with this status, for one read only.
  audiofile_sim::failReadsFrom(50, kAudioFileUnspecifiedError, 1);
  uint8_t buffer[40];
  UInt32 n = 40;
  EXPECT_EQ(AudioFileReadBytes(file, false, 0, &n, buffer), noErr);  // ends before byte 50
  n = 40;
  // The read covering bytes 40–80 reaches 50, fails and reports nothing read.
  EXPECT_EQ(AudioFileReadBytes(file, false, 40, &n, buffer), kAudioFileUnspecifiedError);
  EXPECT_EQ(n, 0u);
  n = 40;
  EXPECT_EQ(AudioFileReadBytes(file, false, 40, &n, buffer), noErr);  // the failure was asked for once
  // Cleared so the injected failure cannot reach later tests.
  audiofile_sim::clearFailures();
  AudioFileClose(file);
}

// Every file the fuzzer makes opens or fails with a status; an open one reads only what it holds.
TEST_F(AudioFileTest, ShortFuzzThroughTheFileInterface) {
  const auto base = WavBytes().riff(80).chunk("LIST", 3).fmt(1, 2, 16000, 16).data(40, 40).bytes;
  // A fixed seed makes the 500 rounds repeat; even rounds cut the file, odd rounds overwrite three
  // bytes.
  std::mt19937 random(7);
  const std::string path = (dir.path() / "fuzz.wav").string();
  for (int round = 0; round < 500; ++round) {
    auto bytes = base;
    if (round % 2 == 0) {
      bytes.resize(random() % (bytes.size() + 1));
    } else {
      for (int n = 0; n < 3; ++n) bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
    }
    writeBytes(path, bytes);
    AudioFileID file = nullptr;
    if (openPath(path, &file) != noErr) {
      EXPECT_EQ(file, nullptr);
      continue;
    }
    const auto count = property<UInt64>(file, kAudioFilePropertyAudioDataByteCount);
    const auto offset = property<SInt64>(file, kAudioFilePropertyDataOffset);
    EXPECT_LE(static_cast<uint64_t>(offset) + count, bytes.size());
    // The buffer is 16 bytes larger than the file, so a full read must stop at the data's end.
    std::vector<uint8_t> all(bytes.size() + 16);
    UInt32 n = static_cast<UInt32>(all.size());
    const OSStatus status = AudioFileReadBytes(file, false, 0, &n, all.data());
    EXPECT_TRUE(status == kAudioFileEndOfFileError || (status == noErr && n == all.size())) << round;
    // Whatever the status, the bytes read equal the reported data byte count.
    EXPECT_EQ(n, count);
    AudioFileClose(file);
  }
}

}  // namespace
