// The M4A export: every audio track decoded through its content, laid out as the channels of one
// AAC track, encoded by the FFmpeg AAC writer into a hidden file that is moved to its name.
#include <AVFoundation/AVAssetExportSession.h>
#include <ExtAudioFile/FFmpegAudio.h>

#include <algorithm>
#include <condition_variable>
#include <vector>

#include "temporary_output.h"
#include "track_content.h"

extern "C" {
#include <libavutil/error.h>
}

using avfoundation_detail::avError;
using avfoundation_detail::PcmSource;

namespace {

// Frames per read from the sources and per write to the encoder.
constexpr int64_t kBlockFrames = 8192;

std::string ffmpegText(int averror) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(averror, text, sizeof text);
  return text;
}

NSErrorPtr encodeError(int rc) { return avError(AVErrorUnknown, "The audio could not be encoded: " + ffmpegText(rc)); }

// The channels of the exported track, block by block: one source as it is, or one mono source per
// channel side by side (silence after a source ends).
class ChannelLayout {
 public:
  // ended_ holds one flag per source and is used only when there is more than one source.
  ChannelLayout(std::vector<std::unique_ptr<PcmSource>> sources, int channels)
      : sources_(std::move(sources)), channels_(channels), ended_(sources_.size(), false) {}

  // Frames of interleaved 32-bit samples into `out`; 0 at the end, -1 with the error.
  int64_t read(std::vector<int32_t>& out, NSErrorPtr* error) {
    // The whole block is zeroed first, so a channel whose source ended or read short stays silent
    // for the rest of the block.
    out.assign(static_cast<size_t>(kBlockFrames) * channels_, 0);
    // A single source already gives every channel interleaved, so its count (0 at its end, -1 on
    // error) passes straight through.
    if (sources_.size() == 1) return sources_[0]->read(out.data(), kBlockFrames, error);
    int64_t frames = 0;
    mono_.resize(kBlockFrames);
    for (size_t c = 0; c < sources_.size(); ++c) {
      if (ended_[c]) continue;
      const int64_t got = sources_[c]->read(mono_.data(), kBlockFrames, error);
      if (got < 0) return -1;
      // A short read marks the source ended, and it is not read again. For example, a read of 3000
      // of 8192 frames fills its channel to frame 3000 and leaves zeros after that.
      if (got < kBlockFrames) ended_[c] = true;
      for (int64_t i = 0; i < got; ++i) out[i * channels_ + c] = mono_[i];
      // The block is as long as the longest source read. With reads of 8192 and 3000 frames it
      // holds 8192 frames, and it is 0 only when every source has ended.
      frames = std::max(frames, got);
    }
    return frames;
  }

 private:
  std::vector<std::unique_ptr<PcmSource>> sources_;
  int channels_;
  std::vector<bool> ended_;
  std::vector<int32_t> mono_;
};

}  // namespace

std::shared_ptr<AVAssetExportSession> AVAssetExportSession::exportSessionWithAsset(std::shared_ptr<AVAsset> asset,
                                                                                   const std::string& presetName) {
  // A null asset or any preset other than the M4A one gets no session.
  if (!asset || presetName != AVAssetExportPresetAppleM4A) return nullptr;
  return std::shared_ptr<AVAssetExportSession>(new AVAssetExportSession(std::move(asset)));
}

AVAssetExportSession::~AVAssetExportSession() {
  if (!worker_.joinable()) return;
  if (worker_.get_id() == std::this_thread::get_id()) {
    // Joining from the worker thread itself would throw, so the thread is detached and only
    // returns from its lambda after this.
    worker_.detach();  // the handler let go of the last reference: the thread ends right after
  } else {
    worker_.join();
  }
}

void AVAssetExportSession::setOutputURL(const NSURL& url) {
  outputPath_ = url.path();
  hasOutputURL_ = true;
}
void AVAssetExportSession::setOutputFileType(AVFileType fileType) { fileType_ = fileType; }
void AVAssetExportSession::setShouldOptimizeForNetworkUse(bool optimize) { optimizeForNetworkUse_ = optimize; }
void AVAssetExportSession::setAudioTimePitchAlgorithm(const std::string& algorithm) { timePitchAlgorithm_ = algorithm; }

void AVAssetExportSession::exportAsynchronouslyWithCompletionHandler(std::function<void()> handler) {
  start(std::move(handler));
}

bool AVAssetExportSession::start(std::function<void()> handler) {
  {
    std::lock_guard lock(mu_);
    // Only the first start runs an export; a later call returns false and its handler is never
    // called.
    if (status_ != AVAssetExportSessionStatusUnknown || worker_.joinable()) return false;
    status_ = AVAssetExportSessionStatusWaiting;
  }
  // The thread captures this, which stays valid because the destructor joins the thread or runs on
  // it.
  worker_ = std::thread([this, handler = std::move(handler)]() mutable {
    setStatus(AVAssetExportSessionStatusExporting);
    const NSErrorPtr error = run();
    // A cancel only counts when run returned an error, so an export that finished before the
    // cancel was seen stays completed.
    if (!error) {
      setStatus(AVAssetExportSessionStatusCompleted);
    } else if (cancelled_) {
      setStatus(AVAssetExportSessionStatusCancelled);
    } else {
      setStatus(AVAssetExportSessionStatusFailed, error);
    }
    if (handler) handler();
  });
  return true;
}

