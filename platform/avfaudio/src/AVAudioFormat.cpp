/*
 * Builds immutable audio formats from a stream description, from a common sample format or from a
 * settings map, and turns a format back into settings. The factory methods finish through
 * initWithStreamDescription, which refuses a null description or a sample rate that is not
 * positive. The constructor classifies the description once into commonFormat_, so later callers
 * read the stored class instead of working it out again. isEqual compares two descriptions field
 * by field and ignores the non-interleaved flag for mono.
 */
#include <AVFAudio/AVFAudio.h>

namespace {

// Only little-endian, packed linear PCM with one frame per packet qualifies, and its frame size
// must match its sample size. For example, interleaved stereo signed 16-bit needs mBytesPerFrame 4
// and gives Int16. Anything else, such as 24-bit or unsigned 8-bit samples, gives
// AVAudioOtherFormat.
AVAudioCommonFormat commonFormatOf(const AudioStreamBasicDescription& d) {
  const AudioFormatFlags flags = d.mFormatFlags;
  if (d.mFormatID != kAudioFormatLinearPCM || (flags & kAudioFormatFlagIsBigEndian) ||
      !(flags & kAudioFormatFlagIsPacked) || d.mFramesPerPacket != 1)
    return AVAudioOtherFormat;
  // Each buffer of a non-interleaved format holds a single channel, so one frame in it is one
  // sample.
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

// Callers pass a format they have already checked, so Float32 and Int32 both take the 32-bit
// default.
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
  // Written as !(x > 0) so that a NaN rate is refused along with zero and negative rates.
  if (!description || !(description->mSampleRate > 0)) return nullptr;
  return std::shared_ptr<const AVAudioFormat>(new AVAudioFormat(*description));
}

std::shared_ptr<const AVAudioFormat> AVAudioFormat::initWithCommonFormat(AVAudioCommonFormat format, double sampleRate,
                                                                         AVAudioChannelCount channels,
                                                                         bool interleaved) {
  // Also refuses values beyond AVAudioPCMFormatInt32 in the enum's order. The sample rate is
  // checked later, in initWithStreamDescription.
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
  // Float32 stereo takes 2 * 32 / 8 = 8 bytes per frame when interleaved and 4 bytes per buffer
  // frame when not.
  d.mBytesPerFrame = (interleaved ? channels : 1) * bits / 8;
  d.mBytesPerPacket = d.mBytesPerFrame;
  d.mChannelsPerFrame = channels;
  d.mBitsPerChannel = bits;
  return initWithStreamDescription(&d);
}

bool AVAudioFormat::isInterleaved() const {
  // Mono counts as not interleaved, whatever its flags say.
  return description_.mChannelsPerFrame > 1 && !(description_.mFormatFlags & kAudioFormatFlagIsNonInterleaved);
}

std::shared_ptr<const AVAudioFormat> AVAudioFormat::initWithSettings(const AVAudioSettings& settings) {
  // A missing key yields the fallback passed in.
  auto value = [&](const char* key, double fallback) {
    const auto it = settings.find(key);
    return it == settings.end() ? fallback : it->second;
  };
  const double rate = value(AVSampleRateKey, 0);
  const double channels = value(AVNumberOfChannelsKey, 0);
  const double formatID = value(AVFormatIDKey, kAudioFormatLinearPCM);
  // The channel count must be a whole number from 1 to 64, so 2.5 fails the cast comparison. The
  // format ID must fit in 32 bits.
  if (!(rate > 0) || !(channels >= 1 && channels <= 64) || channels != static_cast<UInt32>(channels) ||
      !(formatID >= 0 && formatID <= 0xFFFFFFFFu)) {
    return nullptr;
  }
  AudioStreamBasicDescription d{};
  d.mSampleRate = rate;
  d.mFormatID = static_cast<AudioFormatID>(formatID);
  d.mChannelsPerFrame = static_cast<UInt32>(channels);
  // Compressed formats carry only rate, channels and ID, and every other field stays zero. AAC
  // also gets its 1024 frames per packet.
  if (d.mFormatID != kAudioFormatLinearPCM) {
    if (d.mFormatID == kAudioFormatMPEG4AAC) d.mFramesPerPacket = 1024;
    return initWithStreamDescription(&d);
  }
  // With no bit-depth key the depth is 16.
  const double bits = value(AVLinearPCMBitDepthKey, 16);
  if (!(bits == 8 || bits == 16 || bits == 24 || bits == 32 || bits == 64)) return nullptr;
  d.mBitsPerChannel = static_cast<UInt32>(bits);
  // The float key wins over the sign flag. 8-bit integer PCM gets no sign flag.
  if (value(AVLinearPCMIsFloatKey, 0) != 0) {
    d.mFormatFlags = kAudioFormatFlagIsFloat;
  } else if (d.mBitsPerChannel > 8) {
    d.mFormatFlags = kAudioFormatFlagIsSignedInteger;  // 8-bit linear PCM is unsigned
  }
  d.mFormatFlags |= kAudioFormatFlagIsPacked;
  if (value(AVLinearPCMIsBigEndianKey, 0) != 0) d.mFormatFlags |= kAudioFormatFlagIsBigEndian;
  const bool nonInterleaved = value(AVLinearPCMIsNonInterleaved, 0) != 0;
  if (nonInterleaved) d.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
  d.mFramesPerPacket = 1;
  // For example, 24-bit interleaved stereo gives 2 * 3 = 6 bytes per frame.
  d.mBytesPerFrame = (nonInterleaved ? 1 : d.mChannelsPerFrame) * (d.mBitsPerChannel / 8);
  d.mBytesPerPacket = d.mBytesPerFrame;
  return initWithStreamDescription(&d);
}

// Writes the same keys initWithSettings reads. Linear PCM adds depth and three 0/1 flags, and
// other formats give only ID, rate and channels.
AVAudioSettings AVAudioFormat::settings() const {
  const AudioStreamBasicDescription& d = description_;
  AVAudioSettings s{
      {AVFormatIDKey, d.mFormatID}, {AVSampleRateKey, d.mSampleRate}, {AVNumberOfChannelsKey, d.mChannelsPerFrame}};
  if (d.mFormatID == kAudioFormatLinearPCM) {
    s[AVLinearPCMBitDepthKey] = d.mBitsPerChannel;
    s[AVLinearPCMIsFloatKey] = (d.mFormatFlags & kAudioFormatFlagIsFloat) ? 1 : 0;
    s[AVLinearPCMIsBigEndianKey] = (d.mFormatFlags & kAudioFormatFlagIsBigEndian) ? 1 : 0;
    s[AVLinearPCMIsNonInterleaved] = (d.mFormatFlags & kAudioFormatFlagIsNonInterleaved) ? 1 : 0;
  }
  return s;
}

bool AVAudioFormat::isEqual(const AVAudioFormat& other) const {
  const AudioStreamBasicDescription& a = description_;
  const AudioStreamBasicDescription& b = other.description_;
  AudioFormatFlags flagsA = a.mFormatFlags;
  AudioFormatFlags flagsB = b.mFormatFlags;
  // Only a's count is tested. If b's count differs, the channel comparison below fails anyway.
  if (a.mChannelsPerFrame == 1) {
    flagsA &= ~kAudioFormatFlagIsNonInterleaved;
    flagsB &= ~kAudioFormatFlagIsNonInterleaved;
  }
  // Sample rates must match exactly as doubles.
  return a.mSampleRate == b.mSampleRate && a.mFormatID == b.mFormatID && flagsA == flagsB &&
         a.mBytesPerPacket == b.mBytesPerPacket && a.mFramesPerPacket == b.mFramesPerPacket &&
         a.mBytesPerFrame == b.mBytesPerFrame && a.mChannelsPerFrame == b.mChannelsPerFrame &&
         a.mBitsPerChannel == b.mBitsPerChannel;
}
