// Assets as AVFoundation describes them: files opened by URL and mutable compositions, each a list
// of tracks with a media type and a time range. Objects are shared pointers, as strong references
// are on the platform.
//
// A URL asset lists the streams of its file (MP4/M4A, MP3 or WAV, through FFmpeg) when its tracks
// are first asked for: audio streams are audio tracks, video streams video tracks (a cover picture
// is no track). A file that cannot be read gives no tracks and an error. Times of audio tracks count
// frames at the track's rate.
#pragma once

#include <AVFoundation/AVMediaFormat.h>
#include <CoreMedia/CMTime.h>
#include <Foundation/NSError.h>
#include <Foundation/NSURL.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* AVFoundationErrorDomain = "AVFoundationErrorDomain";
enum : long {
  AVErrorUnknown = -11800,
  AVErrorFileAlreadyExists = -11823,
  AVErrorFileFormatNotRecognized = -11828,
  AVErrorOperationNotSupportedForAsset = -11838,
};

namespace avfoundation_detail {
class TrackContent;
}

class AVAssetTrack {
 public:
  AVAssetTrack(CMPersistentTrackID trackID, AVMediaType mediaType,
               std::shared_ptr<avfoundation_detail::TrackContent> content);
  virtual ~AVAssetTrack();
  AVAssetTrack(const AVAssetTrack&) = delete;
  AVAssetTrack& operator=(const AVAssetTrack&) = delete;

  CMPersistentTrackID trackID() const { return trackID_; }
  AVMediaType mediaType() const { return mediaType_; }
  CMTimeRange timeRange() const;
  // What the readers and the export decode (the layer's own).
  const std::shared_ptr<avfoundation_detail::TrackContent>& content() const { return content_; }

 private:
  CMPersistentTrackID trackID_;
  std::string mediaType_;
  std::shared_ptr<avfoundation_detail::TrackContent> content_;
};
using AVAssetTrackPtr = std::shared_ptr<AVAssetTrack>;

class AVAsset {
 public:
  // An AVURLAsset over the file; nothing is read until its tracks are asked for.
  static std::shared_ptr<AVAsset> assetWithURL(const NSURL& url);
  virtual ~AVAsset() = default;

  // Every track (empty when the asset cannot be read).
  std::vector<AVAssetTrackPtr> tracks();
  std::vector<AVAssetTrackPtr> tracksWithMediaType(AVMediaType mediaType);
  // The longest track's end.
  CMTime duration();
  // The same, with the error of an asset that cannot be read.
  std::optional<std::vector<AVAssetTrackPtr>> loadTracks(NSErrorPtr* error);
  std::optional<std::vector<AVAssetTrackPtr>> loadTracksWithMediaType(AVMediaType mediaType, NSErrorPtr* error);
  std::optional<CMTime> loadDuration(NSErrorPtr* error);

 protected:
  virtual bool allTracks(std::vector<AVAssetTrackPtr>& tracks, NSErrorPtr* error) = 0;
};
using AVAssetPtr = std::shared_ptr<AVAsset>;

class AVURLAsset : public AVAsset {
 public:
  static std::shared_ptr<AVURLAsset> URLAssetWithURL(const NSURL& url);
  const NSURL& URL() const { return url_; }

 protected:
  bool allTracks(std::vector<AVAssetTrackPtr>& tracks, NSErrorPtr* error) override;

 private:
  explicit AVURLAsset(NSURL url) : url_(std::move(url)) {}
  NSURL url_;
  std::mutex mu_;
  bool loaded_ = false;
  std::vector<AVAssetTrackPtr> tracks_;
  NSErrorPtr error_;
};

// A track of a composition: segments of other assets' audio tracks laid on its own time line, with
// silence between them. Its rate is that of the first track inserted; other rates are resampled.
class AVMutableCompositionTrack : public AVAssetTrack {
 public:
  using AVAssetTrack::AVAssetTrack;
  // Inserts `timeRange` of `ofTrack` at `startTime`, which must not lie before the end of what the
  // track already holds. Audio tracks only.
  bool insertTimeRange(CMTimeRange timeRange, const AVAssetTrack& ofTrack, CMTime startTime, NSErrorPtr* error);
};
using AVMutableCompositionTrackPtr = std::shared_ptr<AVMutableCompositionTrack>;

class AVMutableComposition : public AVAsset {
 public:
  static std::shared_ptr<AVMutableComposition> composition();
  // Audio tracks only (null for other media types). kCMPersistentTrackID_Invalid, or an ID already
  // taken, gives the next free one.
  AVMutableCompositionTrackPtr addMutableTrackWithMediaType(AVMediaType mediaType,
                                                            CMPersistentTrackID preferredTrackID);

 protected:
  bool allTracks(std::vector<AVAssetTrackPtr>& tracks, NSErrorPtr* error) override;

 private:
  AVMutableComposition() = default;
  std::mutex mu_;
  std::vector<AVAssetTrackPtr> tracks_;
};
using AVMutableCompositionPtr = std::shared_ptr<AVMutableComposition>;
