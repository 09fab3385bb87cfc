// AudioConverter over libswresample: the converter keeps one SwrContext for its whole life, so
// the resampling filter's history runs on from one call to the next.
#include "AudioConverter/AudioConverter.h"

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace {

constexpr double kMaxSampleRate = 1536000.0;
constexpr UInt32 kMaxChannels = 64;

struct PcmFormat {
  AVSampleFormat sampleFormat = AV_SAMPLE_FMT_NONE;
  int sampleRate = 0;
  int channels = 0;
  UInt32 bytesPerFrame = 0;
  bool packed24 = false;  // 3-byte samples, carried through libswresample as 32-bit ones
};

OSStatus describe(const AudioStreamBasicDescription& asbd, OSStatus rateError, PcmFormat& out) {
  if (asbd.mFormatID != kAudioFormatLinearPCM) return kAudioConverterErr_FormatNotSupported;
  if (!(asbd.mSampleRate >= 1.0 && asbd.mSampleRate <= kMaxSampleRate)) return rateError;  // NaN too
  const AudioFormatFlags flags = asbd.mFormatFlags;
  if (flags & (kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsNonInterleaved)) {
    return kAudioConverterErr_FormatNotSupported;
  }
  const bool isFloat = (flags & kAudioFormatFlagIsFloat) != 0;
  const bool isSigned = (flags & kAudioFormatFlagIsSignedInteger) != 0;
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
  const UInt32 bytesPerFrame = asbd.mChannelsPerFrame * (asbd.mBitsPerChannel / 8);
  if (asbd.mFramesPerPacket != 1 || asbd.mBytesPerFrame != bytesPerFrame || asbd.mBytesPerPacket != bytesPerFrame) {
    return kAudioConverterErr_FormatNotSupported;
  }
  out.sampleRate = static_cast<int>(std::lround(asbd.mSampleRate));
  out.channels = static_cast<int>(asbd.mChannelsPerFrame);
  out.bytesPerFrame = bytesPerFrame;
  return noErr;
}

OSStatus statusFromAv(int averror) { return averror == AVERROR(ENOMEM) ? kAudio_MemFullError : kAudio_ParamError; }

// Little-endian 24-bit samples to 32-bit ones (the value in the high bytes) and back.
void unpack24(const uint8_t* in, size_t samples, int32_t* out) {
  for (size_t i = 0; i < samples; ++i, in += 3) {
    out[i] = static_cast<int32_t>(static_cast<uint32_t>(in[0]) << 8 | static_cast<uint32_t>(in[1]) << 16 |
                                  static_cast<uint32_t>(in[2]) << 24);
  }
}

void pack24(const int32_t* in, size_t samples, uint8_t* out) {
  for (size_t i = 0; i < samples; ++i, out += 3) {
    // Round to the nearest 24-bit step rather than cutting, saturating at the top.
    const int64_t v = (static_cast<int64_t>(in[i]) + 128) >> 8;
    const auto s = static_cast<uint32_t>(v > 0x7FFFFF ? 0x7FFFFF : v);
    out[0] = static_cast<uint8_t>(s);
    out[1] = static_cast<uint8_t>(s >> 8);
    out[2] = static_cast<uint8_t>(s >> 16);
  }
}

}  // namespace

struct OpaqueAudioConverter {
  PcmFormat in;
  PcmFormat out;
  SwrContext* swr = nullptr;
  std::vector<double> matrix;       // empty when the channel counts match
  std::vector<int32_t> inScratch;   // 24-bit input widened for libswresample
  std::vector<int32_t> outScratch;  // 32-bit output before it is packed to 24 bits

  // swr_convert between the callers' buffers, widening and packing 24-bit samples on the way.
  int convert(uint8_t* dest, int room, const uint8_t* src, int srcFrames) {
    const uint8_t* inPlane = src;
    if (in.packed24 && srcFrames > 0) {
      inScratch.resize(static_cast<size_t>(srcFrames) * in.channels);
      unpack24(src, inScratch.size(), inScratch.data());
      inPlane = reinterpret_cast<const uint8_t*>(inScratch.data());
    }
    uint8_t* outPlane = dest;
    if (out.packed24 && dest != nullptr) {
      outScratch.resize(static_cast<size_t>(room) * out.channels);
      outPlane = reinterpret_cast<uint8_t*>(outScratch.data());
    }
    const int rc = swr_convert(swr, &outPlane, room, src == nullptr ? nullptr : &inPlane, srcFrames);
    if (rc > 0 && out.packed24 && dest != nullptr)
      pack24(outScratch.data(), static_cast<size_t>(rc) * out.channels, dest);
    return rc;
  }

  ~OpaqueAudioConverter() { swr_free(&swr); }

  OSStatus open() {
    swr_free(&swr);
    AVChannelLayout inLayout{};
    AVChannelLayout outLayout{};
    inLayout.order = AV_CHANNEL_ORDER_UNSPEC;
    inLayout.nb_channels = in.channels;
    outLayout.order = AV_CHANNEL_ORDER_UNSPEC;
    outLayout.nb_channels = out.channels;
    int rc = swr_alloc_set_opts2(&swr, &outLayout, out.sampleFormat, out.sampleRate, &inLayout, in.sampleFormat,
                                 in.sampleRate, 0, nullptr);
    if (rc < 0) return statusFromAv(rc);
    if (!matrix.empty()) {
      rc = swr_set_matrix(swr, matrix.data(), in.channels);
      if (rc < 0) return statusFromAv(rc);
    }
    rc = swr_init(swr);
    if (rc < 0) return statusFromAv(rc);
    return noErr;
  }
};

