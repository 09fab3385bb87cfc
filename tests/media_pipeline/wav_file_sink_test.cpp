/*
 * Checks the 44-byte header from WavHeaderGenerator, and the writing and error reporting of
 * WavFileSink. Header tests read fields at fixed offsets with le16/le32. They cover the per-format
 * tag, byte rate, block align, rejected formats and the clamping of oversized data lengths. Sink
 * tests follow the order config, start, push, stop, each in a fresh temporary folder. They check
 * that stop corrects the header and that pushes before config or start are refused. They also
 * check that full disks (/dev/full, a small tmpfs) and a file size limit surface as
 * FileWriteDiskFullError or FileWriteIOError, leaving a header that matches the whole frames on
 * disk.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>

#include "../support/log_capture.h"
#include "media_pipeline/file_write_errors.h"
#include "media_pipeline/wav_file_sink.h"
#include "media_pipeline/wav_header_generator.h"
#include "test_files.h"

using namespace norva_meetings;
using test_support::le16;
using test_support::le32;

namespace {

// As the header tests show, format 0 gives tag 3 while 1 and 2 give tag 1; the last two fields
// stay zero.
MediaTypeDescription wav(int32_t rate, int32_t channels, int32_t bits, int32_t format) {
  return {MediaType::wav, {rate, channels, bits, format, 0, 0}};
}

// Copies exactly getWavHeaderSize() bytes of the generated header.
std::vector<uint8_t> header(MediaTypeDescription d, uint64_t dataSize) {
  auto raw = WavHeaderGenerator::getRawHeader(d, dataSize);
  return std::vector<uint8_t>(raw.get(), raw.get() + WavHeaderGenerator::getWavHeaderSize());
}

// The packet points into bytes without copying, so the vector must outlive the push.
std::shared_ptr<MediaPacketSample> packetOf(std::vector<uint8_t>& bytes, int64_t timestamp = 0) {
  auto p = std::make_shared<MediaPacketSample>();
  p->timestamp = timestamp;
  p->data = bytes.data();
  p->size = bytes.size();
  return p;
}

// Expected values follow from RIFF size = 36 + data, byte rate = rate × channels × bits / 8 and
// block align = channels × bits / 8. For example, 48 000 × 2 × 32 / 8 = 384 000 and 2 × 4 = 8. The
// last data size, 4 294 967 259, is the largest that fits, since adding 36 gives exactly
// 0xFFFFFFFF.
TEST(WavHeader, FieldsForEachFormat) {
  struct Case {
    MediaTypeDescription d;
    uint64_t dataSize;
    uint32_t riff, data, byteRate;
    uint16_t tag, blockAlign;
  };
  const Case cases[] = {
      {wav(16000, 1, 16, 1), 32000, 32036, 32000, 32000, 1, 2},
      {wav(48000, 2, 32, 0), 0, 36, 0, 384000, 3, 8},
      {wav(8000, 1, 16, 2), 100, 136, 100, 16000, 1, 2},
      {wav(44100, 2, 16, 1), 4294967259ull, 0xFFFFFFFF, 4294967259u, 176400, 1, 4},
  };
  for (const Case& c : cases) {
    const auto h = header(c.d, c.dataSize);
    EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(h.begin() + 8, h.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(std::string(h.begin() + 36, h.begin() + 40), "data");
    EXPECT_EQ(le32(h, 4), c.riff);
    // The fmt chunk is 16 bytes in every case.
    EXPECT_EQ(le32(h, 16), 16u);
    EXPECT_EQ(le16(h, 20), c.tag);
    EXPECT_EQ(le16(h, 22), c.d.audioDesc.channels);
    EXPECT_EQ(le32(h, 24), static_cast<uint32_t>(c.d.audioDesc.sampleRate));
    EXPECT_EQ(le32(h, 28), c.byteRate);
    EXPECT_EQ(le16(h, 32), c.blockAlign);
    EXPECT_EQ(le16(h, 34), c.d.audioDesc.bitsPerSample);
    EXPECT_EQ(le32(h, 40), c.data);
  }
}

// Format codes outside 0..2, and a media type other than wav, are refused with
// std::invalid_argument.
TEST(WavHeader, RejectsWhatItCannotDescribe) {
  struct Case {
    MediaTypeDescription d;
    const char* message;
  };
  const Case cases[] = {
      {wav(16000, 1, 16, 3), "Unsupported sample format."},
      {wav(16000, 1, 16, -1), "Unsupported sample format."},
      {{MediaType::pcm, {16000, 1, 16, 1, 0, 0}}, "MediaType must be WAV for WAV_FILE_HEADER generation."},
  };
  for (const Case& c : cases) {
    MediaTypeDescription d = c.d;
    try {
      WavHeaderGenerator::getRawHeader(d, 0);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(WavHeader, SizesBeyondTheFieldsAreClampedNotWrapped) {
  test_support::LogCapture logs;
  // 5 GiB exceeds 0xFFFFFFFF − 36 = 0xFFFFFFDB. That value is odd, so the data size drops to the
  // even 0xFFFFFFDA and the RIFF size becomes 0xFFFFFFDA + 36 = 0xFFFFFFFE. A warning is logged
  // instead of the value wrapping.
  const auto h = header(wav(16000, 1, 16, 1), 5ull << 30);  // 5 GiB
  EXPECT_EQ(le32(h, 4), 0xFFFFFFFFu - 1);                   // whole 2-byte frames: data 0xFFFFFFDA
  EXPECT_EQ(le32(h, 40), 0xFFFFFFDAu);
  EXPECT_TRUE(logs.contains(el::Level::Warning, "exceeds the 32-bit header fields"));
}

// Each test gets its own temporary folder, so the output file does not exist beforehand.
struct WavSinkFixture : ::testing::Test {
  test_support::TempDir dir;
  std::string path = (dir.path() / "out.wav").string();
};

TEST_F(WavSinkFixture, StartThenStopWithoutPacketsLeavesAnEmptyWav) {
  WavFileSink sink(path);
  sink.config(wav(16000, 1, 16, 1), false, L"");
  sink.start();
  sink.stop();
  const auto bytes = test_support::readFile(path);
  // Only the header: RIFF size 36 and data size 0.
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(le32(bytes, 4), 36u);
  EXPECT_EQ(le32(bytes, 40), 0u);
}

TEST_F(WavSinkFixture, WritesPacketsUnchangedAndCorrectsTheHeader) {
  test_support::LogCapture logs;
  WavFileSink sink(path);
  sink.config(wav(16000, 1, 16, 1), false, L"");
  std::vector<uint8_t> data(32000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  sink.push(0, packetOf(data));  // before start: ignored with a warning
  EXPECT_TRUE(logs.contains(el::Level::Warning, "Output file is either not opened or already closed"));
  sink.start();
  sink.push(0, packetOf(data));
  std::fill(data.begin(), data.end(), 0xEE);  // the producer reuses its buffer after the push
  std::vector<uint8_t> empty;
  // An empty packet adds no bytes.
  sink.push(0, packetOf(empty));
  sink.stop();
  // A second stop must neither throw nor change the file.
  sink.stop();
  const auto bytes = test_support::readFile(path);
  ASSERT_EQ(bytes.size(), 44u + 32000);
  EXPECT_EQ(le32(bytes, 4), 32036u);
  EXPECT_EQ(le32(bytes, 40), 32000u);
  // Byte i holds i × 7 mod 256, so offsets 1 and 31 999 show the data landed unchanged after the
  // header, not the 0xEE written later.
  EXPECT_EQ(bytes[44 + 1], 7);
  EXPECT_EQ(bytes[44 + 31999], static_cast<uint8_t>(31999 * 7));
}

TEST_F(WavSinkFixture, RequiresConfigBeforeStartAndPush) {
  WavFileSink sink(path);
  std::vector<uint8_t> data(4);
  // The inner try checks the message and rethrows, so EXPECT_THROW still sees the exception.
  EXPECT_THROW(
      {
        try {
          sink.start();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "WavFileSink configuration not set. Call config() before start().");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(
      {
        try {
          sink.push(0, packetOf(data));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "WavFileSink configuration not set. Call config() before push().");
          throw;
        }
      },
      std::runtime_error);
}

TEST_F(WavSinkFixture, UnopenableFileFailsTheConditionCheck) {
  test_support::LogCapture logs;
  // The parent folder "missing" is never created, so opening fails.
  WavFileSink sink((dir.path() / "missing" / "out.wav").string());
  sink.config(wav(16000, 1, 16, 1), false, L"");
  try {
    sink.start();
    FAIL();
  } catch (const std::runtime_error& e) {
    // The thrown message carries the "Condition check failed: " prefix, while the logged line also
    // names the file.
    EXPECT_STREQ(e.what(), "Condition check failed: Failed to open WAV file for writing");
  }
  EXPECT_TRUE(logs.contains(el::Level::Error, "Failed to open WAV file for writing in file "));
}

TEST(WavSinkDiskFull, WriteToDevFullRaisesDiskFullAndKeepsTheFirstErrno) {
  test_support::LogCapture logs;
  // /dev/full opens normally but fails every write with ENOSPC (errno 28).
  WavFileSink sink("/dev/full");
  sink.config(wav(16000, 1, 16, 1), false, L"");
  sink.start();
  // 32 000 bytes are larger than the stream's buffer, so each push writes through and fails at
  // once.
  std::vector<uint8_t> data(32000, 1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      sink.push(0, packetOf(data));
      FAIL() << "attempt " << attempt;
    } catch (const FileWriteDiskFullError& e) {
      EXPECT_STREQ(e.what(), "FileWriteDiskFullError: Failed to write audio data - No space left on device");
      EXPECT_EQ(e.path, "/dev/full");
      EXPECT_EQ(e.context, "Failed to write audio data");
    }
  }
  EXPECT_EQ(logs.count(el::Level::Error, "Failed to write audio data: File write failed for /dev/full, errno: 28 ("),
            2u);
  // The file lacks what was pushed: stop says so, with the first failure.
  try {
    sink.stop();
    FAIL();
  } catch (const FileWriteDiskFullError& e) {
    EXPECT_EQ(e.context, "Failed to write audio data");
  }
}

TEST(WavSinkDiskFull, FailingFlushAtStopIsReportedNotIgnored) {
  WavFileSink sink("/dev/full");
  sink.config(wav(16000, 1, 16, 1), false, L"");
  sink.start();
  std::vector<uint8_t> data(100, 1);  // small enough to wait in the stream's buffer
  // This push succeeds because the bytes only reach the buffer; the disk-full error first appears
  // when stop flushes it.
  sink.push(0, packetOf(data));
  for (int attempt = 0; attempt < 2; ++attempt) {  // a writer whose stop failed keeps failing
    try {
      sink.stop();
      FAIL() << "attempt " << attempt;
    } catch (const FileWriteDiskFullError& e) {
      EXPECT_EQ(e.context, "Failed to flush audio data");
    }
  }
}

// RLIMIT_FSIZE makes the kernel refuse writes past a size with EFBIG.
TEST_F(WavSinkFixture, FileTooLargeRaisesIoErrorAndLeavesAReadableFile) {
  // Without ignoring SIGXFSZ, the process would be killed at the limit instead of the write
  // failing with EFBIG.
  signal(SIGXFSZ, SIG_IGN);
  // The old limit is saved so it can be restored once the sink is done.
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  WavFileSink sink(path);
  sink.config(wav(16000, 1, 16, 1), false, L"");
  sink.start();
  std::vector<uint8_t> data(10000, 3);
  sink.push(0, packetOf(data));  // goes straight to the file (larger than the stream's buffer)
  rlimit limit = old;
  limit.rlim_cur = 15001;  // room for 4956 more bytes: an odd count, so part of a frame
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::string message;
  int errorNumber = 0;
  try {
    // The write past the limit fails; the catch keeps the message and errno for checks after the
    // limit is lifted.
    sink.push(0, packetOf(data));
  } catch (const FileWriteIOError& e) {
    message = e.what();
    errorNumber = e.errorNumber;
  }
  // After a failed write, stop fails with the same kind of error.
  EXPECT_THROW(sink.stop(), FileWriteIOError);
  // Restored before the checks, so the file is read and later tests run without the limit.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(errorNumber, EFBIG);
  EXPECT_EQ(message, "FileWriteIOError: Failed to write audio data, errno: " + std::to_string(EFBIG) + " (" +
                         std::strerror(EFBIG) + ")");
  // The audio written before the failure stays: the header matches the whole frames on disk.
  const auto bytes = test_support::readFile(path);
  // Exactly 10 000 data bytes: nothing of the second packet's partial write remains on disk.
  EXPECT_EQ(bytes.size(), 44u + 10000);
  EXPECT_EQ(le32(bytes, 40), 10000u);
  EXPECT_EQ(le32(bytes, 4), 10036u);
}

// A small tmpfs fills up for real; needs the right to mount, else skipped.
TEST(WavSinkDiskFull, FullTmpfsKeepsTheAudioWrittenBeforeTheFailure) {
  test_support::TempDir dir;
  // Mounting needs privileges. 64 KiB fills up well before the 200 000 bytes of 20 pushes.
  if (mount("norva-test", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << "); skipped";
  }
  const std::string path = (dir.path() / "full.wav").string();
  uint64_t accepted = 0;
  std::string message;
  {
    // The sink lives only in this block, so it is gone before the file is read.
    WavFileSink sink(path);
    sink.config(wav(16000, 1, 16, 1), false, L"");
    sink.start();
    std::vector<uint8_t> data(10000, 5);
    try {
      for (int i = 0; i < 20; ++i) {
        sink.push(0, packetOf(data));
        // Counts only pushes that returned, so the packet that failed is not included.
        accepted += data.size();
      }
    } catch (const FileWriteDiskFullError& e) {
      message = e.what();
    }
    EXPECT_THROW(sink.stop(), FileWriteDiskFullError);
  }
  const auto bytes = test_support::readFile(path);
  // Unmounted only after reading, since the file lives on the tmpfs.
  umount(dir.path().c_str());
  EXPECT_EQ(message, "FileWriteDiskFullError: Failed to write audio data - No space left on device");
  ASSERT_GE(bytes.size(), 44u);
  // The header's data size equals what is on disk, and that is a whole number of 2-byte frames.
  EXPECT_EQ(le32(bytes, 40), bytes.size() - 44);
  EXPECT_EQ((bytes.size() - 44) % 2, 0u);
  EXPECT_GE(bytes.size() - 44, accepted - 8192);  // at most the stream's unflushed buffer is lost
}

// avgBytesPerSec = 32 000 makes each 16 000-byte push half a second. The second push completes one
// second and yields exactly one progress value.
TEST_F(WavSinkFixture, ProgressFollowsSecondsOfAudio) {
  WavFileSink sink(path);
  MediaTypeDescription d = wav(16000, 1, 16, 1);
  d.audioDesc.avgBytesPerSec = 32000;
  sink.config(d, false, L"");
  std::vector<float> values;
  sink.setProgressCallback([&](float v) { values.push_back(v); }, 64000);
  sink.start();
  std::vector<uint8_t> data(16000);
  sink.push(0, packetOf(data));
  EXPECT_TRUE(values.empty());  // half a second: not due yet
  sink.push(0, packetOf(data));
  ASSERT_EQ(values.size(), 1u);
  EXPECT_NEAR(values[0], 0.55f, 1e-6);
  sink.stop();
}

}  // namespace
