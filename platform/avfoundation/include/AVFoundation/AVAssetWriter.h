// Writing audio into a new WAVE file: a writer with one audio input that converts the sample
// buffers it is given (any rate, channel count and PCM type) to its output settings (linear PCM).
// The file is written under a hidden name in its folder and appears under its own name only when
// writing finishes; the writer never replaces a file, so a path that is taken is refused at once.
#pragma once

#include <AVFAudio/AVAudioSettings.h>
#include <AVFoundation/AVAsset.h>
#include <AVFoundation/AVAssetReader.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

enum AVAssetWriterStatus : long {
  AVAssetWriterStatusUnknown = 0,
  AVAssetWriterStatusWriting = 1,
  AVAssetWriterStatusCompleted = 2,
  AVAssetWriterStatusFailed = 3,
  AVAssetWriterStatusCancelled = 4,
};

namespace avfoundation_detail {
struct WriterSession;
}

class AVAssetWriterInput {
 public:
  // Audio with linear-PCM output settings (rate, channels; 16-bit signed integer unless the
  // settings say otherwise). The platform raises on anything else: std::invalid_argument here.
  static std::shared_ptr<AVAssetWriterInput> assetWriterInputWithMediaType(AVMediaType mediaType,
                                                                           const AVAudioSettings& outputSettings);
  // Waits for the thread that asks for media data, unless called on it.
  ~AVAssetWriterInput();
  AVAssetWriterInput(const AVAssetWriterInput&) = delete;
  AVAssetWriterInput& operator=(const AVAssetWriterInput&) = delete;

  const AVAudioSettings& outputSettings() const { return settings_; }
  // While the writer writes and the input is not marked finished.
  bool isReadyForMoreMediaData() const;
  // False when the writer does not take it (not writing, or the write failed: see its status).
  bool appendSampleBuffer(const CMAudioSampleBufferRef& sample);
  void markAsFinished();
  // Calls `block` on a thread of its own, named after the queue, again and again while the input
  // is ready for data; the block is released when the input is finished or the writer stops.
  void requestMediaDataWhenReadyOnQueue(const std::string& queueLabel, std::function<void()> block);

 private:
  friend class AVAssetWriter;
  explicit AVAssetWriterInput(AVAudioSettings settings) : settings_(std::move(settings)) {}
  void pump(std::function<void()> block);

  AVAudioSettings settings_;
  std::shared_ptr<avfoundation_detail::WriterSession> session_;
  std::thread pump_;
};
using AVAssetWriterInputPtr = std::shared_ptr<AVAssetWriterInput>;

class AVAssetWriter {
 public:
  // AVFileTypeWAVE only. Null, with the error, for another type, a path that is taken or a folder
  // that cannot take the file.
  static std::shared_ptr<AVAssetWriter> assetWriterWithURL(const NSURL& outputURL, AVFileType fileType,
                                                           NSErrorPtr* error);
  // A writer that did not finish leaves no file behind.
  ~AVAssetWriter();
  AVAssetWriter(const AVAssetWriter&) = delete;
  AVAssetWriter& operator=(const AVAssetWriter&) = delete;

  const NSURL& outputURL() const { return url_; }
  // One audio input, before writing starts.
  bool canAddInput(const AVAssetWriterInputPtr& input) const;
  void addInput(const AVAssetWriterInputPtr& input);
  bool startWriting();
  void startSessionAtSourceTime(CMTime startTime);
  // Writes what the input still holds and moves the file to its name; then calls the handler
  // (on the calling thread). Status completed, or failed with the error.
  void finishWritingWithCompletionHandler(const std::function<void()>& handler);
  // Stops writing and removes what was written.
  void cancelWriting();
  AVAssetWriterStatus status() const;
  NSErrorPtr error() const;

 private:
  explicit AVAssetWriter(NSURL url);
  NSURL url_;
  std::shared_ptr<avfoundation_detail::WriterSession> session_;
  AVAssetWriterInputPtr input_;
};
using AVAssetWriterPtr = std::shared_ptr<AVAssetWriter>;
