// Device listeners of the microphone source, the voice-processing running-state monitor and the
// restart that ends capture and tells the pipeline to rebuild on the device that is now right.
#include <easylogging++.h>

#include <chrono>

#include "MicrophoneAudioSource.h"
#include "media_pipeline/checks.h"
#include "microphone_addresses.h"

namespace norva_meetings {

namespace addresses = microphone_addresses;

namespace {

// Wires the microphone source to Core Audio property notifications and turns them into action. A
// latency change refreshes compensation in place. A format change, the loss of the bound device or
// a default-input change leads to a restart. Each restart path snapshots runGeneration under
// runStateMutex and passes it to restartCapture, which runs runRestart on a detached thread that
// holds a shared_ptr to the source. runRestart stops capture only while that generation is still
// the current run, then reports PotentialDeviceContextSwitch to the finish callback. A separate
// monitor loop polls the device's running-somewhere flag every two seconds while started.
bool readUInt32(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32& value) {
  UInt32 size = sizeof(value);
  return AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) == noErr;
}

}  // namespace

// Listens on the system object rather than a device, so it needs no device id. The flag is set
// only after the check lets control through, so it records a listener that was actually added.
void MicrophoneAudioSource::registerDefaultDeviceListener() {
  NORVA_STATUS_CHECK(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &addresses::kDefaultInput,
                                                    &MicrophoneAudioSource::defaultDeviceChangedCallback, this),
                     "Failed to register default device listener");
  defaultListenerRegistered = true;
}

void MicrophoneAudioSource::registerDevicePropertyListeners() {
  if (deviceId == 0) return;
  // Set first: a failure half-way leaves some installed, and teardown removes all four.
  propertyListenersRegistered = true;
  // These messages are matched to kWatchedDeviceProperties by index, so both arrays must keep the
  // same order and length.
  static const char* const failures[] = {
      "Failed to register stream format listener", "Failed to register sample rate listener",
      "Failed to register stream configuration listener", "Failed to register latency listener"};
  for (size_t i = 0; i < std::size(addresses::kWatchedDeviceProperties); ++i) {
    NORVA_STATUS_CHECK(AudioObjectAddPropertyListener(deviceId, &addresses::kWatchedDeviceProperties[i],
                                                      &MicrophoneAudioSource::devicePropertyChangedCallback, this),
                       failures[i]);
  }
}

void MicrophoneAudioSource::registerDeviceLivenessListener() {
  // The flag makes a second call a no-op, so one device never gets the liveness listener twice.
  if (deviceId == 0 || livenessListenerRegistered) return;
  NORVA_STATUS_CHECK(AudioObjectAddPropertyListener(deviceId, &addresses::kAlive,
                                                    &MicrophoneAudioSource::deviceLivenessCallback, this),
                     "Failed to register device-liveness listener");
  livenessListenerRegistered = true;
}

OSStatus MicrophoneAudioSource::defaultDeviceChangedCallback(AudioObjectID, UInt32 addressCount,
                                                             const AudioObjectPropertyAddress*, void* clientData) {
  // These callbacks are called by the HAL through a C function pointer, so no exception may leave
  // them. A notification with no addresses is ignored.
  if (clientData == nullptr || addressCount == 0) return noErr;
  try {
    static_cast<MicrophoneAudioSource*>(clientData)->handleDefaultDeviceChanged();
  } catch (const std::exception& e) {
    LOG(ERROR) << "Exception in default device listener: " << e.what();
  } catch (...) {
    LOG(ERROR) << "Unknown exception in default device listener";
  }
  return noErr;
}

