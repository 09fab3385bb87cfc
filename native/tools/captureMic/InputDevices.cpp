/*
 * Reads Core Audio object properties to list the devices that have input channels, and to read or
 * set the system's default input. Each listed device first goes through inputChannelsOf, which
 * skips devices with no input channels, and then through readDevice for the rest of its details. A
 * failed status becomes an OSStatusError through verifyStatus, and getInputDevices catches it per
 * device. Name and manufacturer bytes pass through deviceText, which turns them into valid UTF-8.
 */
#include "InputDevices.h"

#include <vector>

namespace norva_mic {

namespace {

// Name and manufacturer are read into a fixed buffer of this many bytes, and textOf passes on no
// more than that.
constexpr size_t kTextBytes = 64;

// Every per-device property here is read at input scope, on the main element.
AudioObjectPropertyAddress inputAddress(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeInput, kAudioObjectPropertyElementMain};
}

// Reads exactly sizeof(T) bytes and returns the status unchecked, so each caller decides whether
// to throw or fall back.
template <class T>
OSStatus read(AudioObjectID object, const AudioObjectPropertyAddress& address, T& value) {
  UInt32 size = sizeof value;
  return AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value);
}

// The input stream configuration's channel count; throws when it cannot be read.
int64_t inputChannelsOf(AudioObjectID device) {
  const AudioObjectPropertyAddress address = inputAddress(kAudioDevicePropertyStreamConfiguration);
  UInt32 size = 0;
  verifyStatus(AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size));
  // Room for at least the list's header, whatever size was reported.
  std::vector<uint8_t> bytes(std::max<size_t>(size, sizeof(AudioBufferList)), 0);
  // The data may come back shorter than the size first reported; `got` holds what was actually
  // filled.
  UInt32 got = size;
  verifyStatus(AudioObjectGetPropertyData(device, &address, 0, nullptr, &got, bytes.data()));
  const auto* list = reinterpret_cast<const AudioBufferList*>(bytes.data());
  const size_t header = offsetof(AudioBufferList, mBuffers);
  // Only buffer entries that lie wholly inside the returned bytes are counted, so a header that
  // claims more buffers is never read past. Example: got = header + 2 * sizeof(AudioBuffer) gives
  // room 2.
  const size_t room = got > header ? (got - header) / sizeof(AudioBuffer) : 0;
  int64_t channels = 0;
  for (size_t i = 0; i < list->mNumberBuffers && i < room; ++i) channels += list->mBuffers[i].mNumberChannels;
  return channels;
}

std::string textOf(AudioObjectID device, AudioObjectPropertySelector selector) {
  char bytes[kTextBytes] = {};
  UInt32 size = sizeof bytes;
  const AudioObjectPropertyAddress address = inputAddress(selector);
  verifyStatus(AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, bytes));
  // Bounded by the buffer, whatever size the call reports back.
  return deviceText(bytes, std::min<size_t>(size, sizeof bytes));
}

InputDevice readDevice(AudioObjectID id, int64_t channels) {
  InputDevice d;
  d.id = id;
  d.numChannels = channels;
  // Any of these four reads can throw, and getInputDevices then leaves the device out.
  verifyStatus(read(id, inputAddress(kAudioDevicePropertyBufferFrameSize), d.bufferFrameSize));
  verifyStatus(read(id, inputAddress(kAudioDevicePropertyStreamFormat), d.audioStreamDescription));
  d.name = textOf(id, kAudioDevicePropertyDeviceName);
  d.manufacturer = textOf(id, kAudioDevicePropertyDeviceManufacturer);
  return d;
}

// Appends code point `cp` as UTF-8.
void appendUtf8(std::string& out, uint32_t cp) {
  // Example: U+FFFD (at least 0x800, below 0x10000) takes the three-byte branch and gives EF BF
  // BD.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

OSStatusError::OSStatusError(OSStatus status)
    : std::runtime_error("OSStatus was " + std::to_string(status)), status_(status) {}

void verifyStatus(OSStatus status) {
  if (status != noErr) throw OSStatusError(status);
}

std::vector<InputDevice> getInputDevices() {
  const AudioObjectPropertyAddress devicesAddress{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                                  kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  verifyStatus(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devicesAddress, 0, nullptr, &size));
  // The read that follows can return fewer ids than were sized for, so the vector is resized to
  // the bytes actually returned. No read is made when the list is empty.
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  size = static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
  if (!ids.empty())
    verifyStatus(AudioObjectGetPropertyData(kAudioObjectSystemObject, &devicesAddress, 0, nullptr, &size, ids.data()));
  ids.resize(size / sizeof(AudioObjectID));
  std::vector<InputDevice> devices;
  for (const AudioObjectID id : ids) {
    // Only kAudioObjectUnknown is skipped here; devices with no input channels are dropped below.
    if (id == kAudioObjectUnknown) continue;
    try {
      const int64_t channels = inputChannelsOf(id);
      if (channels < 1) continue;
      devices.push_back(readDevice(id, channels));
    } catch (const OSStatusError&) {
      // Gone or unreadable: the other devices still count.
    }
  }
  return devices;
}

std::string deviceText(const char* bytes, size_t size) {
  // The text ends at the first zero byte, or at `size` when there is none.
  size_t n = 0;
  while (n < size && bytes[n] != '\0') ++n;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes);
  std::string out;
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    uint32_t cp = 0;
    size_t length = 0;
    uint32_t minimum = 0;
    if (c < 0x80) {
      cp = c;
      length = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      length = 2;
      minimum = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      length = 3;
      minimum = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      length = 4;
      minimum = 0x10000;
    }
    // A sequence cut off by the end of the text is invalid.
    bool valid = length > 0 && i + length <= n;
    for (size_t k = 1; valid && k < length; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Rejects overlong forms, values above U+10FFFF and surrogates. Example: E0 80 80 decodes to
    // 0, below 0x800. It gives one U+FFFD for E0, then one for each 80 byte, three replacements in
    // all.
    valid = valid && cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!valid) {
      appendUtf8(out, 0xFFFD);
      ++i;  // resynchronise on the next byte
      continue;
    }
    appendUtf8(out, cp);
    i += length;
  }
  return out;
}

std::optional<AudioObjectID> defaultInputDeviceId() {
  AudioObjectID id = kAudioObjectUnknown;
  const AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  // A failed read gives none rather than kAudioObjectUnknown.
  if (read(kAudioObjectSystemObject, address, id) != noErr) return std::nullopt;
  return id;
}

OSStatus setDefaultInputDevice(AudioObjectID device) {
  const AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  // The status is returned, not thrown; changeInputDevice prints it.
  return AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, sizeof device, &device);
}

int64_t getNumberOfChannels(AudioObjectID device) {
  try {
    return inputChannelsOf(device);
  } catch (const OSStatusError&) {
    // An unreadable configuration counts as no channels.
    return 0;
  }
}

}  // namespace norva_mic
