// The system-audio permission check on the simulated machine: a tone on the default output while a
// tap listens. Its verdicts, its timing on slow devices, its retries of an aggregate device that does
// not answer, the failures that decide nothing, one probe at a time, and the engine's entry.
#include <CoreAudioSim/Control.h>
#include <easylogging++.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/clock_recorder.h"
#include "../support/log_capture.h"
#include "../support/quiet_logs.h"
#include "../support/sim_devices.h"
#include "AudioSourceCaptureAuthorizer.h"
#include "GlobalObjects.h"
#include "ReporterSentry.h"
#include "SystemAudioSourceCoreTaps.h"
#include "engine/command_line_parser.h"
#include "steady_time_source.h"

INITIALIZE_EASYLOGGINGPP

using namespace norva_meetings;
using namespace std::chrono_literals;
using test_support::LogCapture;

namespace {

const test_support::QuietLogs quietLogs;

// Steady time stands still but for the sleeps, which return at once; timed waits are kept by their
// length and wait that long in real time, or end at once as if it had passed.
class ProbeClock : public SteadyTimeSource, public test_support::ClockRecorder {
 public:
  // Steady time is the construction instant plus the sum of all sleeps, so only sleeps move it
  // forward.
  SteadyTime steadyNow() override {
    std::lock_guard lock(mutex_);
    return base_ + slept_;
  }
  void sleepFor(std::chrono::milliseconds duration) override {
    // The hook runs after mutex_ is released, so it can call back into this clock without
    // deadlocking on the non-recursive mutex.
    const auto hook = recordSleep(duration);
    {
      std::lock_guard lock(mutex_);
      slept_ += duration;
    }
    if (hook) hook();
  }
  bool waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                 const std::function<bool()>& ready) override {
    // Deadline minus this clock's now, truncated to milliseconds. Because now moves only with
    // sleeps, a probe that asks for 5500 ms is recorded as exactly 5500ms.
    const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyNow());
    {
      std::lock_guard guard(mutex_);
      waitLengths_.push_back(length);
    }
    recordWait();
    if (beforeWait) {
      // The caller's lock is released while the hook runs, so the hook never holds it. The lock is
      // taken again before the predicate is checked.
      lock.unlock();
      beforeWait();
      lock.lock();
    }
    // When timing out, the predicate is returned as it stands, the same result wait_for gives once
    // its length has passed.
    if (timeOut) return ready();
    return condition.wait_for(lock, length, ready);
  }
  std::vector<std::chrono::milliseconds> waitLengths() const {
    std::lock_guard lock(mutex_);
    return waitLengths_;
  }

  // When set, no timed wait blocks.
  bool timeOut = false;
  // Runs before each timed wait, after that wait's length has been recorded.
  std::function<void()> beforeWait;

 private:
  // Mutable so the const waitLengths() can lock it. It guards slept_ and waitLengths_.
  mutable std::mutex mutex_;
  const SteadyTime base_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds slept_{0};
  std::vector<std::chrono::milliseconds> waitLengths_;
};

// Stereo speakers "spk" as the default output at real-time pacing; the tap may hear the process.
class PermissionProbe : public ::testing::Test {
 protected:
  // The notifications are flushed before the baseline is taken. TearDown measures against that
  // baseline.
  void SetUp() override {
    coreaudio_sim::reset(coreaudio_sim::Machine::Empty);
    coreaudio_sim::addDevice(test_support::speakers("spk"));
    coreaudio_sim::setDefaultOutput("spk");
    coreaudio_sim::flushNotifications();
    baseline = coreaudio_sim::counters();
    // Every test starts with the tap's verbose lines off, and TearDown turns them off again
    // because some tests switch them on.
    g_gbLogSysAudioEx = false;
  }
  void TearDown() override {
    // Every unit, IO proc, listener, tap and aggregate device made during the test must be gone
    // again, whether the probe returned or threw.
    const coreaudio_sim::Counters now = coreaudio_sim::counters();
    EXPECT_EQ(now.units, baseline.units);
    EXPECT_EQ(now.ioProcs, baseline.ioProcs);
    EXPECT_EQ(now.listeners, baseline.listeners);
    EXPECT_EQ(now.taps, baseline.taps);
    EXPECT_EQ(now.aggregateDevices, baseline.aggregateDevices);
    coreaudio_sim::reset(coreaudio_sim::Machine::Empty);
    g_gbLogSysAudioEx = false;
  }

