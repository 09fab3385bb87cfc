// AudioConverter over libswresample (through SampleConverter): the converter keeps one context for
// its whole life, so the resampling filter's history runs on from one call to the next.
#include "AudioConverter/AudioConverter.h"

#include "AudioConverter/SampleConverter.h"

#include <cmath>
#include <new>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/samplefmt.h>
}

namespace {

// Ceiling for both sample rates; describe reports any rate outside 1 to this value with the error
// the caller passes in, not as a format error.
constexpr double kMaxSampleRate = 1536000.0;
// describe turns a channel count of 0 or above this into FormatNotSupported.
constexpr UInt32 kMaxChannels = 64;

// One side of the converter as checked by describe. The rate is rounded to a whole number, and
// bytesPerFrame is the size of one interleaved frame, which FillComplexBuffer uses to turn buffer
// byte sizes into frame counts.
struct PcmFormat {
  AVSampleFormat sampleFormat = AV_SAMPLE_FMT_NONE;
  int sampleRate = 0;
  int channels = 0;
  UInt32 bytesPerFrame = 0;
  bool packed24 = false;  // 3-byte samples, carried through libswresample as 32-bit ones
};

// Accepts only interleaved, native-endian linear PCM: 32-bit float or 16-, 24- or 32-bit signed
// integers, with one frame per packet and no padding. On failure `out` may be partly written, so
// callers use it only after noErr. Example: stereo 24-bit gives S32 with packed24 set and
// bytesPerFrame 2 * 3 = 6.
OSStatus describe(const AudioStreamBasicDescription& asbd, OSStatus rateError, PcmFormat& out) {
  if (asbd.mFormatID != kAudioFormatLinearPCM) return kAudioConverterErr_FormatNotSupported;
  if (!(asbd.mSampleRate >= 1.0 && asbd.mSampleRate <= kMaxSampleRate)) return rateError;  // NaN too
  const AudioFormatFlags flags = asbd.mFormatFlags;
  if (flags & (kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsNonInterleaved)) {
    return kAudioConverterErr_FormatNotSupported;
  }
  const bool isFloat = (flags & kAudioFormatFlagIsFloat) != 0;
  const bool isSigned = (flags & kAudioFormatFlagIsSignedInteger) != 0;
  // Exactly one of float and signed must be set, so unsigned samples (neither flag) and
  // contradictory flags (both) are refused alike.
  if (isFloat == isSigned) return kAudioConverterErr_FormatNotSupported;
  if (isFloat && asbd.mBitsPerChannel == 32) {
    out.sampleFormat = AV_SAMPLE_FMT_FLT;
  } else if (isSigned && asbd.mBitsPerChannel == 16) {
    out.sampleFormat = AV_SAMPLE_FMT_S16;
  } else if (isSigned && asbd.mBitsPerChannel == 24) {
    out.sampleFormat = AV_SAMPLE_FMT_S32;
    out.packed24 = true;
  } else if (isSigned && asbd.mBitsPerChannel == 32) {
    out.sampleFormat = AV_SAMPLE_FMT_S32;
  } else {
    return kAudioConverterErr_FormatNotSupported;
  }
  if (asbd.mChannelsPerFrame == 0 || asbd.mChannelsPerFrame > kMaxChannels) {
    return kAudioConverterErr_FormatNotSupported;
  }
  // Two channels of 24 bits make 6 bytes, and the description must claim exactly that for frame
  // and packet alike, which rules out padded or 4-byte-aligned 24-bit layouts.
  const UInt32 bytesPerFrame = asbd.mChannelsPerFrame * (asbd.mBitsPerChannel / 8);
  if (asbd.mFramesPerPacket != 1 || asbd.mBytesPerFrame != bytesPerFrame || asbd.mBytesPerPacket != bytesPerFrame) {
    return kAudioConverterErr_FormatNotSupported;
  }
  // lround turns 44100.4 into 44100, so a fractional rate within range is converted at its rounded
  // value.
  out.sampleRate = static_cast<int>(std::lround(asbd.mSampleRate));
  out.channels = static_cast<int>(asbd.mChannelsPerFrame);
  out.bytesPerFrame = bytesPerFrame;
  return noErr;
}

// Only out-of-memory keeps its meaning; every other libswresample error reports as a parameter
// error.
OSStatus statusFromAv(int averror) { return averror == AVERROR(ENOMEM) ? kAudio_MemFullError : kAudio_ParamError; }

}  // namespace

// The object behind AudioConverterRef. The SampleConverter keeps the filter history and the input
// and output counters between FillComplexBuffer calls.
struct OpaqueAudioConverter {
  PcmFormat in;
  PcmFormat out;
  audioconverter::SampleConverter samples;

