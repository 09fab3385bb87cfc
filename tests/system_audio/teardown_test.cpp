// Stream-format changes and abnormal I/O stops of the aggregate device, statuses without a
// pipeline, and the teardown: its drain, its failures, and its races with the recoveries.
#include <CoreAudioTypes/HostTime.h>

#include <atomic>
#include <thread>

#include "system_audio_test_support.h"

using namespace norva_meetings;
using namespace system_audio_test;
using namespace std::chrono_literals;

namespace {

// Status returned by every injected failure in this file; the expected log and report texts below
// show it in hex.
constexpr OSStatus kWhat = kAudioHardwareUnspecifiedError;
// Input-scope stream format address of the aggregate device; notifying it makes the source read
// the format again even when nothing changed.
const AudioObjectPropertyAddress kInputFormat{kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput, 0};
// The formats as the source logs them; they differ only in sample rate, so moving the aggregate
// from 48000 to 44100 yields exactly this old and new pair.
const char* const kFormat48k = "sr=48000 ch=2 bps=32 flags=0x9 fmtId=0x6c70636d bpp=8 fpp=1 bpf=8";
const char* const kFormat44k = "sr=44100 ch=2 bps=32 flags=0x9 fmtId=0x6c70636d bpp=8 fpp=1 bpf=8";

// Gives the tests their own suite name while reusing the SystemAudioTest setup (sink, globals,
// clock, finishes, aggregate, baseline).
class Teardown : public SystemAudioTest {};

TEST_F(Teardown, ARateChangeOfTheDeviceIsLoggedAndRebuilds) {
  LogCapture logs;
  auto source = startSource();
  coreaudio_sim::setNominalRate(aggregate.uid, 44100);
  // Asserted so the checks below never run against an empty status list.
  ASSERT_TRUE(finishes.waitFor(1));
  // A format change is answered with one PotentialDeviceContextSwitch status, which starts the
  // rebuild that waitForBaseline then waits out.
  EXPECT_EQ(finishes.statuses(), std::vector<int>{PotentialDeviceContextSwitch});
  EXPECT_EQ(logs.find(el::Level::Info, "System tap format changed (#1): "),
            std::vector<std::string>{std::string("System tap format changed (#1): OLD[") + kFormat48k + "] NEW[" +
                                     kFormat44k + "]"});
  EXPECT_TRUE(waitForBaseline());
}

TEST_F(Teardown, NotificationsWithoutAChangeAreCountedAndIgnored) {
  LogCapture logs;
  auto source = startSource();
  // The two notifications are flushed apart so each reaches the listener on its own and gets its
  // own number.
  coreaudio_sim::notify(aggregate.id, {kInputFormat});
  coreaudio_sim::flushNotifications();
  coreaudio_sim::notify(aggregate.id, {kInputFormat});
  settle();
  EXPECT_EQ(logs.find(el::Level::Info, "Tap format listener fired (#"),
            (std::vector<std::string>{"Tap format listener fired (#1) but format identical to baseline — no-op",
                                      "Tap format listener fired (#2) but format identical to baseline — no-op"}));
  // No status means no rebuild was started for an identical format.
  EXPECT_TRUE(finishes.statuses().empty());
  // A real change after them is the third.
  coreaudio_sim::setNominalRate(aggregate.uid, 44100);
  ASSERT_TRUE(finishes.waitFor(1));
  EXPECT_TRUE(logs.contains(el::Level::Info, "System tap format changed (#3): "));
}

TEST_F(Teardown, AFormatThatCannotBeReadIsReportedAndChangesNothing) {
  LogCapture logs;
  auto source = startSource();
  // Only the format query on the aggregate's input scope is made to fail, so the listener fires
  // but cannot read the new format.
  coreaudio_sim::failCall({"AudioObjectGetPropertyData", kWhat, 1, aggregate.id, kAudioDevicePropertyStreamFormat,
                           kAudioObjectPropertyScopeInput});
  coreaudio_sim::notify(aggregate.id, {kInputFormat});
  settle();
  // The warning carries the change number; the report below goes out at error level with the count
  // and the failed status.
  EXPECT_TRUE(logs.contains(el::Level::Warning, "Tap format listener fired (#1) but format query failed: 0x77686174"));
  const auto reports = eventsWith("System audio tap format-change notification fired but format query failed");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(has(reports[0], R"("level":"error","extra":{"changeCount":"1","queryOSStatus":"0x77686174"})"))
      << reports[0];
  // With no format to compare, no status is sent and no rebuild starts.
  EXPECT_TRUE(finishes.statuses().empty());
}

// One burst: the test-clock gap between changes, how many changes, and whether the
// excessive-change report is expected.
struct BurstCase {
  const char* name;
  std::chrono::milliseconds spacing;
  int changes;
  bool reported;
};

class FormatBurst : public Teardown, public ::testing::WithParamInterface<BurstCase> {};

// A source that no shared pointer owns cannot recover, so it keeps listening through the burst.
TEST_P(FormatBurst, MoreThanTenChangesInSixtySecondsAreReportedOnce) {
  const BurstCase& c = GetParam();
  LogCapture logs;
  // Built on the stack instead of through startSource, so no shared pointer owns it.
  SystemAudioSourceCoreTaps source(sink, globals, false, {}, clock);
  source.setFilterFinishStatusCallback(finishes.callback());
  source.config();
  // Picks up the aggregate that config() created so its uid can be driven below.
  aggregate = aggregates().at(0);
  source.start();
  for (int i = 0; i < c.changes; ++i) {
    // Alternating rates makes every step a real change: the first goes from the 48000 baseline to
    // 44100, the next back to 48000, and so on.
    coreaudio_sim::setNominalRate(aggregate.uid, i % 2 == 0 ? 44100 : 48000);
    // Each change is delivered before the clock moves, so each is stamped with its own time.
    coreaudio_sim::flushNotifications();
    clock->advance(c.spacing);
  }
  EXPECT_EQ(logs.count(el::Level::Info, "System tap format changed (#"), size_t(c.changes));
  const auto reports = eventsWith("Excessive system audio tap format changes");
  // With 1000 ms spacing the 11th change comes 10 s after the first, inside the 60 s window, and
  // exceeds the threshold of 10; a 12th does not add a second report. With 6500 ms spacing a 60 s
  // window holds at most 10 changes (0 to 58.5 s), so nothing is reported.
  ASSERT_EQ(reports.size(), c.reported ? 1u : 0u);
  if (c.reported) {
    // The count is 11 because the report is made at the change that crosses the threshold;
    // configSampleRate is the source's configured rate, not the device's current one.
    EXPECT_TRUE(has(reports[0], R"("level":"warning","extra":{"changeCount":"11","configChannels":"2",)"
                                R"("configSampleRate":"48000","threshold":"10","windowSeconds":"60"})"))
        << reports[0];
  }
  // Every change triggered a recovery; all but the first found one in flight.
  EXPECT_EQ(logs.count(el::Level::Info,
                       "Pipeline recovery already in flight; trigger=handleTapFormatChanged; "
                       "tap-format-change handler skipping duplicate trigger"),
            size_t(c.changes - 1));
  EXPECT_TRUE(finishes.statuses().empty());
  // Stopped explicitly before the stack object is destroyed at the end of the scope.
  source.stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatBurst,
                         ::testing::Values(BurstCase{"ElevenInElevenSeconds", 1000ms, 11, true},
                                           BurstCase{"TwelveStillOneReport", 1000ms, 12, true},
                                           BurstCase{"ElevenSpreadOverSixtyFiveSeconds", 6500ms, 11, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Teardown, StopWithNothingInFlightDrainsAtOnceAndASecondStopDoesNothing) {
  LogCapture logs;
  // A frozen clock makes the measured drain time read exactly 0ms.
  clock->freezeAt(AudioGetCurrentHostTime());
  auto source = startSource();
  // True means this call carried out the teardown; the second call returns false and, as the line
  // count shows, logs nothing.
  EXPECT_TRUE(source->stopAndReportTornDown());
  EXPECT_TRUE(logs.contains(el::Level::Info, "stop(): entering IOProc drain wait, in-flight=0"));
  EXPECT_TRUE(logs.contains(el::Level::Info, "stop(): drained 0 in-flight IOProc invocation(s) in 0ms"));
  // A zero wait demands the counters are already back at baseline when stop returns.
  EXPECT_TRUE(waitForBaseline(0ms));
  const size_t lines = logs.lines().size();
  EXPECT_FALSE(source->stopAndReportTornDown());
  EXPECT_EQ(logs.lines().size(), lines);
}

// A call the platform did not wait for: the drain gives up after 200 ms, and the source is not
// freed before the call has left it.
TEST_F(Teardown, ACallStuckPastTheDrainKeepsTheSourceAlive) {
  LogCapture logs;
  auto source = startSource();
  // A held sink blocks inside push, keeping the calling thread inside the source.
  sink->hold();
  DirectBuffer buffer(512);
  // The raw pointer is passed as client data, as the platform would; the thread holds no shared
  // ownership.
  std::thread stuck([&, raw = source.get()] {
    AudioTimeStamp time{};
    time.mHostTime = AudioGetCurrentHostTime();
    // Invoking the IOProc directly counts it as in flight until push returns.
    SystemAudioSourceCoreTaps::audioCaptureCallback(0, &time, &buffer.list, &time, nullptr, &time, raw);
  });
  // Waiting here makes the in-flight count 1 when stop enters its drain.
  ASSERT_TRUE(sink->waitUntilHeld());
  source->stop();
  EXPECT_TRUE(logs.contains(el::Level::Warning,
                            "stop(): timed out waiting for IOProc to drain after 200ms — in-flight count at entry: 1, "
                            "still in-flight at timeout: 1. Proceeding with teardown; this may indicate a stuck "
                            "callback."));
  const auto reports = eventsWith("System audio stop(): IOProc drain timed out");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(has(reports[0], R"("extra":{"inFlightAtEntry":"1","stillInFlight":"1","timeoutMs":"200"})"))
      << reports[0];
  // Device, tap and IOProc are gone although the call is still inside the source.
  EXPECT_TRUE(waitForBaseline(0ms));

  std::atomic<bool> destroyed{false};
  // Reset on its own thread because the destructor is expected to block while the call is inside.
  std::thread releaser([&] {
    source.reset();
    destroyed = true;
  });
  // Moves the test clock on before the destructor's waiting warning is looked for.
  clock->advance(1100ms);
  EXPECT_TRUE(eventually([&] {
    return logs.contains(el::Level::Warning,
                         "~SystemAudioSourceCoreTaps: waiting for 1 IOProc invocation(s) still using the source");
  }));
  EXPECT_FALSE(destroyed);
  // Releasing the sink lets push return, the call leave the source, and the destructor finish.
  sink->release();
  stuck.join();
  releaser.join();
  EXPECT_TRUE(destroyed);
  // The held packet was delivered exactly once.
  EXPECT_EQ(sink->packetCount(), 1u);
}

TEST_F(Teardown, StatusesWithoutAFinishCallbackAreLoggedAndTheFirstIsReported) {
  LogCapture logs;
  auto source = startSource();
  // Clearing the callback leaves the source with nowhere to send statuses.
  source->setFilterFinishStatusCallback({});
  sink->throwOnPush([] { throw std::runtime_error("gone"); });
  // One cycle makes push throw, giving the first dropped error (2); the abnormal stop below gives
  // the second (50).
  ASSERT_EQ(coreaudio_sim::step(aggregate.id, 1), 1);
  coreaudio_sim::fireIOStoppedAbnormally(aggregate.uid);
  // A use count of 1 means any recovery thread has let go of the source.
  ASSERT_TRUE(eventually([&] { return source.use_count() == 1 && atBaseline(); }));
  EXPECT_EQ(logs.find(el::Level::Warning, "Filter finish-status callback is null; dropping error="),
            (std::vector<std::string>{
                "Filter finish-status callback is null; dropping error=2 (pipeline already detached this filter)",
                "Filter finish-status callback is null; dropping error=50 (pipeline already detached this filter)"}));
  const auto reports = eventsWith("System audio filter error dropped: no finish-status callback");
  ASSERT_EQ(reports.size(), 1u);
  // Only the first drop is reported, taken while the source was running and no recovery was in
  // flight.
  EXPECT_TRUE(has(reports[0], R"("level":"warning","extra":{"droppedTriggers":"0","error":"2","isRunning":"true",)"
                              R"("recoveryInFlight":"false"})"))
      << reports[0];
}

// The pipeline detaches the callback after stop and may go: a status still being delivered on a
// recovery thread must have left the pipeline by then.
TEST_F(Teardown, DetachingTheFinishCallbackWaitsForAStatusBeingDelivered) {
  std::mutex mutex;
  std::condition_variable changed;
  // entered is set by the callback once it is inside; open is set by the test to let it return.
  bool entered = false;
  bool open = false;
  std::atomic<bool> delivered{false};
  auto source = startSource();
  source->setFilterFinishStatusCallback([&](IMediaFilter*, const MediaFilterError&) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    delivered = true;
  });
  // The abnormal stop delivers its status on a recovery thread, which then blocks in the callback.
  coreaudio_sim::fireIOStoppedAbnormally(aggregate.uid);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered; }));
  }
  std::atomic<bool> deliveredWhenDetached{false};
  // Detaching runs on its own thread because it is expected to block until the delivery finishes.
  std::thread detacher([&] {
    source->setFilterFinishStatusCallback({});
    deliveredWhenDetached = delivered.load();
  });
  // Gives the detacher time to reach its wait; a detach that did not wait would record delivered
  // as false here.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  detacher.join();
  // True proves the detach returned only after the status had left the callback.
  EXPECT_TRUE(deliveredWhenDetached);
  ASSERT_TRUE(eventually([&] { return source.use_count() == 1; }));
}

