// Devices for tests on the simulated audio machine, and the aggregate devices that system-audio
// sources make on it.
#pragma once

#include <CoreAudioSim/Control.h>

#include <string>
#include <vector>

namespace test_support {

inline coreaudio_sim::SignalSpec sine(double frequency, double amplitude) {
  coreaudio_sim::SignalSpec signal;
  signal.kind = coreaudio_sim::SignalSpec::Kind::Sine;
  signal.frequency = frequency;
  signal.amplitude = amplitude;
  return signal;
}

// A float microphone with the given input channels (and nothing on the output side), hearing a
// 1 kHz sine at half scale.
inline coreaudio_sim::DeviceSpec microphone(const std::string& uid, UInt32 channels = 1, double rate = 48000.0) {
  coreaudio_sim::DeviceSpec spec;
  spec.uid = uid;
  spec.name = uid + " name";
  spec.input.channels = channels;
  spec.sampleRate = rate;
  spec.signal = sine(1000.0, 0.5);
  return spec;
}

// Stereo speakers (output only).
inline coreaudio_sim::DeviceSpec speakers(const std::string& uid, double rate = 48000.0) {
  coreaudio_sim::DeviceSpec spec;
  spec.uid = uid;
  spec.name = uid + " name";
  spec.output.channels = 2;
  spec.sampleRate = rate;
  return spec;
}

struct Aggregate {
  AudioObjectID id = 0;
  std::string uid;
};

// The aggregate devices that exist, in the order they were made.
inline std::vector<Aggregate> aggregates() {
  std::vector<Aggregate> out;
  for (AudioObjectID id : coreaudio_sim::deviceList()) {
    const AudioObjectPropertyAddress classAddress{kAudioObjectPropertyClass, kAudioObjectPropertyScopeGlobal, 0};
    AudioClassID classId = 0;
    UInt32 size = sizeof(classId);
    if (AudioObjectGetPropertyData(id, &classAddress, 0, nullptr, &size, &classId) != noErr ||
        classId != kAudioAggregateDeviceClassID)
      continue;
    const AudioObjectPropertyAddress uidAddress{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0};
    CFStringRef uid = nullptr;
    size = sizeof(uid);
    if (AudioObjectGetPropertyData(id, &uidAddress, 0, nullptr, &size, &uid) != noErr || uid == nullptr) continue;
    char text[256] = {};
    CFStringGetCString(uid, text, sizeof text, kCFStringEncodingUTF8);
    CFRelease(uid);
    out.push_back({id, text});
  }
  return out;
}

}  // namespace test_support
