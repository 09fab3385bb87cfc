// The HAL property addresses the system-audio source reads and listens to.
#pragma once

#include <CoreAudio/CoreAudio.h>

namespace norva_meetings::system_audio_addresses {

// Every address built here uses the main element, so the constants below differ only in selector
// and scope. Being constexpr, they are fixed at compile time and can be passed by address to HAL
// calls.
constexpr AudioObjectPropertyAddress at(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

constexpr AudioObjectPropertyScope kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyScope kOutput = kAudioObjectPropertyScopeOutput;
constexpr AudioObjectPropertyScope kInput = kAudioObjectPropertyScopeInput;

// The tap.
constexpr AudioObjectPropertyAddress kTapFormat = at(kAudioTapPropertyFormat, kOutput);
// The aggregate device.
constexpr AudioObjectPropertyAddress kSampleRate = at(kAudioDevicePropertyNominalSampleRate, kGlobal);
constexpr AudioObjectPropertyAddress kOutputConfiguration = at(kAudioDevicePropertyStreamConfiguration, kOutput);
// The same selector under the output and input scopes gives two distinct addresses, so each
// direction's stream format is read separately.
constexpr AudioObjectPropertyAddress kOutputFormat = at(kAudioDevicePropertyStreamFormat, kOutput);
constexpr AudioObjectPropertyAddress kInputFormat = at(kAudioDevicePropertyStreamFormat, kInput);
constexpr AudioObjectPropertyAddress kIOStoppedAbnormally = at(kAudioDevicePropertyIOStoppedAbnormally, kGlobal);
// The system object and the default output device.
constexpr AudioObjectPropertyAddress kDefaultOutput = at(kAudioHardwarePropertyDefaultOutputDevice, kGlobal);
// Transport type and running-somewhere are device selectors, so these two addresses are used on a
// device's ID rather than on the system object.
constexpr AudioObjectPropertyAddress kTransportType = at(kAudioDevicePropertyTransportType, kGlobal);
constexpr AudioObjectPropertyAddress kRunningSomewhere = at(kAudioDevicePropertyDeviceIsRunningSomewhere, kGlobal);

}  // namespace norva_meetings::system_audio_addresses
