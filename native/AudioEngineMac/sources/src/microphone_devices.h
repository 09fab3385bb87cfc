// Device look-ups of the microphone source: which devices may be captured from, the default input,
// a device by UID, and a device's UID and name, each with the source's own log lines.
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <optional>
#include <string>

namespace norva_meetings::microphone_devices {

// Not 0, not hidden, not an aggregate, not on the virtual transport, and with input streams. A
// property that cannot be read does not disqualify a device; each rejection is logged.
bool is_valid_capture_device(AudioDeviceID id);
// The system's default input when valid, else the first valid capture device. Throws on a failed
// read of the default and NoValidDeviceError when no device is usable.
AudioDeviceID default_device();
// The valid capture device with exactly this UID; with an empty UID the first valid device.
std::optional<AudioDeviceID> getDeviceIDByUID(const std::string& uid);
// The UID as UTF-8, "" when it cannot be read.
std::string get_device_uid(AudioDeviceID id);
// The name as UTF-8, "Unknown Device" when it cannot be read.
std::string get_device_name(AudioDeviceID id);

}  // namespace norva_meetings::microphone_devices
