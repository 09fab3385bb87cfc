// Reading an asset's audio: a reader with an audio-mix output that sums the tracks it is given
// into one stream of sample buffers. Decoding happens in copyNextSampleBuffer, on the caller's
// thread.
#pragma once

#include <AVFAudio/AVAudioSettings.h>
#include <AVFoundation/AVAsset.h>
#include <CoreAudioTypes/CoreAudioTypes.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// Decoded audio as the readers hand it out and the writers take it: interleaved PCM, its stream
// description and its time on the asset's time line. (The simulated screen's CoreMedia keeps
// sample buffers of its own.)
struct CMAudioSampleBuffer {
  AudioStreamBasicDescription format{};
  CMTime presentationTime = kCMTimeInvalid;
  int64_t frames = 0;
  std::vector<uint8_t> data;
};
using CMAudioSampleBufferRef = std::shared_ptr<const CMAudioSampleBuffer>;

enum AVAssetReaderStatus : long {
  AVAssetReaderStatusUnknown = 0,
  AVAssetReaderStatusReading = 1,
  AVAssetReaderStatusCompleted = 2,
  AVAssetReaderStatusFailed = 3,
  AVAssetReaderStatusCancelled = 4,
};

namespace avfoundation_detail {
struct ReaderState;
class PcmSource;
}  // namespace avfoundation_detail

// Every given track decoded at the first track's rate and the largest channel count among them, and
// summed. Sample buffers hold 32-bit float samples, interleaved.
class AVAssetReaderAudioMixOutput {
 public:
  // The platform raises on tracks that are not audio and on an empty list: std::invalid_argument
  // here. Audio settings are not supported: the output always delivers its float format.
  static std::shared_ptr<AVAssetReaderAudioMixOutput> assetReaderAudioMixOutputWithAudioTracks(
      std::vector<AVAssetTrackPtr> audioTracks, const std::optional<AVAudioSettings>& audioSettings);
  ~AVAssetReaderAudioMixOutput();

  const std::vector<AVAssetTrackPtr>& audioTracks() const { return tracks_; }
  // The next buffer, or null at the end, after a failure (the reader's status says which) and
  // before the reader starts.
  CMAudioSampleBufferRef copyNextSampleBuffer();

 private:
  friend class AVAssetReader;
  explicit AVAssetReaderAudioMixOutput(std::vector<AVAssetTrackPtr> tracks);
  bool open(NSErrorPtr* error);

  std::vector<AVAssetTrackPtr> tracks_;
  std::shared_ptr<avfoundation_detail::ReaderState> state_;
  std::vector<std::unique_ptr<avfoundation_detail::PcmSource>> sources_;
  int rate_ = 0;
  int channels_ = 0;
  int64_t position_ = 0;
  std::vector<int32_t> scratch_;
};
using AVAssetReaderAudioMixOutputPtr = std::shared_ptr<AVAssetReaderAudioMixOutput>;

class AVAssetReader {
 public:
  // Null, with the error, when the asset cannot be read.
  static std::shared_ptr<AVAssetReader> assetReaderWithAsset(const AVAssetPtr& asset, NSErrorPtr* error);

  const AVAssetPtr& asset() const { return asset_; }
  // One output, added before reading starts.
  bool canAddOutput(const AVAssetReaderAudioMixOutputPtr& output) const;
  void addOutput(const AVAssetReaderAudioMixOutputPtr& output);
  // Opens the output's tracks for decoding; false (status failed) when one cannot be.
  bool startReading();
  void cancelReading();
  AVAssetReaderStatus status() const;
  NSErrorPtr error() const;

 private:
  explicit AVAssetReader(AVAssetPtr asset);
  AVAssetPtr asset_;
  std::shared_ptr<avfoundation_detail::ReaderState> state_;
  AVAssetReaderAudioMixOutputPtr output_;
};
using AVAssetReaderPtr = std::shared_ptr<AVAssetReader>;
