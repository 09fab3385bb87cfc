// The liveness watchdog, the default-output listener and the recovery that tears the source down
// and tells the pipeline to rebuild.
#include <easylogging++.h>

#include <string>

#include "SystemAudioSourceCoreTaps.h"
#include "media_pipeline/checks.h"
#include "system_audio_addresses.h"
#include "system_audio_detail.h"

namespace norva_meetings {

namespace addresses = system_audio_addresses;
using namespace system_audio_detail;

namespace {

// Keeps the system-audio source alive after start. livenessWatchdogLoop wakes every two seconds;
// if no buffer has arrived for long enough while the default output runs, it rebuilds through
// triggerStarvationRecovery. After three such rebuilds in a row, it hands over to the
// watchdogGaveUp hook instead. Default-output changes, seen by the listener or by
// followDefaultOutput right after start, go to the defaultOutputChanged hook and to
// triggerRecovery. triggerRecovery lets one recovery at a time run on a detached thread, and
// runRecoveryTask tears down and reports PotentialDeviceContextSwitch when that teardown did work.
constexpr auto kWatchdogInterval = std::chrono::seconds(2);
constexpr uint64_t kNoFirstBufferTicks = 50000000;  // 5 s
constexpr uint64_t kStalledTicks = 80000000;        // 8 s
// Compared with consecutiveRecoveries, which only a delivered buffer resets to zero.
constexpr int32_t kMaxConsecutiveRecoveries = 3;

// What the owner's observer throws stays here: it runs on the HAL's notification thread or in start.
template <typename Call>
void tellObserver(Call&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    LOG(ERROR) << "Device change observer threw: " << e.what();
  } catch (...) {
    LOG(ERROR) << "Device change observer threw an unknown exception";
  }
}

}  // namespace

