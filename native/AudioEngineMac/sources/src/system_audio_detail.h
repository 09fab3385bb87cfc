// Helpers shared by the system-audio source's files: the default output device, string
// properties, and the texts of its log lines and reports.
#pragma once

#include <CoreAudio/CoreAudio.h>
#include <easylogging++.h>

#include <cstdint>
#include <exception>
#include <string>

namespace norva_meetings::system_audio_detail {

// The default output device (the microphone source has its own for the default input). Throws
// through the status check when it cannot be read.
AudioDeviceID default_device();
// A CFString at (selector, 'glob', 0) as UTF-8; "" when it cannot be read or converted. Never throws.
std::string getCFStringProperty(AudioObjectID object, AudioObjectPropertySelector selector);
// Lower-case hexadecimal without leading zeros; a negative status shows as its 32-bit pattern.
std::string hexText(uint32_t value);
// "sr=48000 ch=2 bps=32 flags=0x9 fmtId=0x6c70636d bpp=8 fpp=1 bpf=8"
std::string formatText(const AudioStreamBasicDescription& format);

// Runs the handler of a listener procedure: nothing may leave it for the HAL's notification thread.
template <typename Handler>
OSStatus runListener(const char* listener, Handler&& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    LOG(ERROR) << "Exception in " << listener << ": " << e.what();
  } catch (...) {
    LOG(ERROR) << "Unknown exception in " << listener;
  }
  return noErr;
}

}  // namespace norva_meetings::system_audio_detail