OSStatus MicrophoneAudioSource::devicePropertyChangedCallback(AudioObjectID, UInt32 addressCount,
                                                              const AudioObjectPropertyAddress* addressList,
                                                              void* clientData) {
  if (clientData == nullptr || addressCount == 0 || addressList == nullptr) return noErr;
  auto* self = static_cast<MicrophoneAudioSource*>(clientData);
  try {
    for (UInt32 i = 0; i < addressCount; ++i) {
      const AudioObjectPropertyAddress& address = addressList[i];
      // One notification can carry several addresses. Each format-type address asks for its own
      // restart, and runRestart lets only the first of them act.
      switch (address.mSelector) {
        case kAudioDevicePropertyLatency: {
          UInt32 frames = 0;
          if (!readUInt32(self->deviceId, address, frames))
            LOG(ERROR) << "Failed to retrieve updated latency value.";
          else
            LOG(INFO) << "Audio latency changed: " << frames
                      << " frames — refreshing compensation in place (no restart).";
          // Runs even when the read failed; the value read here is only logged.
          self->refreshDeviceLatency();
          break;
        }
        case kAudioDevicePropertyNominalSampleRate:
        case kAudioDevicePropertyStreamFormat:
        case kAudioDevicePropertyStreamConfiguration:
          LOG(INFO) << "Device format changed, restarting capture: " << address.mSelector;
          self->restartCurrentRun();
          break;
        default:
          break;
      }
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << "Exception in device property listener: " << e.what();
  } catch (...) {
    LOG(ERROR) << "Unknown exception in device property listener";
  }
  return noErr;
}

OSStatus MicrophoneAudioSource::deviceLivenessCallback(AudioObjectID object, UInt32 addressCount,
                                                       const AudioObjectPropertyAddress* addressList,
                                                       void* clientData) {
  if (clientData == nullptr || addressCount == 0 || addressList == nullptr) return noErr;
  auto* self = static_cast<MicrophoneAudioSource*>(clientData);
  try {
    for (UInt32 i = 0; i < addressCount; ++i) {
      // Only the alive property matters; other addresses in the same notification are skipped.
      if (addressList[i].mSelector != kAudioDevicePropertyDeviceIsAlive) continue;
      UInt32 alive = 0;
      const bool read = readUInt32(object, addressList[i], alive);
      // A failed read counts as dead. The restart happens only for the device this source is bound
      // to, only when it is not tracking the default and only while started.
      if ((!read || alive == 0) && object == self->deviceId && !self->trackingDefault && self->started) {
        LOG(WARNING) << "Bound capture device " << object
                     << " is no longer alive — restarting capture to fall back to default (ENG-2896).";
        self->restartCurrentRun();
      }
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << "Exception in device liveness listener: " << e.what();
  } catch (...) {
    LOG(ERROR) << "Unknown exception in device liveness listener";
  }
  return noErr;
}

void MicrophoneAudioSource::handleDefaultDeviceChanged() {
  LOG(INFO) << "Default input device changed, reconfiguring Audio Unit.";
  // Set on the calling thread before the restart is queued, so it takes effect before runRestart
  // can take lifecycleMutex.
  captureHalted = true;
  uint64_t generation = 0;
  {
    std::lock_guard runState(runStateMutex);
    generation = runGeneration;
    // A change while stopped is remembered, because runRestart will find started false and do
    // nothing for it.
    if (!started) defaultChangedWhileStopped = true;
  }
  restartCapture(generation);
}

void MicrophoneAudioSource::restartCurrentRun() {
  uint64_t generation = 0;
  {
    std::lock_guard runState(runStateMutex);
    generation = runGeneration;
  }
  restartCapture(generation);
}

void MicrophoneAudioSource::restartCapture(uint64_t generation) {
  // The lock fails when no shared_ptr owns the source or the last owner is already gone; then no
  // restart happens.
  std::shared_ptr<MicrophoneAudioSource> self = weak_from_this().lock();
  if (!self) return;
  // Never stop the unit on the notification thread: the restart thread owns a reference, so the
  // source outlives the pipeline dropping its own meanwhile.
  std::thread([self = std::move(self), generation]() mutable {
    try {
      self->runRestart(generation);
    } catch (...) {
      LOG(ERROR) << "Unknown exception in a capture restart.";
    }
    // Drops the reference before the thread ends; if it was the last one, the source is destroyed
    // on this thread.
    self.reset();
  }).detach();
}

void MicrophoneAudioSource::runRestart(uint64_t generation) {
  {
    std::lock_guard lifecycle(lifecycleMutex);
    {
      std::lock_guard runState(runStateMutex);
      // Of several restarts for one event only the first finds capture running and reports; an
      // event from before the current run's start is that start's business.
      if (!started || runGeneration != generation) return;
      // Cleared under runStateMutex, so a second restart for the same generation returns at the
      // check above.
      started = false;
    }
    try {
      stopCapture();
    } catch (const std::exception& e) {
      LOG(ERROR) << "Exception while stopping capture for a restart: " << e.what();
      reportToReporter(e);
    } catch (...) {
      LOG(ERROR) << "Unknown exception while stopping capture for a restart.";
      reportToReporter(std::string("Unknown exception while stopping capture for a restart"));
    }
  }
  try {
    // Called after lifecycleMutex is released, so the finish handler runs without holding it. Only
    // a restart that got past the generation check reaches this call.
    notifyFinish(PotentialDeviceContextSwitch);
  } catch (...) {
    LOG(ERROR) << "Finish callback threw during a capture restart.";
  }
}

void MicrophoneAudioSource::monitorAudioChanges() {
  try {
    // Holds mutex across each poll. wait_for releases it while sleeping, and its predicate ends
    // the wait early once started is cleared and monitorCondition is notified.
    std::unique_lock lock(mutex);
    while (started) {
      monitorDeviceRunningState();
      monitorCondition.wait_for(lock, std::chrono::seconds(2), [this] { return !started.load(); });
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << "Exception in device running-state monitor: " << e.what();
    reportToReporter(e);
  } catch (...) {
    LOG(ERROR) << "Unknown exception in device running-state monitor.";
  }
}

void MicrophoneAudioSource::monitorDeviceRunningState() {
  if (deviceId == 0) {
    LOG(WARNING) << "Cannot monitor device running state, invalid audio device.";
    return;
  }
  UInt32 running = 0;
  UInt32 size = sizeof(running);
  const OSStatus status =
      AudioObjectGetPropertyData(deviceId, &addresses::kRunningSomewhere, 0, nullptr, &size, &running);
  if (status != noErr) {
    LOG(ERROR) << "Failed to get device running state, status: " << status;
    return;
  }
  // Acts only on a change. For example, lastRunningState 1 and running 0 logs Active -> Inactive
  // and stores 0.
  if (running == lastRunningState) return;
  LOG(INFO) << "Audio device running state changed: " << (lastRunningState ? "Active" : "Inactive") << " -> "
            << (running ? "Active" : "Inactive");
  lastRunningState = running;
  // For this unitKind, a device that stopped running anywhere is handled exactly like a
  // default-input change.
  if (unitKind == 2 && running == 0) handleDefaultDeviceChanged();
}

}  // namespace norva_meetings
