// The recording chain end to end: a scripted live source (48 kHz stereo float, wall-clock
// stamps, one gap and one early packet) through the discontinuity filter and the resampler into
// the chunked WAV sink, every chunk read back by sox.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <regex>
#include <thread>

#include "../support/log_capture.h"
#include "media_pipeline/chunked_wav_file_sink_mac.h"
#include "media_pipeline/discontinuity_media_filter.h"
#include "media_pipeline/media_pipeline.h"
#include "media_pipeline/resampler_transform.h"
#include "signal_tools.h"
#include "test_files.h"

using namespace norva_meetings;
namespace fs = std::filesystem;

namespace {

// This is the tone the source generates and the frequency fitSine looks for in each chunk.
constexpr double kFrequency = 440.0;
// 480 frames at 48 kHz last 100000 units.
constexpr int kPacketFrames = 480;  // 10 ms

struct Script {
  int64_t start;       // 100-ns wall clock of the first frame
  int packets;         // of kPacketFrames each
  int gapAfterPacket;  // the source loses gapFrames here (time and signal move on)
  int gapFrames;
  int earlyPacket;  // this packet arrives stamped earlyBy too early
  int64_t earlyBy;
};

// Starts a thread that pushes the script's packets into its sink, then reports Success, or
// GenericFailure if a push throws. That report is what ends the owner's wait on the pipeline.
class ScriptedSource : public BaseMediaFilter {
 public:
  ScriptedSource(Script script, std::shared_ptr<IMediaSink> sink) : script(script), sink(std::move(sink)) {}
  // The destructor joins the thread, so the thread never runs on after the members it reads are
  // gone.
  ~ScriptedSource() override { stop(); }
  void start() override {
    thread = std::thread([this] { run(); });
  }
  void stop() override {
    if (thread.joinable()) thread.join();
  }

 private:
  void run() {
    try {
      std::vector<float> buffer;
      int64_t frame = 0;
      for (int i = 0; i < script.packets; ++i) {
        // Skipping frames moves both the sine phase and the timestamp, so the signal after the gap
        // lines up with its time.
        if (i == script.gapAfterPacket) frame += script.gapFrames;
        buffer = test_support::sine(kFrequency, 48000, kPacketFrames, 2, 0.5, frame);
        auto p = std::make_shared<MediaPacketSample>();
        // For example, frame 96000 gives 2,000,000,000 units, or 2 s after start; only the early
        // packet is stamped earlyBy sooner.
        p->timestamp = script.start + frame * 10000000 / 48000 - (i == script.earlyPacket ? script.earlyBy : 0);
        p->data = reinterpret_cast<uint8_t*>(buffer.data());
        p->size = buffer.size() * sizeof(float);
        sink->push(0, p);
        frame += kPacketFrames;
      }
      // Success is reported only after the last push has returned.
      invokeFinishCallback(Success);
    } catch (...) {
      invokeFinishCallback(GenericFailure);
    }
  }

  Script script;
  std::shared_ptr<IMediaSink> sink;
  std::thread thread;
};

struct ChunkFile {
  fs::path path;
  std::string start, end;
  double startSeconds, endSeconds;
};

// Every file in the directory must be a final mic chunk, so any other name, such as a leftover
// temporary file, fails the test.
std::vector<ChunkFile> chunksIn(const fs::path& dir) {
  static const std::regex pattern(R"((\d+\.\d{7})-(\d+\.\d{7})-mic\.wav)");
  std::vector<ChunkFile> chunks;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    std::smatch m;
    EXPECT_TRUE(std::regex_match(name, m, pattern)) << "unexpected file " << name;
    if (m.empty()) continue;
    // The joins are compared on the exact text, and the doubles are used only for durations and
    // positions.
    chunks.push_back({entry.path(), m[1], m[2], std::stod(m[1]), std::stod(m[2])});
  }
  std::sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  return chunks;
}

