// The liveness watchdog, the default-output listener, the device-change observer and the recovery
// threads that tear the source down.
#include <CoreAudioTypes/HostTime.h>

#include <atomic>
#include <regex>
#include <thread>

#include "system_audio_test_support.h"

using namespace norva_meetings;
using namespace system_audio_test;
using namespace std::chrono_literals;

namespace {

// The status that every injected failure returns; the expected warnings quote it.
constexpr OSStatus kWhat = kAudioHardwareUnspecifiedError;
// The static callbacks are called directly with this address and a count of one.
const AudioObjectPropertyAddress kAnyAddress{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                             0};

// Seconds in "... for <s>s while ..." of a starvation line.
double silentSecondsOf(const std::string& line) {
  std::smatch m;
  static const std::regex pattern(R"( for ([0-9.e+]+)s while the output device is active\.)");
  return std::regex_search(line, m, pattern) ? std::stod(m[1].str()) : -1;
}

// Lets a test hold a callback until it says so.
class Latch {
 public:
  // Marks the latch entered and wakes waitEntered, then blocks the caller until open; once the
  // latch is open, later calls return at once.
  void enter() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // True if enter ran within 10 s.
  bool waitEntered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return entered_; });
  }
  // Releases every thread blocked in enter.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

class Recovery : public SystemAudioTest {
 protected:
  void SetUp() override {
    SystemAudioTest::SetUp();
    // The output plays by default, so a silent tap counts as starved.
    coreaudio_sim::setRunningSomewhere("spk", true);
    coreaudio_sim::flushNotifications();
  }
};

