// SimpleAudioTonePlaybackSink on the simulated machine's output queues: what it plays reaches the
// default output, its end is reported once, and it gives every queue back whatever happens.
#include <CoreAudioSim/Control.h>
#include <easylogging++.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/log_capture.h"
#include "../support/quiet_logs.h"
#include "../support/sim_devices.h"
#include "ReporterSentry.h"
#include "media_pipeline/simple_audio_tone_playback_sink.h"

INITIALIZE_EASYLOGGINGPP

using namespace norva_meetings;

namespace {

const test_support::QuietLogs g_quiet;
constexpr int32_t kRate = 48000;

std::vector<float> tone(size_t frames, size_t offset = 0) {
  std::vector<float> samples(frames);
  for (size_t i = 0; i < frames; ++i) samples[i] = 0.5f * std::sin(2 * M_PI * 440.0 * (offset + i) / kRate);
  return samples;
}

std::shared_ptr<MediaPacketSample> packetOf(std::vector<float>& samples) {
  auto packet = std::make_shared<MediaPacketSample>();
  packet->data = reinterpret_cast<uint8_t*>(samples.data());
  packet->size = samples.size() * sizeof(float);
  return packet;
}

std::shared_ptr<MediaPacketSample> endOfStream() { return std::make_shared<MediaPacketSample>(); }

// The finish reports a sink makes, counted.
class Finishes {
 public:
  FilterFinishStatusCallback callback() {
    return [this](IMediaFilter*, const MediaFilterError& status) {
      std::lock_guard lock(mutex);
      statuses.push_back(status);
      changed.notify_all();
    };
  }
  // False when none came within ten seconds.
  bool waitForOne() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return !statuses.empty(); });
  }
  std::vector<MediaFilterError> all() {
    std::lock_guard lock(mutex);
    return statuses;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<MediaFilterError> statuses;
};

// Polls the log for a condition that code on other threads brings about.
bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string statusText(const std::string& what, int32_t status) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<uint32_t>(status));
  return what + " OSStatus failed: 0x" + hex + ", " + std::to_string(status);
}

class TonePlaybackSink : public testing::Test {
 protected:
  void SetUp() override {
    coreaudio_sim::reset(coreaudio_sim::Machine::Empty);
    speakers = coreaudio_sim::addDevice(test_support::speakers("spk"));
    coreaudio_sim::setDefaultOutput("spk");
    before = coreaudio_sim::counters();
  }
  void TearDown() override {
    coreaudio_sim::clearFailures();
    EXPECT_EQ(coreaudio_sim::counters().queues, before.queues);
  }

  std::unique_ptr<SimpleAudioTonePlaybackSink> makeSink() {
    auto sink = std::make_unique<SimpleAudioTonePlaybackSink>(kRate, &reporter);
    sink->setFilterFinishStatusCallback(finishes.callback());
    return sink;
  }

  AudioObjectID speakers = 0;
  coreaudio_sim::Counters before;
  ReporterSentry reporter;
  Finishes finishes;
};

TEST_F(TonePlaybackSink, PlaysWhatWasPushedThenReportsItsEndOnce) {
  coreaudio_sim::setPacing(coreaudio_sim::Pacing::Manual);
  auto sink = makeSink();
  sink->start();
  std::vector<std::vector<float>> pieces{tone(1000), tone(700, 1000), tone(1300, 1700)};
  for (auto& piece : pieces) sink->push(0, packetOf(piece));
  sink->push(0, endOfStream());
  coreaudio_sim::step(speakers, 8);  // 4096 frames: all 3000 and then silence
  ASSERT_TRUE(finishes.waitForOne());

  const std::vector<float> played = coreaudio_sim::takePlayedAudio("spk");
  const std::vector<float> pushed = tone(3000);
  ASSERT_GE(played.size(), pushed.size());
  EXPECT_EQ(std::vector<float>(played.begin(), played.begin() + pushed.size()), pushed);
  for (size_t i = pushed.size(); i < played.size(); ++i) ASSERT_EQ(played[i], 0.0f) << i;
  sink->stop();
  sink.reset();
  EXPECT_EQ(finishes.all(), std::vector<MediaFilterError>{MediaFilterError::Success});
}

// The end of the stream comes before, with or after the last buffer's callback, or with nothing
// queued: the end is reported exactly once in every case.
TEST_F(TonePlaybackSink, ReportsItsEndOnceWhereverTheEndOfStreamFallsAmongTheCallbacks) {
  for (int round = 0; round < 40; ++round) {
    Finishes finished;
    auto sink = std::make_unique<SimpleAudioTonePlaybackSink>(kRate, &reporter);
    sink->setFilterFinishStatusCallback(finished.callback());
    sink->start();
    std::vector<float> samples = tone(64 * (round % 4));
    if (!samples.empty()) sink->push(0, packetOf(samples));
    // A cycle is about 11 ms: the end comes before, around or after the buffer's return.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 13));
    sink->push(0, endOfStream());
    ASSERT_TRUE(finished.waitForOne()) << "round " << round;
    sink.reset();
    EXPECT_EQ(finished.all(), std::vector<MediaFilterError>{MediaFilterError::Success}) << "round " << round;
  }
}

TEST_F(TonePlaybackSink, AnEndOfStreamAfterEverythingWasPlayedIsAnsweredAtOnce) {
  coreaudio_sim::setPacing(coreaudio_sim::Pacing::Manual);
  test_support::LogCapture logs;
  auto sink = makeSink();
  sink->start();
  std::vector<float> first = tone(500), second = tone(500, 500);
  sink->push(0, packetOf(first));
  sink->push(0, packetOf(second));
  coreaudio_sim::step(speakers, 4);
  ASSERT_TRUE(eventually([&] { return logs.contains(el::Level::Info, "Freeing audio buffer: 1"); }));
  EXPECT_TRUE(finishes.all().empty());
  sink->push(0, endOfStream());
  ASSERT_TRUE(finishes.waitForOne());
}