std::string soxInfo(const fs::path& file, const char* option) {
  // Redirecting stderr into the result makes a sox error fail the comparison instead of vanishing.
  // Trailing newlines and spaces are trimmed.
  std::string out = test_support::run(std::string("sox --i ") + option + " '" + file.string() + "' 2>&1");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::vector<double> soxSamples(const fs::path& file) {
  // Each chunk is decoded to raw signed 16-bit mono, and samples16 converts it to values on the
  // scale where the source's sine has amplitude 0.5.
  const std::string raw = test_support::run("sox '" + file.string() + "' -t raw -e signed -b 16 -c 1 - 2>/dev/null");
  return test_support::samples16(raw.data(), raw.size());
}

TEST(RecordingChain, ChunksAreWholeReadableAndJoinWithoutAHole) {
  if (test_support::run("command -v sox").empty()) GTEST_SKIP() << "sox is not installed";
  test_support::TempDir dir;
  test_support::LogCapture logs;
  // Nanoseconds since the epoch divided by 100 gives the sink's 100-ns units.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() /
      100;
  // The gap follows packet 200, at 96000 frames or 2.0 s, and lasts 12000 frames. Packet 400 comes
  // 2000 units early, which the filter test shows gets restamped rather than filled.
  const Script script{now, 730, 200, 12000, 400, 2000};  // 7.3 s of audio, a 250 ms gap at 2 s
  // (350400 + 12000) / 48000 = 7.55 s, the span the chunks must cover including the gap.
  const double timelineSeconds = (730 * kPacketFrames + script.gapFrames) / 48000.0;

  auto cv = std::make_shared<std::condition_variable>();
  auto mutex = std::make_shared<std::mutex>();
  auto pipeline = std::make_shared<MediaPipeline>(cv, mutex);
  {
    auto sink =
        std::make_shared<ChunkedWavFileSinkMac>(dir.path().string(), 2.0, app_defs::RecordingSource::Microphone);
    sink->config({MediaType::wav, {16000, 1, 16, 1, 0, 0}});
    auto resampler = std::make_shared<ResamplerTransform>(sink);
    resampler->config({MediaType::pcm, {48000, 2, 32, 0, 0, 0}}, {MediaType::pcm, {16000, 1, 16, 1, 0, 0}});
    const AudioDescription sourceFormat{48000, 2, 32, 0, 0, 0};
    auto filter = std::make_shared<DiscontinuityMediaFilter>(sourceFormat, resampler);
    auto source = std::make_shared<ScriptedSource>(script, filter);
    // Starting goes last-added first, so the sink, resampler and filter run before the source
    // pushes anything. Stopping goes in adding order, so the source's thread is joined before
    // anything downstream stops.
    pipeline->addFilter(source);
    pipeline->addFilter(filter);
    pipeline->addFilter(resampler);
    pipeline->addFilter(sink);
  }
  pipeline->start();
  {
    std::unique_lock<std::mutex> lock(*mutex);
    // The wait gives up after 60 s; the predicate turns true once the source reports.
    ASSERT_TRUE(cv->wait_for(lock, std::chrono::seconds(60), [&] { return pipeline->hasFinished(); }));
  }
  pipeline->stop();
  ASSERT_EQ(pipeline->getPipelineFinishStatus(), Success);
  // One error comes from the gap and one from the early packet.
  EXPECT_EQ(logs.count(el::Level::Error, "Discontinuity detected"), 2u);  // the gap and the early packet

  const auto chunks = chunksIn(dir.path());
  // 7.55 s in 2 s chunks gives three full chunks and a shorter last one.
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_NEAR(chunks.front().startSeconds, now / 1e7, 1e-6);
  // The tolerance is 2 ms.
  EXPECT_NEAR(chunks.back().endSeconds - chunks.front().startSeconds, timelineSeconds, 0.002);
  for (size_t i = 0; i < chunks.size(); ++i) {
    const ChunkFile& c = chunks[i];
    SCOPED_TRACE(c.path.filename().string());
    if (i > 0) {
      EXPECT_EQ(c.start, chunks[i - 1].end);
    }
    EXPECT_EQ(soxInfo(c.path, "-r"), "16000");
    EXPECT_EQ(soxInfo(c.path, "-c"), "1");
    EXPECT_EQ(soxInfo(c.path, "-b"), "16");
    EXPECT_EQ(soxInfo(c.path, "-e"), "Signed Integer PCM");
    const auto x = soxSamples(c.path);
    // The decoded length must match the chunk's named duration to within 1 ms, which is 16
    // samples.
    EXPECT_NEAR(x.size() / 16000.0, c.endSeconds - c.startSeconds, 0.001);
    // The longest silent run: the gap (250 ms at 2 s into the recording), or nothing.
    size_t runStart = 0, runLength = 0;
    // This finds the longest run of samples below 1e-4; j = k + 1 steps past the sample that ended
    // the run.
    for (size_t j = 0; j < x.size();) {
      size_t k = j;
      while (k < x.size() && std::fabs(x[k]) < 1e-4) ++k;
      if (k - j > runLength) runStart = j, runLength = k - j;
      j = k + 1;
    }
    // This places the 2 s mark of the timeline relative to this chunk. Only the chunk that
    // contains it must show the 250 ms silence, and the others may not have a quiet run of 10
    // samples or more.
    const double gapAt = 2.0 - (c.startSeconds - chunks.front().startSeconds);
    if (gapAt > 0 && gapAt < c.endSeconds - c.startSeconds) {
      EXPECT_NEAR(runLength / 16000.0, 0.25, 0.002);
      EXPECT_NEAR(runStart / 16000.0, gapAt, 0.002);
    } else {
      EXPECT_LT(runLength, 10u);
      // Clearing the run makes the parts below treat the whole chunk as one stretch of sine.
      runStart = runLength = 0;
    }
    // The sine, at its frequency and level, on each side of the gap.
    const std::pair<size_t, size_t> parts[] = {{100, runLength ? runStart : x.size()},
                                               {runLength ? runStart + runLength : x.size(), x.size()}};
    for (const auto& [from, to] : parts) {
      // Parts shorter than 3200 samples (0.2 s) are skipped, and the fit leaves out 100 samples at
      // each end.
      if (to < from + 3200) continue;
      const auto fit = test_support::fitSine(x, kFrequency, 16000, from + 100, to - 100);
      // The fitted amplitude must match the 0.5 level the source generated, with a signal-to-noise
      // ratio of at least 60 dB.
      EXPECT_NEAR(fit.amplitude, 0.5, 0.01);
      EXPECT_GE(fit.snrDb, 60.0);
    }
  }
}

}  // namespace