  bool probe() { return AudioSourceCaptureAuthorizer::probeSystemAudioPermission(globals, clock); }

  // Only the verdict lines; an empty result means the probe decided nothing.
  static std::vector<std::string> verdicts(const LogCapture& logs) {
    return logs.find(el::Level::Info, "### AUDIO PERMISSION: ");
  }

  ReporterSentry reporter;
  GlobalObjects globals{&reporter, 2, std::wstring()};
  // Tests set timeOut or beforeWait on this clock because probe() hands it to the check.
  ProbeClock clock;
  coreaudio_sim::Counters baseline;
};

}  // namespace

TEST_F(PermissionProbe, TheVerdictFollowsWhatTheTapHeard) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool verdict;
  } cases[] = {
      {"the tap hears the tone", [] {}, true},
      {"the tap hears only zeros", [] { coreaudio_sim::setTapPermission(false); }, false},
      // A tap that delivers no buffer at all.
      {"the tap hears nothing", [] { coreaudio_sim::stallNewAggregateDevices(true); }, false},
      // Without the tap's permission, what other programs play is not heard either.
      {"other programs play, unheard",
       [] {
         coreaudio_sim::setTapPermission(false);
         coreaudio_sim::setOtherAppAudio(test_support::sine(440.0, 0.5));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    LogCapture logs;
    // Silence, an absent buffer and unheard audio from other programs all give CANNOT RECORD, and
    // the silence pipeline is stopped in every case.
    EXPECT_EQ(probe(), c.verdict);
    EXPECT_EQ(verdicts(logs), std::vector<std::string>{c.verdict ? "### AUDIO PERMISSION: OK TO RECORD"
                                                                 : "### AUDIO PERMISSION: CANNOT RECORD"});
    EXPECT_TRUE(logs.contains(el::Level::Info, "Silence verification pipeline stopped."));
    // The simulator is not reset between cases, so each case undoes its own settings here.
    coreaudio_sim::setTapPermission(true);
    coreaudio_sim::setOtherAppAudio({});
    coreaudio_sim::stallNewAggregateDevices(false);
  }
}

TEST_F(PermissionProbe, TheTapsVerboseLinesAreOnForTheProbeOnlyAndComeBackAsTheyWere) {
  for (const bool before : {false, true}) {
    g_gbLogSysAudioEx = before;
    LogCapture logs;
    // Whatever the flag was beforehand, the tap's verbose lines appear during the probe, and the
    // flag comes back to its earlier value afterwards.
    probe();
    EXPECT_EQ(g_gbLogSysAudioEx.load(), before);
    EXPECT_TRUE(logs.contains(el::Level::Info, "audioCaptureCallback pushed"));
  }
}

TEST_F(PermissionProbe, ASlowDeviceGetsALongerToneWaitAndSettle) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool slow;
  } cases[] = {
      {"48 kHz, little latency", [] {}, false},
      {"8 kHz", [] { coreaudio_sim::setNominalRate("spk", 8000.0); }, true},
      // 4000 frames at 48 kHz are 83 ms.
      {"high latency", [] { coreaudio_sim::setLatency("spk", false, 4000); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh machine and a fresh clock, so the recorded waits and sleeps belong to
    // this probe alone. The arrangement is applied before the notifications are flushed.
    coreaudio_sim::reset(coreaudio_sim::Machine::Empty);
    coreaudio_sim::addDevice(test_support::speakers("spk"));
    coreaudio_sim::setDefaultOutput("spk");
    c.arrange();
    coreaudio_sim::flushNotifications();
    ProbeClock fresh;
    LogCapture logs;
    EXPECT_TRUE(AudioSourceCaptureAuthorizer::probeSystemAudioPermission(globals, fresh));
    // On a slow device the tone goes from 0.5 s to 1 s, the tone wait from 5500 ms to 6000 ms, and
    // the settle sleep from 600 ms to 2000 ms.
    EXPECT_EQ(fresh.waitLengths(), std::vector<std::chrono::milliseconds>{c.slow ? 6000ms : 5500ms});
    EXPECT_EQ(fresh.sleeps(), std::vector<std::chrono::milliseconds>{c.slow ? 2000ms : 600ms});
    EXPECT_TRUE(logs.contains(el::Level::Info, c.slow
                                                   ? "Frequency: 22000 Hz, Amplitude: 0.01, Duration: 1 seconds."
                                                   : "Frequency: 22000 Hz, Amplitude: 0.01, Duration: 0.5 seconds."));
    EXPECT_EQ(logs.find(el::Level::Info, "Low sample rate device or high latency device").size(), c.slow ? 1u : 0u);
    EXPECT_EQ(logs.find(el::Level::Info, "Set playback duration to 1 seconds, wait for audio time (ms): 2000").size(),
              c.slow ? 1u : 0u);
  }
}

TEST_F(PermissionProbe, AToneThatNeverEndsCostsTheWaitAndTheVerdictComesFromTheFrames) {
  // A stalled output never renders: the tone neither plays nor ends.
  coreaudio_sim::stallDevice("spk", true);
  // The completion wait returns at once with its predicate unmet, so the probe has to go on
  // without the tone's end.
  clock.timeOut = true;
  LogCapture logs;
  // Nothing was rendered, so the frames captured so far hold no tone.
  EXPECT_FALSE(probe());
  EXPECT_EQ(logs.find(el::Level::Warning, "Tone playback completion"),
            std::vector<std::string>{"Tone playback completion was never signalled after 5500ms; proceeding on the "
                                     "frames captured so far."});
  EXPECT_TRUE(logs.contains(el::Level::Info, "Tone playback pipeline completed successfully."));
  EXPECT_EQ(verdicts(logs), std::vector<std::string>{"### AUDIO PERMISSION: CANNOT RECORD"});
}

TEST_F(PermissionProbe, AnAggregateDeviceThatDoesNotAnswerIsTriedThreeTimes) {
  // AudioDeviceStart answers with MACH_RCV_TIMED_OUT. Two timed-out attempts are rebuilt, and the
  // probe still reaches its OK verdict.
  const coreaudio_sim::FailureRule timeout{"AudioDeviceStart", static_cast<OSStatus>(MACH_RCV_TIMED_OUT), 2};
  coreaudio_sim::failCall(timeout);
  LogCapture logs;
  EXPECT_TRUE(probe());
  EXPECT_EQ(logs.find(el::Level::Warning, "AggregateDeviceTimeoutError"),
            (std::vector<std::string>{
                "AggregateDeviceTimeoutError during permission check; rebuilding pipeline (attempt 1).",
                "AggregateDeviceTimeoutError during permission check; rebuilding pipeline (attempt 2)."}));
  // Three starts: the first attempt plus two rebuilds.
  EXPECT_EQ(logs.find(el::Level::Info, "Starting permission check").size(), 3u);

  // A third time-out is the caller's.
  coreaudio_sim::failCall({"AudioDeviceStart", static_cast<OSStatus>(MACH_RCV_TIMED_OUT), 3});
  // Switched on before the throw, so the check shows the flag is put back to true, not cleared,
  // when the time-out escapes.
  g_gbLogSysAudioEx = true;
  EXPECT_THROW(probe(), AggregateDeviceTimeoutError);
  EXPECT_TRUE(g_gbLogSysAudioEx.load());
}

TEST_F(PermissionProbe, ACaptureThatEndsDuringTheProbeDecidesNothing) {
  coreaudio_sim::addDevice(test_support::speakers("other"));
  coreaudio_sim::flushNotifications();
  // Runs at the tone wait, while the capture is already under way.
  clock.beforeWait = [] {
    // The tone never ends on a stalled output: only the capture's end can end the wait.
    coreaudio_sim::stallDevice("spk", true);
    coreaudio_sim::setDefaultOutput("other");
  };
  LogCapture logs;
  try {
    probe();
    // Reaching this line means probe() returned a verdict; FAIL() records that and leaves the
    // test.
    FAIL() << "the probe gave a verdict";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "System audio capture ended during the permission check (status 50)");
  }
  // An ended capture logs no verdict and still turns the verbose flag back off.
  EXPECT_TRUE(verdicts(logs).empty());
  EXPECT_FALSE(g_gbLogSysAudioEx.load());
}

