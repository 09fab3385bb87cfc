// Times, clocks and sample buffers as the simulated screen hands them to stream outputs. A sample
// buffer is lent to the output for the duration of its call; what the output keeps, it retains or
// copies itself.
#pragma once

#include <CoreAudioTypes/CoreAudioTypes.h>
#include <CoreMedia/CMTime.h>
#include <CoreVideo/CoreVideo.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

using CMItemCount = long;

extern "C" {
// The sum, exact in the common timescale of both (the finer one when no common one fits);
// invalid when either is.
SCSIM_API CMTime CMTimeAdd(CMTime lhs, CMTime rhs);
}

// Clocks. The host time clock counts nanoseconds of the monotonic clock; a stream's clock runs at
// the same rate from an origin of its own, so its times mean nothing on the host clock until
// converted.
struct OpaqueCMClock;
using CMClockRef = std::shared_ptr<const OpaqueCMClock>;

SCSIM_API CMClockRef CMClockGetHostTimeClock();
// Invalid for a null clock.
SCSIM_API CMTime CMClockGetTime(const CMClockRef& clock);
// `time` on `fromClock` as a time on `toClock`, in nanoseconds; invalid when a clock is null or the
// time invalid.
SCSIM_API CMTime CMSyncConvertTime(CMTime time, const CMClockRef& fromClock, const CMClockRef& toClock);

// Format descriptions of audio samples: the stream description of their PCM data.
struct opaqueCMFormatDescription;
using CMFormatDescriptionRef = const opaqueCMFormatDescription*;
using CMAudioFormatDescriptionRef = CMFormatDescriptionRef;

// Attachments as property lists hold them: integers, floating-point numbers and dictionaries of
// numbers (the dictionary representation of a rectangle among them).
using CMNumberDictionary = std::map<std::string, double>;
using CMAttachmentValue = std::variant<int64_t, double, CMNumberDictionary>;
using CMAttachmentDictionary = std::map<std::string, CMAttachmentValue>;
using CMAttachmentArray = std::vector<CMAttachmentDictionary>;

struct opaqueCMSampleBuffer;
using CMSampleBufferRef = opaqueCMSampleBuffer*;

enum : OSStatus {
  kCMSampleBufferError_RequiredParameterMissing = -12731,
  kCMSampleBufferError_BufferNotReady = -12733,
  kCMSampleBufferError_SampleIndexOutOfRange = -12734,
  kCMSampleBufferError_ArrayTooSmall = -12737,
};

extern "C" {
SCSIM_API Boolean CMSampleBufferIsValid(CMSampleBufferRef sample);
// The frame of a screen sample, not retained for the caller; null for samples without one.
SCSIM_API CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sample);
SCSIM_API CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sample);
// Invalid for screen samples; frames / rate for audio samples.
SCSIM_API CMTime CMSampleBufferGetDuration(CMSampleBufferRef sample);
// Frames of an audio sample, 1 for a screen sample.
SCSIM_API CMItemCount CMSampleBufferGetNumSamples(CMSampleBufferRef sample);
// Null for screen samples and audio samples without a format; valid while the sample is.
SCSIM_API CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sample);
SCSIM_API const AudioStreamBasicDescription* CMAudioFormatDescriptionGetStreamBasicDescription(
    CMAudioFormatDescriptionRef description);
// Copies `numFrames` frames from `frameOffset` into the list: one buffer per channel for
// non-interleaved data, one for interleaved; each buffer needs room for the frames and gets its
// byte size set.
SCSIM_API OSStatus CMSampleBufferCopyPCMDataIntoAudioBufferList(CMSampleBufferRef sample, int32_t frameOffset,
                                                                int32_t numFrames, AudioBufferList* bufferList);
// One dictionary per sample; null for samples without attachments (createIfNecessary is ignored).
SCSIM_API const CMAttachmentArray* CMSampleBufferGetSampleAttachmentsArray(CMSampleBufferRef sample,
                                                                           Boolean createIfNecessary);
}
