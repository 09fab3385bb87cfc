/*
 * Tests ChunkedWavFileSinkMac by feeding it 16 kHz mono 16-bit packets through Feeder and then
 * scanning the output directory. finalChunks parses the finished chunk names and reads each data
 * size from its WAV header, and tempFiles counts leftover temp_chunk_ files. Each test builds a
 * sink in a temporary directory, then configures, starts, pushes and stops it inside an inner
 * scope, so the destructor has finished before the files are inspected. LogCapture checks the
 * warnings and errors the sink logs along the way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <regex>

#include "../support/log_capture.h"
#include "media_pipeline/chunked_wav_file_sink_mac.h"
#include "test_files.h"

using namespace norva_meetings;
using app_defs::RecordingSource;
namespace fs = std::filesystem;

namespace {

// The description is 16000 Hz, 1 channel and 16 bits per sample, with sampleFormat 1 and block
// alignment and byte rate left at zero.
const MediaTypeDescription kWav16kMono{MediaType::wav, {16000, 1, 16, 1, 0, 0}};
// The value is 1733990400.1234567 seconds, which is how the chunk names print it, as checked at
// the end of the first test.
constexpr int64_t kStart = 17339904001234567;  // 100-ns units

// One finished chunk: its file name, its start and end seconds as text, and the size of its WAV
// data.
struct Chunk {
  std::string name;
  std::string start, end;
  size_t dataBytes;
};

// Only names shaped as start-end-source.wav with seven decimals count. The data size is the
// little-endian 32-bit word at byte 40, which in a 44-byte canonical WAV header is the data chunk
// size; files shorter than 44 bytes count as 0.
std::vector<Chunk> finalChunks(const fs::path& dir) {
  static const std::regex pattern(R"((\d+\.\d{7})-(\d+\.\d{7})-(mic|system|unknown)\.wav)");
  std::vector<Chunk> chunks;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    std::smatch m;
    if (!std::regex_match(name, m, pattern)) continue;
    const auto bytes = test_support::readFile(entry.path());
    chunks.push_back({name, m[1], m[2], bytes.size() >= 44 ? test_support::le32(bytes, 40) : 0u});
  }
  // Sorting by the start string matches time order only while every start has the same number of
  // integer digits, as in these tests.
  std::sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) { return a.start < b.start; });
  return chunks;
}

size_t tempFiles(const fs::path& dir) {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir))
    n += entry.path().filename().string().rfind("temp_chunk_", 0) == 0;
  return n;
}

struct Feeder {
  std::vector<uint8_t> buffer;
  int64_t timestamp;
  explicit Feeder(size_t bytes, int64_t start = kStart) : buffer(bytes, 0x11), timestamp(start) {}
  // One packet; the next one starts where this one ends (16 kHz mono 16-bit).
  void push(ChunkedWavFileSinkMac& sink) {
    auto p = std::make_shared<MediaPacketSample>();
    p->timestamp = timestamp;
    p->data = buffer.data();
    p->size = buffer.size();
    sink.push(0, p);
    // Each 16-bit mono sample lasts 10,000,000 / 16000 = 625 units, and multiplying before
    // dividing keeps this exact. For example, 32000 bytes is 16000 samples, or 10,000,000 units (1
    // s), and 3200 bytes is 0.1 s.
    timestamp += static_cast<int64_t>(buffer.size() / 2) * 10000000 / 16000;
  }
};

TEST(ChunkedWavFileSink, ChunkSizesAndNamesJoinWithoutAHole) {
  // chunkBytes holds the expected data size of each final chunk, and endsOnRollOver says whether
  // the sink should log the removal of an empty last chunk.
  struct Case {
    double seconds;
    size_t packetBytes;
    int packets;
    std::vector<size_t> chunkBytes;
    bool endsOnRollOver;
  };
  // Packets are never split, so a 2.5 s chunk only closes after its third 1 s packet; 7 packets
  // then split 3+3+1. With 1 s chunks, the second packet's roll-over leaves a fresh chunk that
  // receives no data.
  const Case cases[] = {
      {30, 32000, 65, {960000, 960000, 160000}, false},  // 30 packets a chunk, 5 left over
      {2.5, 32000, 7, {96000, 96000, 32000}, false},     // closes after the third packet (3 s)
      {1, 32000, 2, {32000, 32000}, true},               // stop right after a roll-over: no empty chunk
  };
  for (const Case& c : cases) {
    test_support::TempDir dir;
    test_support::LogCapture logs;
    {
      // The sink lives in an inner scope, so its destructor runs before the directory is read.
      ChunkedWavFileSinkMac sink(dir.path().string(), c.seconds, RecordingSource::Microphone);
      sink.config(kWav16kMono);
      sink.start();
      Feeder feeder(c.packetBytes);
      for (int i = 0; i < c.packets; ++i) feeder.push(sink);
      sink.stop();
    }
    const auto chunks = finalChunks(dir.path());
    ASSERT_EQ(chunks.size(), c.chunkBytes.size()) << c.seconds;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].dataBytes, c.chunkBytes[i]) << chunks[i].name;
      if (i > 0) {
        // Each chunk's start text must equal the previous chunk's end text, so no time is lost
        // between files.
        EXPECT_EQ(chunks[i].start, chunks[i - 1].end) << chunks[i].name;
      }
    }
    EXPECT_EQ(chunks.front().start, "1733990400.1234567");
    // No temporary file may remain, which means every chunk was renamed to its final name.
    EXPECT_EQ(tempFiles(dir.path()), 0u);
    EXPECT_EQ(logs.contains(el::Level::Warning, "No data for last chunk, removing file: \""), c.endsOnRollOver);
  }
}

// Timestamps in 100-ns units are printed as seconds with seven decimals: 10000000 becomes
// 1.0000000 and 1 becomes 0.0000001. A source value outside the known ones falls back to
// "unknown".
TEST(ChunkedWavFileSink, NameCarriesSecondsWithSevenDecimalsAndTheSourceSuffix) {
  EXPECT_EQ(ChunkedWavFileSinkBase::chunkFileName(17339904001234567, 17339904301234567, RecordingSource::Microphone),
            "1733990400.1234567-1733990430.1234567-mic.wav");
  EXPECT_EQ(ChunkedWavFileSinkBase::chunkFileName(10000000, 25000000, RecordingSource::SystemAudio),
            "1.0000000-2.5000000-system.wav");
  EXPECT_EQ(ChunkedWavFileSinkBase::chunkFileName(1, 2, RecordingSource::Unknown), "0.0000001-0.0000002-unknown.wav");
  EXPECT_EQ(ChunkedWavFileSinkBase::chunkFileName(1, 2, static_cast<RecordingSource>(7)),
            "0.0000001-0.0000002-unknown.wav");
}

// The packet stamped 0 is still written (6400 bytes in total), but the name starts at kStart. It
// ends 1,000,000 units later, which is the end of the second 3200-byte packet.
TEST(ChunkedWavFileSink, ZeroTimestampDoesNotAnchorTheChunk) {
  test_support::TempDir dir;
  {
    ChunkedWavFileSinkMac sink(dir.path().string(), 30, RecordingSource::SystemAudio);
    sink.config(kWav16kMono);
    sink.start();
    Feeder zero(3200, 0);
    zero.push(sink);
    Feeder real(3200, kStart);
    real.push(sink);
    sink.stop();
  }
  const auto chunks = finalChunks(dir.path());
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].name,
            ChunkedWavFileSinkBase::chunkFileName(kStart, kStart + 1000000, RecordingSource::SystemAudio));
  EXPECT_EQ(chunks[0].dataBytes, 6400u);
}

TEST(ChunkedWavFileSink, RejectsChunkLengthsThatAreNotPositiveNumbers) {
  test_support::TempDir dir;
  // Zero, negative, NaN and infinite lengths must all throw from the constructor; ADD_FAILURE only
  // runs when no exception is thrown.
  for (double seconds : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    try {
      ChunkedWavFileSinkMac sink(dir.path().string(), seconds, RecordingSource::Microphone);
      ADD_FAILURE() << seconds;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Chunk size must be greater than 0 seconds.");
    }
  }
}

TEST(ChunkedWavFileSink, ConfigAndStartErrors) {
  test_support::TempDir dir;
  ChunkedWavFileSinkMac sink(dir.path().string(), 30, RecordingSource::Microphone);
  Feeder feeder(32);
  // A push before start throws. The sink is never successfully configured in this test, so each
  // later call checks a single error.
  EXPECT_THROW(feeder.push(sink), std::runtime_error);  // "Sink is not started."
  try {
    sink.start();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Sink must be configured before starting.");
  }
  try {
    sink.config({MediaType::pcm, {16000, 1, 16, 1, 0, 0}});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "ChunkedWavFileSinkBase::config: requires mediaType=wav (the sink writes WAV files); got 'pcm'. "
                 "Pass MediaType::wav \u2014 the samples inside stay PCM, configured via "
                 "audioDesc.{sampleRate,channels,bitsPerSample}.");
  }
  // Even with MediaType::wav, a sample rate of 0 is rejected.
  EXPECT_THROW(sink.config({MediaType::wav, {0, 1, 16, 1, 0, 0}}), std::runtime_error);
}

TEST(ChunkedWavFileSink, CreatesAMissingOutputDirectory) {
  test_support::TempDir dir;
  test_support::LogCapture logs;
  const fs::path nested = dir.path() / "a" / "b";
  ChunkedWavFileSinkMac sink(nested.string(), 30, RecordingSource::Microphone);
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(logs.contains(el::Level::Info, "Created output directory: \"" + nested.string() + "\""));
  // A second sink on the now existing directory must not log the creation again.
  ChunkedWavFileSinkMac again(nested.string(), 30, RecordingSource::Microphone);
  EXPECT_EQ(logs.count(el::Level::Info, "Created output directory"), 1u);
}

TEST(ChunkedWavFileSink, AnExistingChunkIsNeverOverwritten) {
  test_support::TempDir dir;
  test_support::LogCapture logs;
  // One 3200-byte packet lasts 0.1 s, so the new chunk's final name collides with this file.
  const fs::path existing =
      dir.path() / ChunkedWavFileSinkBase::chunkFileName(kStart, kStart + 1000000, RecordingSource::Microphone);
  { std::ofstream(existing) << "earlier recording"; }
  {
    ChunkedWavFileSinkMac sink(dir.path().string(), 30, RecordingSource::Microphone);
    sink.config(kWav16kMono);
    sink.start();
    Feeder(3200).push(sink);
    sink.stop();
  }
  const auto kept = test_support::readFile(existing);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "earlier recording");
  EXPECT_EQ(tempFiles(dir.path()), 1u);  // the new audio stays under its temporary name
  EXPECT_TRUE(logs.contains(el::Level::Error, "already exists; keeping this chunk as"));
}

// The sink is never stopped. Its destructor has to finalize the chunk, and the rename fails
// because the directory is gone, so the test passes only if the destructor logs the exception
// instead of letting it escape.
TEST(ChunkedWavFileSink, DestructorSwallowsAFailedFinalize) {
  test_support::TempDir dir;
  const fs::path out = dir.path() / "out";
  test_support::LogCapture logs;
  {
    ChunkedWavFileSinkMac sink(out.string(), 30, RecordingSource::Microphone);
    sink.config(kWav16kMono);
    sink.start();
    Feeder(3200).push(sink);
    fs::remove_all(out);  // the rename at destruction now fails
  }
  EXPECT_TRUE(logs.contains(el::Level::Error, "ChunkedWavFileSinkBase destructor, caught exception: "));
}

TEST(ChunkedWavFileSink, DiscontinuityStartsANewChunkAtTheAnchor) {
  test_support::TempDir dir;
  {
    ChunkedWavFileSinkMac sink(dir.path().string(), 30, RecordingSource::Microphone);
    sink.config(kWav16kMono);
    sink.start();
    Feeder feeder(32000);
    feeder.push(sink);
    // The first chunk ends after its single 1 s packet. The next chunk starts at the anchor given
    // to notifyDiscontinuity, not at the packet's own timestamp, which is 1234 units later.
    sink.notifyDiscontinuity(kStart + 50000000);
    feeder.timestamp = kStart + 50000000 + 1234;
    feeder.push(sink);
    sink.stop();
  }
  const auto chunks = finalChunks(dir.path());
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].name, "1733990400.1234567-1733990401.1234567-mic.wav");
  EXPECT_EQ(chunks[1].start, "1733990405.1234567");
}

}  // namespace
