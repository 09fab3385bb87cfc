/*
 * Watches Core Audio for changes to the device list, the default input device and the names of
 * valid capture devices, and calls the owner's callback for each change. start stores the
 * callback, adds the two system-object listeners, then adds one name listener per capture device;
 * a device-list change rebuilds those name listeners before the callback runs. The static
 * listeners find the monitor through clientData and guard their loop with a thread-local
 * ListenerCall, so a callback that destroys the monitor stops all further use of it. callbackMutex
 * guards the callback and lock guards registeredDevices; failures are logged and reported, never
 * propagated.
 */
#include "DeviceChangeMonitor.h"

#include <easylogging++.h>

#include <vector>

#include "AudioDeviceEnumeratorMac.h"
#include "ReporterSentry.h"
#include "media_pipeline/checks.h"

namespace norva_meetings {

namespace {

constexpr AudioObjectPropertyAddress kDevicesAddress{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                                     kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kDefaultInputAddress{
    kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kNameAddress{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                                  kAudioObjectPropertyElementMain};

}  // namespace

// A listener call under way on this thread. The owner may destroy the monitor from its callback;
// the destructor then marks the call, which touches the monitor no more.
struct DeviceChangeMonitor::ListenerCall {
  // Pushes this call onto the thread's chain of calls under way; a nested listener call on the
  // same thread links to the one below it through outer.
  explicit ListenerCall(const DeviceChangeMonitor* monitor) : monitor(monitor), outer(current) { current = this; }
  ~ListenerCall() { current = outer; }
  ListenerCall(const ListenerCall&) = delete;
  ListenerCall& operator=(const ListenerCall&) = delete;

  // Marks every call for monitor in this thread's chain, nested ones included; calls running on
  // other threads are not reached.
  static void monitorDestroyed(const DeviceChangeMonitor* monitor) {
    for (ListenerCall* call = current; call != nullptr; call = call->outer)
      if (call->monitor == monitor) call->destroyed = true;
  }

  const DeviceChangeMonitor* monitor;
  bool destroyed = false;
  ListenerCall* outer;
  static thread_local ListenerCall* current;
};

thread_local DeviceChangeMonitor::ListenerCall* DeviceChangeMonitor::ListenerCall::current = nullptr;

DeviceChangeMonitor::DeviceChangeMonitor(GlobalObjects& globalObjects) : globalObjects(globalObjects) {}

// Calls are marked before stop so that a listener whose callback is destroying the monitor leaves
// it alone once the callback returns.
DeviceChangeMonitor::~DeviceChangeMonitor() {
  ListenerCall::monitorDestroyed(this);
  try {
    stop();
  } catch (...) {
    // stop() reports its own failures; nothing may leave a destructor.
  }
}

// Failures of the reporter are swallowed, so the error paths of listeners and of the destructor
// cannot throw.
void DeviceChangeMonitor::report(const std::string& message) {
  try {
    if (globalObjects.reporter) globalObjects.reporter->captureException(message);
  } catch (...) {
  }
}

void DeviceChangeMonitor::start(Callback newCallback) {
  // exchange makes a second start while running return without replacing the callback. If
  // registration throws, running stays true; the error is only logged and reported, and a later
  // start does nothing until stop.
  if (running.exchange(true)) return;
  {
    std::lock_guard guard(callbackMutex);
    // The callback is stored before any listener exists, so the first notification already finds
    // it.
    callback = std::move(newCallback);
  }
  try {
    registerSystemListeners();
    rebuildPerDeviceNameListeners();
    LOG(INFO) << "DeviceChangeMonitor (mac) started.";
  } catch (const std::exception& e) {
    LOG(ERROR) << "DeviceChangeMonitor::start exception: " << e.what();
    report(std::string("DeviceChangeMonitor::start: ") + e.what());
  } catch (...) {
    LOG(ERROR) << "DeviceChangeMonitor::start unknown exception";
    report("DeviceChangeMonitor::start: unknown");
  }
}

void DeviceChangeMonitor::stop() {
  // Only the call that turns running off does the teardown; listeners check running and ignore
  // notifications from here on.
  if (!running.exchange(false)) return;
  try {
    unregisterSystemListeners();
    // Per-device removals and the clear run under lock, the same lock
    // rebuildPerDeviceNameListeners takes, so the two cannot interleave.
    std::lock_guard guard(lock);
    unregisterPerDeviceNameListenersLocked();
    registeredDevices.clear();
    LOG(INFO) << "DeviceChangeMonitor (mac) stopped.";
  } catch (const std::exception& e) {
    LOG(ERROR) << "DeviceChangeMonitor::stop exception: " << e.what();
    report(std::string("DeviceChangeMonitor::stop: ") + e.what());
  } catch (...) {
    LOG(ERROR) << "DeviceChangeMonitor::stop unknown exception";
    report("DeviceChangeMonitor::stop: unknown");
  }
}

void DeviceChangeMonitor::registerSystemListeners() {
  NORVA_STATUS_CHECK(
      AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDevicesAddress, SystemPropertyListener, this),
      "Failed to add system devices listener");
  NORVA_STATUS_CHECK(
      AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDefaultInputAddress, SystemPropertyListener, this),
      "Failed to add default input device listener");
}

void DeviceChangeMonitor::unregisterSystemListeners() {
  // Removal statuses are ignored, so stop carries on whatever each removal returns.
  AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDevicesAddress, SystemPropertyListener, this);
  AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDefaultInputAddress, SystemPropertyListener, this);
}

