/*
 * Decodes an asset's audio tracks into float sample buffers. The reader and its single mix output
 * share a ReaderState (status and error under one mutex) once addOutput links them. startReading
 * moves the state from unknown to reading and opens one PcmSource per track, at the first track's
 * rate and the largest channel count. Each copyNextSampleBuffer then reads one block from every
 * source, sums them as floats, and sets the state to completed when a block is empty or failed
 * when a read fails. cancelReading makes later calls return null.
 */
#include <AVFoundation/AVAssetReader.h>

#include <algorithm>
#include <stdexcept>

#include "track_content.h"

namespace avfoundation_detail {

// Shared by the reader and its output, so either one can end reading and both see the result.
struct ReaderState {
  mutable std::mutex mu;
  AVAssetReaderStatus status = AVAssetReaderStatusUnknown;
  NSErrorPtr error;

  // Moves on from reading only; a cancelled or failed reader stays so.
  void finish(AVAssetReaderStatus to, NSErrorPtr why = nullptr) {
    std::lock_guard lock(mu);
    if (status != AVAssetReaderStatusReading) return;
    status = to;
    error = std::move(why);
  }
  // copyNextSampleBuffer asks this before each buffer, so a cancel from another thread takes
  // effect at the next call.
  bool reading() const {
    std::lock_guard lock(mu);
    return status == AVAssetReaderStatusReading;
  }
};

}  // namespace avfoundation_detail

using avfoundation_detail::ReaderState;

namespace {

// Frames per sample buffer.
constexpr int64_t kBufferFrames = 8192;

// For stereo this gives 8 bytes per frame and per packet, one frame per packet.
AudioStreamBasicDescription floatInterleaved(int rate, int channels) {
  AudioStreamBasicDescription d{};
  d.mSampleRate = rate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  d.mFramesPerPacket = 1;
  d.mChannelsPerFrame = static_cast<UInt32>(channels);
  d.mBitsPerChannel = 32;
  d.mBytesPerFrame = d.mBytesPerPacket = 4 * static_cast<UInt32>(channels);
  return d;
}

}  // namespace

std::shared_ptr<AVAssetReaderAudioMixOutput> AVAssetReaderAudioMixOutput::assetReaderAudioMixOutputWithAudioTracks(
    std::vector<AVAssetTrackPtr> audioTracks, const std::optional<AVAudioSettings>& audioSettings) {
  // Every track is checked before any is kept, so a mixed list is refused as a whole.
  if (audioTracks.empty()) throw std::invalid_argument("an audio mix output needs at least one audio track");
  for (const AVAssetTrackPtr& track : audioTracks) {
    if (!track || track->mediaType() != AVMediaTypeAudio)
      throw std::invalid_argument("an audio mix output takes audio tracks only, not " +
                                  std::string(track ? track->mediaType() : "null"));
  }
  // Either nullopt or an empty settings map is accepted.
  if (audioSettings && !audioSettings->empty())
    throw std::invalid_argument("audio settings of an audio mix output are not supported");
  return std::shared_ptr<AVAssetReaderAudioMixOutput>(new AVAssetReaderAudioMixOutput(std::move(audioTracks)));
}

AVAssetReaderAudioMixOutput::AVAssetReaderAudioMixOutput(std::vector<AVAssetTrackPtr> tracks)
    : tracks_(std::move(tracks)) {}

AVAssetReaderAudioMixOutput::~AVAssetReaderAudioMixOutput() = default;

// Tracks at 44100 Hz mono and 48000 Hz stereo open at 44100 Hz and 2 channels each, so every
// source fills the same interleaved layout. The error pointer is written without a null check.
bool AVAssetReaderAudioMixOutput::open(NSErrorPtr* error) {
  rate_ = tracks_.front()->content()->sampleRate();
  for (const AVAssetTrackPtr& track : tracks_) channels_ = std::max(channels_, track->content()->channels());
  if (rate_ <= 0 || channels_ <= 0) {
    *error = avfoundation_detail::avError(AVErrorUnknown, "The audio track has no format to decode");
    return false;
  }
  for (const AVAssetTrackPtr& track : tracks_) {
    auto source = track->content()->open(rate_, channels_, error);
    if (!source) return false;
    sources_.push_back(std::move(source));
  }
  return true;
}

