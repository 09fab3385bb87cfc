/*
 * Converts PCM audio from one rate and sample format to another with a Core Audio AudioConverter,
 * then pushes the result to a sink. config builds both stream descriptions and the converter.
 * start sizes the output buffer and resets the timing state. push gathers input until one second
 * of it is buffered and converts that whole block. stop converts the leftover whole frames and
 * drains the converter's tail. Output timestamps begin at the first input packet's timestamp and
 * advance by the frames produced, in 100-ns ticks. A single mutex guards this state in config,
 * start, push and stop.
 */
#include "media_pipeline/resampler_transform.h"

#include <easylogging++.h>

#include <stdexcept>

#include "media_pipeline/checks.h"

namespace norva_meetings {

namespace {

// 10,000,000 ticks per second, so one tick is 100 ns.
constexpr double kTicksPerSecond = 10000000.0;

AudioStreamBasicDescription formatFrom(const MediaTypeDescription& description, const char* unsupported) {
  const AudioDescription& a = description.audioDesc;
  AudioStreamBasicDescription format{};
  format.mSampleRate = a.sampleRate;
  format.mFormatID = kAudioFormatLinearPCM;
  // sampleFormat 0 means packed float and 1 means packed signed integer. Any other value throws
  // with the caller's message.
  if (a.sampleFormat == 0) {
    format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  } else if (a.sampleFormat == 1) {
    format.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  } else {
    throw std::runtime_error(unsupported);
  }
  format.mBitsPerChannel = static_cast<UInt32>(a.bitsPerSample);
  format.mChannelsPerFrame = static_cast<UInt32>(a.channels);
  // Interleaved, with one frame per packet. For example, 2 channels at 16 bits give 2 × 2 = 4
  // bytes per frame and per packet.
  format.mBytesPerFrame = static_cast<UInt32>(a.channels) * static_cast<UInt32>(a.bitsPerSample / 8);
  format.mBytesPerPacket = format.mBytesPerFrame;
  format.mFramesPerPacket = 1;
  return format;
}

}  // namespace

ResamplerTransform::ResamplerTransform(const std::shared_ptr<IMediaSink>& sink) : sink(sink) {}

ResamplerTransform::~ResamplerTransform() {
  if (converter != nullptr) AudioConverterDispose(converter);
}

void ResamplerTransform::config(const MediaTypeDescription& input, const MediaTypeDescription& output) {
  if (input.mediaType != MediaType::pcm || output.mediaType != MediaType::pcm) {
    throw std::runtime_error("ResamplerTransform only supports raw PCM format");
  }
  const AudioStreamBasicDescription in = formatFrom(input, "Unsupported input sample format");
  const AudioStreamBasicDescription out = formatFrom(output, "Unsupported output sample format");
  std::lock_guard<std::mutex> lock(mutex);
  // Calling config again disposes of the earlier converter before a new one is made.
  if (converter != nullptr) {
    AudioConverterDispose(converter);
    converter = nullptr;
  }
  inputFormat = in;
  outputFormat = out;
  // Both formats are stored in members first, because the callback and later conversions read
  // inputFormat and outputFormat.
  NORVA_STATUS_CHECK(AudioConverterNew(&inputFormat, &outputFormat, &converter), "Failed to create audio converter");
  // Room for a block and a device buffer, so the real-time path does not allocate.
  inputBuffer.reserve(static_cast<size_t>(inputFormat.mBytesPerFrame * inputFormat.mSampleRate) * 2);
}

void ResamplerTransform::start() {
  std::lock_guard<std::mutex> lock(mutex);
  // Room for four seconds of output. For example, 16 kHz mono 16-bit gives 16000 × 2 × 4 = 128000
  // bytes.
  outputBufferSize = static_cast<UInt32>(outputFormat.mSampleRate * outputFormat.mBytesPerFrame) * 4;
  outputBuffer.resize(outputBufferSize);
  outputBufferList.mNumberBuffers = 1;
  outputBufferList.mBuffers[0].mNumberChannels = outputFormat.mChannelsPerFrame;
  inputBuffer.clear();
  pendingOutputBytes = 0;
  nextOutputTimestamp = 0;
  firstPacket = true;
}

// Hands the converter the whole pending block on its first request. Every later request in the
// same fill gets zero packets with noErr, which the converter takes as the end of input.
OSStatus ResamplerTransform::conversionCallback(AudioConverterRef, UInt32* ioNumberDataPackets, AudioBufferList* ioData,
                                                AudioStreamPacketDescription**, void* userData) {
  auto* input = static_cast<ConversionInput*>(userData);
  ResamplerTransform* self = input->self;
  ioData->mNumberBuffers = 1;
  if (self->inputPending) {
    ioData->mBuffers[0].mNumberChannels = self->inputFormat.mChannelsPerFrame;
    ioData->mBuffers[0].mDataByteSize = input->bytes;
    ioData->mBuffers[0].mData = const_cast<uint8_t*>(input->data);
    const UInt32 bytesPerPacket = self->inputFormat.mBytesPerPacket;
    *ioNumberDataPackets = bytesPerPacket == 0 ? 0 : input->bytes / bytesPerPacket;
    self->inputPending = false;
  } else {
    ioData->mBuffers[0].mDataByteSize = 0;
    ioData->mBuffers[0].mData = nullptr;
    *ioNumberDataPackets = 0;
  }
  return noErr;
}

void ResamplerTransform::convert(const uint8_t* data, UInt32 bytes, const char* what) {
  // Recomputed on every call because stop clears outputBuffer, so a conversion after a restart
  // still has room to write.
  outputBufferSize = static_cast<UInt32>(outputFormat.mSampleRate * outputFormat.mBytesPerFrame) * 4;
  outputBuffer.resize(outputBufferSize);
  outputBufferList.mNumberBuffers = 1;
  outputBufferList.mBuffers[0].mNumberChannels = outputFormat.mChannelsPerFrame;
  outputBufferList.mBuffers[0].mDataByteSize = outputBufferSize;
  outputBufferList.mBuffers[0].mData = outputBuffer.data();
  // On entry this is the capacity in packets; on return it holds the number of packets actually
  // produced.
  UInt32 outputPackets = outputBufferSize / outputFormat.mBytesPerPacket;

  ConversionInput input{this, data, bytes};
  // A call with zero bytes (the flush in stop) sets no pending input, so the callback reports end
  // of input at once and the converter drains its tail.
  inputPending = bytes != 0;
  const OSStatus status = AudioConverterFillComplexBuffer(converter, conversionCallback, &input, &outputPackets,
                                                          &outputBufferList, nullptr);
  // Cleared before the status check, so a throw does not leave input marked as pending.
  inputPending = false;
  NORVA_STATUS_CHECK(status, what);
  pendingOutputBytes = static_cast<uint64_t>(outputPackets) * outputFormat.mBytesPerPacket;
}

void ResamplerTransform::pushPendingOutput(int streamId) {
  if (pendingOutputBytes == 0) return;
  // With no sink the converted audio is discarded, but the timestamp does not advance.
  if (!sink) {
    pendingOutputBytes = 0;
    return;
  }
  auto packet = std::make_shared<MediaPacketSample>();
  packet->timestamp = nextOutputTimestamp;
  packet->data = outputBuffer.data();
  packet->size = pendingOutputBytes;
  sink->push(streamId, packet);  // on a throw the audio and its timestamp stay for the next try
  const uint64_t frames = pendingOutputBytes / outputFormat.mBytesPerFrame;
  // For example, 480 frames at 48000 Hz give 480 × 10,000,000 / 48000 = 100000 ticks, which is 10
  // ms.
  nextOutputTimestamp += static_cast<int64_t>(static_cast<double>(frames) * kTicksPerSecond / outputFormat.mSampleRate);
  pendingOutputBytes = 0;
}

void ResamplerTransform::push(int streamId, const std::shared_ptr<MediaPacketSample>& packet) {
  // This check runs outside the lock, and before a null packet is ignored.
  if (converter == nullptr) throw std::runtime_error("Audio converter not initialized");
  if (!packet) return;
  std::lock_guard<std::mutex> lock(mutex);
  lastStreamId = streamId;
  // Only the first packet after start sets the timeline; later input timestamps are ignored.
  if (firstPacket) {
    nextOutputTimestamp = packet->timestamp;
    firstPacket = false;
  }
  if (packet->size != 0 && packet->data != nullptr) {
    inputBuffer.insert(inputBuffer.end(), packet->data, packet->data + packet->size);
  }
  // Retries output left over from a push whose sink threw, before any new conversion overwrites
  // outputBuffer.
  pushPendingOutput(streamId);

  // One second of input. For example, 48000 Hz stereo float gives 8 × 48000 = 384000 bytes;
  // anything less is left to wait in inputBuffer.
  const auto blockBytes = static_cast<UInt32>(inputFormat.mBytesPerFrame * inputFormat.mSampleRate);
  if (blockBytes == 0 || inputBuffer.size() < blockBytes) return;
  convert(inputBuffer.data(), blockBytes, "Error during audio conversion");
  // The converter has taken the block; its output now waits in pendingOutputBytes.
  inputBuffer.erase(inputBuffer.begin(), inputBuffer.begin() + blockBytes);
  pushPendingOutput(streamId);
}

void ResamplerTransform::stop() {
  std::lock_guard<std::mutex> lock(mutex);
  // The destructor runs on every exit from stop, including throws, so the buffers and pending
  // output are always emptied.
  struct Cleanup {
    ResamplerTransform& self;
    ~Cleanup() {
      self.inputBuffer.clear();
      self.outputBuffer.clear();
      self.pendingOutputBytes = 0;
    }
  } cleanup{*this};
  // If nothing arrived since start, or no converter exists, there is nothing to flush.
  if (converter == nullptr || firstPacket) return;

  pushPendingOutput(lastStreamId);
  const UInt32 frameBytes = inputFormat.mBytesPerFrame;
  // Rounds the buffered bytes down to whole frames. For example, 1003 bytes with 8-byte frames
  // give 1000; the last 3 bytes are discarded by the cleanup.
  const auto remainder =
      static_cast<UInt32>(frameBytes == 0 ? 0 : inputBuffer.size() - inputBuffer.size() % frameBytes);
  if (remainder != 0) {
    convert(inputBuffer.data(), remainder, "Error during audio conversion");
    pushPendingOutput(lastStreamId);
  }
  convert(nullptr, 0, "Error during audio conversion");  // the filter's tail; the converter starts afresh
  pushPendingOutput(lastStreamId);
}

}  // namespace norva_meetings
