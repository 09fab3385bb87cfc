// The JavaScript class AudioDevicesMonitor: the devices of one flow on demand, and a
// "devicesChanged" event whenever the platform reports a change that alters what it shows.
#pragma once

#include <napi.h>

#include <memory>
#include <mutex>
#include <string>

#include "AudioDevicesPlatform.h"

namespace norva_meetings {

struct EventSubscription;

class AudioDevicesMonitorNode : public Napi::ObjectWrap<AudioDevicesMonitorNode> {
 public:
  static void Init(Napi::Env env, Napi::Object exports);

  explicit AudioDevicesMonitorNode(const Napi::CallbackInfo& info);
  // Stops the change monitor and drops the events still queued.
  ~AudioDevicesMonitorNode() override;

  // Start, stop and changes of the module's record happen one at a time, over every JavaScript
  // thread of the process. The module's initializer and uninitializer hold it for their whole run.
  static std::mutex& lifecycleMutex();
  // Stops every started object of the process, so that none goes on using a record that is about
  // to go. The caller holds lifecycleMutex().
  static void stopAllStarted();

 private:
  Napi::Value Start(const Napi::CallbackInfo& info);
  Napi::Value Stop(const Napi::CallbackInfo& info);
  Napi::Value ListDevices(const Napi::CallbackInfo& info);

  void construct(const Napi::CallbackInfo& info);
  // The platform of the module's record of this moment; false, with a JavaScript error, without one.
  bool makePlatform(Napi::Env env);
  void startMonitoring(const Napi::CallbackInfo& info);
  void stopMonitoringInternal();  // the caller holds lifecycleMutex()
  Snapshot buildSnapshot(bool first, bool second);
  void rebuildSnapshot();
  // On the platform's notification thread.
  void onDeviceTopologyChanged(napi_threadsafe_function events);

  std::wstring flow = L"capture";  // or "render"
  std::unique_ptr<IAudioDevicesPlatform> platform;
  std::shared_ptr<EventSubscription> subscription;  // set exactly while started
  std::mutex mutex;                                 // guards storedSnapshot
  Snapshot storedSnapshot;
};

}  // namespace norva_meetings
