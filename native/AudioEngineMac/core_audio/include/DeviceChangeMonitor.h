// Tells its owner, through one parameterless callback on Core Audio's notification thread, that the
// set of capture devices may have changed: the device list, the default input, or a capture
// device's name. It carries no device data; the owner reads the devices again.
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "GlobalObjects.h"

namespace norva_meetings {

class DeviceChangeMonitor {
 public:
  using Callback = std::function<void()>;

  explicit DeviceChangeMonitor(GlobalObjects& globalObjects);
  // Stops first: once the listeners are removed (which waits for a call under way) no
  // notification can reach the destroyed monitor. May be called from the callback itself.
  ~DeviceChangeMonitor();
  DeviceChangeMonitor(const DeviceChangeMonitor&) = delete;
  DeviceChangeMonitor& operator=(const DeviceChangeMonitor&) = delete;

  // Does nothing when already running (the new callback is dropped). Never throws: failures are
  // logged and reported, and the flag stays set until stop().
  void start(Callback callback);
  // Removes every listener and forgets the watched devices; does nothing when not running.
  void stop();

 private:
  void registerSystemListeners();
  void unregisterSystemListeners();
  void rebuildPerDeviceNameListeners();
  void unregisterPerDeviceNameListenersLocked();
  void handleSystemPropertyChanged(const AudioObjectPropertyAddress& address);
  void handleDevicePropertyChanged(AudioObjectID device, const AudioObjectPropertyAddress& address);
  void invokeCallback();
  void report(const std::string& message);

  static OSStatus SystemPropertyListener(AudioObjectID object, UInt32 count,
                                         const AudioObjectPropertyAddress* addresses, void* clientData);
  static OSStatus DevicePropertyListener(AudioObjectID object, UInt32 count,
                                         const AudioObjectPropertyAddress* addresses, void* clientData);

  struct ListenerCall;

  GlobalObjects& globalObjects;
  std::atomic<bool> running{false};
  std::mutex callbackMutex;  // the notification thread copies the callback while start may set it
  Callback callback;
  std::mutex lock;  // guards registeredDevices
  std::unordered_set<AudioObjectID> registeredDevices;
};

}  // namespace norva_meetings