void SystemAudioSourceCoreTaps::livenessWatchdogLoop() {
  try {
    std::unique_lock lock(watchdogMutex);
    while (isRunning) {
      // Sleeps up to two seconds, waking early once isRunning is cleared and watchdogCondition is
      // notified.
      timeSource->waitUntil(watchdogCondition, lock, timeSource->steadyNow() + kWatchdogInterval,
                            [this] { return !isRunning; });
      if (!isRunning) break;
      // After a halt, the callback does no work, so the silence is expected; the halting cycle
      // already went through invokeErrorCallback.
      if (captureHalted) continue;

      const uint64_t now = timeSource->wallNow();
      const uint64_t last = lastBufferTimestamp.load(std::memory_order_acquire);
      // Before the first buffer, silence is measured from the run's start. A zero reference, or a
      // clock at or behind it, is skipped, which also keeps the unsigned subtraction from
      // wrapping.
      const uint64_t reference = last != 0 ? last : captureStartTime;
      if (reference == 0 || now <= reference) continue;
      const uint64_t silence = now - reference;
      // For example, with no buffer yet, 60,000,000 ticks (6 s) since start passes the 5 s limit.
      // After a buffer has arrived, the same 6 s stays below the 8 s limit.
      if (silence < (last == 0 ? kNoFirstBufferTicks : kStalledTicks)) continue;
      // Nothing playing: silence is what the tap should hear.
      if (!isDefaultOutputDeviceRunningSomewhere()) continue;

      const double silentSeconds = static_cast<double>(silence) / 10000000.0;
      const int32_t recoveries = consecutiveRecoveries.load(std::memory_order_acquire);
      // The counter is static and reset only by a delivered buffer, so it counts rebuilds across
      // successive source objects. After three silent rebuilds, recoveries is 3 and the watchdog
      // gives up.
      if (recoveries >= kMaxConsecutiveRecoveries) {
        LOG(ERROR) << "System audio tap still starved after " << kMaxConsecutiveRecoveries
                   << " rebuilds; giving up watchdog recovery to avoid a loop.";
        reportWithContext(
            "System audio tap unrecoverable after repeated rebuilds",
            {{"consecutiveRecoveries", std::to_string(recoveries)}, {"silentSeconds", std::to_string(silentSeconds)}},
            ReporterLevelError);
        // The owner decides what the recording does without system audio.
        lock.unlock();
        // Called with watchdogMutex released; the loop ends and no rebuild follows.
        if (hooks.watchdogGaveUp) hooks.watchdogGaveUp(recoveries);
        return;
      }
      LOG(ERROR) << "System audio tap starved (" << (last == 0 ? "no first buffer" : "stalled mid-stream") << ") for "
                 << silentSeconds << "s while the output device is active. Rebuilding tap.";
      // Raised before the rebuild, so a new source that again hears nothing sees the higher count.
      consecutiveRecoveries.fetch_add(1, std::memory_order_acq_rel);
      reportWithContext(
          "System audio tap starved while output device active",
          {{"everReceived", last != 0 ? "true" : "false"}, {"silentSeconds", std::to_string(silentSeconds)}},
          ReporterLevelError);
      // The recovery's teardown joins this thread: it must not wait for this lock.
      lock.unlock();
      triggerStarvationRecovery();
      // The watchdog ends here; start creates a new watchdog thread for the next run.
      return;
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << "Liveness watchdog terminated by exception: " << e.what();
    report(e);
  } catch (...) {
    LOG(ERROR) << "Liveness watchdog terminated by unknown exception";
  }
}

bool SystemAudioSourceCoreTaps::isDefaultOutputDeviceRunningSomewhere() {
  try {
    const AudioDeviceID device = default_device();
    // No default device, a failed query or an exception all count as not running, which keeps the
    // watchdog from rebuilding.
    if (device == 0) return false;
    UInt32 running = 0;
    UInt32 size = sizeof(running);
    const OSStatus status =
        AudioObjectGetPropertyData(device, &addresses::kRunningSomewhere, 0, nullptr, &size, &running);
    if (status != noErr) {
      LOG(WARNING) << "Watchdog: failed to query DeviceIsRunningSomewhere: 0x" << hexText(status);
      return false;
    }
    return running != 0;
  } catch (const std::exception& e) {
    LOG(WARNING) << "Watchdog: exception querying output device running state: " << e.what();
  } catch (...) {
    LOG(WARNING) << "Watchdog: unknown exception querying output device running state";
  }
  return false;
}

void SystemAudioSourceCoreTaps::triggerStarvationRecovery() {
  triggerRecovery("triggerStarvationRecovery", "; watchdog starvation handler skipping duplicate trigger");
}

void SystemAudioSourceCoreTaps::triggerRecovery(const char* trigger, const char* duplicateText) {
  // Only the trigger that sets the flag proceeds. Later ones, until the recovery clears it, are
  // counted in droppedTriggers and logged.
  if (recoveryInFlight.exchange(true)) {
    ++droppedTriggers;
    LOG(INFO) << "Pipeline recovery already in flight; trigger=" << trigger << duplicateText;
    return;
  }
  // The task holds only a weak reference, so a queued recovery does not keep the source alive. The
  // dropped count at this moment goes into its logs.
  RecoveryTask task{weakSelf, trigger, droppedTriggers.load()};
  try {
    std::thread([task = std::move(task)] { runRecoveryTask(task); }).detach();
  } catch (const std::exception& e) {
    // Without a thread there is no recovery; a later trigger may try again.
    LOG(ERROR) << "Failed to start the system audio recovery thread; trigger=" << trigger << ": " << e.what();
    report(e);
    // std::thread throws std::system_error when it cannot start a thread; the flag is cleared here
    // because no recovery thread exists to clear it.
    recoveryInFlight = false;
  }
}

void SystemAudioSourceCoreTaps::runRecoveryTask(const RecoveryTask& task) {
  // The only owner this thread has; the destructor may run here when it lets go.
  std::shared_ptr<SystemAudioSourceCoreTaps> self = task.weakSelf.lock();
  if (!self) return;  // gone, or never shared: recovery stays disabled for it
  try {
    // True only when this call did the teardown. The error callback then runs before
    // recoveryInFlight is cleared, so triggers arriving during it are dropped.
    if (self->stopAndReportTornDown()) {
      self->invokeErrorCallback(PotentialDeviceContextSwitch);
      self->recoveryInFlight = false;
    } else {
      self->recoveryInFlight = false;
      LOG(WARNING) << "Recovery trigger did no work (teardown was a no-op: source already stopped, or another thread "
                      "won the race); trigger="
                   << task.trigger << ", droppedTriggers=" << task.droppedTriggersAtStart;
      // Only the first no-op reaches the reporter while noopReported stays set; later ones are
      // only logged.
      if (!self->noopReported.exchange(true)) {
        self->reportWithContext("System audio recovery trigger did no work",
                                {{"trigger", task.trigger},
                                 {"reason", "stopWasNoOp"},
                                 {"droppedTriggers", std::to_string(task.droppedTriggersAtStart)}},
                                ReporterLevelWarning);
      }
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << "Exception in system audio recovery; trigger=" << task.trigger << ": " << e.what();
    self->report(e);
    self->recoveryInFlight = false;
  } catch (...) {
    LOG(ERROR) << "Unknown exception in system audio recovery; trigger=" << task.trigger;
    self->report(std::string("Unknown exception in system audio recovery"));
    self->recoveryInFlight = false;
  }
  self.reset();
}

void SystemAudioSourceCoreTaps::registerDefaultDeviceListener() {
  NORVA_STATUS_CHECK(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &addresses::kDefaultOutput,
                                                    &SystemAudioSourceCoreTaps::defaultDeviceChangedCallback, this),
                     "Failed to register default device listener");
  // Set only after the check, so unregisterDefaultDeviceListener attempts a removal only for a
  // listener that was added.
  defaultListenerRegistered = true;
}

void SystemAudioSourceCoreTaps::unregisterDefaultDeviceListener() {
  if (!defaultListenerRegistered) return;
  NORVA_STATUS_CHECK(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &addresses::kDefaultOutput,
                                                       &SystemAudioSourceCoreTaps::defaultDeviceChangedCallback, this),
                     "Failed to remove default device listener");
  defaultListenerRegistered = false;
}

