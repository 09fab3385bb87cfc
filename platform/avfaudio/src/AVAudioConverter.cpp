/*
 * Converts PCM audio from one format to another on top of an AudioConverter library object that
 * only ever sees interleaved layouts. convertToBuffer stores the caller's input block in Impl,
 * then Impl::fill runs AudioConverterFillComplexBuffer. That call's input callback, Impl::feed,
 * pulls buffers from the block, checks their format against the source format and weaves planar
 * channels into one interleaved run. Planar output is converted into a scratch block and split
 * back into the output buffer's planes afterwards. The block pointer is valid only during one
 * convertToBuffer call, and the last fed buffer stays in Impl so the samples the converter points
 * at outlive feed's return.
 */
#include <AVFAudio/AVAudioConverter.h>
#include <AudioConverter/AudioConverter.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// What the input procedure returns when the block has nothing for now: the call ends with the
// output made so far and the filter keeps its state.
constexpr OSStatus kNoDataNow = 0x6e64616e;       // 'ndan'
// Returned by feed when a supplied buffer's channel count, sample format or rate differs from the
// source format; convertToBuffer reports it as an error.
constexpr OSStatus kFormatMismatch = 0x21666d74;  // '!fmt'

// The same samples laid out interleaved, as the converter takes them.
AudioStreamBasicDescription interleavedOf(const AVAudioFormat& format) {
  AudioStreamBasicDescription d = *format.streamDescription();
  // Clearing the flag alone is not enough, because a planar description gives per-plane byte
  // counts. Example: 2-channel 32-bit planar has mBytesPerFrame 4; interleaved it becomes 2 * (32
  // / 8) = 8.
  if (d.mFormatFlags & kAudioFormatFlagIsNonInterleaved) {
    d.mFormatFlags &= ~static_cast<AudioFormatFlags>(kAudioFormatFlagIsNonInterleaved);
    d.mBytesPerFrame = d.mChannelsPerFrame * (d.mBitsPerChannel / 8);
    d.mBytesPerPacket = d.mBytesPerFrame;
  }
  return d;
}

// A single channel counts as not planar, since its one plane already is the interleaved layout, so
// it skips the weaving.
bool planar(const AVAudioFormat& format) { return format.channelCount() > 1 && !format.isInterleaved(); }

// Wraps an OSStatus in an NSError of the OSStatus domain, with the number in the message.
NSErrorPtr statusError(OSStatus status) {
  auto error = std::make_shared<NSError>();
  error->domain = NSOSStatusErrorDomain;
  error->code = status;
  error->localizedDescription =
      "The operation couldn\u2019t be completed. (OSStatus error " + std::to_string(status) + ".)";
  return error;
}

}  // namespace

// Per-converter state shared between convertToBuffer and the feed callback, which reaches it
// through the user pointer.
struct AVAudioConverter::Impl {
  AudioConverterRef converter = nullptr;
  // Interleaved descriptions given to AudioConverterNew; their mBytesPerFrame sizes every byte
  // count in feed and fill.
  AudioStreamBasicDescription in{};
  AudioStreamBasicDescription out{};
  // The source format that every incoming buffer is checked against.
  AVAudioFormatPtr from;
  // One call of convertToBuffer.
  const AVAudioConverterInputBlock* block = nullptr;
  AVAudioPCMBufferPtr held;  // the buffer handed over last, alive until the next hand-over
  // Weave target for planar input; the converter reads from it, so it must stay untouched until
  // the next feed.
  std::vector<uint8_t> interleaved;
  // Once set, later feeds in the same call give zero packets without asking the block again.
  bool endOfStream = false;
  // Whether any feed in this call handed over samples; this decides whether a second fill is
  // needed to drain the converter.
  bool gaveData = false;

  ~Impl() {
    if (converter) AudioConverterDispose(converter);
  }

