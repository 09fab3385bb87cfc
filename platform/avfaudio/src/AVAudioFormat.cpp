#include <AVFAudio/AVFAudio.h>

namespace {

AVAudioCommonFormat commonFormatOf(const AudioStreamBasicDescription& d) {
  const AudioFormatFlags flags = d.mFormatFlags;
  if (d.mFormatID != kAudioFormatLinearPCM || (flags & kAudioFormatFlagIsBigEndian) ||
      !(flags & kAudioFormatFlagIsPacked) || d.mFramesPerPacket != 1)
    return AVAudioOtherFormat;
  const UInt32 samplesPerFrame = (flags & kAudioFormatFlagIsNonInterleaved) ? 1 : d.mChannelsPerFrame;
  if (d.mBytesPerFrame != samplesPerFrame * (d.mBitsPerChannel / 8)) return AVAudioOtherFormat;
  if (flags & kAudioFormatFlagIsFloat) {
    if (d.mBitsPerChannel == 32) return AVAudioPCMFormatFloat32;
    if (d.mBitsPerChannel == 64) return AVAudioPCMFormatFloat64;
  } else if (flags & kAudioFormatFlagIsSignedInteger) {
    if (d.mBitsPerChannel == 16) return AVAudioPCMFormatInt16;
    if (d.mBitsPerChannel == 32) return AVAudioPCMFormatInt32;
  }
  return AVAudioOtherFormat;
}

UInt32 bitsOf(AVAudioCommonFormat format) {
  switch (format) {
    case AVAudioPCMFormatInt16:
      return 16;
    case AVAudioPCMFormatFloat64:
      return 64;
    default:
      return 32;
  }
}

}  // namespace

AVAudioFormat::AVAudioFormat(const AudioStreamBasicDescription& description)
    : description_(description), commonFormat_(commonFormatOf(description)) {}

std::shared_ptr<const AVAudioFormat> AVAudioFormat::initWithStreamDescription(
    const AudioStreamBasicDescription* description) {
  if (!description || !(description->mSampleRate > 0)) return nullptr;
  return std::shared_ptr<const AVAudioFormat>(new AVAudioFormat(*description));
}

std::shared_ptr<const AVAudioFormat> AVAudioFormat::initWithCommonFormat(AVAudioCommonFormat format, double sampleRate,
                                                                         AVAudioChannelCount channels,
                                                                         bool interleaved) {
  if (format == AVAudioOtherFormat || format > AVAudioPCMFormatInt32 || channels == 0) return nullptr;
  AudioStreamBasicDescription d{};
  const UInt32 bits = bitsOf(format);
  d.mSampleRate = sampleRate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = (format == AVAudioPCMFormatFloat32 || format == AVAudioPCMFormatFloat64)
                       ? kAudioFormatFlagIsFloat
                       : kAudioFormatFlagIsSignedInteger;
  d.mFormatFlags |= kAudioFormatFlagIsPacked;
  if (!interleaved) d.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
  d.mFramesPerPacket = 1;
  d.mBytesPerFrame = (interleaved ? channels : 1) * bits / 8;
  d.mBytesPerPacket = d.mBytesPerFrame;
  d.mChannelsPerFrame = channels;
  d.mBitsPerChannel = bits;
  return initWithStreamDescription(&d);
}

bool AVAudioFormat::isInterleaved() const {
  return description_.mChannelsPerFrame > 1 && !(description_.mFormatFlags & kAudioFormatFlagIsNonInterleaved);
}