// The recovery wins the teardown and is held in it by a cycle under way; the pipeline's stop
// must not return before the device and the tap are gone.
TEST_F(Teardown, StopReturnsOnlyOnceTheTeardownThatWonIsComplete) {
  auto source = startSource();
  sink->hold();
  // The cycle blocks in the held sink, so an IOProc call stays in flight.
  std::thread cycle([&] { coreaudio_sim::step(aggregate.id, 1); });
  ASSERT_TRUE(sink->waitUntilHeld());
  coreaudio_sim::fireIOStoppedAbnormally(aggregate.uid);
  // Listeners back at baseline show the recovery has begun its teardown, which the held cycle now
  // keeps from finishing.
  EXPECT_TRUE(eventually([&] { return coreaudio_sim::counters().listeners == baseline.listeners; }));
  std::atomic<bool> returned{false};
  coreaudio_sim::Counters atReturn;
  std::thread stopper([&] {
    source->stop();
    atReturn = coreaudio_sim::counters();
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  // Stop must still be waiting on the teardown the recovery won.
  EXPECT_FALSE(returned);
  sink->release();
  stopper.join();
  cycle.join();
  // Counters taken at the moment stop returned: device, tap and IOProc were already gone.
  EXPECT_EQ(atReturn.aggregateDevices, baseline.aggregateDevices);
  EXPECT_EQ(atReturn.taps, baseline.taps);
  EXPECT_EQ(atReturn.ioProcs, baseline.ioProcs);
  ASSERT_TRUE(finishes.waitFor(1));
  // The recovery's single status is the only one sent.
  EXPECT_EQ(finishes.statuses(), std::vector<int>{PotentialDeviceContextSwitch});
}

// Counts pushes, and those that come after the stop returned.
class CountingSink : public IMediaSink {
 public:
  void start() override {}
  void stop() override {}
  // Called on the IOProc thread while the test reads the counters, hence the atomics.
  void push(int, const std::shared_ptr<MediaPacketSample>&) override {
    ++pushes;
    if (stopped) ++late;
  }
  std::atomic<uint64_t> pushes{0};
  std::atomic<uint64_t> late{0};
  std::atomic<bool> stopped{false};
};

TEST_F(Teardown, StopRacingARecoveryTearsDownOnceAndNothingIsPushedAfterIt) {
  LogCapture logs;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto counting = std::make_shared<CountingSink>();
    // Manual pacing keeps cycles from running before start; the flush drops notifications left by
    // the previous round.
    coreaudio_sim::setPacing(coreaudio_sim::Pacing::Manual);
    coreaudio_sim::flushNotifications();
    auto source = std::make_shared<SystemAudioSourceCoreTaps>(
        counting, globals, false, [](float) {}, clock);
    source->setFilterFinishStatusCallback(finishes.callback());
    source->config();
    const Aggregate device = aggregates().at(0);
    source->start();
    coreaudio_sim::setPacing(coreaudio_sim::Pacing::FreeRunning);
    // More than 20 pushes shows the device is really streaming before the race begins.
    ASSERT_TRUE(eventually([&] { return counting->pushes > 20; }));
    std::thread recovery([&] { coreaudio_sim::fireIOStoppedAbnormally(device.uid); });
    // Even rounds delay stop by 200 µs times the round (0, 400, 800 up to 1600 µs) and odd rounds
    // not at all, varying whether stop or the recovery wins.
    if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    source->stop();
    // Set only after stop returned, so any push counted as late came after the return.
    counting->stopped = true;
    recovery.join();
    // Leaves time for a straggling push to show up in the late count.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(counting->late, 0u);
    releaseSource(source);
    EXPECT_TRUE(waitForBaseline());
  }
  // Manual pacing is restored for the tests that follow.
  coreaudio_sim::setPacing(coreaudio_sim::Pacing::Manual);
  EXPECT_FALSE(logs.contains(el::Level::Warning, "Failed to destroy aggregate device"));
  EXPECT_FALSE(logs.contains(el::Level::Warning, "Failed to destroy process tap"));
  EXPECT_FALSE(logs.contains(el::Level::Warning, "Failed to destroy IOProcID"));
  // Statuses may be absent in rounds where stop won, but any that came are context switches.
  for (int status : finishes.statuses()) EXPECT_EQ(status, PotentialDeviceContextSwitch);
}

struct TeardownFailureCase {
  const char* name;
  coreaudio_sim::FailureRule rule;
  bool onAggregate;  // the rule's object is the source's aggregate device
  const char* expectedLog;
  el::Level level;
  const char* expectedReport;  // "" for none
  // Objects the platform refused to destroy, which remain after the source is freed.
  coreaudio_sim::Counters leftover;
};

class TeardownFailure : public Teardown, public ::testing::WithParamInterface<TeardownFailureCase> {};

// A failing step is logged (and reported where it matters) and the rest of the teardown still
// runs; what the platform refused to destroy is all that is left.
TEST_P(TeardownFailure, IsLoggedAndTheRestStillRuns) {
  TeardownFailureCase c = GetParam();
  LogCapture logs;
  auto source = startSource();
  // The aggregate's id is known only after startSource, so the rule's object is filled in here.
  if (c.onAggregate) c.rule.object = aggregate.id;
  coreaudio_sim::failCall(c.rule);
  source->stop();
  EXPECT_TRUE(logs.contains(c.level, c.expectedLog)) << c.expectedLog;
  // An empty expected report means none is checked.
  if (*c.expectedReport) {
    EXPECT_EQ(eventsWith(c.expectedReport).size(), 1u) << c.expectedReport;
  }
  // The drain still runs whichever step fails.
  EXPECT_TRUE(logs.contains(el::Level::Info, "stop(): drained 0 in-flight IOProc invocation(s)"));
  releaseSource(source);
  // Tells the fixture what the refused destroy leaves behind before the baseline check.
  leftover = c.leftover;
  EXPECT_TRUE(waitForBaseline());
}

// Counters with only the aggregate and tap counts set, for the cases whose destroy is refused.
coreaudio_sim::Counters left(int64_t aggregates, int64_t taps) {
  coreaudio_sim::Counters c;
  c.aggregateDevices = aggregates;
  c.taps = taps;
  return c;
}

// Six cases: only the aggregate and tap destroys are reported and leave their object behind; the
// listener-removal cases expect the error-level text or, where nothing is logged, just the drain
// line.
INSTANTIATE_TEST_SUITE_P(
    Cases, TeardownFailure,
    ::testing::Values(TeardownFailureCase{"DeviceStop",
                                          {"AudioDeviceStop", kWhat, 1},
                                          true,
                                          "Failed to stop audio device: OSStatus 0x77686174",
                                          el::Level::Warning,
                                          "",
                                          left(0, 0)},
                      // Tried again by the destructor.
                      TeardownFailureCase{"IOProcDestroy",
                                          {"AudioDeviceDestroyIOProcID", kWhat, 1},
                                          true,
                                          "Failed to destroy IOProcID: OSStatus 0x77686174",
                                          el::Level::Warning,
                                          "",
                                          left(0, 0)},
                      TeardownFailureCase{"AggregateDestroy",
                                          {"AudioHardwareDestroyAggregateDevice", kWhat, 1},
                                          true,
                                          "Failed to destroy aggregate device: OSStatus 0x77686174",
                                          el::Level::Warning,
                                          "Failed to destroy system audio aggregate device",
                                          left(1, 0)},
                      TeardownFailureCase{"TapDestroy",
                                          {"AudioHardwareDestroyProcessTap", kWhat, 1},
                                          false,
                                          "Failed to destroy process tap: OSStatus 0x77686174",
                                          el::Level::Warning,
                                          "Failed to destroy system audio process tap",
                                          left(0, 1)},
                      // Tried again by the destructor; the teardown goes on meanwhile.
                      TeardownFailureCase{
                          "DefaultOutputListenerRemoval",
                          {"AudioObjectRemovePropertyListener", kWhat, 1, kAudioObjectSystemObject},
                          false,
                          "Failed to remove default device listener OSStatus failed: 0x77686174, 2003329396",
                          el::Level::Error,
                          "",
                          left(0, 0)},
                      // Their statuses are not looked at; the destructor removes them.
                      TeardownFailureCase{"DeviceListenerRemoval",
                                          {"AudioObjectRemovePropertyListener", kWhat, 2},
                                          true,
                                          "stop(): drained 0 in-flight IOProc invocation(s)",
                                          el::Level::Info,
                                          "",
                                          left(0, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