  // *packets comes in as the frames the converter wants and goes out as the frames supplied. Zero
  // packets with noErr marks the end of input and makes the converter flush. Zero packets with
  // kNoDataNow stops the fill without ending the stream.
  static OSStatus feed(AudioConverterRef, UInt32* packets, AudioBufferList* data, AudioStreamPacketDescription**,
                       void* user) {
    auto& self = *static_cast<Impl*>(user);
    if (self.endOfStream) {
      *packets = 0;
      return noErr;
    }
    AVAudioConverterInputStatus status = AVAudioConverterInputStatus_HaveData;
    // The request count is only a hint to the block; whatever frameLength the returned buffer has
    // is handed over in full.
    AVAudioPCMBufferPtr buffer = (*self.block)(*packets, &status);
    if (status == AVAudioConverterInputStatus_EndOfStream) {
      self.endOfStream = true;
      *packets = 0;
      return noErr;
    }
    // A status other than HaveData, a missing buffer or an empty buffer all count as having no
    // data for now.
    if (status != AVAudioConverterInputStatus_HaveData || !buffer || buffer->frameLength() == 0) {
      *packets = 0;
      return kNoDataNow;
    }
    const AVAudioFormat& f = *buffer->format();
    // AVAudioOtherFormat is refused even when the source format is AVAudioOtherFormat too.
    if (f.channelCount() != self.from->channelCount() || f.commonFormat() != self.from->commonFormat() ||
        f.sampleRate() != self.from->sampleRate() || f.commonFormat() == AVAudioOtherFormat) {
      *packets = 0;
      return kFormatMismatch;
    }
    // Keeping the buffer keeps its samples alive after feed returns, while the converter still
    // reads them through data.
    self.held = buffer;
    const UInt32 frames = buffer->frameLength();
    const UInt32 frameBytes = self.in.mBytesPerFrame;
    const AudioBufferList* source = buffer->audioBufferList();
    void* samples = source->mBuffers[0].mData;
    // Example: 2 channels of 16-bit samples give frameBytes 4 and sampleBytes 2, so channel 1 of
    // frame i lands at byte i*4+2.
    if (planar(f)) {
      // One plane per channel: weave them into frames.
      const UInt32 channels = f.channelCount();
      const UInt32 sampleBytes = frameBytes / channels;
      self.interleaved.resize(static_cast<size_t>(frames) * frameBytes);
      for (UInt32 c = 0; c < channels; ++c) {
        const auto* plane = static_cast<const uint8_t*>(source->mBuffers[c].mData);
        for (UInt32 i = 0; i < frames; ++i)
          std::memcpy(self.interleaved.data() + static_cast<size_t>(i) * frameBytes + c * sampleBytes,
                      plane + static_cast<size_t>(i) * sampleBytes, sampleBytes);
      }
      samples = self.interleaved.data();
    }
    // One buffer is enough, because the in description is interleaved.
    data->mNumberBuffers = 1;
    data->mBuffers[0].mNumberChannels = f.channelCount();
    data->mBuffers[0].mDataByteSize = frames * frameBytes;
    data->mBuffers[0].mData = samples;
    *packets = frames;
    self.gaveData = true;
    return noErr;
  }

  // Converts into `frames` frames of interleaved room at `dest`; returns the status and adds the
  // frames written to `produced`.
  OSStatus fill(uint8_t* dest, UInt32 frames, UInt32& produced) {
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    list.mBuffers[0].mNumberChannels = out.mChannelsPerFrame;
    list.mBuffers[0].mDataByteSize = frames * out.mBytesPerFrame;
    list.mBuffers[0].mData = dest;
    UInt32 packets = frames;
    // packets returns as the number actually written, which can be fewer than asked when feed
    // stops early.
    const OSStatus status = AudioConverterFillComplexBuffer(converter, feed, this, &packets, &list, nullptr);
    produced += packets;
    return status;
  }
};

// Returns null for a missing format or when AudioConverterNew refuses the pair; both sides are
// handed over in their interleaved form.
std::shared_ptr<AVAudioConverter> AVAudioConverter::initFromFormat(AVAudioFormatPtr from, AVAudioFormatPtr to) {
  if (!from || !to) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->in = interleavedOf(*from);
  impl->out = interleavedOf(*to);
  impl->from = from;
  if (AudioConverterNew(&impl->in, &impl->out, &impl->converter) != noErr) return nullptr;
  return std::shared_ptr<AVAudioConverter>(new AVAudioConverter(std::move(from), std::move(to), std::move(impl)));
}