void AVAssetExportSession::exportAndWait() {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  // The mutex, condition variable and flag live on this stack frame and are reached by reference
  // from the handler; the wait below keeps them alive until the handler has signalled.
  const bool started = start([&] {
    std::lock_guard lock(mu);
    finished = true;
    done.notify_all();
  });
  // When an export was already started, nothing waits for it.
  if (!started) return;
  std::unique_lock lock(mu);
  done.wait(lock, [&] { return finished; });
}

// Returns null on success or the error that ends the export. Each early return comes before any
// output is reserved or after it, in the order the checks appear.
NSErrorPtr AVAssetExportSession::run() {
  if (cancelled_) return avError(AVErrorUnknown, "The export was cancelled");
  if (!hasOutputURL_) return avError(AVErrorUnknown, "No output URL was set");
  if (fileType_ != AVFileTypeAppleM4A) return avError(AVErrorFileFormatNotRecognized, "Only M4A files can be exported");
  NSErrorPtr error;
  const auto tracks = asset_->loadTracksWithMediaType(AVMediaTypeAudio, &error);
  if (!tracks) return error;
  if (tracks->empty()) return avError(AVErrorOperationNotSupportedForAsset, "The asset has no audio track");
  // The count is capped at 8 because each track becomes one channel and the encoder takes at most
  // 8.
  if (tracks->size() > 8) return avError(AVErrorOperationNotSupportedForAsset, "More than 8 audio tracks");

  const bool single = tracks->size() == 1;
  // The first track sets the rate, and every other track is opened at that rate.
  const int rate = tracks->front()->content()->sampleRate();
  // One stereo track gives 2 channels, while three tracks of any layout give 3 channels, each
  // track opened as mono.
  const int channels = single ? tracks->front()->content()->channels() : static_cast<int>(tracks->size());
  if (rate <= 0 || channels <= 0 || channels > 8) {
    return avError(AVErrorOperationNotSupportedForAsset, "The audio track's format cannot be exported");
  }
  std::vector<std::unique_ptr<PcmSource>> sources;
  for (const AVAssetTrackPtr& track : *tracks) {
    auto source = track->content()->open(rate, single ? channels : 1, &error);
    if (!source) return error;
    sources.push_back(std::move(source));
  }
  ChannelLayout layout(std::move(sources), channels);

  avfoundation_detail::TemporaryOutput output;
  // The hidden file is reserved before the encoder is created, because the writer is given its
  // temporary path.
  if (!output.reserve(outputPath_, &error)) return error;
  std::unique_ptr<ffaudio::AacWriter> writer;
  int rc = ffaudio::AacWriter::create(output.temporaryPath(), rate, channels,
                                      ffaudio::defaultAacBitRate(rate, channels), true, writer);
  // The encoder takes 32-bit interleaved integer samples, the form ChannelLayout fills its blocks
  // in.
  if (rc >= 0) rc = writer->setInputFormat({rate, channels, 32});
  if (rc < 0) return encodeError(rc);
  std::vector<int32_t> block;
  const NSErrorPtr cancelled = avError(AVErrorUnknown, "The export was cancelled");
  for (;;) {
    // A cancel is seen between blocks, so at most one more block is encoded after cancelExport.
    if (cancelled_) return cancelled;
    const int64_t frames = layout.read(block, &error);
    if (frames < 0) return error;
    if (frames == 0) break;
    // write takes a frame count, not a byte count.
    rc = writer->write(reinterpret_cast<const uint8_t*>(block.data()), frames);
    if (rc < 0) return encodeError(rc);
  }
  rc = writer->finish();
  writer.reset();
  // When finish reports ENODATA, no audio reached the encoder, and the export fails instead of
  // leaving an empty file.
  if (rc == AVERROR(ENODATA))
    return avError(AVErrorOperationNotSupportedForAsset, "The asset holds no audio to export");
  if (rc < 0) return encodeError(rc);
  // A cancel that arrives while the encoder finishes still stops the file from being moved to its
  // name.
  if (cancelled_) return cancelled;
  if (!output.publish(&error)) return error;
  return nullptr;
}

// Only sets the flag; the worker sees it at its next check in run.
void AVAssetExportSession::cancelExport() { cancelled_ = true; }

void AVAssetExportSession::setStatus(AVAssetExportSessionStatus status, NSErrorPtr error) {
  std::lock_guard lock(mu_);
  // The error is replaced on every status change, so it is null except after a failure.
  status_ = status;
  error_ = std::move(error);
}

AVAssetExportSessionStatus AVAssetExportSession::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

NSErrorPtr AVAssetExportSession::error() const {
  std::lock_guard lock(mu_);
  return error_;
}
