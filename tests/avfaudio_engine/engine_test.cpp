// The audio engine's input node on the simulated machine: its format, tap buffers of the asked
// size with host times on a tap thread, the last render time, start failures and the
// configuration-change notification.
#include <AVFAudio/AVAudioEngine.h>
#include <CoreAudio/CoreAudio.h>
#include <CoreAudioSim/Control.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace sim = coreaudio_sim;
using namespace std::chrono_literals;

namespace {

// The uid doubles as the name. The tests depend on the 480-frame cycle for their frame arithmetic
// and on the 0.5-amplitude, 1 kHz sine for the peak and continuity checks.
sim::DeviceSpec mic(const std::string& uid, UInt32 channels, double rate) {
  sim::DeviceSpec d;
  d.uid = uid;
  d.name = uid;
  d.input.channels = channels;
  d.sampleRate = rate;
  d.bufferFrames = 480;
  d.signal.kind = sim::SignalSpec::Kind::Sine;
  d.signal.frequency = 1000;
  d.signal.amplitude = 0.5;
  return d;
}

// What a tap receives.
struct TapLog {
  // mu guards all three vectors. They grow together, so index i in each describes the same tap
  // call. Code that reads them directly must hold mu.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<AVAudioPCMBufferPtr> buffers;
  std::vector<AVAudioTimePtr> times;
  std::vector<std::thread::id> threads;

  AVAudioNodeTapBlock block() {
    // The block captures this, so the TapLog must outlive every tap that uses it. Each call
    // appends one entry and wakes the waiters.
    return [this](const AVAudioPCMBufferPtr& b, const AVAudioTimePtr& when) {
      std::lock_guard lock(mu);
      buffers.push_back(b);
      times.push_back(when);
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    // The wait times out after 30 s and returns false, so the caller's ASSERT fails instead of the
    // test hanging.
    return cv.wait_for(lock, 30s, [&] { return buffers.size() >= n; });
  }
  size_t count() {
    std::lock_guard lock(mu);
    return buffers.size();
  }
};

// Configuration-change notifications of one engine.
struct Changes {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  // This records engine.isRunning() at the moment the notification is delivered. It starts as
  // true, so a test that sees false knows the engine had stopped before observers ran.
  bool runningWhenTold = true;
  NSNotificationCenter::ObserverToken token;

  explicit Changes(AVAudioEngine& engine) {
    // The observer is filtered to this engine and captures it by reference. A Changes declared
    // after its engine is destroyed first and unregisters in time.
    token = NSNotificationCenter::defaultCenter().addObserverForName(AVAudioEngineConfigurationChangeNotification,
                                                                     &engine, [this, &engine](const NSNotification&) {
                                                                       std::lock_guard lock(mu);
                                                                       ++count;
                                                                       runningWhenTold = engine.isRunning();
                                                                       cv.notify_all();
                                                                     });
  }
  // Removing the observer here keeps a later notification from reaching a destroyed Changes.
  ~Changes() { NSNotificationCenter::defaultCenter().removeObserver(token); }
  bool waitFor(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return count >= n; });
  }
  int seen() {
    std::lock_guard lock(mu);
    return count;
  }
};

class EngineTest : public ::testing::Test {
 protected:
  // The counters are snapshotted before any engine exists. Manual pacing means device cycles run
  // only when sim::step is called, which makes buffer counts exact.
  void SetUp() override {
    sim::reset(sim::Machine::Empty);
    base_ = sim::counters();
    sim::setPacing(sim::Pacing::Manual);
    micId_ = sim::addDevice(mic("mic", 2, 48000));
    sim::setDefaultInput("mic");
  }
  // Every unit and listener the engine opened must be released by the end of the test, or the
  // counters differ from the SetUp snapshot.
  void TearDown() override {
    const sim::Counters c = sim::counters();
    EXPECT_EQ(c.units, base_.units);
    EXPECT_EQ(c.listeners, base_.listeners);
    sim::reset(sim::Machine::Empty);
  }
  sim::Counters base_;
  AudioObjectID micId_ = 0;
};