TEST_F(PermissionProbe, AFailureThatDecidesNothingIsPassedOn) {
  struct Case {
    coreaudio_sim::FailureRule rule;
    const char* message;
  } cases[] = {
      {{"AudioHardwareCreateProcessTap", -50, -1}, "Failed to create process tap OSStatus failed: 0xffffffce, -50"},
      // The tone cannot play, so the silence heard proves nothing.
      {{"AudioOutputUnitStart", -10851, -1},
       "The test tone failed during the permission check (status 2) and nothing was heard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    coreaudio_sim::failCall(c.rule);
    LogCapture logs;
    // Stays empty if probe() returns, and the comparison then fails.
    std::string thrown;
    try {
      probe();
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    EXPECT_EQ(thrown, c.message);
    EXPECT_TRUE(verdicts(logs).empty());
    EXPECT_FALSE(g_gbLogSysAudioEx.load());
    // Clears this case's rule so the next case runs with only its own.
    coreaudio_sim::clearFailures();
  }
}

TEST_F(PermissionProbe, ProbesRunOneAtATime) {
  g_gbLogSysAudioEx = true;
  LogCapture logs;
  // Both threads probe with the same globals, through the overload that takes no clock.
  std::thread other([&] { AudioSourceCaptureAuthorizer::probeSystemAudioPermission(globals); });
  AudioSourceCaptureAuthorizer::probeSystemAudioPermission(globals);
  other.join();
  // Each probe's lines run from its start to its verdict without the other's in between.
  std::vector<std::string> marks;
  for (const auto& line : logs.lines()) {
    if (line.message == "Starting permission check using silence and tone playback pipelines.")
      marks.push_back("start");
    if (line.message.rfind("### AUDIO PERMISSION: ", 0) == 0) marks.push_back("verdict");
  }
  // Overlapping probes would show up as two starts in a row.
  EXPECT_EQ(marks, (std::vector<std::string>{"start", "verdict", "start", "verdict"}));
  EXPECT_TRUE(g_gbLogSysAudioEx.load());
}

TEST_F(PermissionProbe, HoldsTheObjectsItWasGivenUntilItReturns) {
  auto ownReporter = std::make_shared<ReporterSentry>();
  // ownGlobals points at ownReporter, so the two objects belong together.
  auto ownGlobals = std::make_shared<GlobalObjects>(GlobalObjects{ownReporter.get(), 2, std::wstring()});
  const std::weak_ptr<ReporterSentry> reporterLeft = ownReporter;
  const std::weak_ptr<GlobalObjects> globalsLeft = ownGlobals;
  bool heldWhileRunning = false;
  clock.beforeWait = [&] {
    // The owner lets go while the tone plays, as an uninitialize would.
    ownReporter.reset();
    ownGlobals.reset();
    // Both weak pointers are still alive after the test lets go only if the probe holds shared
    // references of its own.
    heldWhileRunning = !reporterLeft.expired() && !globalsLeft.expired();
  };
  EXPECT_TRUE(AudioSourceCaptureAuthorizer::probeSystemAudioPermission(ownGlobals, ownReporter, clock));
  EXPECT_TRUE(heldWhileRunning);
  // Once the probe returns, its references were the last ones, so both objects are destroyed.
  EXPECT_TRUE(reporterLeft.expired());
  EXPECT_TRUE(globalsLeft.expired());

  // Objects that are not one another's are refused before anything runs.
  LogCapture logs;
  auto otherReporter = std::make_shared<ReporterSentry>();
  // named uses the fixture's reporter rather than otherReporter, so the pair does not match.
  auto named = std::make_shared<GlobalObjects>(GlobalObjects{&reporter, 2, std::wstring()});
  EXPECT_THROW(AudioSourceCaptureAuthorizer::probeSystemAudioPermission(nullptr, otherReporter, clock),
               std::invalid_argument);
  EXPECT_THROW(AudioSourceCaptureAuthorizer::probeSystemAudioPermission(named, otherReporter, clock),
               std::invalid_argument);
  // Both refusals come before the check logs its start.
  EXPECT_FALSE(logs.contains(el::Level::Info, "Starting permission check"));
}

TEST_F(PermissionProbe, TheEnginesCheckProbesSystemAudioOnly) {
  struct Case {
    std::vector<const wchar_t*> arguments;
    std::function<void()> arrange;
    MediaFilterError status;
    bool probed;
    const char* failure;  // the Error line of a check that failed, if any
  } cases[] = {
      {{L"engine", L"--mode", L"permission-check"}, [] {}, MediaFilterError::UnsupportedSource, false, nullptr},
      {{L"engine", L"--recording-source", L"microphone"}, [] {}, MediaFilterError::UnsupportedSource, false, nullptr},
      {{L"engine", L"--recording-source", L"speakers"},
       [] {},
       MediaFilterError::GenericFailure,
       false,
       "Exception during permission check: Invalid recording source: speakers"},
      {{L"engine", L"--recording-source", L"system-audio"}, [] {}, MediaFilterError::Success, true, nullptr},
      {{L"engine", L"--recording-source", L"system-audio"},
       [] { coreaudio_sim::setTapPermission(false); },
       MediaFilterError::Success,
       true,
       nullptr},
      {{L"engine", L"--recording-source", L"system-audio"},
       [] {
         coreaudio_sim::failCall({"AudioHardwareCreateProcessTap", -50, 1});
       },
       MediaFilterError::GenericFailure,
       true,
       "Exception during permission check: Failed to create process tap OSStatus failed: 0xffffffce, -50"},
  };
  for (const Case& c : cases) {
    c.arrange();
    // The vector's data pointer is passed as the argument array, with the vector's size as the
    // count.
    CommandLineParser parser(static_cast<int>(c.arguments.size()), c.arguments.data());
    AudioSourceCaptureAuthorizer authorizer(globals, parser);
    LogCapture logs;
    // A CANNOT RECORD verdict still gives Success, and an exception from the probe gives
    // GenericFailure. "speakers" fails before any probing, while a missing source or "microphone"
    // is refused as UnsupportedSource.
    EXPECT_EQ(authorizer.authorizeSource(), c.status);
    EXPECT_EQ(logs.contains(el::Level::Info, "Starting permission check"), c.probed);
    EXPECT_EQ(logs.contains(el::Level::Error,
                            "Invalid recording source. Only system audio is supported for permission check."),
              c.status == MediaFilterError::UnsupportedSource);
    EXPECT_EQ(logs.find(el::Level::Error, "Exception during permission check: "),
              c.failure ? std::vector<std::string>{c.failure} : std::vector<std::string>{});
    // Restores tap permission and clears failure rules, since the simulator is shared across
    // cases.
    coreaudio_sim::setTapPermission(true);
    coreaudio_sim::clearFailures();
  }
}
