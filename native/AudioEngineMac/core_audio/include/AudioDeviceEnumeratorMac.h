// The devices the system accepts as capture devices: their ids, UIDs and names, and a default.
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <cstdint>
#include <functional>
#include <string>

namespace norva_meetings {

class AudioDeviceEnumeratorMac {
 public:
  // Visits valid capture devices in the system's list order until visit returns false. False when
  // the device list cannot be read or is empty. The second argument has no effect.
  bool EnumerateCapture(
      const std::function<bool(uint32_t deviceId, const std::string& uid, const std::string& name)>& visit,
      bool unused);
  // Not 0, not hidden, not an aggregate device, not of virtual transport, with input streams. A
  // hidden, class or transport read that fails does not disqualify the device.
  bool IsValidCaptureDevice(uint32_t deviceId);
  bool GetDeviceUID(uint32_t deviceId, std::string& out);
  bool GetDeviceName(uint32_t deviceId, std::string& out);
  // The default input when valid, else the first valid capture device, else 0 (also when the
  // default input cannot be read).
  uint32_t GetDefaultCaptureChecked();
};

}  // namespace norva_meetings