TEST_F(EngineTest, TheInputNodeHasTheDefaultInputsRateAndChannelsAsPlanarFloat) {
  AVAudioEngine engine;
  AVAudioFormatPtr format = engine.inputNode().outputFormatForBus(0);
  EXPECT_EQ(format->sampleRate(), 48000.0);
  EXPECT_EQ(format->channelCount(), 2u);
  EXPECT_EQ(format->commonFormat(), AVAudioPCMFormatFloat32);
  EXPECT_FALSE(format->isInterleaved());
  // The same engine reports the new default's format without being recreated.
  sim::addDevice(mic("usb", 4, 44100));
  sim::setDefaultInput("usb");
  format = engine.inputNode().inputFormatForBus(0);
  EXPECT_EQ(format->sampleRate(), 44100.0);
  EXPECT_EQ(format->channelCount(), 4u);
  // An empty uid leaves no default input. The node then reports 0 channels, and start fails with
  // kAudioUnitErr_NoConnection.
  sim::setDefaultInput("");
  EXPECT_EQ(engine.inputNode().outputFormatForBus(0)->channelCount(), 0u);
  NSErrorPtr error;
  EXPECT_FALSE(engine.startAndReturnError(&error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kAudioUnitErr_NoConnection);
  EXPECT_FALSE(engine.isRunning());
}

TEST_F(EngineTest, TheTapGetsBuffersOfTheAskedSizeWithTheirHostTimesOnItsOwnThread) {
  AVAudioEngine engine;
  TapLog tap;
  EXPECT_EQ(engine.inputNode().lastRenderTime(), nullptr);
  engine.prepare();
  ASSERT_TRUE(engine.startAndReturnError(nullptr));
  const AVAudioFormatPtr format = engine.inputNode().outputFormatForBus(0);
  engine.inputNode().installTapOnBus(0, 512, format, tap.block());
  // 480-frame cycles: ten of them make nine whole 512-frame buffers (4800 frames).
  ASSERT_EQ(sim::step(micId_, 10), 10);
  ASSERT_TRUE(tap.waitFor(9));
  // The short sleep gives any wrongly produced tenth buffer time to arrive before the exact count
  // is checked.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(tap.mu);
  ASSERT_EQ(tap.buffers.size(), 9u);
  for (size_t i = 0; i < tap.buffers.size(); ++i) {
    const AVAudioPCMBuffer& b = *tap.buffers[i];
    EXPECT_EQ(b.frameLength(), 512u);
    EXPECT_EQ(b.format()->channelCount(), 2u);
    ASSERT_NE(b.floatChannelData(), nullptr);
    EXPECT_EQ(b.stride(), 1u);
    // Sample times count from the first tapped frame: buffer i starts at 512 * i.
    EXPECT_EQ(tap.times[i]->sampleTime(), static_cast<AVAudioFramePosition>(512 * i));
    EXPECT_NE(tap.threads[i], std::this_thread::get_id());
    if (i > 0) {
      // Consecutive buffers lie 512 frames apart on the host clock (to a tick of rounding).
      const double gap = AVAudioTime::secondsForHostTime(tap.times[i]->hostTime()) -
                         AVAudioTime::secondsForHostTime(tap.times[i - 1]->hostTime());
      // 512 frames at 48 kHz last about 0.010667 s.
      EXPECT_NEAR(gap, 512.0 / 48000.0, 1e-6);
      // The sine runs on across buffers: the first sample follows the previous buffer's last.
      const float* prev = tap.buffers[i - 1]->floatChannelData()[1];
      // The largest change a 0.5-amplitude 1 kHz sine can make between adjacent 48 kHz samples is
      // 0.5 * 2π * 1000 / 48000 ≈ 0.0654. The check allows 1% more.
      const float step = 0.5f * 2 * static_cast<float>(M_PI) * 1000 / 48000;
      EXPECT_NEAR(b.floatChannelData()[1][0], prev[511], step * 1.01);
    }
  }
  float peak = 0;
  for (size_t i = 0; i < 512; ++i) peak = std::max(peak, std::fabs(tap.buffers[0]->floatChannelData()[0][i]));
  // 512 frames span over ten 48-sample periods, so the peak must reach the 0.5 amplitude.
  EXPECT_NEAR(peak, 0.5f, 0.01f);
  const AVAudioTimePtr last = engine.inputNode().lastRenderTime();
  ASSERT_NE(last, nullptr);
  // After ten cycles starting at 0, the last render began at 9 * 480 = 4320.
  EXPECT_EQ(last->sampleTime(), 9 * 480);
  EXPECT_GE(last->hostTime(), tap.times.back()->hostTime());
  engine.stop();
  // Stopping clears the render time, and the device is no longer driven.
  EXPECT_EQ(engine.inputNode().lastRenderTime(), nullptr);
  EXPECT_EQ(sim::step(micId_, 1), 0);  // nothing runs on the device any more
}

TEST_F(EngineTest, RemovingTheTapWaitsForTheBlockAndEndsItsBuffers) {
  AVAudioEngine engine;
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  bool finished = false;
  int calls = 0;
  // A null format makes the tap use the node's own format. The block signals entry and then sleeps
  // 200 ms, so removal is seen while a call is running.
  engine.inputNode().installTapOnBus(0, 480, nullptr, [&](const AVAudioPCMBufferPtr&, const AVAudioTimePtr&) {
    {
      std::lock_guard lock(mu);
      inside = true;
      ++calls;
    }
    cv.notify_all();
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mu);
    finished = true;
  });
  ASSERT_TRUE(engine.startAndReturnError(nullptr));
  // Three 480-frame cycles queue up to three 480-frame buffers for the tap.
  sim::step(micId_, 3);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return inside; }));
  }
  // removeTapOnBus must return only after the running block has finished. That is why `finished`
  // is already true under the lock below.
  engine.inputNode().removeTapOnBus(0);
  std::lock_guard lock(mu);
  EXPECT_TRUE(finished);
  EXPECT_EQ(calls, 1);  // the buffers still queued went with the tap
}