CMAudioSampleBufferRef AVAssetReaderAudioMixOutput::copyNextSampleBuffer() {
  if (!state_ || !state_->reading()) return nullptr;
  auto sample = std::make_shared<CMAudioSampleBuffer>();
  sample->format = floatInterleaved(rate_, channels_);
  // The time counts frames handed out so far at the output rate: the third buffer at 44100 Hz
  // starts at 16384/44100.
  sample->presentationTime = CMTimeMake(position_, rate_);
  const size_t samples = static_cast<size_t>(kBufferFrames) * channels_;
  // The buffer is zeroed so each source can be added onto it, and a source that reads short leaves
  // silence after its end.
  sample->data.assign(samples * sizeof(float), 0);
  auto* mix = reinterpret_cast<float*>(sample->data.data());
  scratch_.resize(samples);
  int64_t frames = 0;
  for (const auto& source : sources_) {
    NSErrorPtr error;
    int64_t got = source->read(scratch_.data(), kBufferFrames, &error);
    if (got < 0) {
      state_->finish(AVAssetReaderStatusFailed, error);
      return nullptr;
    }
    // Tracks are summed, as an audio mix without volume settings plays them together.
    for (size_t i = 0; i < static_cast<size_t>(got) * channels_; ++i) mix[i] += scratch_[i] * (1.0f / 2147483648.0f);
    frames = std::max(frames, got);
  }
  // An empty block from every source completes the reader, but finish leaves a cancelled reader
  // cancelled.
  if (frames == 0) {
    state_->finish(AVAssetReaderStatusCompleted);
    return nullptr;
  }
  sample->frames = frames;
  // The buffer is trimmed to the longest source's read.
  sample->data.resize(static_cast<size_t>(frames) * channels_ * sizeof(float));
  position_ += frames;
  return sample;
}

AVAssetReader::AVAssetReader(AVAssetPtr asset) : asset_(std::move(asset)), state_(std::make_shared<ReaderState>()) {}

std::shared_ptr<AVAssetReader> AVAssetReader::assetReaderWithAsset(const AVAssetPtr& asset, NSErrorPtr* error) {
  // The tracks are loaded only to see that the asset can be read; the error comes from that load.
  if (!asset || !asset->loadTracks(error)) return nullptr;
  return std::shared_ptr<AVAssetReader>(new AVAssetReader(asset));
}

bool AVAssetReader::canAddOutput(const AVAssetReaderAudioMixOutputPtr& output) const {
  // Only one output per reader is allowed, it must not be linked to any reader yet, and it must be
  // added before reading starts.
  return output && !output_ && !output->state_ && status() == AVAssetReaderStatusUnknown;
}

void AVAssetReader::addOutput(const AVAssetReaderAudioMixOutputPtr& output) {
  if (!canAddOutput(output)) return;
  output_ = output;
  output_->state_ = state_;
}

bool AVAssetReader::startReading() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->status != AVAssetReaderStatusUnknown) return false;
    // Status moves to reading under the lock, so only one concurrent start gets past this. It is
    // set before the sources open so finish can mark a failure below.
    state_->status = AVAssetReaderStatusReading;
  }
  NSErrorPtr error;
  if (!output_) {
    state_->finish(AVAssetReaderStatusFailed,
                   avfoundation_detail::avError(AVErrorUnknown, "The reader has no output to read into"));
    return false;
  }
  if (!output_->open(&error)) {
    state_->finish(AVAssetReaderStatusFailed, error);
    return false;
  }
  return true;
}

void AVAssetReader::cancelReading() {
  std::lock_guard lock(state_->mu);
  // A reader that has completed or failed keeps its status, and the output sees the cancel through
  // the shared state.
  if (state_->status == AVAssetReaderStatusReading || state_->status == AVAssetReaderStatusUnknown)
    state_->status = AVAssetReaderStatusCancelled;
}

AVAssetReaderStatus AVAssetReader::status() const {
  std::lock_guard lock(state_->mu);
  return state_->status;
}

NSErrorPtr AVAssetReader::error() const {
  std::lock_guard lock(state_->mu);
  return state_->error;
}
