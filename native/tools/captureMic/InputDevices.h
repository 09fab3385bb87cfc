// The capture devices as Core Audio lists them, the system's default input device, and the
// device properties the recorder reads and sets.
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace norva_mic {

struct InputDevice {
  AudioObjectID id = kAudioObjectUnknown;
  std::string name;
  std::string manufacturer;
  int64_t numChannels = 0;
  UInt32 bufferFrameSize = 0;
  AudioStreamBasicDescription audioStreamDescription{};
};

// A failed Core Audio call: "OSStatus was " + the status.
class OSStatusError : public std::runtime_error {
 public:
  explicit OSStatusError(OSStatus status);
  OSStatus status() const { return status_; }

 private:
  OSStatus status_;
};

// 0 passes; anything else throws OSStatusError.
void verifyStatus(OSStatus status);

// The devices with at least one input channel, in the system's order. Throws OSStatusError when
// the device list cannot be read; a device whose details cannot be read (one unplugged during the
// scan) is left out.
std::vector<InputDevice> getInputDevices();

// A device name or manufacturer as read into `size` bytes: the text up to the first zero byte (all
// of it when there is none), as UTF-8 with invalid sequences replaced by U+FFFD.
std::string deviceText(const char* bytes, size_t size);

// None when it cannot be read.
std::optional<AudioObjectID> defaultInputDeviceId();
// Makes the device the system's default input device.
OSStatus setDefaultInputDevice(AudioObjectID device);
// The sum of the channel counts of the device's input stream configuration (0 when unreadable).
int64_t getNumberOfChannels(AudioObjectID device);

}  // namespace norva_mic