extern "C" {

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
  if (in.channels != out.channels) {
    // matrix[i + inChannels * o] is the weight of input channel i in output channel o.
    if (out.channels == 1) {
      converter->matrix.assign(in.channels, 1.0 / in.channels);
    } else if (in.channels == 1) {
      converter->matrix.assign(out.channels, 1.0);
    } else {
      delete converter;
      return kAudioConverterErr_FormatNotSupported;
    }
  }
  status = converter->open();
  if (status != noErr) {
    delete converter;
    return status;
  }
  *outAudioConverter = converter;
  return noErr;
}

OSStatus AudioConverterDispose(AudioConverterRef inAudioConverter) {
  if (inAudioConverter == nullptr) return kAudio_ParamError;
  delete inAudioConverter;
  return noErr;
}

OSStatus AudioConverterReset(AudioConverterRef inAudioConverter) {
  if (inAudioConverter == nullptr) return kAudio_ParamError;
  return inAudioConverter->open();
}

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
  if (c.swr == nullptr) return kAudio_ParamError;  // a failed Reset left it without a context
  AudioBuffer& outBuffer = outOutputData->mBuffers[0];
  UInt32 capacity = *ioOutputDataPacketSize;
  *ioOutputDataPacketSize = 0;
  if (capacity > outBuffer.mDataByteSize / c.out.bytesPerFrame) {
    capacity = outBuffer.mDataByteSize / c.out.bytesPerFrame;
  }
  if (capacity > 0 && outBuffer.mData == nullptr) return kAudio_ParamError;
  if (capacity > static_cast<UInt32>(INT32_MAX)) capacity = INT32_MAX;

  auto* outBase = static_cast<uint8_t*>(outBuffer.mData);
  UInt32 produced = 0;
  // Non-null with a count of 0: hand out what is buffered without flushing the filter.
  const uint8_t* noInput = reinterpret_cast<const uint8_t*>(&c);
  auto convert = [&](const uint8_t* const* inPlanes, int inFrames) -> OSStatus {
    uint8_t* outPlane = outBase == nullptr ? nullptr : outBase + static_cast<size_t>(produced) * c.out.bytesPerFrame;
    int rc =
        c.convert(outPlane, static_cast<int>(capacity - produced), inPlanes == nullptr ? nullptr : *inPlanes, inFrames);
    if (rc < 0) return statusFromAv(rc);
    produced += static_cast<UInt32>(rc);
    return noErr;
  };

  OSStatus status = noErr;
  if (capacity > 0) status = convert(&noInput, 0);
  bool askedForInput = false;
  bool gotInput = false;
  while (status == noErr && produced < capacity) {
    const double wanted = std::ceil((capacity - produced) * static_cast<double>(c.in.sampleRate) / c.out.sampleRate);
    UInt32 packets = wanted >= 1048576.0 ? 1048576u : static_cast<UInt32>(wanted) + 1;
    AudioBufferList inList{};
    inList.mNumberBuffers = 1;
    inList.mBuffers[0].mNumberChannels = static_cast<UInt32>(c.in.channels);
    AudioStreamPacketDescription* descriptions = nullptr;
    askedForInput = true;
    status = inInputDataProc(inAudioConverter, &packets, &inList, &descriptions, inInputDataProcUserData);
    if (status != noErr || packets == 0) break;
    if (inList.mNumberBuffers < 1 || inList.mBuffers[0].mData == nullptr) {
      status = kAudio_ParamError;
      break;
    }
    const UInt32 available = inList.mBuffers[0].mDataByteSize / c.in.bytesPerFrame;
    const UInt32 frames = packets < available ? packets : available;
    if (frames == 0) {
      status = kAudioConverterErr_InvalidInputSize;
      break;
    }
    gotInput = true;
    const uint8_t* inPlane = static_cast<const uint8_t*>(inList.mBuffers[0].mData);
    status = convert(&inPlane, static_cast<int>(frames));
  }

  if (status == noErr && askedForInput && !gotInput) {
    // End of the stream: let the filter's tail out, then start afresh once it is all out.
    uint8_t* outPlane = outBase == nullptr ? nullptr : outBase + static_cast<size_t>(produced) * c.out.bytesPerFrame;
    const int room = static_cast<int>(capacity - produced);
    int rc = c.convert(outPlane, room, nullptr, 0);
    if (rc < 0) {
      status = statusFromAv(rc);
    } else {
      produced += static_cast<UInt32>(rc);
      if (rc < room) status = c.open();
    }
  }

  *ioOutputDataPacketSize = produced;
  outBuffer.mDataByteSize = produced * c.out.bytesPerFrame;
  (void)outPacketDescription;  // linear PCM carries no packet descriptions
  return status;
}

}  // extern "C"