// The caller must hold lock; the listeners are removed but registeredDevices is not changed here.
void DeviceChangeMonitor::unregisterPerDeviceNameListenersLocked() {
  for (AudioObjectID device : registeredDevices)
    AudioObjectRemovePropertyListener(device, &kNameAddress, DevicePropertyListener, this);
}

void DeviceChangeMonitor::rebuildPerDeviceNameListeners() {
  std::lock_guard guard(lock);
  unregisterPerDeviceNameListenersLocked();

  // When the size read fails or there are no devices, the function returns with the old name
  // listeners removed and none added.
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &kDevicesAddress, 0, nullptr, &size) != noErr ||
      size == 0)
    return;
  std::vector<AudioObjectID> devices(size / sizeof(AudioObjectID), 0);
  // A failed read leaves no devices to listen to.
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &kDevicesAddress, 0, nullptr, &size, devices.data()) !=
      noErr)
    devices.clear();

  AudioDeviceEnumeratorMac enumerator;
  for (AudioObjectID device : devices) {
    // Only devices the enumerator accepts as capture devices get a name listener; a failed add is
    // logged and the device stays out of registeredDevices.
    if (!enumerator.IsValidCaptureDevice(device)) continue;
    const OSStatus status = AudioObjectAddPropertyListener(device, &kNameAddress, DevicePropertyListener, this);
    if (status == noErr)
      registeredDevices.insert(device);
    else
      LOG(WARNING) << "Failed to add name listener for device " << device << ", status: " << status;
  }
}

void DeviceChangeMonitor::invokeCallback() {
  // The callback is copied under callbackMutex and the copy is called unlocked. The callback
  // therefore runs without that mutex held, and the copy stays valid even if the stored callback
  // is replaced meanwhile.
  Callback copy;
  {
    std::lock_guard guard(callbackMutex);
    copy = callback;
  }
  if (copy) copy();
}

void DeviceChangeMonitor::handleSystemPropertyChanged(const AudioObjectPropertyAddress& address) {
  // Checked for each address, since an earlier callback in the same batch may have stopped the
  // monitor.
  if (!running.load(std::memory_order_acquire)) return;
  if (address.mSelector == kAudioHardwarePropertyDevices) {
    LOG(INFO) << "System devices list changed (mac).";
    // Listeners are rebuilt before the owner is told, so devices added by this change already have
    // name listeners when the callback runs.
    rebuildPerDeviceNameListeners();
    invokeCallback();
  } else if (address.mSelector == kAudioHardwarePropertyDefaultInputDevice) {
    LOG(INFO) << "Default input device changed (mac).";
    invokeCallback();
  }
}

void DeviceChangeMonitor::handleDevicePropertyChanged(AudioObjectID device, const AudioObjectPropertyAddress& address) {
  if (!running.load(std::memory_order_acquire) || address.mSelector != kAudioObjectPropertyName) return;
  LOG(INFO) << "Device name changed for id " << device;
  invokeCallback();
}

// Core Audio entry point for changes on the system object. Every path returns 0, and no exception
// leaves it.
OSStatus DeviceChangeMonitor::SystemPropertyListener(AudioObjectID, UInt32 count,
                                                     const AudioObjectPropertyAddress* addresses, void* clientData) {
  auto* self = static_cast<DeviceChangeMonitor*>(clientData);
  if (!self || count == 0 || !self->running.load(std::memory_order_acquire)) return 0;
  // The loop ends as soon as the destructor has marked call, and report is skipped for a destroyed
  // monitor, so self is not touched after its destruction.
  ListenerCall call(self);
  try {
    for (UInt32 i = 0; i < count && !call.destroyed; ++i) self->handleSystemPropertyChanged(addresses[i]);
  } catch (const std::exception& e) {
    LOG(ERROR) << "SystemPropertyListener exception: " << e.what();
    if (!call.destroyed) self->report(std::string("SystemPropertyListener: ") + e.what());
  } catch (...) {
    LOG(ERROR) << "SystemPropertyListener unknown exception";
    if (!call.destroyed) self->report("SystemPropertyListener: unknown");
  }
  return 0;
}

// Same guard pattern as SystemPropertyListener, for name changes; object is the device whose
// property changed.
OSStatus DeviceChangeMonitor::DevicePropertyListener(AudioObjectID object, UInt32 count,
                                                     const AudioObjectPropertyAddress* addresses, void* clientData) {
  auto* self = static_cast<DeviceChangeMonitor*>(clientData);
  if (!self || count == 0 || !self->running.load(std::memory_order_acquire)) return 0;
  ListenerCall call(self);
  try {
    for (UInt32 i = 0; i < count && !call.destroyed; ++i) self->handleDevicePropertyChanged(object, addresses[i]);
  } catch (const std::exception& e) {
    LOG(ERROR) << "DevicePropertyListener exception: " << e.what();
    if (!call.destroyed) self->report(std::string("DevicePropertyListener: ") + e.what());
  } catch (...) {
    LOG(ERROR) << "DevicePropertyListener unknown exception";
    if (!call.destroyed) self->report("DevicePropertyListener: unknown");
  }
  return 0;
}

}  // namespace norva_meetings
