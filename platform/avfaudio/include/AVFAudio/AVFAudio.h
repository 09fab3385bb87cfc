// AVFAudio's formats and PCM buffers, as the recorders use them. Objects are shared pointers, as
// strong references are on the platform.
#pragma once

#include <AVFAudio/AVAudioSettings.h>
#include <CoreAudioTypes/CoreAudioTypes.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

using AVAudioFrameCount = uint32_t;
using AVAudioChannelCount = uint32_t;

enum AVAudioCommonFormat : unsigned long {
  AVAudioOtherFormat = 0,
  AVAudioPCMFormatFloat32 = 1,
  AVAudioPCMFormatFloat64 = 2,
  AVAudioPCMFormatInt16 = 3,
  AVAudioPCMFormatInt32 = 4,
};

class AVAudioFormat {
 public:
  // Null without a description or a rate (a format may have no channel). Linear PCM that is packed and native-endian
  // in one of the common sample types has that common format; anything else is "other".
  static std::shared_ptr<const AVAudioFormat> initWithStreamDescription(const AudioStreamBasicDescription* description);
  // Null for AVAudioOtherFormat, a rate of 0 or no channel.
  static std::shared_ptr<const AVAudioFormat> initWithCommonFormat(AVAudioCommonFormat format, double sampleRate,
                                                                   AVAudioChannelCount channels, bool interleaved);
  // Linear PCM (16-bit signed integer, interleaved and native-endian unless the settings say
  // otherwise) or a compressed format by its ID; null without a positive rate and channel count.
  static std::shared_ptr<const AVAudioFormat> initWithSettings(const AVAudioSettings& settings);

  double sampleRate() const { return description_.mSampleRate; }
  AVAudioChannelCount channelCount() const { return description_.mChannelsPerFrame; }
  AVAudioCommonFormat commonFormat() const { return commonFormat_; }
  bool isInterleaved() const;
  const AudioStreamBasicDescription* streamDescription() const { return &description_; }
  // Format ID, rate and channels; for linear PCM also depth, float, big-endian and non-interleaved.
  AVAudioSettings settings() const;
  // The same samples in the same layout (a mono format is the same interleaved or not).
  bool isEqual(const AVAudioFormat& other) const;

 private:
  explicit AVAudioFormat(const AudioStreamBasicDescription& description);
  AudioStreamBasicDescription description_;
  AVAudioCommonFormat commonFormat_ = AVAudioOtherFormat;
};
using AVAudioFormatPtr = std::shared_ptr<const AVAudioFormat>;

class AVAudioPCMBuffer {
 public:
  // Null for a null format, a format that is not linear PCM, or a capacity whose bytes do not fit
  // in a buffer list. The samples start zeroed; the frame length starts at 0.
  static std::shared_ptr<AVAudioPCMBuffer> initWithPCMFormat(AVAudioFormatPtr format, AVAudioFrameCount frameCapacity);

  const AVAudioFormatPtr& format() const { return format_; }
  AVAudioFrameCount frameCapacity() const { return frameCapacity_; }
  AVAudioFrameCount frameLength() const { return frameLength_; }
  // Also sets every buffer's byte size in the buffer list; a length above the capacity is cut to it.
  void setFrameLength(AVAudioFrameCount frameLength);

  // One pointer per channel, each to frameLength samples spaced `stride` apart (for interleaved
  // formats the pointers lie one sample apart in one buffer); null unless the samples have that type
  // and there is a channel.
  float* const* floatChannelData() const;
  int16_t* const* int16ChannelData() const;
  int32_t* const* int32ChannelData() const;
  size_t stride() const;

  const AudioBufferList* audioBufferList() const;
  AudioBufferList* mutableAudioBufferList();

 private:
  AVAudioPCMBuffer() = default;
  AVAudioFormatPtr format_;
  AVAudioFrameCount frameCapacity_ = 0;
  AVAudioFrameCount frameLength_ = 0;
  std::vector<uint8_t> samples_;
  // Pointers to each channel's first sample, in the type of the samples (the others stay empty).
  std::vector<float*> floatChannels_;
  std::vector<int16_t*> int16Channels_;
  std::vector<int32_t*> int32Channels_;
  std::vector<uint8_t> bufferList_;  // an AudioBufferList with one entry per buffer
};
using AVAudioPCMBufferPtr = std::shared_ptr<AVAudioPCMBuffer>;
