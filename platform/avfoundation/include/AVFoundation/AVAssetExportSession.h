// Exporting an asset's audio into a new M4A file: AAC-LC at a fixed bit rate (64 kbit/s per
// channel, at most 4 bits per sample). One audio track keeps its rate and channels; several become
// one channel each, in track order (each mixed down to mono), at the first track's rate, the
// shorter ones ending in silence. The file is written under a hidden name in its folder and appears
// under its own name only when complete; the export never replaces a file. Audio tracks that hold
// no audio fail the export (an M4A file without an audio track is no audio file).
#pragma once

#include <AVFoundation/AVAsset.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

inline constexpr const char* AVAssetExportPresetAppleM4A = "AVAssetExportPresetAppleM4A";
inline constexpr const char* AVAudioTimePitchAlgorithmTimeDomain = "TimeDomain";

enum AVAssetExportSessionStatus : long {
  AVAssetExportSessionStatusUnknown = 0,
  AVAssetExportSessionStatusWaiting = 1,
  AVAssetExportSessionStatusExporting = 2,
  AVAssetExportSessionStatusCompleted = 3,
  AVAssetExportSessionStatusFailed = 4,
  AVAssetExportSessionStatusCancelled = 5,
};

class AVAssetExportSession {
 public:
  // Null for a preset other than AVAssetExportPresetAppleM4A.
  static std::shared_ptr<AVAssetExportSession> exportSessionWithAsset(std::shared_ptr<AVAsset> asset,
                                                                      const std::string& presetName);
  // Waits for an export in progress, unless called from its completion handler.
  ~AVAssetExportSession();
  AVAssetExportSession(const AVAssetExportSession&) = delete;
  AVAssetExportSession& operator=(const AVAssetExportSession&) = delete;

  void setOutputURL(const NSURL& url);
  // AVFileTypeAppleM4A; anything else fails the export.
  void setOutputFileType(AVFileType fileType);
  // Kept, with no effect on the file.
  void setShouldOptimizeForNetworkUse(bool optimize);
  void setAudioTimePitchAlgorithm(const std::string& algorithm);

  // Exports on a thread of the session's own, then calls the handler there.
  void exportAsynchronouslyWithCompletionHandler(std::function<void()> handler);
  // The same, returning when the export has ended (as awaiting the platform's export() does); at
  // once when an export was started before.
  void exportAndWait();
  // Ends an export under way (or one started later) as cancelled, leaving no file; the completion
  // handler still runs. An export that has completed stays completed.
  void cancelExport();
  AVAssetExportSessionStatus status() const;
  NSErrorPtr error() const;

 private:
  AVAssetExportSession(std::shared_ptr<AVAsset> asset) : asset_(std::move(asset)) {}
  // Starts the export unless one was started before.
  bool start(std::function<void()> handler);
  NSErrorPtr run();
  void setStatus(AVAssetExportSessionStatus status, NSErrorPtr error = nullptr);

  std::shared_ptr<AVAsset> asset_;
  std::string outputPath_;
  bool hasOutputURL_ = false;
  std::string fileType_;
  bool optimizeForNetworkUse_ = false;
  std::string timePitchAlgorithm_;
  mutable std::mutex mu_;
  AVAssetExportSessionStatus status_ = AVAssetExportSessionStatusUnknown;
  NSErrorPtr error_;
  std::thread worker_;
  std::atomic<bool> cancelled_{false};
};
using AVAssetExportSessionPtr = std::shared_ptr<AVAssetExportSession>;