TEST_F(EngineTest, AChangeWhileRunningStopsTheEngineAndIsPostedOnce) {
  struct Case {
    const char* label;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"default input changed",
       [] {
         sim::addDevice(mic("other", 1, 48000));
         sim::setDefaultInput("other");
       }},
      {"rate changed", [] { sim::setNominalRate("mic", 44100); }},
      {"channels changed",
       [] {
         sim::setStreamFormat("mic", true, sim::ScopeSpec{1, 32, true});
       }},
      {"device removed", [] { sim::removeDevice("mic"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The machine is rebuilt for each case because the previous case removed or changed "mic".
    sim::reset(sim::Machine::Empty);
    sim::setPacing(sim::Pacing::Manual);
    sim::addDevice(mic("mic", 2, 48000));
    sim::setDefaultInput("mic");
    AVAudioEngine engine;
    Changes changes(engine);
    // An unrelated change and a change while stopped are not posted.
    sim::addDevice(mic("unrelated", 1, 48000));
    sim::setNominalRate("mic", 96000);
    sim::setNominalRate("mic", 48000);
    ASSERT_TRUE(engine.startAndReturnError(nullptr));
    sim::setNominalRate("unrelated", 44100);
    // Flushing delivers anything already pending, so a wrongly posted notification would be
    // counted before the real change.
    sim::flushNotifications();
    c.change();
    ASSERT_TRUE(changes.waitFor(1));
    // Flushing again and waiting 50 ms exposes a second posting of the same change, if there is
    // one.
    sim::flushNotifications();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(changes.seen(), 1);
    EXPECT_FALSE(changes.runningWhenTold);
    EXPECT_FALSE(engine.isRunning());
  }
}

TEST_F(EngineTest, ARestartFromTheNotificationRunsOnTheNewDefault) {
  AVAudioEngine engine;
  TapLog tap;
  std::mutex mu;
  std::condition_variable cv;
  bool restarted = false;
  // This observer has no object filter. It restarts the engine from inside the notification,
  // reinstalling the tap with the new default's format.
  auto token = NSNotificationCenter::defaultCenter().addObserverForName(
      AVAudioEngineConfigurationChangeNotification, nullptr, [&](const NSNotification& n) {
        EXPECT_EQ(n.object, &engine);
        engine.stop();
        engine.inputNode().removeTapOnBus(0);
        // 441 frames are 10 ms at the new 44.1 kHz rate.
        engine.inputNode().installTapOnBus(0, 441, engine.inputNode().outputFormatForBus(0), tap.block());
        EXPECT_TRUE(engine.startAndReturnError(nullptr));
        std::lock_guard lock(mu);
        restarted = true;
        cv.notify_all();
      });
  engine.inputNode().installTapOnBus(0, 480, nullptr, tap.block());
  ASSERT_TRUE(engine.startAndReturnError(nullptr));
  const AudioObjectID usb = sim::addDevice(mic("usb", 1, 44100));
  sim::setDefaultInput("usb");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return restarted; }));
  }
  EXPECT_TRUE(engine.isRunning());
  // The old mic is no longer driven. One 480-frame cycle of "usb" yields one 441-frame buffer.
  EXPECT_EQ(sim::step(micId_, 1), 0);
  ASSERT_EQ(sim::step(usb, 1), 1);
  ASSERT_TRUE(tap.waitFor(1));
  {
    std::lock_guard lock(tap.mu);
    EXPECT_EQ(tap.buffers.back()->format()->sampleRate(), 44100.0);
    EXPECT_EQ(tap.buffers.back()->frameLength(), 441u);
  }
  NSNotificationCenter::defaultCenter().removeObserver(token);
}

}  // namespace