// Played to its end, the sink counts as stopped: packets wait for a new start, which plays a new
// stream on a new queue in place of the finished one.
TEST_F(TonePlaybackSink, AfterPlayingToItsEndItCanStartAgain) {
  coreaudio_sim::setPacing(coreaudio_sim::Pacing::Manual);
  auto sink = makeSink();
  std::vector<float> first = tone(1000), ignored = tone(500, 3000), second = tone(2000, 1000);
  sink->start();
  sink->push(0, packetOf(first));
  sink->push(0, endOfStream());
  coreaudio_sim::step(speakers, 4);
  ASSERT_TRUE(finishes.waitForOne());
  ASSERT_GE(coreaudio_sim::takePlayedAudio("spk").size(), first.size());

  sink->push(0, packetOf(ignored));  // between the end and the next start
  sink->start();
  EXPECT_EQ(coreaudio_sim::counters().queues, before.queues + 1);  // the finished queue went
  sink->push(0, packetOf(second));
  sink->push(0, endOfStream());
  coreaudio_sim::step(speakers, 8);
  ASSERT_TRUE(eventually([&] { return finishes.all().size() == 2; }));
  const std::vector<float> played = coreaudio_sim::takePlayedAudio("spk");
  ASSERT_GE(played.size(), second.size());
  EXPECT_EQ(std::vector<float>(played.begin(), played.begin() + second.size()), second);

  // Stop after the end gives the queue back.
  sink->stop();
  EXPECT_EQ(coreaudio_sim::counters().queues, before.queues);
  EXPECT_EQ(finishes.all(), (std::vector<MediaFilterError>{MediaFilterError::Success, MediaFilterError::Success}));
}

TEST_F(TonePlaybackSink, StopWhilePlayingEndsWithoutAReportAndLaterPacketsAreIgnored) {
  auto sink = makeSink();
  sink->start();
  sink->start();  // a second start makes no second queue
  EXPECT_EQ(coreaudio_sim::counters().queues, before.queues + 1);
  std::vector<float> long_tone = tone(kRate * 2);
  sink->push(0, packetOf(long_tone));
  sink->stop();
  EXPECT_EQ(coreaudio_sim::counters().queues, before.queues);
  sink->push(0, packetOf(long_tone));
  sink->push(0, endOfStream());
  sink.reset();
  EXPECT_TRUE(finishes.all().empty());
}

// Destroyed while the queue hands buffers back: callbacks under way or late find nothing of it.
TEST_F(TonePlaybackSink, DestructionWhileCallbacksAreUnderWay) {
  for (int round = 0; round < 12; ++round) {
    auto sink = makeSink();
    sink->start();
    std::vector<float> piece = tone(128);
    for (int i = 0; i < 100; ++i) sink->push(0, packetOf(piece));
    sink->push(0, endOfStream());
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    sink.reset();
  }
  EXPECT_EQ(coreaudio_sim::counters().queues, before.queues);
}

// Every failing queue call gives its text: thrown from start, push and stop, logged and reported
// from the destructor and the queue's callback.
TEST_F(TonePlaybackSink, AFailingQueueCallGivesItsText) {
  constexpr int32_t kStatus = -66671;
  struct Case {
    std::vector<std::string> calls;
    std::string text;
  };
  const std::vector<Case> cases{
      {{"AudioQueueNewOutput"}, "Failed to create AudioQueue"},
      {{"AudioQueueAllocateBuffer"}, "Failed to allocate AudioQueue buffer"},
      {{"AudioQueueEnqueueBuffer"}, "Failed to enqueue AudioQueue buffer"},
      {{"AudioQueueEnqueueBuffer", "AudioQueueFreeBuffer"}, "Failed to free AudioQueue buffer after enqueue error"},
      {{"AudioQueueStart"}, "Failed to start AudioQueue"},
      {{"AudioQueueStop"}, "Failed to stop AudioQueue"},
      {{"AudioQueueDispose"}, "Failed to dispose AudioQueue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    test_support::LogCapture logs;
    auto sink = makeSink();
    std::string thrown;
    try {
      if (c.calls[0] == "AudioQueueNewOutput") coreaudio_sim::failCall({c.calls[0], kStatus});
      sink->start();
      for (const std::string& call : c.calls) coreaudio_sim::failCall({call, kStatus});
      std::vector<float> samples = tone(256);
      sink->push(0, packetOf(samples));
      sink->stop();
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    coreaudio_sim::clearFailures();
    EXPECT_EQ(thrown, statusText(c.text, kStatus));
    EXPECT_EQ(logs.find(el::Level::Error, statusText(c.text, kStatus) + " in file ").size(), 1u);
    sink.reset();  // gives back a queue that a failed stop kept
  }

  // In the queue's callback: logged and reported, the stream still ends.
  coreaudio_sim::setPacing(coreaudio_sim::Pacing::Manual);
  test_support::LogCapture logs;
  auto sink = makeSink();
  sink->start();
  std::vector<float> samples = tone(256);
  sink->push(0, packetOf(samples));
  sink->push(0, endOfStream());
  coreaudio_sim::failCall({"AudioQueueFreeBuffer", kStatus});
  coreaudio_sim::step(speakers, 1);
  ASSERT_TRUE(finishes.waitForOne());
  const std::string text = statusText("Failed to free AudioQueue buffer", kStatus);
  EXPECT_EQ(logs.find(el::Level::Error, text + " in file ").size(), 1u);
  EXPECT_EQ(logs.find(el::Level::Error, "Captured error message: " + text).size(), 1u);
}

}  // namespace