TEST_F(Recovery, ATapThatNeverDeliversIsRebuiltAfterFiveSecondsOfPlayback) {
  LogCapture logs;
  auto source = startSource();
  // Four seconds with no buffer end nothing; two more, six in all, end the source with a single
  // switch.
  advanceWatchdog(4s);
  EXPECT_TRUE(finishes.statuses().empty()) << "four seconds are not yet starvation";
  advanceWatchdog(2s);
  ASSERT_TRUE(finishes.waitFor(1));
  EXPECT_EQ(finishes.statuses(), std::vector<int>{PotentialDeviceContextSwitch});
  const auto lines = logs.find(el::Level::Error, "System audio tap starved (no first buffer) for ");
  ASSERT_EQ(lines.size(), 1u);
  // The logged silence is the watchdog time since start: 6 s, within half a second.
  EXPECT_NEAR(silentSecondsOf(lines[0]), 6.0, 0.5) << lines[0];
  const auto reports = eventsWith("System audio tap starved while output device active");
  ASSERT_EQ(reports.size(), 1u);
  // The report says that no buffer ever arrived.
  EXPECT_TRUE(has(reports[0], R"("level":"error","extra":{"everReceived":"false","silentSeconds":"6.)")) << reports[0];
  // Torn down by the recovery: the device and tap are gone.
  EXPECT_TRUE(waitForBaseline());
}

TEST_F(Recovery, ATapThatStopsDeliveringIsRebuiltAfterEightSeconds) {
  LogCapture logs;
  auto source = startSource();
  // Three cycles are delivered, then the device stops calling while still marked running.
  ASSERT_EQ(coreaudio_sim::step(aggregate.id, 3), 3);
  coreaudio_sim::stallDevice(aggregate.uid, true);
  advanceWatchdog(6s);
  EXPECT_TRUE(finishes.statuses().empty()) << "six seconds after a buffer are not yet a stall";
  // 36 s in all: the logged silence exceeds 30 s, and the report says that a buffer did arrive.
  advanceWatchdog(30s);
  ASSERT_TRUE(finishes.waitFor(1));
  EXPECT_EQ(finishes.statuses(), std::vector<int>{PotentialDeviceContextSwitch});
  const auto lines = logs.find(el::Level::Error, "System audio tap starved (stalled mid-stream) for ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_GT(silentSecondsOf(lines[0]), 30.0) << lines[0];
  const auto reports = eventsWith("System audio tap starved while output device active");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(has(reports[0], R"("everReceived":"true")")) << reports[0];
}

struct QuietOutputCase {
  const char* name;
  std::function<void()> makeQuiet;
  const char* expectedWarning;  // "" for none
};

class QuietOutput : public Recovery, public ::testing::WithParamInterface<QuietOutputCase> {};

// Silence is what a tap hears while nothing plays, however long: no rebuild.
TEST_P(QuietOutput, SilenceIsNeverStarvation) {
  const QuietOutputCase& c = GetParam();
  LogCapture logs;
  auto source = startSource();
  c.makeQuiet();
  // Fifty watchdog seconds, far past both starvation limits.
  for (int i = 0; i < 5; ++i) advanceWatchdog(10s);
  settle();
  EXPECT_TRUE(finishes.statuses().empty());
  EXPECT_FALSE(logs.contains(el::Level::Error, "System audio tap starved"));
  // An empty warning means none is expected; otherwise every 10 s step logs the warning at least
  // once.
  if (*c.expectedWarning) {
    EXPECT_GE(logs.count(el::Level::Warning, c.expectedWarning), 5u) << c.expectedWarning;
  }
  // The watchdog is still there: once output plays, the silence counts.
  coreaudio_sim::clearFailures();
  coreaudio_sim::setDefaultOutput("spk");
  coreaudio_sim::setRunningSomewhere("spk", true);
  settle();
  const size_t before = finishes.statuses().size();
  advanceWatchdog(10s);
  EXPECT_TRUE(finishes.waitFor(before + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuietOutput,
    ::testing::Values(QuietOutputCase{"NothingPlays", [] { coreaudio_sim::setRunningSomewhere("spk", false); }, ""},
                      QuietOutputCase{"RunningStateUnreadable",
                                      [] {
                                        // Makes reading the output's running state fail; with no
                                        // rebuild following, the watchdog treats it as not
                                        // playing.
                                        coreaudio_sim::failCall({"AudioObjectGetPropertyData", kWhat, -1, 0,
                                                                 kAudioDevicePropertyDeviceIsRunningSomewhere});
                                      },
                                      "Watchdog: failed to query DeviceIsRunningSomewhere: 0x77686174"},
                      QuietOutputCase{"DefaultOutputUnreadable",
                                      [] {
                                        // Makes reading the default output device fail, with the
                                        // same outcome.
                                        coreaudio_sim::failCall({"AudioObjectGetPropertyData", kWhat, -1,
                                                                 kAudioObjectSystemObject,
                                                                 kAudioHardwarePropertyDefaultOutputDevice});
                                      },
                                      "Watchdog: exception querying output device running state: Failed to get the "
                                      "default audio device OSStatus failed: 0x77686174, 2003329396"}),
    [](const auto& info) { return std::string(info.param.name); });

// The count of rebuilds without a buffer outlives the sources that replace one another.
TEST_F(Recovery, ThreeRebuildsWithoutABufferAreTheLastAndOneBufferStartsTheCountAgain) {
  LogCapture logs;
  std::mutex mutex;
  std::vector<int32_t> gaveUp;
  // Called when the watchdog gives up, with the number of rebuilds.
  hooks.watchdogGaveUp = [&](int32_t rebuilds) {
    std::lock_guard lock(mutex);
    gaveUp.push_back(rebuilds);
  };
  {
    // One buffer sets the process-wide count to zero whatever ran before in this process.
    auto source = startSource();
    // One delivered cycle resets the rebuild count.
    coreaudio_sim::step(aggregate.id, 1);
    source->stop();
    releaseSource(source);
  }
  // Each starved source is rebuilt after 6 s, so the statuses count up to three.
  for (int rebuild = 1; rebuild <= 3; ++rebuild) {
    auto source = startSource();
    advanceWatchdog(6s);
    ASSERT_TRUE(finishes.waitFor(size_t(rebuild))) << "rebuild " << rebuild;
    releaseSource(source);
  }
  auto fourth = startSource();
  // The fourth source is not rebuilt; instead the watchdog logs once that it gives up.
  clock->advance(6s);
  ASSERT_TRUE(eventually([&] {
    return logs.contains(el::Level::Error,
                         "System audio tap still starved after 3 rebuilds; giving up watchdog "
                         "recovery to avoid a loop.");
  }));
  // Reported just after the line is logged, on the same thread.
  ASSERT_TRUE(
      eventually([&] { return !eventsWith("System audio tap unrecoverable after repeated rebuilds").empty(); }));
  const auto reports = eventsWith("System audio tap unrecoverable after repeated rebuilds");
  ASSERT_EQ(reports.size(), 1u);
  // The report carries the three rebuilds and the fourth source's silence of about six seconds.
  EXPECT_TRUE(has(reports[0], R"("extra":{"consecutiveRecoveries":"3","silentSeconds":"6.)")) << reports[0];
  {
    // The owner hears of it once.
    std::lock_guard lock(mutex);
    EXPECT_EQ(gaveUp, std::vector<int32_t>{3});
  }
  // The source records on without a watchdog.
  clock->advance(30s);
  settle();
  EXPECT_EQ(finishes.statuses().size(), 3u);
  // The fourth source still delivers, so the sink's packet count reaches two.
  EXPECT_EQ(coreaudio_sim::step(aggregate.id, 1), 1);
  EXPECT_EQ(sink->packetCount(), 2u);
  fourth->stop();
  releaseSource(fourth);

  // That buffer reset the count: the next starved source is rebuilt again.
  auto fifth = startSource();
  advanceWatchdog(6s);
  EXPECT_TRUE(finishes.waitFor(4));
}

TEST_F(Recovery, TriggersWhileARecoveryIsUnderWayAreDropped) {
  LogCapture logs;
  Latch latch;
  // Each status report blocks in the latch, which holds the recovery in flight.
  finishes.onStatus([&](int) { latch.enter(); });
  auto source = startSource();
  const AudioObjectID device = aggregate.id;
  SystemAudioSourceCoreTaps::defaultDeviceChangedCallback(kAudioObjectSystemObject, 1, &kAnyAddress, source.get());
  ASSERT_TRUE(latch.waitEntered());
  // An abnormal stop during that recovery is logged and reported once, but skipped as a duplicate.
  SystemAudioSourceCoreTaps::ioStoppedAbnormallyCallback(device, 1, &kAnyAddress, source.get());
  EXPECT_TRUE(logs.contains(el::Level::Error, "Aggregate device IO stopped abnormally! deviceID="));
  EXPECT_EQ(eventsWith("Aggregate device IO stopped abnormally").size(), 1u);
  EXPECT_EQ(logs.count(el::Level::Info,
                       "Pipeline recovery already in flight; trigger=handleIOStoppedAbnormally; "
                       "IO-stopped-abnormally handler skipping duplicate trigger"),
            1u);
  latch.open();
  // The test holds the only reference once the recovery thread has dropped its own.
  ASSERT_TRUE(eventually([&] { return source.use_count() == 1; }));  // the recovery thread has let go
  EXPECT_EQ(finishes.statuses(), std::vector<int>{PotentialDeviceContextSwitch});

  // A trigger after the recovery finds nothing to tear down; it counts the one dropped before it.
  finishes.onStatus({});
  // With the source already torn down, this trigger does no work and reports the one trigger
  // dropped earlier; no new status follows.
  SystemAudioSourceCoreTaps::defaultDeviceChangedCallback(kAudioObjectSystemObject, 1, &kAnyAddress, source.get());
  ASSERT_TRUE(eventually([&] {
    return logs.contains(el::Level::Warning,
                         "Recovery trigger did no work (teardown was a no-op: source already stopped, or another "
                         "thread won the race); trigger=handleDefaultDeviceChanged, droppedTriggers=1");
  }));
  // Reported just after the line is logged, on the same thread.
  ASSERT_TRUE(eventually([&] { return !eventsWith("System audio recovery trigger did no work").empty(); }));
  const auto reports = eventsWith("System audio recovery trigger did no work");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(has(reports[0], R"("level":"warning","extra":{"droppedTriggers":"1","reason":"stopWasNoOp",)"
                              R"("trigger":"handleDefaultDeviceChanged"})"))
      << reports[0];
  EXPECT_EQ(finishes.statuses().size(), 1u);
}

TEST_F(Recovery, ADefaultChangeWhileStopTearsDownDoesNoWorkAndIsReportedOnce) {
  LogCapture logs;
  auto source = startSource();
  // The sink blocks the delivering cycle, so stop has to wait for it.
  sink->hold();
  std::thread cycle([&] { coreaudio_sim::step(aggregate.id, 1); });
  ASSERT_TRUE(sink->waitUntilHeld());
  std::thread stopper([&] { source->stop(); });
  // The stop has removed the listeners and now waits for the cycle under way.
  EXPECT_TRUE(eventually([&] { return coreaudio_sim::counters().listeners == baseline.listeners; }));
  const std::string noWork =
      "Recovery trigger did no work (teardown was a no-op: source already stopped, or another thread won the race); "
      "trigger=handleDefaultDeviceChanged";
  // A default change arriving now finds the stop under way and does no work.
  SystemAudioSourceCoreTaps::defaultDeviceChangedCallback(kAudioObjectSystemObject, 1, &kAnyAddress, source.get());
  sink->release();
  stopper.join();
  cycle.join();
  // Logged once, and with no status, since a stop is not a recovery.
  ASSERT_TRUE(eventually([&] { return logs.count(el::Level::Warning, noWork) == 1; }));
  // Another one later is logged again but not reported again.
  ASSERT_TRUE(eventually([&] { return source.use_count() == 1; }));
  // A second no-op trigger is logged again, but the report count stays at one.
  SystemAudioSourceCoreTaps::defaultDeviceChangedCallback(kAudioObjectSystemObject, 1, &kAnyAddress, source.get());
  ASSERT_TRUE(eventually([&] { return logs.count(el::Level::Warning, noWork) == 2; }));
  const auto reports = eventsWith("System audio recovery trigger did no work");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(has(reports[0], R"("reason":"stopWasNoOp")")) << reports[0];
  EXPECT_TRUE(finishes.statuses().empty());
}

TEST_F(Recovery, ANewDefaultOutputIsToldToTheObserverAndRebuildsOnce) {
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> seen;
  hooks.defaultOutputChanged = [&](const std::string& uid, bool isDefault) {
    std::lock_guard lock(mutex);
    seen.emplace_back(uid, isDefault);
  };
  coreaudio_sim::addDevice(speakers("hdmi"));
  LogCapture logs;
  auto source = startSource();
  coreaudio_sim::setDefaultOutput("hdmi");
  ASSERT_TRUE(finishes.waitFor(1));
  settle();
  EXPECT_EQ(finishes.statuses(), std::vector<int>{PotentialDeviceContextSwitch});
  // The change is logged at info before the rebuild.
  EXPECT_TRUE(logs.contains(el::Level::Info, "Default output device changed, reconfiguring audio tap."));
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"hdmi", true}}));
}

// Several recordings at once: each source tells its own owner, once per change.
TEST_F(Recovery, EverySourceTellsItsOwnObserverOncePerChange) {
  coreaudio_sim::addDevice(speakers("hdmi"));
  constexpr int kSources = 3;
  std::mutex mutex;
  std::vector<std::vector<std::string>> seen(kSources);
  std::vector<std::shared_ptr<SystemAudioSourceCoreTaps>> sources;
  for (int i = 0; i < kSources; ++i) {
    auto source = makeSource();
    // Only defaultOutputChanged is set; the other three hooks are empty.
    source->setHooks({[&, i](const std::string& uid, bool) {
                        std::lock_guard lock(mutex);
                        seen[i].push_back(uid);
                      },
                      {},
                      {},
                      {}});
    source->config();
    source->start();
    sources.push_back(std::move(source));
  }
  coreaudio_sim::setDefaultOutput("hdmi");
  // One change ends all three sources, with one status each.
  ASSERT_TRUE(finishes.waitFor(kSources));
  settle();
  std::lock_guard lock(mutex);
  // Each observer hears only its own source, and only once.
  EXPECT_EQ(seen, std::vector<std::vector<std::string>>(kSources, {"hdmi"}));
}

TEST_F(Recovery, ASourceToldToIgnoreDefaultChangesDoesNotListenForThem) {
  coreaudio_sim::addDevice(speakers("hdmi"));
  auto source = makeSource(true);
  source->config();
  // Counters are taken after config, so only the listeners added by start are compared.
  const coreaudio_sim::Counters configured = coreaudio_sim::counters();
  source->start();
  EXPECT_EQ(coreaudio_sim::counters().listeners, configured.listeners + 2);  // format and abnormal stop only
  coreaudio_sim::setDefaultOutput("hdmi");
  settle();
  EXPECT_TRUE(finishes.statuses().empty());
}

struct SetUpChangeCase {
  const char* name;
  bool ignoreDefaultDeviceChanges;
  // The default outputs set, in order, after config and before start, heard by no listener.
  std::vector<std::string> meanwhile;
  // What the source tells once started: the output it follows, or the change it missed.
  std::vector<std::string> followed;
  std::vector<std::string> changed;
  bool rebuilds;
};

class DefaultOutputDuringSetUp : public Recovery, public ::testing::WithParamInterface<SetUpChangeCase> {};

// The listener is in place only once start runs: a default output that changed while the tap was
// set up is handled as if it had been heard then, so the source does not stay on an output that is
// no longer the default. Outputs in between that ended where they began change nothing.
TEST_P(DefaultOutputDuringSetUp, IsFollowedOrRebuiltOnAtStart) {
  const SetUpChangeCase& c = GetParam();
  for (const char* uid : {"hdmi", "usb"}) coreaudio_sim::addDevice(speakers(uid));
  std::mutex mutex;
  std::vector<std::string> followed;
  std::vector<std::string> changed;
  hooks.defaultOutputChanged = [&](const std::string& uid, bool isDefault) {
    EXPECT_TRUE(isDefault);
    std::lock_guard lock(mutex);
    changed.push_back(uid);
  };
  hooks.defaultOutputFollowed = [&](const std::string& uid) {
    std::lock_guard lock(mutex);
    followed.push_back(uid);
  };
  LogCapture logs;
  auto source = makeSource(c.ignoreDefaultDeviceChanges);
  source->config();
  for (const std::string& uid : c.meanwhile) coreaudio_sim::setDefaultOutput(uid);
  // Delivers the changes now, while this source has no listener in place.
  coreaudio_sim::flushNotifications();
  // Unless the source ignores default changes, start compares the current default with the one
  // seen at config: a different output goes to defaultOutputChanged and rebuilds, while the same
  // one goes to defaultOutputFollowed.
  source->start();
  if (c.rebuilds) {
    ASSERT_TRUE(finishes.waitFor(1));
  }
  settle();

  EXPECT_EQ(finishes.statuses(), c.rebuilds ? std::vector<int>{PotentialDeviceContextSwitch} : std::vector<int>{});
  EXPECT_EQ(logs.contains(el::Level::Info, "Default output device changed while the audio tap was set up"), c.rebuilds);
  std::lock_guard lock(mutex);
  EXPECT_EQ(followed, c.followed);
  EXPECT_EQ(changed, c.changed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultOutputDuringSetUp,
    ::testing::Values(SetUpChangeCase{"Unchanged", false, {}, {"spk"}, {}, false},
                      SetUpChangeCase{"ChangedToAnother", false, {"hdmi"}, {}, {"hdmi"}, true},
                      SetUpChangeCase{"ChangedTwice", false, {"hdmi", "usb"}, {}, {"usb"}, true},
                      SetUpChangeCase{"ChangedAndBack", false, {"hdmi", "spk"}, {"spk"}, {}, false},
                      SetUpChangeCase{"NotFollowedBySourceThatIgnoresChanges", true, {"hdmi"}, {}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Recovery, AnUnreadableUidReachesTheObserverEmpty) {
  std::vector<std::string> seen;
  hooks.defaultOutputChanged = [&](const std::string& uid, bool) { seen.push_back(uid); };
  coreaudio_sim::addDevice(speakers("hdmi"));
  auto source = startSource();
  // The UID read of hdmi fails, so the observer gets an empty string while the rebuild still
  // happens.
  coreaudio_sim::failCall(
      {"AudioObjectGetPropertyData", kWhat, 1, coreaudio_sim::deviceId("hdmi"), kAudioDevicePropertyDeviceUID});
  coreaudio_sim::setDefaultOutput("hdmi");
  ASSERT_TRUE(finishes.waitFor(1));
  settle();
  EXPECT_EQ(seen, std::vector<std::string>{""});
}

TEST_F(Recovery, AFailingRecoveryIsLoggedAndReportedAndLetsTheNextTriggerRun) {
  LogCapture logs;
  // The status callback throws inside the recovery thread.
  finishes.onStatus([](int) { throw std::runtime_error("the pipeline is gone"); });
  auto source = startSource();
  coreaudio_sim::fireIOStoppedAbnormally(aggregate.uid);
  ASSERT_TRUE(eventually([&] {
    return logs.contains(el::Level::Error,
                         "Exception in system audio recovery; trigger=handleIOStoppedAbnormally: the pipeline is gone");
  }));
  // The recovery thread still lets go of the source after the exception.
  ASSERT_TRUE(eventually([&] { return source.use_count() == 1; }));
  EXPECT_TRUE(logs.contains(el::Level::Error, "Captured exception: the pipeline is gone"));
  // Not stuck in flight: the next trigger runs (and finds the source already torn down).
  SystemAudioSourceCoreTaps::ioStoppedAbnormallyCallback(0, 1, &kAnyAddress, source.get());
  EXPECT_TRUE(eventually(
      [&] { return logs.contains(el::Level::Warning, "trigger=handleIOStoppedAbnormally, droppedTriggers=0"); }));
  EXPECT_FALSE(logs.contains(el::Level::Info, "Pipeline recovery already in flight"));
}

}  // namespace
