/*
 * Implements the test clock, the direct I/O buffer and the fixture that every system-audio source
 * test runs in. TestClock keeps one mutex-guarded nanosecond offset and an optional frozen host
 * time. Both its wall and its steady readings are derived from the host time's distance to anchors
 * taken once in the constructor, so advance moves them together. SetUp builds a simulated machine
 * with one default output and records its object counters. Sources made through makeSource share
 * the fixture's sink, globals, hooks and clock. TearDown waits until only the fixture holds the
 * clock and the counters are back at baseline, and only then resets the simulation.
 */
#include "system_audio_test_support.h"

#include <CoreAudioTypes/HostTime.h>
#include <stdlib.h>

#include <thread>

#include "../support/quiet_logs.h"
#include "presentation_time.h"
#include "sentry_sim.h"

// Defines easylogging++'s shared storage; the library needs this macro exactly once in the linked
// test binary.
INITIALIZE_EASYLOGGINGPP

namespace system_audio_test {

namespace {

// Kept at file scope so it exists from static initialisation until the process ends, around every
// test.
test_support::QuietLogs g_quiet;

// Signed, so a host time before the anchor gives a negative distance. Example: from 3 ms to 1 ms
// after the anchor gives -2,000,000.
int64_t nanosBetween(uint64_t fromHost, uint64_t toHost) {
  return static_cast<int64_t>(AudioConvertHostTimeToNanos(toHost)) -
         static_cast<int64_t>(AudioConvertHostTimeToNanos(fromHost));
}

}  // namespace

// The three anchors are taken once, here. Every later reading is an anchor plus the host-time
// distance from anchorHost_, so wall and steady time keep the same relation to each other.
TestClock::TestClock()
    : anchorHost_(AudioGetCurrentHostTime()),
      anchorWall_(norva_meetings::presentation_time::getAlignedSystemTimeFromHostTime(anchorHost_)),
      anchorSteady_(std::chrono::steady_clock::now()) {}

// A frozen clock returns the stored host time on every call. The offset is not added here;
// wallTicks and steadyNow add it.
uint64_t TestClock::hostNow() const {
  std::lock_guard lock(mutex_);
  return frozen_ ? frozenHost_ : AudioGetCurrentHostTime();
}

// Returns 100-ns ticks. Example: a host time 1 ms after the anchor with a 2 s offset gives
// anchorWall_ + (1,000,000 + 2,000,000,000) / 100 = anchorWall_ + 20,010,000.
uint64_t TestClock::wallTicks(uint64_t hostTime) {
  int64_t offset;
  {
    // Only the offset is read under the lock; the host-time conversion runs outside it.
    std::lock_guard lock(mutex_);
    offset = offsetNanos_;
  }
  // The integer division by 100 truncates, so nanosecond remainders under one tick are dropped.
  return anchorWall_ + static_cast<uint64_t>((nanosBetween(anchorHost_, hostTime) + offset) / 100);
}

uint64_t TestClock::wallNow() { return wallTicks(hostNow()); }

// Same derivation as wallTicks but in nanoseconds on the steady clock, so a deadline taken from
// steadyNow is reached by advance as well as by real time passing.
TestClock::SteadyTime TestClock::steadyNow() {
  int64_t offset;
  {
    std::lock_guard lock(mutex_);
    offset = offsetNanos_;
  }
  return anchorSteady_ + std::chrono::nanoseconds(nanosBetween(anchorHost_, hostNow()) + offset);
}

// Never blocks. recordSleep is called first, then the clock moves by the full duration, and only
// then does the returned hook run. A hook that reads the clock or the sleep list therefore already
// sees this sleep.
void TestClock::sleepFor(std::chrono::milliseconds duration) {
  const std::function<void()> hook = recordSleep(duration);
  advance(duration);
  if (hook) hook();
}

// Polls rather than sleeping to the deadline. The predicate is checked, then the test clock
// against the deadline, then the condition variable is waited on for 1 ms. A notify or an advance
// therefore ends the wait within about a millisecond. After the deadline, ready() gets one final
// look, so a late change still returns true.
bool TestClock::waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                          const std::function<bool()>& ready) {
  recordWait();
  for (;;) {
    if (ready()) return true;
    if (steadyNow() >= deadline) return ready();
    condition.wait_for(lock, std::chrono::milliseconds(1));
  }
}

