#include <AudioFile/Control.h>

#include <cstring>

#include "file_test_support.h"
#include "media_pipeline/audio_file_source_aggregator.h"
#include "media_pipeline/file_auto_source_with_timestamps.h"
#include "media_pipeline/file_write_errors.h"

using namespace norva_meetings;
using files_test::CollectingSink;
using files_test::LogCapture;

namespace {

// `frames` frames of 24-bit samples that all hold `level` << 8.
std::string constantWav24(const std::filesystem::path& dir, const std::string& name, int rate, int64_t frames,
                          int16_t level) {
  std::vector<uint8_t> data;
  const auto v = static_cast<uint32_t>(static_cast<int32_t>(level) * 256);
  for (int64_t i = 0; i < frames; ++i) {
    for (int b = 0; b < 3; ++b) data.push_back(static_cast<uint8_t>(v >> (8 * b)));
  }
  files_test::writeWav(dir / name, rate, 1, 24, false, data);
  return (dir / name).string();
}

// Runs of equal samples: (value, count).
std::vector<std::pair<int16_t, int64_t>> runsOf(const std::vector<int16_t>& samples) {
  std::vector<std::pair<int16_t, int64_t>> runs;
  for (int16_t s : samples) {
    if (runs.empty() || runs.back().first != s) {
      runs.push_back({s, 1});
    } else {
      ++runs.back().second;
    }
  }
  return runs;
}

constexpr int64_t kBase = 1700000000000000;  // wall-clock microseconds

class AggregatorTest : public files_test::FileElementsTest {
 protected:
  // Joins `files` over [start, end) into a fresh sink; returns its samples and the statuses.
  std::vector<int16_t> join(const std::vector<std::pair<std::string, Timestamps>>& files, int64_t start, int64_t end,
                            std::vector<int>& statuses, std::shared_ptr<CollectingSink> out = nullptr) {
    if (!out) out = std::make_shared<CollectingSink>();
    FileAutoSourceWithTimestamps source(globals, out);
    MediaTypeDescription format{};
    source.config(files, start, end, format);
    EXPECT_EQ(format.audioDesc.sampleRate, 16000);
    statuses = files_test::runSource(source);
    return files_test::toSamples16(out->bytes());
  }
  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
};

TEST_F(AggregatorTest, PlaysFilesInOrderUnderTheirStreamNumbers) {
  LogCapture logs;
  std::vector<std::string> files;
  for (int k = 0; k < 3; ++k) {
    const char name[] = {'f', static_cast<char>('0' + k), '.', 'w', 'a', 'v', '\0'};
    files.push_back(files_test::constantWav(dir.path(), name, 16000, 1, 3000 + k, static_cast<int16_t>(100 * (k + 1))));
  }
  AudioFileSourceAggregator aggregator(globals, sink);
  MediaTypeDescription format{};
  aggregator.config(files, format);
  EXPECT_EQ(format.audioDesc.sampleRate, 16000);
  EXPECT_EQ(files_test::runSource(aggregator), std::vector<int>{0});
  const auto runs = runsOf(files_test::toSamples16(sink->bytes()));
  const std::vector<std::pair<int16_t, int64_t>> expected = {{100, 3000}, {200, 3001}, {300, 3002}};
  EXPECT_EQ(runs, expected);
  int previous = 0;
  for (const auto& p : sink->packets()) {
    EXPECT_GE(p.streamId, previous);
    previous = p.streamId;
  }
  EXPECT_EQ(previous, 2);
  EXPECT_TRUE(logs.contains(el::Level::Info, "File 3 complete."));
  EXPECT_TRUE(logs.contains(el::Level::Info, "All files processed."));
}

// Each file in another format than the first goes through a converter of its own, drained after
// the file: a channel count alone counts, and audio shorter than the converter's one-second block
// is not lost.
TEST_F(AggregatorTest, FormatChangesGoThroughADrainedConverter) {
  const std::vector<std::string> files = {
      files_test::constantWav(dir.path(), "mono16k.wav", 16000, 1, 8000, 1000),
      files_test::constantWav(dir.path(), "stereo16k.wav", 16000, 2, 4000, 2000),
      files_test::constantWav(dir.path(), "stereo48k.wav", 48000, 2, 24000, 3000),
      constantWav24(dir.path(), "mono16k24.wav", 16000, 4000, 4000),
  };
  AudioFileSourceAggregator aggregator(globals, sink);
  MediaTypeDescription format{};
  aggregator.config(files, format);
  EXPECT_EQ(files_test::runSource(aggregator), std::vector<int>{0});
  const auto samples = files_test::toSamples16(sink->bytes());
  ASSERT_NEAR(static_cast<double>(samples.size()), 24000, 16);
  // Each file's level holds in the middle of its stretch; the resampled one may ring at its edges.
  const int64_t middles[] = {4000, 10000, 16000, 22000};
  const int16_t levels[] = {1000, 2000, 3000, 4000};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(samples[middles[k]], levels[k], 3) << k;
  EXPECT_EQ(samples[8000 + 1], 2000);  // no rate change: exact from the first frame
  EXPECT_EQ(samples[12000 - 1], 2000);
}

TEST_F(AggregatorTest, ALaterFileThatCannotBeOpenedEndsTheRun) {
  AudioFileSourceAggregator aggregator(globals, sink);
  MediaTypeDescription format{};
  aggregator.config({files_test::constantWav(dir.path(), "a.wav", 16000, 1, 100, 1), path("missing.wav"),
                     files_test::constantWav(dir.path(), "c.wav", 16000, 1, 100, 3)},
                    format);
  EXPECT_EQ(files_test::runSource(aggregator), std::vector<int>{2});
  EXPECT_EQ(sink->totalBytes(), 200u);
}

// A read failure ends only its file (logged); the next file plays and the run ends with 0.
TEST_F(AggregatorTest, AReadFailureEndsOnlyItsFile) {
  LogCapture logs;
  AudioFileSourceAggregator aggregator(globals, sink);
  MediaTypeDescription format{};
  aggregator.config({files_test::constantWav(dir.path(), "a.wav", 16000, 1, 1000, 1),
                     files_test::constantWav(dir.path(), "b.wav", 16000, 1, 16000, 2),
                     files_test::constantWav(dir.path(), "c.wav", 16000, 1, 1000, 3)},
                    format);
  audiofile_sim::failReadsFrom(10000, kAudioFileUnspecifiedError);  // only b.wav reaches byte 10000
  const auto statuses = files_test::runSource(aggregator);
  audiofile_sim::clearFailures();
  EXPECT_EQ(statuses, std::vector<int>{0});
  const std::vector<std::pair<int16_t, int64_t>> expected = {{1, 1000}, {2, 4096}, {3, 1000}};
  EXPECT_EQ(runsOf(files_test::toSamples16(sink->bytes())), expected);
  EXPECT_TRUE(logs.contains(el::Level::Error, "b.wav ended early with status 2"));
}

// A full disk behind the sink ends the run with 512 (not 0), and no later file is read.
TEST_F(AggregatorTest, AFailedWriteEndsTheRunWithItsStatus) {
  sink->onPush([&](int stream) {
    if (stream == 1) throw FileWriteDiskFullError("/out.wav", "Failed to write audio data");
  });
  AudioFileSourceAggregator aggregator(globals, sink);
  MediaTypeDescription format{};
  aggregator.config({files_test::constantWav(dir.path(), "a.wav", 16000, 1, 100, 1),
                     files_test::constantWav(dir.path(), "b.wav", 16000, 1, 100, 2),
                     files_test::constantWav(dir.path(), "c.wav", 16000, 1, 100, 3)},
                    format);
  EXPECT_EQ(files_test::runSource(aggregator), std::vector<int>{512});
  EXPECT_EQ(sink->totalBytes(), 200u);
}

// stop, as it clears the run flag, lets the file being read finish; the files after it are not read.
TEST_F(AggregatorTest, StopDuringTheSecondOfThreeFiles) {
  struct Stoppable : AudioFileSourceAggregator {
    using AudioFileSourceAggregator::AudioFileSourceAggregator;
    void clearRunFlag() { running = false; }
  };
  Stoppable aggregator(globals, sink);
  MediaTypeDescription format{};
  aggregator.config({files_test::constantWav(dir.path(), "a.wav", 16000, 1, 100, 1),
                     files_test::constantWav(dir.path(), "b.wav", 16000, 1, 10000, 2),
                     files_test::constantWav(dir.path(), "c.wav", 16000, 1, 100, 3)},
                    format);
  sink->onPush([&](int stream) {
    if (stream == 1) aggregator.clearRunFlag();
  });
  EXPECT_EQ(files_test::runSource(aggregator), std::vector<int>{0});
  const std::vector<std::pair<int16_t, int64_t>> expected = {{1, 100}, {2, 10000}};
  EXPECT_EQ(runsOf(files_test::toSamples16(sink->bytes())), expected);
}

// Chunk files laid on their time line. Every file holds one level of its own, so every output
// sample tells which file (or silence) it came from: the runs are the whole check.
TEST_F(AggregatorTest, TimestampedLayouts) {
  constexpr int64_t kMs = 1000;
  struct File {
    int64_t startMs, endMs, realMs;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    int64_t rangeStartMs, rangeEndMs;
    std::vector<std::pair<int16_t, int64_t>> runs;  // (level, frames); file k has level 1000 (k + 1)
  };
  const int64_t f = 16;  // frames per millisecond
  const Case cases[] = {
      {"gaps before, between and after",
       {{200, 400, 200}, {600, 800, 200}},
       0,
       1000,
       {{0, 200 * f}, {1000, 200 * f}, {0, 200 * f}, {2000, 200 * f}, {0, 200 * f}}},
      {"abutting files", {{0, 300, 300}, {300, 600, 300}}, 0, 600, {{1000, 300 * f}, {2000, 300 * f}}},
      {"overlap: the later file is entered where the earlier ends",
       {{0, 400, 400}, {300, 600, 300}},
       0,
       600,
       {{1000, 400 * f}, {2000, 200 * f}}},
      {"a file longer than its name pushes the next one in",
       {{0, 200, 300}, {200, 400, 200}},
       0,
       500,
       {{1000, 300 * f}, {2000, 100 * f}, {0, 100 * f}}},
      {"a file shorter than its name leaves a gap",
       {{0, 300, 200}, {300, 400, 100}},
       0,
       400,
       {{1000, 200 * f}, {0, 100 * f}, {2000, 100 * f}}},
      {"range edges inside files",
       {{0, 400, 400}, {500, 900, 400}},
       100,
       700,
       {{1000, 300 * f}, {0, 100 * f}, {2000, 200 * f}}},
      {"an overlapped file cut by the range end",
       {{0, 400, 400}, {300, 800, 500}},
       0,
       500,
       {{1000, 400 * f}, {2000, 100 * f}}},
      {"files outside the range",
       {{-500, -100, 400}, {100, 200, 100}, {900, 1200, 300}},
       0,
       800,
       {{0, 100 * f}, {2000, 100 * f}, {0, 600 * f}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, Timestamps>> files;
    for (size_t k = 0; k < c.files.size(); ++k) {
      const File& file = c.files[k];
      const char name[] = {'t', static_cast<char>('0' + k), '.', 'w', 'a', 'v', '\0'};
      files.push_back(
          {files_test::constantWav(dir.path(), name, 16000, 1, file.realMs * f, static_cast<int16_t>(1000 * (k + 1))),
           {kBase + file.startMs * kMs, kBase + file.endMs * kMs}});
    }
    std::vector<int> statuses;
    const auto samples = join(files, kBase + c.rangeStartMs * kMs, kBase + c.rangeEndMs * kMs, statuses);
    EXPECT_EQ(statuses, std::vector<int>{0}) << c.name;
    EXPECT_EQ(static_cast<int64_t>(samples.size()), (c.rangeEndMs - c.rangeStartMs) * f) << c.name;
    EXPECT_EQ(runsOf(samples), c.runs) << c.name;
  }
}

// 30 us shifts at 16 kHz: a start 30 us late makes no gap, one 30 us early is not trimmed.
TEST_F(AggregatorTest, TimestampedToleranceOfOneSample) {
  for (int64_t shift : {30, -30}) {
    std::vector<int> statuses;
    const auto samples =
        join({{files_test::constantWav(dir.path(), "a.wav", 16000, 1, 1600, 1000), {kBase, kBase + 100000}},
              {files_test::constantWav(dir.path(), "b.wav", 16000, 1, 1600, 2000),
               {kBase + 100000 + shift, kBase + 200000 + shift}}},
             kBase, kBase + 300000, statuses);
    EXPECT_EQ(statuses, std::vector<int>{0});
    const auto runs = runsOf(samples);
    ASSERT_EQ(runs.size(), 3u) << shift;
    EXPECT_EQ(runs[0], (std::pair<int16_t, int64_t>{1000, 1600})) << shift;
    EXPECT_EQ(runs[1].first, 2000) << shift;
    EXPECT_NEAR(static_cast<double>(runs[1].second), 1600, 1) << shift;  // cut at its name's end
    EXPECT_EQ(runs[2].first, 0) << shift;
    EXPECT_EQ(runs[0].second + runs[1].second + runs[2].second, 4800) << shift;
  }
}

// A gap too long for 32-bit sizes (over 18.6 hours at 16 kHz mono) is filled exactly.
TEST_F(AggregatorTest, TimestampedGapBeyondThirtyTwoBits) {
  constexpr int64_t kGap = 19LL * 3600 * 1000000;
  auto out = std::make_shared<CollectingSink>();
  out->countOnly(8192);
  std::vector<int> statuses;
  const auto tail = join(
      {{files_test::constantWav(dir.path(), "a.wav", 16000, 1, 1600, 1234), {kBase + kGap, kBase + kGap + 100000}}},
      kBase, kBase + kGap + 100000, statuses, out);
  EXPECT_EQ(statuses, std::vector<int>{0});
  EXPECT_EQ(out->totalBytes(), static_cast<uint64_t>((kGap + 100000) * 16000 / 1000000 * 2));
  ASSERT_GT(tail.size(), 1600u);
  EXPECT_EQ(tail[tail.size() - 1600], 1234);
  EXPECT_EQ(tail[tail.size() - 1601], 0);
}

// Silence and files alike reach a failing sink: the run ends with the write error's status.
TEST_F(AggregatorTest, TimestampedWriteFailureEndsWithItsStatus) {
  for (int failAt : {0, 1}) {  // in the leading silence, in the file
    auto out = std::make_shared<CollectingSink>();
    int pushes = 0;
    out->onPush([&](int) {
      if (pushes++ == failAt) throw FileWriteIOError("/x.wav", 5, "Input/output error", "Failed to write audio data");
    });
    std::vector<int> statuses;
    join({{files_test::constantWav(dir.path(), "a.wav", 16000, 1, 1600, 1), {kBase + 100, kBase + 100100}}}, kBase,
         kBase + 200000, statuses, out);
    EXPECT_EQ(statuses, std::vector<int>{513}) << failAt;
  }
}

// An owner that lets a running source go without stop: the destructor ends the thread before
// anything it uses goes.
TEST_F(AggregatorTest, DestroyedWhileRunning) {
  const std::string a = files_test::constantWav(dir.path(), "a.wav", 16000, 1, 160000, 1);
  {
    AudioFileSourceAggregator aggregator(globals, sink);
    MediaTypeDescription format{};
    aggregator.config({a, a}, format);
    aggregator.start();
  }
  {
    FileAutoSourceWithTimestamps source(globals, sink);
    MediaTypeDescription format{};
    source.config({{a, {kBase, kBase + 10000000}}, {a, {kBase + 20000000, kBase + 30000000}}}, kBase, kBase + 40000000,
                  format);
    source.start();
  }
}

TEST_F(AggregatorTest, TimestampedConfigErrors) {
  FileAutoSourceWithTimestamps source(globals, sink);
  MediaTypeDescription format{};
  const std::string a = files_test::constantWav(dir.path(), "a.wav", 16000, 1, 160, 1);
  struct Case {
    std::vector<std::pair<std::string, Timestamps>> files;
    const char* message;
  };
  const Case cases[] = {
      {{}, "No files provided for processing"},
      {{{a, {0, 10000}}}, "No file lies in the requested range"},
  };
  for (const Case& c : cases) {
    FileAutoSourceWithTimestamps s(globals, sink);
    try {
      s.config(c.files, 20000, 30000, format);
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
