// The HAL property addresses the microphone source reads and listens to.
#pragma once

#include <CoreAudio/CoreAudio.h>

namespace norva_meetings::microphone_addresses {

// Global scope, main element: the address form for system-wide and device-wide properties.
constexpr AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}
// Input scope, so format, configuration and latency are read for the device's input side.
constexpr AudioObjectPropertyAddress input(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeInput, kAudioObjectPropertyElementMain};
}

constexpr AudioObjectPropertyAddress kDefaultInput = global(kAudioHardwarePropertyDefaultInputDevice);
constexpr AudioObjectPropertyAddress kStreamFormat = input(kAudioDevicePropertyStreamFormat);
// The nominal sample rate is read at global scope, unlike the input-scoped stream format.
constexpr AudioObjectPropertyAddress kSampleRate = global(kAudioDevicePropertyNominalSampleRate);
constexpr AudioObjectPropertyAddress kStreamConfiguration = input(kAudioDevicePropertyStreamConfiguration);
constexpr AudioObjectPropertyAddress kLatency = input(kAudioDevicePropertyLatency);
// Liveness and running-anywhere are device-wide and so use global scope too.
constexpr AudioObjectPropertyAddress kAlive = global(kAudioDevicePropertyDeviceIsAlive);
constexpr AudioObjectPropertyAddress kRunningSomewhere = global(kAudioDevicePropertyDeviceIsRunningSomewhere);

// The four device properties watched while capturing, in the order they are installed.
constexpr AudioObjectPropertyAddress kWatchedDeviceProperties[] = {kStreamFormat, kSampleRate, kStreamConfiguration,
                                                                   kLatency};

}  // namespace norva_meetings::microphone_addresses
