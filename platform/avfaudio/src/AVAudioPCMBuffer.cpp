/*
 * Allocates a PCM buffer for a linear-PCM format as one zeroed byte block. The block holds either
 * one interleaved buffer or one buffer per channel, and an AudioBufferList points into it.
 * Per-channel pointers are kept for the Float32, Int16 and Int32 common formats, and the
 * channel-data accessors return null for any other format. setFrameLength keeps each buffer's
 * mDataByteSize in step with the number of valid frames.
 */
#include <AVFAudio/AVFAudio.h>

#include <algorithm>
#include <limits>

std::shared_ptr<AVAudioPCMBuffer> AVAudioPCMBuffer::initWithPCMFormat(AVAudioFormatPtr format,
                                                                      AVAudioFrameCount frameCapacity) {
  if (!format) return nullptr;
  const AudioStreamBasicDescription& d = *format->streamDescription();
  // A frame size of zero would leave every buffer empty, so such formats are refused.
  if (d.mFormatID != kAudioFormatLinearPCM || d.mBytesPerFrame == 0) return nullptr;
  const bool nonInterleaved = (d.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
  const UInt32 buffers = nonInterleaved ? d.mChannelsPerFrame : 1;
  // Computed in 64 bits so that a capacity times frame size above the 32-bit mDataByteSize limit
  // is refused instead of wrapping.
  const uint64_t bufferBytes = static_cast<uint64_t>(frameCapacity) * d.mBytesPerFrame;
  if (bufferBytes > std::numeric_limits<UInt32>::max()) return nullptr;

  std::shared_ptr<AVAudioPCMBuffer> buffer(new AVAudioPCMBuffer);
  buffer->format_ = std::move(format);
  buffer->frameCapacity_ = frameCapacity;
  // At least one byte, so that data() points somewhere even at zero capacity. For example, 512
  // frames of non-interleaved stereo Float32 give 2048 bytes per buffer and 4096 in all.
  buffer->samples_.assign(std::max<size_t>(1, static_cast<size_t>(bufferBytes) * buffers), 0);
  buffer->bufferList_.assign(AudioBufferListByteSize(buffers), 0);
  auto* list = reinterpret_cast<AudioBufferList*>(buffer->bufferList_.data());
  list->mNumberBuffers = buffers;
  for (UInt32 i = 0; i < buffers; ++i) {
    list->mBuffers[i].mNumberChannels = nonInterleaved ? 1 : d.mChannelsPerFrame;
    list->mBuffers[i].mDataByteSize = 0;
    // Buffer i starts i * bufferBytes bytes into the shared block.
    list->mBuffers[i].mData = buffer->samples_.data() + i * bufferBytes;
  }
  // Channel c starts in its own buffer, or c samples into the one interleaved buffer.
  const size_t sampleBytes = d.mBitsPerChannel / 8;
  for (UInt32 c = 0; c < d.mChannelsPerFrame; ++c) {
    // In interleaved stereo Int16, channel 1 starts 2 bytes in, and stride() tells callers to step
    // by the channel count.
    uint8_t* first = nonInterleaved ? static_cast<uint8_t*>(list->mBuffers[c].mData)
                                    : static_cast<uint8_t*>(list->mBuffers[0].mData) + c * sampleBytes;
    // Float64 and other formats get no channel pointers.
    switch (buffer->format_->commonFormat()) {
      case AVAudioPCMFormatFloat32:
        buffer->floatChannels_.push_back(reinterpret_cast<float*>(first));
        break;
      case AVAudioPCMFormatInt16:
        buffer->int16Channels_.push_back(reinterpret_cast<int16_t*>(first));
        break;
      case AVAudioPCMFormatInt32:
        buffer->int32Channels_.push_back(reinterpret_cast<int32_t*>(first));
        break;
      default:
        break;
    }
  }
  return buffer;
}

void AVAudioPCMBuffer::setFrameLength(AVAudioFrameCount frameLength) {
  // Clamped to the capacity. For example, 100 frames of 8-byte frames set each buffer to 800
  // bytes, since mBytesPerFrame already counts one buffer's frame.
  frameLength_ = std::min(frameLength, frameCapacity_);
  AudioBufferList* list = mutableAudioBufferList();
  for (UInt32 i = 0; i < list->mNumberBuffers; ++i)
    list->mBuffers[i].mDataByteSize = frameLength_ * format_->streamDescription()->mBytesPerFrame;
}

float* const* AVAudioPCMBuffer::floatChannelData() const {
  return floatChannels_.empty() ? nullptr : floatChannels_.data();
}

int16_t* const* AVAudioPCMBuffer::int16ChannelData() const {
  return int16Channels_.empty() ? nullptr : int16Channels_.data();
}

int32_t* const* AVAudioPCMBuffer::int32ChannelData() const {
  return int32Channels_.empty() ? nullptr : int32Channels_.data();
}

// The number of samples between consecutive frames of one channel.
size_t AVAudioPCMBuffer::stride() const { return format_->isInterleaved() ? format_->channelCount() : 1; }

const AudioBufferList* AVAudioPCMBuffer::audioBufferList() const {
  return reinterpret_cast<const AudioBufferList*>(bufferList_.data());
}

AudioBufferList* AVAudioPCMBuffer::mutableAudioBufferList() {
  return reinterpret_cast<AudioBufferList*>(bufferList_.data());
}
