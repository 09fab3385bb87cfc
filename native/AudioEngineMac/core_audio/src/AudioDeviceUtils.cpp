/*
 * Estimates a device's delay in one direction by adding up the Core Audio frame counts behind it
 * and dividing by the nominal sample rate. Those counts are the buffer size, device latency,
 * safety offset and the first stream's latency. The two helpers in the anonymous namespace turn
 * every failed property read into 0, so getDeviceLatency itself never fails; a figure that cannot
 * be read just drops out of the sum.
 */
#include "AudioDeviceUtils.h"

#include <easylogging++.h>

#include <vector>

namespace norva_meetings {

namespace {

// Reads one UInt32 property on the main element of object in the given scope; any status other
// than noErr gives 0.
UInt32 readFrames(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
  UInt32 value = 0;
  UInt32 size = sizeof(value);
  if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != noErr) return 0;
  return value;
}

// The latency of the scope's first stream; a device with several streams in a scope reports the
// same figure for each on every machine we know of.
UInt32 readStreamLatency(AudioDeviceID device, AudioObjectPropertyScope scope) {
  AudioObjectPropertyAddress address{kAudioDevicePropertyStreams, scope, kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  // A size below one AudioStreamID means the scope has no streams, and its stream latency counts
  // as 0.
  if (AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != noErr || size < sizeof(AudioStreamID))
    return 0;
  std::vector<AudioStreamID> streams(size / sizeof(AudioStreamID), 0);
  // The list can change between the size query and this read, so the returned size is checked
  // again to make sure streams[0] was actually written.
  if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, streams.data()) != noErr ||
      size < sizeof(AudioStreamID))
    return 0;
  return readFrames(streams[0], kAudioStreamPropertyLatency, kAudioObjectPropertyScopeGlobal);
}

}  // namespace

// Returns the delay in 100 ns units, for the input scope when isInput is set and the output scope
// otherwise.
double AudioDeviceUtils::getDeviceLatency(AudioDeviceID device, bool isInput) {
  const AudioObjectPropertyScope scope = isInput ? kAudioDevicePropertyScopeInput : kAudioDevicePropertyScopeOutput;
  const UInt32 bufferFrames = readFrames(device, kAudioDevicePropertyBufferFrameSize, scope);
  const UInt32 latencyFrames = readFrames(device, kAudioDevicePropertyLatency, scope);
  const UInt32 safetyOffsetFrames = readFrames(device, kAudioDevicePropertySafetyOffset, scope);
  const UInt32 streamLatencyFrames = readStreamLatency(device, scope);

  // A failed read must not leave the rate undefined: 0 makes the delay visibly non-finite.
  Float64 sampleRate = 0;
  AudioObjectPropertyAddress rateAddress{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain};
  UInt32 size = sizeof(sampleRate);
  if (AudioObjectGetPropertyData(device, &rateAddress, 0, nullptr, &size, &sampleRate) != noErr) sampleRate = 0;

  const UInt32 totalFrames = bufferFrames + latencyFrames + safetyOffsetFrames + streamLatencyFrames;
  // Frames divided by rate gives seconds, and multiplying by 10^7 gives 100 ns units. For example,
  // 1024 frames at 48000 Hz is 0.021333 s, or 213333 units. With a rate of 0 the result is
  // infinity, or NaN when totalFrames is also 0.
  const double delay = static_cast<double>(totalFrames) / sampleRate * 1000 * 1000 * 10;

  LOG(INFO) << (isInput ? "Microphone" : "System Output") << " Delay: " << delay << " 100 ns\n"
            << "Buffer Size Frames: " << bufferFrames << "\n"
            << "Latency Frames: " << latencyFrames << "\n"
            << "Safety Offset Frames: " << safetyOffsetFrames << "\n"
            << "Stream Latency Frames: " << streamLatencyFrames << "\n"
            << "Sample Rate: " << sampleRate << "\n";
  return delay;
}

}  // namespace norva_meetings