// Accumulates: steps add up, and a negative step moves the clock back. The offset applies to
// frozen and running clocks alike.
void TestClock::advance(std::chrono::nanoseconds step) {
  std::lock_guard lock(mutex_);
  offsetNanos_ += step.count();
}

// The accumulated offset is kept, so a frozen reading is hostTime plus every earlier and later
// advance.
void TestClock::freezeAt(uint64_t hostTime) {
  std::lock_guard lock(mutex_);
  frozen_ = true;
  frozenHost_ = hostTime;
}

// Interleaved, in one buffer. Example: 512 stereo frames are 1024 floats and 4096 bytes. mData
// points into samples, so samples must not be resized while list is in use.
DirectBuffer::DirectBuffer(size_t frames, UInt32 channels, float value) : samples(frames * channels, value) {
  list.mNumberBuffers = 1;
  list.mBuffers[0].mNumberChannels = channels;
  list.mBuffers[0].mDataByteSize = static_cast<UInt32>(samples.size() * sizeof(float));
  list.mBuffers[0].mData = samples.data();
}

// The environment variable and the sentry reset come before the reporter is set up.
void SystemAudioTest::SetUp() {
  ::setenv("NORVA_SENTRY_NO_CRASH_BACKEND", "1", 1);
  sentry_sim::reset();
  data = std::make_unique<test_support::TempDir>();
  std::filesystem::path files = data->path();
  // The report database lives inside the temporary directory, so data.reset() in TearDown deletes
  // it.
  std::filesystem::path database = data->path() / "reports";
  reporter.setupFromSentryPath(files, database, L"", "", "test");
  coreaudio_sim::reset(coreaudio_sim::Machine::Empty);
  coreaudio_sim::addDevice(speakers("spk"));
  coreaudio_sim::setDefaultOutput("spk");
  coreaudio_sim::setPacing(coreaudio_sim::Pacing::Manual);
  coreaudio_sim::flushNotifications();
  // Taken last, after the flush, so the baseline includes the speakers device and nothing pending.
  baseline = coreaudio_sim::counters();
}

void SystemAudioTest::TearDown() {
  // Pending notifications are delivered first, so any work they start happens before the release
  // checks.
  settle();
  // Recovery threads may hold a source a little longer; every source holds the clock.
  EXPECT_TRUE(eventually([&] { return clock.use_count() == 1; }, std::chrono::seconds(10)))
      << "a source outlived its test";
  EXPECT_TRUE(waitForBaseline()) << "the machine still holds objects of the test's sources";
  // Injected failures are cleared and the machine emptied only after the checks, so the checks see
  // the test's own state.
  coreaudio_sim::clearFailures();
  coreaudio_sim::reset(coreaudio_sim::Machine::Empty);
  // The reporter is disabled before the sentry simulation is reset and before its database
  // directory is removed.
  reporter.setDisabled();
  sentry_sim::reset();
  data.reset();
}

// Each of the four counters must match exactly, so extra objects fail as well as missing ones;
// cfObjects is not compared.
bool SystemAudioTest::atBaseline() const {
  const coreaudio_sim::Counters now = coreaudio_sim::counters();
  return now.taps == baseline.taps + leftover.taps &&
         now.aggregateDevices == baseline.aggregateDevices + leftover.aggregateDevices &&
         now.ioProcs == baseline.ioProcs + leftover.ioProcs && now.listeners == baseline.listeners + leftover.listeners;
}

