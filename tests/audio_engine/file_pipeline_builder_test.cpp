// MediaPipelineBuilder's file pipelines, where a build decides something before anything runs.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "../support/command.h"
#include "../support/files.h"
#include "../support/log_capture.h"
#include "ReporterSentry.h"
#include "media_pipeline/media_pipeline_builder.h"
#include "string_utils.h"

using namespace norva_meetings;
using test_support::LogCapture;

namespace {

// Each test gets a temporary folder for inputs and outputs, plus the reporter, globals, condition
// variable and mutex that every builder call below receives.
class FilePipelineBuilderTest : public testing::Test {
 protected:
  // A second of 16 kHz mono tone.
  std::wstring second() {
    const auto file = dir.path() / "second.wav";
    // sox writes one second of a 440 Hz sine at 16 kHz, mono, 16-bit, so the file lasts 1000000
    // micros; the path is single-quoted so the shell takes it as one word, and each call rewrites
    // the same file.
    test_support::runCommand("sox -n -r 16000 -c 1 -b 16 '" + file.string() + "' synth 1 sine 440");
    return stringToWstring(file.native());
  }
  // Builds a chunking pipeline from the one-second tone into piece.wav, with start and duration in
  // micros, and leaves the builder's verdict in error.
  std::shared_ptr<MediaPipeline> chunk(int64_t start, int64_t duration, MediaFilterError& error) {
    std::wstring output = stringToWstring((dir.path() / "piece.wav").native());
    return MediaPipelineBuilder::buildAudioChunkingPipeline(second(), output, start, duration, cv, mutex, globals,
                                                            error, {});
  }

  TempDir dir;
  ReporterSentry reporter;
  GlobalObjects globals{&reporter, 2, L""};
  std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
};

TEST_F(FilePipelineBuilderTest, ChunkingChecksTheStretchAgainstTheFile) {
  struct Case {
    int64_t start, duration;
    bool built;
    const char* warning;
  };
  // With a 1000000-micro file: 0.5 s from the start is built as asked; 0.5 s + 2 s runs past the
  // end and is trimmed; a start at or before the file's edges is refused. At 16 kHz a frame lasts
  // 62.5 micros, so 62 micros holds none.
  const Case cases[] = {
      {0, 500000, true, nullptr},
      {500000, 2000000, true, "Requested duration (2000000 micros) goes beyond file duration. Adjusting."},
      {1000000, 1000, false, "Start timestamp (1000000 micros) is beyond file duration (1000000 micros)"},
      {-1, 1000, false, "Start timestamp (-1 micros) is beyond file duration (1000000 micros)"},
      // Less than one frame: the source would read to the end of the file instead.
      {0, 62, false, "Requested duration (62 micros) holds no whole frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    LogCapture logs;
    // Preset to a failure so a built case proves the builder itself set Success.
    MediaFilterError error = MediaFilterError::GenericFailure;
    const bool built = chunk(c.start, c.duration, error) != nullptr;
    EXPECT_EQ(built, c.built);
    EXPECT_EQ(error, c.built ? MediaFilterError::Success : MediaFilterError::InvalidTimestamp);
    if (c.warning != nullptr) EXPECT_TRUE(logs.contains(el::Level::Warning, c.warning));
  }
  // No case leaves piece.wav behind: building only checks and assembles, the pipeline never runs.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "piece.wav"));  // nothing is written by a build
}

TEST_F(FilePipelineBuilderTest, MixingProgressCountsEachInputAtItsOwnRate) {
  std::wstring output = stringToWstring((dir.path() / "mix.m4a").native());
  const MediaTypeDescription format{MediaType::mp4, {44100, 2, 16, 1, 0, 0}};
  {
    LogCapture logs;
    MediaPipelineBuilder::buildM4aMixPipeline({second()}, output, format, cv, mutex, globals, [](float) {});
    // The progress line is logged only when a callback is given; one one-second input yields this
    // total.
    EXPECT_TRUE(logs.contains(el::Level::Info, "progress callback set, totalDuration=10000000 "));
  }
  {
    LogCapture logs;
    MediaPipelineBuilder::buildM4aMixPipeline({second()}, output, format, cv, mutex, globals, {});
    EXPECT_FALSE(logs.contains(el::Level::Info, "progress callback set"));
  }
  // An empty input list throws at build time instead of yielding a pipeline.
  EXPECT_THROW(MediaPipelineBuilder::buildM4aMixPipeline({}, output, format, cv, mutex, globals, {}),
               std::runtime_error);
}

TEST_F(FilePipelineBuilderTest, JoiningNeedsFilesAndAtMostOneWavFileOfAudio) {
  std::wstring output = stringToWstring((dir.path() / "joined.wav").native());
  // Out-argument that the builder fills; the test does not look at it.
  std::map<std::wstring, Timestamps> unused;
  try {
    MediaPipelineBuilder::buildWavConcatenationWithTimestamps({}, output, cv, mutex, 0, 1, globals, unused, {});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No input files provided for concatenation based on timestamps");
  }
  const std::vector<std::pair<std::wstring, Timestamps>> files = {{second(), {0, 1000000}}};
  // 16 kHz mono 16-bit: 4294967259 bytes of samples fit the header, one more frame does not.
  const int64_t fits = 4294967258LL / 2 * 1000000 / 16000;
  EXPECT_NE(
      MediaPipelineBuilder::buildWavConcatenationWithTimestamps(files, output, cv, mutex, 0, fits, globals, unused, {}),
      nullptr);
  // 63 micros more is more than one 62.5-micro frame, so the data would pass the header's size
  // limit and the build throws.
  EXPECT_THROW(MediaPipelineBuilder::buildWavConcatenationWithTimestamps(files, output, cv, mutex, 0, fits + 63,
                                                                         globals, unused, {}),
               std::runtime_error);
  std::vector<std::wstring> list = {second()};
  // A list of a single file builds no pipeline.
  EXPECT_EQ(MediaPipelineBuilder::buildWavConcatenation(list, output, cv, mutex, globals), nullptr);
}

}  // namespace
