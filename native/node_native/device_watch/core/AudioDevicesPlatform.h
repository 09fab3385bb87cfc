// What the device monitor needs of a platform: snapshots of a flow and change notifications.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "GlobalObjects.h"
#include "Snapshot.h"

namespace norva_meetings {

class IDeviceChangeMonitor {
 public:
  virtual ~IDeviceChangeMonitor() = default;
  // Calls `callback` on the platform's notification thread after each change, until stop().
  virtual void start(std::function<void()> callback) = 0;
  // Once it returns, no callback runs and none is under way.
  virtual void stop() = 0;
};

class IAudioDevicesPlatform {
 public:
  virtual ~IAudioDevicesPlatform() = default;
  // "capture"/"input" or "render"/"output"; the flags are for platforms that use them. Safe to call
  // from several threads at once.
  virtual Snapshot buildSnapshot(const std::wstring& flow, bool first, bool second) = 0;
  // A stopped monitor that reports its own failures through the platform's record.
  virtual std::unique_ptr<IDeviceChangeMonitor> createMonitor(const std::wstring& flow) = 0;
};

// Keeps the record's address: the record must outlive every monitor made from the platform.
std::unique_ptr<IAudioDevicesPlatform> MakeAudioDevicesPlatform(GlobalObjects& globals);

}  // namespace norva_meetings
