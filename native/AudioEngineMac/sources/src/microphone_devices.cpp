/*
 * Finds audio devices the microphone source may capture from and reads their identity. deviceList
 * fetches the system's device IDs, is_valid_capture_device filters them, and default_device and
 * getDeviceIDByUID walk the list in the HAL's order to pick one. readUid and get_device_name turn
 * CFString properties into UTF-8. Failed reads of the device list or the default input go through
 * NORVA_STATUS_CHECK, while failed per-device reads are logged and treated as absent.
 */
#include "microphone_devices.h"

#include <easylogging++.h>

#include <memory>
#include <vector>

#include "MicrophoneAudioSource.h"
#include "media_pipeline/checks.h"

namespace norva_meetings::microphone_devices {

namespace {

constexpr AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Reads a fixed-size property into out and is true only on noErr; callers zero out first and use
// it only when this succeeds.
template <typename T>
bool readValue(AudioObjectID object, const AudioObjectPropertyAddress& address, T& out) {
  UInt32 size = sizeof(T);
  return AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &out) == noErr;
}

std::vector<AudioDeviceID> deviceList() {
  const AudioObjectPropertyAddress address = globalAddress(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  NORVA_STATUS_CHECK(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size),
                     "Failed to get the size of the devices property");
  // The byte size becomes a count of 4-byte ids: 24 bytes give 6 devices; with no devices the
  // second read is skipped and the list is empty.
  std::vector<AudioDeviceID> devices(size / sizeof(AudioDeviceID), 0);
  if (devices.empty()) return devices;
  size = static_cast<UInt32>(devices.size() * sizeof(AudioDeviceID));
  NORVA_STATUS_CHECK(AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, devices.data()),
                     "Failed to get the list of audio devices");
  // The second read may write fewer bytes if devices vanished between the two calls; e.g. 16 of 24
  // bytes trims the list to 4 ids.
  devices.resize(size / sizeof(AudioDeviceID));
  return devices;
}

// The UID, or nothing when it cannot be read; the two failures log at the caller's level.
std::optional<std::string> readUid(AudioDeviceID id, el::Level level, const char* readFailure) {
  const AudioObjectPropertyAddress address = globalAddress(kAudioDevicePropertyDeviceUID);
  CFStringRef text = nullptr;
  UInt32 size = sizeof(text);
  if (AudioObjectGetPropertyData(id, &address, 0, nullptr, &size, &text) != noErr || text == nullptr) {
    if (level == el::Level::Error)
      LOG(ERROR) << readFailure << id;
    else
      LOG(WARNING) << readFailure << id;
    return std::nullopt;
  }
  // Worst-case UTF-8 byte count for the string's length, plus one for the terminator.
  const CFIndex capacity = CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8) + 1;
  std::vector<char> buffer(static_cast<size_t>(capacity > 0 ? capacity : 1), '\0');
  const bool converted = CFStringGetCString(text, buffer.data(), capacity, kCFStringEncodingUTF8);
  // The property hands back an owned CFString, so it is released before either return.
  CFRelease(text);
  if (!converted) {
    if (level == el::Level::Error)
      LOG(ERROR) << "CFStringGetCString failed for device UID, id: " << id;
    else
      LOG(WARNING) << "CFStringGetCString failed for device UID, id: " << id;
    return std::nullopt;
  }
  return std::string(buffer.data());
}

}  // namespace

// Checks run in order and the first rejection returns; a check whose property read fails is passed
// over.
bool is_valid_capture_device(AudioDeviceID id) {
  if (id == 0) return false;
  UInt32 hidden = 0;
  if (readValue(id, globalAddress(kAudioDevicePropertyDeviceIsHidden), hidden) && hidden != 0) {
    LOG(INFO) << "Device " << id << " is hidden, skipping";
    return false;
  }
  AudioClassID classId = 0;
  if (readValue(id, globalAddress(kAudioObjectPropertyClass), classId) && classId == kAudioAggregateDeviceClassID) {
    LOG(INFO) << "Device " << id << " is aggregate, skipping";
    return false;
  }
  UInt32 transport = 0;
  if (readValue(id, globalAddress(kAudioDevicePropertyTransportType), transport) &&
      transport == kAudioDeviceTransportTypeVirtual) {
    LOG(INFO) << "Device " << id << " is virtual, skipping";
    return false;
  }
  const AudioObjectPropertyAddress streams{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput,
                                           kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  // Input-scope streams: a size of 0 means the device has no input streams, so output-only devices
  // are rejected.
  if (AudioObjectGetPropertyDataSize(id, &streams, 0, nullptr, &size) != noErr || size == 0) {
    LOG(INFO) << "Device " << id << " has no input streams, skipping";
    return false;
  }
  return true;
}

AudioDeviceID default_device() {
  const AudioObjectPropertyAddress address = globalAddress(kAudioHardwarePropertyDefaultInputDevice);
  AudioDeviceID id = 0;
  UInt32 size = sizeof(id);
  NORVA_STATUS_CHECK(AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &id),
                     "Failed to get default input device");
  // A default of 0 or one failing the checks falls back to the first valid device in list order.
  if (id != 0 && is_valid_capture_device(id)) return id;
  const std::optional<AudioDeviceID> first = getDeviceIDByUID("");
  if (!first) throw NoValidDeviceError();
  return *first;
}

std::optional<AudioDeviceID> getDeviceIDByUID(const std::string& uid) {
  const std::vector<AudioDeviceID> devices = deviceList();
  for (AudioDeviceID id : devices) {
    if (!is_valid_capture_device(id)) continue;
    // An empty UID returns the first valid device without reading any UID.
    if (uid.empty()) return id;
    // A device whose UID cannot be read is skipped rather than ending the search.
    const std::optional<std::string> deviceUid = readUid(id, el::Level::Warning, "Failed to get UID for device id: ");
    if (deviceUid && *deviceUid == uid) return id;
  }
  return std::nullopt;
}

std::string get_device_uid(AudioDeviceID id) {
  // Same read as the search, but failures log at ERROR and yield an empty string.
  return readUid(id, el::Level::Error, "Failed to get device UID for device ID: ").value_or(std::string());
}

std::string get_device_name(AudioDeviceID id) {
  const AudioObjectPropertyAddress address = globalAddress(kAudioObjectPropertyName);
  CFStringRef text = nullptr;
  UInt32 size = sizeof(text);
  if (AudioObjectGetPropertyData(id, &address, 0, nullptr, &size, &text) == noErr && text != nullptr) {
    // Fixed 256-byte buffer: a name whose UTF-8 form does not fit fails conversion and falls
    // through to "Unknown Device".
    char buffer[256] = {};
    const bool converted = CFStringGetCString(text, buffer, sizeof(buffer), kCFStringEncodingUTF8);
    CFRelease(text);
    if (converted) return std::string(buffer);
  }
  LOG(ERROR) << "Failed to get device name for device ID: " << id;
  return "Unknown Device";
}

}  // namespace norva_meetings::microphone_devices
