/*
 * Lists capture devices by reading Core Audio properties of the system object and of each device.
 * Small helpers read a global-scope UInt32, a CFString converted to UTF-8, and the device id
 * array. IsValidCaptureDevice filters ids, and EnumerateCapture walks the list through that
 * filter. GetDefaultCaptureChecked falls back to an EnumerateCapture that stops at the first valid
 * device.
 */
#include "AudioDeviceEnumeratorMac.h"

#include <vector>

namespace norva_meetings {

namespace {

// A name or UID longer than 511 UTF-8 bytes fails conversion, because CFStringGetCString also
// needs room for the terminator.
constexpr CFIndex kTextBufferSize = 512;

bool readU32(AudioObjectID object, AudioObjectPropertySelector selector, UInt32& out) {
  AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  UInt32 size = sizeof(out);
  return AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &out) == noErr;
}

bool readText(uint32_t deviceId, AudioObjectPropertySelector selector, std::string& out) {
  AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  CFStringRef text = nullptr;
  UInt32 size = sizeof(text);
  if (AudioObjectGetPropertyData(deviceId, &address, 0, nullptr, &size, &text) != noErr || !text) return false;
  char buffer[kTextBufferSize];
  // The string is released below whether or not conversion succeeds; on failure out keeps its old
  // contents.
  const bool converted = CFStringGetCString(text, buffer, kTextBufferSize, kCFStringEncodingUTF8);
  if (converted) out = buffer;
  CFRelease(text);
  return converted;
}

bool readDeviceList(std::vector<AudioObjectID>& ids) {
  AudioObjectPropertyAddress address{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) != noErr || size == 0)
    return false;
  // The id count comes from the byte size: for example, 40 bytes gives 10 ids. A zero size already
  // returned false, so an empty list counts as a failure.
  ids.assign(size / sizeof(AudioObjectID), 0);
  return AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, ids.data()) == noErr;
}

}  // namespace

bool AudioDeviceEnumeratorMac::IsValidCaptureDevice(uint32_t deviceId) {
  if (deviceId == 0) return false;
  UInt32 value = 0;
  // Each check disqualifies only when its read succeeds and the value matches; a failed read falls
  // through to the next check.
  if (readU32(deviceId, kAudioDevicePropertyDeviceIsHidden, value) && value != 0) return false;
  if (readU32(deviceId, kAudioObjectPropertyClass, value) && value == kAudioAggregateDeviceClassID) return false;
  if (readU32(deviceId, kAudioDevicePropertyTransportType, value) && value == kAudioDeviceTransportTypeVirtual)
    return false;
  AudioObjectPropertyAddress streams{kAudioDevicePropertyStreams, kAudioDevicePropertyScopeInput,
                                     kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  // Only a nonzero input-scope stream list qualifies, so devices with output streams alone are
  // rejected here.
  return AudioObjectGetPropertyDataSize(deviceId, &streams, 0, nullptr, &size) == noErr && size != 0;
}

bool AudioDeviceEnumeratorMac::EnumerateCapture(
    const std::function<bool(uint32_t, const std::string&, const std::string&)>& visit, bool) {
  std::vector<AudioObjectID> ids;
  if (!readDeviceList(ids)) return false;
  for (AudioObjectID id : ids) {
    if (!IsValidCaptureDevice(id)) continue;
    std::string uid, name;
    // Failed UID or name reads are not checked, so visit then gets an empty string for that field.
    GetDeviceUID(id, uid);
    GetDeviceName(id, name);
    if (!visit(id, uid, name)) break;
  }
  return true;
}

bool AudioDeviceEnumeratorMac::GetDeviceUID(uint32_t deviceId, std::string& out) {
  return readText(deviceId, kAudioDevicePropertyDeviceUID, out);
}

bool AudioDeviceEnumeratorMac::GetDeviceName(uint32_t deviceId, std::string& out) {
  return readText(deviceId, kAudioObjectPropertyName, out);
}

uint32_t AudioDeviceEnumeratorMac::GetDefaultCaptureChecked() {
  UInt32 defaultInput = 0;
  // When the default input cannot be read, 0 is returned without trying the fallback.
  if (!readU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, defaultInput)) return 0;
  if (IsValidCaptureDevice(defaultInput)) return defaultInput;
  uint32_t first = 0;
  // The visitor returns false, so the walk stops at the first valid device; first stays 0 when
  // none qualifies or the list cannot be read.
  EnumerateCapture(
      [&](uint32_t id, const std::string&, const std::string&) {
        first = id;
        return false;
      },
      false);
  return first;
}

}  // namespace norva_meetings
