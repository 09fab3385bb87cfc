// Stream-format changes and abnormal I/O stops of the aggregate device, the delivery of statuses
// to the pipeline, and the teardown that stop, the recoveries and the destructor share.
#include <easylogging++.h>

#include <cstring>
#include <string>

#include "SystemAudioSourceCoreTaps.h"
#include "system_audio_addresses.h"
#include "system_audio_detail.h"

namespace norva_meetings {

namespace addresses = system_audio_addresses;
using namespace system_audio_detail;

namespace {

// Window in which tap format changes are counted; the "windowSeconds" and "threshold" context
// strings in handleTapFormatChanged are literal copies of these two constants, so changing one
// means changing the string too.
constexpr auto kFormatChangeWindow = std::chrono::seconds(60);
// Excessive means more than this many changes in the window: the 11th change within 60 s is the
// first to count.
constexpr size_t kFormatChangeThreshold = 10;
// Upper bound on tearDown's wait for running I/O procedure calls; after it the teardown goes on
// regardless.
constexpr auto kDrainTimeout = std::chrono::milliseconds(200);
// Interval between warnings in waitForIOProcCalls, which, unlike tearDown, waits with no overall
// limit.
constexpr auto kInFlightWarningInterval = std::chrono::seconds(1);

}  // namespace

// Assignment takes callbackMutex, which invokeErrorCallback holds for the whole call, so replacing
// the callback blocks until a running delivery has returned.
void SystemAudioSourceCoreTaps::setFilterFinishStatusCallback(FilterFinishStatusCallback callback) {
  std::lock_guard lock(callbackMutex);
  finishCallback = std::move(callback);
}

void SystemAudioSourceCoreTaps::invokeErrorCallback(const MediaFilterError& error) {
  {
    // Called under the lock: once the pipeline has detached it, no call into the pipeline is left.
    std::lock_guard lock(callbackMutex);
    if (finishCallback) {
      finishCallback(this, error);
      return;
    }
  }
  LOG(WARNING) << "Filter finish-status callback is null; dropping error=" << static_cast<int32_t>(error)
               << " (pipeline already detached this filter)";
  // exchange returns the previous flag, so only the first dropped non-Success status of this
  // object is reported; later drops are only logged, and a dropped Success is never reported.
  if (error != Success && !droppedErrorReported.exchange(true)) {
    reportWithContext("System audio filter error dropped: no finish-status callback",
                      {{"error", std::to_string(static_cast<int32_t>(error))},
                       {"isRunning", isRunning ? "true" : "false"},
                       {"recoveryInFlight", recoveryInFlight ? "true" : "false"},
                       {"droppedTriggers", std::to_string(droppedTriggers.load())}},
                      ReporterLevelWarning);
  }
}

// The baseline is snapshotted before the listener is added, so the first notification compares
// against the format current at registration; formatMutex guards it because the handler reads and
// replaces it from the listener thread.
void SystemAudioSourceCoreTaps::registerTapFormatListener() {
  const AudioObjectID device = aggregateDeviceID;
  // No aggregate device: nothing is watched and formatListenerDevice keeps its value.
  if (device == 0) return;
  {
    std::lock_guard lock(formatMutex);
    UInt32 size = sizeof(baselineFormat);
    const OSStatus status =
        AudioObjectGetPropertyData(device, &addresses::kInputFormat, 0, nullptr, &size, &baselineFormat);
    // On a failed snapshot the listener is still added, and baselineFormat keeps whatever it held
    // before.
    if (status != noErr)
      LOG(WARNING) << "Failed to snapshot baseline aggregate-device stream format at listener register: 0x"
                   << hexText(status);
  }
  const OSStatus status = AudioObjectAddPropertyListener(device, &addresses::kInputFormat,
                                                         &SystemAudioSourceCoreTaps::tapFormatChangedCallback, this);
  if (status != noErr) {
    LOG(WARNING) << "Failed to register aggregate-device stream-format listener: 0x" << hexText(status);
    return;
  }
  // The listener's device is kept apart from aggregateDeviceID so unregistering removes it from
  // the device it was added to; set only on success, so a failed add leaves unregistering a no-op.
  formatListenerDevice = device;
}

void SystemAudioSourceCoreTaps::unregisterTapFormatListener() {
  if (formatListenerDevice == 0) return;
  // The device id is cleared only when removal succeeds, so a failed removal is tried again on the
  // next call.
  if (AudioObjectRemovePropertyListener(formatListenerDevice, &addresses::kInputFormat,
                                        &SystemAudioSourceCoreTaps::tapFormatChangedCallback, this) == noErr)
    formatListenerDevice = 0;
}

OSStatus SystemAudioSourceCoreTaps::tapFormatChangedCallback(AudioObjectID object, UInt32,
                                                             const AudioObjectPropertyAddress*, void* clientData) {
  if (clientData == nullptr) return noErr;
  return runListener("tap format listener",
                     [&] { static_cast<SystemAudioSourceCoreTaps*>(clientData)->handleTapFormatChanged(object); });
}

void SystemAudioSourceCoreTaps::handleTapFormatChanged(AudioObjectID object) {
  // Notifications arriving after stop has cleared isRunning are ignored, so no recovery is started
  // during or after teardown.
  if (!isRunning) return;
  AudioStreamBasicDescription current{};
  UInt32 size = sizeof(current);
  const OSStatus status = AudioObjectGetPropertyData(object, &addresses::kInputFormat, 0, nullptr, &size, &current);
  AudioStreamBasicDescription baseline{};
  {
    std::lock_guard lock(formatMutex);
    baseline = baselineFormat;
  }
  // Counted for every notification past the running check, failed queries and no-ops included, so
  // n numbers notifications rather than real changes.
  const int32_t n = ++changeCount;

  if (status != noErr) {
    LOG(WARNING) << "Tap format listener fired (#" << n << ") but format query failed: 0x" << hexText(status);
    reportWithContext("System audio tap format-change notification fired but format query failed",
                      {{"queryOSStatus", "0x" + hexText(status)}, {"changeCount", std::to_string(n)}},
                      ReporterLevelError);
    return;
  }
  // Whole-struct byte comparison; a repeated notification for a format already recorded is a no-op
  // and triggers no second recovery.
  if (std::memcmp(&current, &baseline, sizeof(current)) == 0) {
    LOG(INFO) << "Tap format listener fired (#" << n << ") but format identical to baseline — no-op";
    return;
  }
  LOG(INFO) << "System tap format changed (#" << n << "): "
            << "OLD[" << formatText(baseline) << "] "
            << "NEW[" << formatText(current) << "]";
  {
    std::lock_guard lock(formatMutex);
    // The baseline moves to the new format before recovery is requested, so a later notification
    // with this same format is the no-op above.
    baselineFormat = current;
  }
  // excessiveReported is never cleared here, so only the first excessive burst in the object's
  // life is reported, while recovery below is still requested for each change.
  if (recordFormatChangeAndIsExcessive() && !excessiveReported.exchange(true)) {
    reportWithContext("Excessive system audio tap format changes",
                      {{"changeCount", std::to_string(n)},
                       {"windowSeconds", "60"},
                       {"threshold", "10"},
                       {"configSampleRate", std::to_string(audioDescription.sampleRate)},
                       {"configChannels", std::to_string(audioDescription.channels)}},
                      ReporterLevelWarning);
  }
  triggerRecovery("handleTapFormatChanged", "; tap-format-change handler skipping duplicate trigger");
}

// Sliding window over a deque in steady-clock order: stamps older than 60 s are dropped from the
// front, now is appended, and the result is true while more than 10 remain. Example: one change
// per second from 0 s to 10 s makes 11 entries, so the 11th returns true; a change at 70 s drops 0
// s to 9 s (70 − 10 = 60 is not > 60), leaving 2.
bool SystemAudioSourceCoreTaps::recordFormatChangeAndIsExcessive() {
  std::lock_guard lock(formatChangeMutex);
  const auto now = timeSource->steadyNow();
  while (!formatChangeTimes.empty() && now - formatChangeTimes.front() > kFormatChangeWindow)
    formatChangeTimes.pop_front();
  formatChangeTimes.push_back(now);
  return formatChangeTimes.size() > kFormatChangeThreshold;
}

void SystemAudioSourceCoreTaps::registerIOStoppedAbnormallyListener() {
  const AudioObjectID device = aggregateDeviceID;
  if (device == 0) return;
  const OSStatus status = AudioObjectAddPropertyListener(device, &addresses::kIOStoppedAbnormally,
                                                         &SystemAudioSourceCoreTaps::ioStoppedAbnormallyCallback, this);
  if (status != noErr) {
    LOG(WARNING) << "Failed to register IOStoppedAbnormally listener: 0x" << hexText(status);
    return;
  }
  ioStoppedListenerDevice = device;
}

void SystemAudioSourceCoreTaps::unregisterIOStoppedAbnormallyListener() {
  if (ioStoppedListenerDevice == 0) return;
  if (AudioObjectRemovePropertyListener(ioStoppedListenerDevice, &addresses::kIOStoppedAbnormally,
                                        &SystemAudioSourceCoreTaps::ioStoppedAbnormallyCallback, this) == noErr)
    ioStoppedListenerDevice = 0;
}

OSStatus SystemAudioSourceCoreTaps::ioStoppedAbnormallyCallback(AudioObjectID, UInt32,
                                                                const AudioObjectPropertyAddress*, void* clientData) {
  if (clientData == nullptr) return noErr;
  return runListener("IOStoppedAbnormally listener",
                     [&] { static_cast<SystemAudioSourceCoreTaps*>(clientData)->handleIOStoppedAbnormally(); });
}

// Unlike the format handler this does not check isRunning; it always logs, reports and requests
// recovery, with the device id read only for the log and report.
void SystemAudioSourceCoreTaps::handleIOStoppedAbnormally() {
  const AudioObjectID device = aggregateDeviceID;
  LOG(ERROR) << "Aggregate device IO stopped abnormally! deviceID=" << device;
  reportWithContext("Aggregate device IO stopped abnormally", {{"aggregateDeviceID", std::to_string(device)}},
                    ReporterLevelError);
  triggerRecovery("handleIOStoppedAbnormally", "; IO-stopped-abnormally handler skipping duplicate trigger");
}

void SystemAudioSourceCoreTaps::stop() { stopAndReportTornDown(); }

bool SystemAudioSourceCoreTaps::stopAndReportTornDown() {
  // Held for the whole teardown: a caller that loses returns only once the winner is done, so the
  // pipeline never finalises its elements while the I/O procedure may still push into them.
  std::lock_guard lifecycle(lifecycleMutex);
  // The exchange under the lifecycle lock lets exactly one caller tear down and return true; every
  // later caller sees false and returns false.
  if (!isRunning.exchange(false)) return false;
  tearDown();
  return true;
}

void SystemAudioSourceCoreTaps::tearDown() {
  captureHalted = true;
  stopWatchdog();
  // Listeners are removed before the device is stopped and destroyed, so no HAL notification
  // handler runs against resources being released below.
  removeListeners();

  const AudioObjectID device = aggregateDeviceID;
  if (device != 0) {
    // A failed stop is only logged; the drain wait and destruction still follow.
    const OSStatus status = AudioDeviceStop(device, ioProcID);
    if (status != noErr) LOG(WARNING) << "Failed to stop audio device: OSStatus 0x" << hexText(status);

    // The entry count is kept only for the log and report lines.
    const int32_t entry = inFlight;
    LOG(INFO) << "stop(): entering IOProc drain wait, in-flight=" << entry;
    const auto t0 = timeSource->steadyNow();
    std::unique_lock lock(drainMutex);
    // Waits on drainCondition under drainMutex until inFlight is 0 or 200 ms pass; on timeout the
    // IOProc and device are still destroyed below.
    const bool drained = timeSource->waitUntil(drainCondition, lock, timeSource->steadyNow() + kDrainTimeout,
                                               [this] { return inFlight == 0; });
    if (drained) {
      LOG(INFO) << "stop(): drained " << entry << " in-flight IOProc invocation(s) in "
                << std::chrono::duration_cast<std::chrono::milliseconds>(timeSource->steadyNow() - t0).count() << "ms";
    } else {
      const int32_t still = inFlight;
      LOG(WARNING) << "stop(): timed out waiting for IOProc to drain after " << kDrainTimeout.count()
                   << "ms — in-flight count at entry: " << entry << ", still in-flight at timeout: " << still
                   << ". Proceeding with teardown; this may indicate a stuck callback.";
      reportWithContext("System audio stop(): IOProc drain timed out",
                        {{"inFlightAtEntry", std::to_string(entry)},
                         {"stillInFlight", std::to_string(still)},
                         {"timeoutMs", std::to_string(kDrainTimeout.count())}},
                        ReporterLevelError);
    }
    // Released before the HAL destroy calls so drainMutex is not held across them.
    lock.unlock();

    // The IOProc is destroyed before the aggregate device it was created on.
    destroyIOProcIfNeeded();
    destroyAggregateDeviceIfNeeded();
  }
  // Outside the device check, so the tap is destroyed even when no aggregate device was created.
  destroyTapIfNeeded();
}

// With no running thread there is nothing to wake or join.
void SystemAudioSourceCoreTaps::stopWatchdog() {
  if (!watchdogThread.joinable()) return;
  {
    // Notifying under watchdogMutex orders the wakeup with the watchdog's own locked wait on
    // watchdogCondition.
    std::lock_guard lock(watchdogMutex);
    watchdogCondition.notify_all();
  }
  // A std::thread cannot join itself (join throws), so when teardown runs on the watchdog thread
  // it is detached instead.
  if (watchdogThread.get_id() == std::this_thread::get_id())
    watchdogThread.detach();
  else
    watchdogThread.join();
}

void SystemAudioSourceCoreTaps::removeListeners() {
  try {
    unregisterDefaultDeviceListener();
  } catch (const std::exception& e) {
    // Logged by the status check; the rest of the teardown must still run.
    report(e);
  }
  unregisterIOStoppedAbnormallyListener();
  unregisterTapFormatListener();
}

// Loops with no overall timeout, logging every second, and returns only once inFlight is 0.
void SystemAudioSourceCoreTaps::waitForIOProcCalls() {
  std::unique_lock lock(drainMutex);
  while (!timeSource->waitUntil(drainCondition, lock, timeSource->steadyNow() + kInFlightWarningInterval,
                                [this] { return inFlight == 0; })) {
    LOG(WARNING) << "~SystemAudioSourceCoreTaps: waiting for " << inFlight.load()
                 << " IOProc invocation(s) still using the source";
  }
}

}  // namespace norva_meetings
