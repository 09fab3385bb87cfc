// Times and sample buffers as the simulated screen hands them to stream outputs. A sample buffer is
// lent to the output for the duration of its call; what the output keeps, it retains itself.
#pragma once

#include <CoreVideo/CoreVideo.h>

struct CMTime {
  int64_t value;
  int32_t timescale;
  uint32_t flags;
  int64_t epoch;
};

constexpr uint32_t kCMTimeFlags_Valid = 1;

inline CMTime CMTimeMake(int64_t value, int32_t timescale) { return CMTime{value, timescale, kCMTimeFlags_Valid, 0}; }
inline double CMTimeGetSeconds(CMTime time) {
  return time.timescale == 0 ? 0.0 : static_cast<double>(time.value) / time.timescale;
}

struct opaqueCMSampleBuffer;
using CMSampleBufferRef = opaqueCMSampleBuffer*;

extern "C" {
// The frame of a screen sample, not retained for the caller; null for samples without one.
SCSIM_API CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sample);
SCSIM_API CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sample);
}