  // describe refuses non-interleaved data, so the spec built here is always interleaved.
  static audioconverter::SampleSpec specOf(const PcmFormat& f) {
    audioconverter::SampleSpec s;
    s.format = f.sampleFormat;
    s.rate = f.sampleRate;
    s.channels = f.channels;
    s.packed24 = f.packed24;
    return s;
  }

  // A converter without history; also what Reset and the end of a stream do.
  OSStatus open() {
    // configure frees any earlier context first, so on failure the converter is left without one
    // and ready() turns false.
    const int rc = samples.configure(specOf(in), specOf(out));
    return rc < 0 ? statusFromAv(rc) : noErr;
  }
  bool ready() const { return samples.configured(); }
  // Wraps the one interleaved buffer in a one-plane array; a null src stays null so
  // SampleConverter flushes the filter's tail.
  int convert(uint8_t* dest, int room, const uint8_t* src, int srcFrames) {
    return samples.convert(&dest, room, src == nullptr ? nullptr : &src, srcFrames);
  }
};

extern "C" {

// Both descriptions are checked before anything is allocated, source first, so when both are bad
// the source's error is the one returned and *outAudioConverter stays null.
OSStatus AudioConverterNew(const AudioStreamBasicDescription* inSourceFormat,
                           const AudioStreamBasicDescription* inDestinationFormat,
                           AudioConverterRef* outAudioConverter) {
  if (inSourceFormat == nullptr || inDestinationFormat == nullptr || outAudioConverter == nullptr) {
    return kAudio_ParamError;
  }
  *outAudioConverter = nullptr;
  PcmFormat in;
  PcmFormat out;
  OSStatus status = describe(*inSourceFormat, kAudioConverterErr_InputSampleRateOutOfRange, in);
  if (status != noErr) return status;
  status = describe(*inDestinationFormat, kAudioConverterErr_OutputSampleRateOutOfRange, out);
  if (status != noErr) return status;

  auto* converter = new (std::nothrow) OpaqueAudioConverter;
  if (converter == nullptr) return kAudio_MemFullError;
  converter->in = in;
  converter->out = out;
  // Channel counts change only to mono (average) or from mono (copy).
  if (in.channels != out.channels && in.channels != 1 && out.channels != 1) {
    delete converter;
    return kAudioConverterErr_FormatNotSupported;
  }
  // Building the context here makes a setup that libswresample rejects fail at creation rather
  // than at the first fill.
  status = converter->open();
  if (status != noErr) {
    delete converter;
    return status;
  }
  *outAudioConverter = converter;
  return noErr;
}

// Deleting runs ~SampleConverter, which frees the libswresample context.
OSStatus AudioConverterDispose(AudioConverterRef inAudioConverter) {
  if (inAudioConverter == nullptr) return kAudio_ParamError;
  delete inAudioConverter;
  return noErr;
}

// Rebuilds the context from the stored formats, dropping buffered frames, filter history and
// counters. If that fails, FillComplexBuffer refuses the converter until a later Reset succeeds.
OSStatus AudioConverterReset(AudioConverterRef inAudioConverter) {
  if (inAudioConverter == nullptr) return kAudio_ParamError;
  return inAudioConverter->open();
}

// Fills one interleaved buffer in up to three phases: it drains what the converter already holds,
// pulls input sized to the room left, and, when input was asked for but none came, flushes the
// tail. From the drain on, every failure falls through, so the packet count and byte size always
// report what was produced.
OSStatus AudioConverterFillComplexBuffer(AudioConverterRef inAudioConverter,
                                         AudioConverterComplexInputDataProc inInputDataProc,
                                         void* inInputDataProcUserData, UInt32* ioOutputDataPacketSize,
                                         AudioBufferList* outOutputData,
                                         AudioStreamPacketDescription* outPacketDescription) {
  if (inAudioConverter == nullptr || inInputDataProc == nullptr || ioOutputDataPacketSize == nullptr ||
      outOutputData == nullptr || outOutputData->mNumberBuffers < 1) {
    return kAudio_ParamError;
  }
  OpaqueAudioConverter& c = *inAudioConverter;
  if (!c.ready()) return kAudio_ParamError;  // a failed Reset left it without a context
  AudioBuffer& outBuffer = outOutputData->mBuffers[0];
  UInt32 capacity = *ioOutputDataPacketSize;
  *ioOutputDataPacketSize = 0;
  // Capacity is held to the whole frames the buffer holds: 1000 bytes of stereo 16-bit (4 bytes a
  // frame) allow at most 250 frames, whatever the caller asked.
  if (capacity > outBuffer.mDataByteSize / c.out.bytesPerFrame) {
    capacity = outBuffer.mDataByteSize / c.out.bytesPerFrame;
  }
  if (capacity > 0 && outBuffer.mData == nullptr) return kAudio_ParamError;
  // SampleConverter counts frames in int, so larger capacities are cut to INT32_MAX.
  if (capacity > static_cast<UInt32>(INT32_MAX)) capacity = INT32_MAX;

  auto* outBase = static_cast<uint8_t*>(outBuffer.mData);
  UInt32 produced = 0;
  // Non-null with a count of 0: hand out what is buffered without flushing the filter.
  const uint8_t* noInput = reinterpret_cast<const uint8_t*>(&c);
  // Writes after the frames produced so far, with the remaining capacity as room, and adds what
  // was written to produced.
  auto convert = [&](const uint8_t* const* inPlanes, int inFrames) -> OSStatus {
    uint8_t* outPlane = outBase == nullptr ? nullptr : outBase + static_cast<size_t>(produced) * c.out.bytesPerFrame;
    int rc =
        c.convert(outPlane, static_cast<int>(capacity - produced), inPlanes == nullptr ? nullptr : *inPlanes, inFrames);
    if (rc < 0) return statusFromAv(rc);
    produced += static_cast<UInt32>(rc);
    return noErr;
  };

  OSStatus status = noErr;
  // Frames held from earlier input go out first, so no new input is requested while output is
  // already waiting.
  if (capacity > 0) status = convert(&noInput, 0);
  bool askedForInput = false;
  bool gotInput = false;
  while (status == noErr && produced < capacity) {
    // Requests about the input the remaining output needs at the rate ratio, plus one. With 441
    // frames still wanted from 44100 to 48000 Hz: ceil(405.19) = 406, so 407 packets. Large
    // requests are capped at 1048576.
    const double wanted = std::ceil((capacity - produced) * static_cast<double>(c.in.sampleRate) / c.out.sampleRate);
    UInt32 packets = wanted >= 1048576.0 ? 1048576u : static_cast<UInt32>(wanted) + 1;
    AudioBufferList inList{};
    inList.mNumberBuffers = 1;
    inList.mBuffers[0].mNumberChannels = static_cast<UInt32>(c.in.channels);
    AudioStreamPacketDescription* descriptions = nullptr;
    askedForInput = true;
    // The callback may lower packets and point inList at its own buffer. A nonzero status or zero
    // packets ends the pull.
    status = inInputDataProc(inAudioConverter, &packets, &inList, &descriptions, inInputDataProcUserData);
    if (status != noErr || packets == 0) break;
    if (inList.mNumberBuffers < 1 || inList.mBuffers[0].mData == nullptr) {
      status = kAudio_ParamError;
      break;
    }
    const UInt32 available = inList.mBuffers[0].mDataByteSize / c.in.bytesPerFrame;
    // Takes the smaller of the packets claimed and the whole frames in the buffer; a buffer under
    // one frame is an input-size error.
    const UInt32 frames = packets < available ? packets : available;
    if (frames == 0) {
      status = kAudioConverterErr_InvalidInputSize;
      break;
    }
    gotInput = true;
    const uint8_t* inPlane = static_cast<const uint8_t*>(inList.mBuffers[0].mData);
    status = convert(&inPlane, static_cast<int>(frames));
  }

  // Flushes only when no request in this fill delivered input. A fill that got some input and then
  // an empty reply returns without flushing.
  if (status == noErr && askedForInput && !gotInput) {
    // End of the stream: let the filter's tail out, then start afresh once it is all out.
    uint8_t* outPlane = outBase == nullptr ? nullptr : outBase + static_cast<size_t>(produced) * c.out.bytesPerFrame;
    const int room = static_cast<int>(capacity - produced);
    // room is at least 1 here, since input is asked for only while output is short.
    int rc = c.convert(outPlane, room, nullptr, 0);
    if (rc < 0) {
      status = statusFromAv(rc);
    } else {
      produced += static_cast<UInt32>(rc);
      // A flush that leaves room unfilled has given out the whole tail, so reopening clears
      // history and counters for the next stream. A full buffer leaves the rest of the tail for
      // the next call.
      if (rc < room) status = c.open();
    }
  }

  *ioOutputDataPacketSize = produced;
  // produced never exceeds capacity, which was held to mDataByteSize / bytesPerFrame, so this
  // product fits the buffer and UInt32.
  outBuffer.mDataByteSize = produced * c.out.bytesPerFrame;
  (void)outPacketDescription;  // linear PCM carries no packet descriptions
  return status;
}

}  // extern "C"