// On failure the message prints the current counts next to the baseline, without adding leftover.
bool SystemAudioTest::waitForBaseline(std::chrono::milliseconds limit) const {
  const bool back = eventually([&] { return atBaseline(); }, limit);
  if (!back) {
    const coreaudio_sim::Counters now = coreaudio_sim::counters();
    ADD_FAILURE() << "taps " << now.taps << " (" << baseline.taps << "), aggregate devices " << now.aggregateDevices
                  << " (" << baseline.aggregateDevices << "), IOProcs " << now.ioProcs << " (" << baseline.ioProcs
                  << "), listeners " << now.listeners << " (" << baseline.listeners << ")";
  }
  return back;
}

std::shared_ptr<norva_meetings::SystemAudioSourceCoreTaps> SystemAudioTest::makeSource(
    bool ignoreDefaultDeviceChanges, norva_meetings::PowerMeter::Observer observer) {
  // Notifications of the test's own set-up must not reach the source's listeners.
  coreaudio_sim::flushNotifications();
  // The source shares the fixture's clock; TearDown counts those references to tell that every
  // source is gone.
  auto source = std::make_shared<norva_meetings::SystemAudioSourceCoreTaps>(sink, globals, ignoreDefaultDeviceChanges,
                                                                            std::move(observer), clock);
  source->setFilterFinishStatusCallback(finishes.callback());
  source->setHooks(hooks);
  return source;
}

// Expects config to make exactly one aggregate device. If it makes none, aggregate keeps its
// previous value.
std::shared_ptr<norva_meetings::SystemAudioSourceCoreTaps> SystemAudioTest::startSource() {
  auto source = makeSource();
  source->config();
  const auto made = aggregates();
  EXPECT_EQ(made.size(), 1u);
  if (!made.empty()) aggregate = made.back();
  // Read before start, so the expectation waits for a wait begun by this start rather than
  // counting an earlier one.
  const uint64_t waits = clock->waits();
  source->start();
  // The watchdog has taken its first deadline: moving the clock from here on reaches it.
  EXPECT_TRUE(clock->waitForWaits(waits + 1));
  return source;
}

void SystemAudioTest::releaseSource(std::shared_ptr<norva_meetings::SystemAudioSourceCoreTaps>& source) {
  // The weak pointer watches the object after the caller's reference is dropped. Other holders may
  // keep it alive for a while, hence the wait of up to 10 s in real time.
  std::weak_ptr<norva_meetings::SystemAudioSourceCoreTaps> weak = source;
  source.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }, std::chrono::seconds(10)));
}

void SystemAudioTest::advanceWatchdog(std::chrono::seconds step) {
  // Both counts are taken before the advance. The watchdog either begins another wait or ends with
  // a status. The result of eventually is ignored, so a watchdog that does neither only costs the
  // 10 s.
  const uint64_t before = clock->waits();
  const size_t statuses = finishes.statuses().size();
  clock->advance(step);
  eventually([&] { return clock->waits() > before || finishes.statuses().size() > statuses; },
             std::chrono::seconds(10));
}

std::vector<std::string> SystemAudioTest::eventsWith(const std::string& message) {
  std::vector<std::string> out;
  // The fragment includes the closing quote. A message "a" therefore matches "message":"a" but not
  // "message":"ab".
  for (const std::string& event : sentry_sim::events())
    if (has(event, "\"message\":\"" + message + "\"")) out.push_back(event);
  return out;
}

void SystemAudioTest::settle() {
  // Flushing again after a 20 ms real sleep also delivers notifications raised during the first
  // flush or the sleep.
  coreaudio_sim::flushNotifications();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  coreaudio_sim::flushNotifications();
}

bool has(const std::string& event, const std::string& fragment) { return event.find(fragment) != std::string::npos; }

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // done is checked before the deadline, so a limit of zero still returns true when the condition
  // already holds; the startup and stop tests rely on this. Polling is every 2 ms of real time,
  // not test-clock time.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace system_audio_test
