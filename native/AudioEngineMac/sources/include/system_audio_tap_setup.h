// The pieces the system-audio source builds its tap and private aggregate device from: the
// identity of each aggregate device, the two descriptions handed to the HAL and the latency
// clamp. Pure functions, so that what the source asks the HAL for can be checked on its own.
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <cstdint>
#include <memory>
#include <string>

namespace norva_meetings {

struct AggregateDeviceIdentity {
  std::string uid;
  std::string name;
};

// A new identity on every call: "<application>.AudioCaptureDevice.<salt>.<n>" and
// "NorvaAudioCaptureDevice <salt>.<n>", where the salt (16 lower-case hex digits) is drawn once per
// process and n counts from 0. No two aggregate devices, of this process or another, share a UID.
AggregateDeviceIdentity makeAggregateDeviceIdentity();

// A private, exclusive, unmuted stereo tap of every process, named after the aggregate device.
CATapDescription makeProcessTapDescription(const std::string& aggregateUid);

struct CFReleaser {
  void operator()(CFTypeRef object) const {
    if (object) CFRelease(object);
  }
};
using CFDictionaryHolder = std::unique_ptr<const __CFDictionary, CFReleaser>;

// The private aggregate device that carries the tap with the given UUID, drift-compensated at
// the highest quality, not started by the tap.
CFDictionaryHolder makeAggregateDeviceDescription(const AggregateDeviceIdentity& identity, const std::string& tapUuid);

// The delay added to every stamp: the larger of the two devices' latencies (100-ns ticks), at
// least 10 ms, at most 100 ms above 8 kHz and 400 ms at 8 kHz or less. A latency that is no
// number counts as none.
double clampCaptureLatency(double aggregateLatency, double outputLatency, int32_t sampleRate);

}  // namespace norva_meetings