AVAudioConverter::AVAudioConverter(AVAudioFormatPtr from, AVAudioFormatPtr to, std::unique_ptr<Impl> impl)
    : from_(std::move(from)), to_(std::move(to)), impl_(std::move(impl)) {}

AVAudioConverter::~AVAudioConverter() = default;

// Clears the converter's internal state and drops the held input buffer.
void AVAudioConverter::reset() {
  AudioConverterReset(impl_->converter);
  impl_->held.reset();
}

AVAudioConverterOutputStatus AVAudioConverter::convertToBuffer(AVAudioPCMBuffer& outputBuffer, NSErrorPtr* outError,
                                                               const AVAudioConverterInputBlock& inputBlock) {
  Impl& s = *impl_;
  // Every error path empties the output buffer and, if the caller asked, fills in an OSStatus
  // error.
  auto fail = [&](OSStatus status) {
    outputBuffer.setFrameLength(0);
    if (outError) *outError = statusError(status);
    return AVAudioConverterOutputStatus_Error;
  };
  const AVAudioFormat& f = *outputBuffer.format();
  // The output buffer must match the destination format in channels, sample format and rate, and
  // the block must be set; otherwise the call returns kAudio_ParamError.
  if (f.channelCount() != to_->channelCount() || f.commonFormat() != to_->commonFormat() ||
      f.sampleRate() != to_->sampleRate() || !inputBlock)
    return fail(kAudio_ParamError);
  const UInt32 capacity = outputBuffer.frameCapacity();
  // Planar output goes through interleaved scratch and is split into planes afterwards;
  // interleaved output is written straight into the buffer.
  const bool weave = planar(f);
  std::vector<uint8_t> scratch;
  uint8_t* dest = nullptr;
  if (weave) {
    scratch.resize(static_cast<size_t>(capacity) * s.out.mBytesPerFrame);
    dest = scratch.data();
  } else {
    dest = static_cast<uint8_t*>(outputBuffer.mutableAudioBufferList()->mBuffers[0].mData);
  }
  // The block pointer is set only for the fills below and cleared right after them.
  s.block = &inputBlock;
  // End of stream is per call, so a later call asks the block again.
  s.endOfStream = false;
  s.gaveData = false;
  UInt32 produced = 0;
  OSStatus status = s.fill(dest, capacity, produced);
  // Data and the end in one call: the converter saw input, so its tail still waits to come out.
  if (status == noErr && s.endOfStream && s.gaveData && produced < capacity)
    status = s.fill(dest + static_cast<size_t>(produced) * s.out.mBytesPerFrame, capacity - produced, produced);
  s.block = nullptr;
  // kNoDataNow is not an error: the frames made so far are kept, and the call returns InputRanDry.
  if (status != noErr && status != kNoDataNow) return fail(status);
  if (weave) {
    const UInt32 channels = f.channelCount();
    const UInt32 sampleBytes = s.out.mBytesPerFrame / channels;
    AudioBufferList* list = outputBuffer.mutableAudioBufferList();
    for (UInt32 c = 0; c < channels; ++c) {
      auto* plane = static_cast<uint8_t*>(list->mBuffers[c].mData);
      for (UInt32 i = 0; i < produced; ++i)
        std::memcpy(plane + static_cast<size_t>(i) * sampleBytes,
                    scratch.data() + static_cast<size_t>(i) * s.out.mBytesPerFrame + c * sampleBytes, sampleBytes);
    }
  }
  outputBuffer.setFrameLength(produced);
  if (status == kNoDataNow) return AVAudioConverterOutputStatus_InputRanDry;
  // EndOfStream is reported only by a call that produced nothing; a call that still drained frames
  // reports HaveData.
  if (s.endOfStream)
    return produced > 0 ? AVAudioConverterOutputStatus_HaveData : AVAudioConverterOutputStatus_EndOfStream;
  return AVAudioConverterOutputStatus_HaveData;
}