OSStatus SystemAudioSourceCoreTaps::defaultDeviceChangedCallback(AudioObjectID, UInt32,
                                                                 const AudioObjectPropertyAddress*, void* clientData) {
  if (clientData == nullptr) return noErr;
  return runListener("default output device listener",
                     [&] { static_cast<SystemAudioSourceCoreTaps*>(clientData)->handleDefaultDeviceChanged(); });
}

void SystemAudioSourceCoreTaps::handleDefaultDeviceChanged() {
  LOG(INFO) << "Default output device changed, reconfiguring audio tap.";
  if (hooks.defaultOutputChanged) {
    std::string uid;
    try {
      // If the lookup throws, an empty uid is passed and the observer is still told.
      uid = getCFStringProperty(default_device(), kAudioDevicePropertyDeviceUID);
    } catch (...) {
      uid.clear();
    }
    tellObserver([&] { hooks.defaultOutputChanged(uid, true); });
  }
  // Runs whether or not the hook exists, so a change always asks for a rebuild unless one is
  // already in flight.
  triggerRecovery("handleDefaultDeviceChanged", "; default-device-changed handler skipping duplicate trigger");
}

void SystemAudioSourceCoreTaps::followDefaultOutput() {
  AudioDeviceID current = 0;
  UInt32 size = sizeof(current);
  // Unreadable: no news of a change, so the output of the set-up stands.
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &addresses::kDefaultOutput, 0, nullptr, &size, &current) !=
      noErr)
    current = setupOutput;
  // Compares with the output recorded by setupAudioTap. A default change between set-up and start
  // came before start registered its listener, so it is handled here.
  if (current != setupOutput) {
    LOG(INFO) << "Default output device changed while the audio tap was set up (deviceID=" << setupOutput << " -> "
              << current << ").";
    handleDefaultDeviceChanged();
    return;
  }
  // With no change, the observer learns which output is being followed.
  if (hooks.defaultOutputFollowed) {
    const std::string uid = getCFStringProperty(current, kAudioDevicePropertyDeviceUID);
    tellObserver([&] { hooks.defaultOutputFollowed(uid); });
  }
}

}  // namespace norva_meetings
