// The device platform over Core Audio: only the capture flow has devices, every device is "active",
// none has a short name, and the default capture device is the default of both roles.
#pragma once

#include "AudioDevicesPlatform.h"
#include "DeviceChangeMonitor.h"

namespace norva_meetings {

class AudioDevicesPlatformMac : public IAudioDevicesPlatform {
 public:
  explicit AudioDevicesPlatformMac(GlobalObjects& globals) : globals(&globals) {}

  // Devices whose UID cannot be read are left out: they would share one empty key that names no
  // device. Two devices with one UID give one entry, the first in the system's order.
  Snapshot buildSnapshot(const std::wstring& flow, bool first, bool second) override;
  // Always watches the capture devices and the default input, whatever the flow.
  std::unique_ptr<IDeviceChangeMonitor> createMonitor(const std::wstring& flow) override;

 private:
  GlobalObjects* globals;
};

class DeviceChangeMonitorAdapterMac : public IDeviceChangeMonitor {
 public:
  explicit DeviceChangeMonitorAdapterMac(GlobalObjects& globals) : monitor(globals) {}

  void start(std::function<void()> callback) override { monitor.start(std::move(callback)); }
  void stop() override { monitor.stop(); }

 private:
  DeviceChangeMonitor monitor;  // stops itself when destroyed
};

}  // namespace norva_meetings
