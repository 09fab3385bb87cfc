/*
 * Implements the system-audio helpers declared in the header. They read the current default output
 * device and string properties from the HAL, and turn 32-bit values and stream formats into text
 * for log lines.
 */
#include "system_audio_detail.h"

#include <cstdio>
#include <sstream>

#include "media_pipeline/checks.h"
#include "system_audio_addresses.h"

namespace norva_meetings::system_audio_detail {

AudioDeviceID default_device() {
  AudioDeviceID device = 0;
  UInt32 size = sizeof(device);
  // The system object reports the current default output device. A non-zero status throws through
  // the check, so the zero the variable started with is not handed back as a result.
  NORVA_STATUS_CHECK(AudioObjectGetPropertyData(kAudioObjectSystemObject, &system_audio_addresses::kDefaultOutput, 0,
                                                nullptr, &size, &device),
                     "Failed to get the default audio device");
  return device;
}

std::string getCFStringProperty(AudioObjectID object, AudioObjectPropertySelector selector) {
  const AudioObjectPropertyAddress address = system_audio_addresses::at(selector, system_audio_addresses::kGlobal);
  CFStringRef text = nullptr;
  UInt32 size = sizeof(text);
  // A failed read or a null string yields "" instead of throwing. Otherwise the string is released
  // below whatever the conversion's outcome.
  if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &text) != noErr || text == nullptr) return "";
  char buffer[256];
  // The conversion fails when the text needs more than 255 bytes plus the terminator. Such a value
  // comes back empty rather than cut short.
  const bool converted = CFStringGetCString(text, buffer, sizeof buffer, kCFStringEncodingUTF8);
  CFRelease(text);
  return converted ? std::string(buffer) : std::string();
}

std::string hexText(uint32_t value) {
  char text[9];
  // Nine bytes hold the eight hex digits a 32-bit value can need plus the NUL. For example,
  // 0xffffffff prints as "ffffffff".
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

std::string formatText(const AudioStreamBasicDescription& format) {
  std::ostringstream text;
  text << "sr=" << format.mSampleRate << " ch=" << format.mChannelsPerFrame << " bps=" << format.mBitsPerChannel
       << " flags=0x" << hexText(format.mFormatFlags) << " fmtId=0x" << hexText(format.mFormatID)
       << " bpp=" << format.mBytesPerPacket << " fpp=" << format.mFramesPerPacket << " bpf=" << format.mBytesPerFrame;
  return text.str();
}

}  // namespace norva_meetings::system_audio_detail
