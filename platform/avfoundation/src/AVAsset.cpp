/*
 * Gives assets their tracks, either from a media file's streams or from a composition built in
 * code. Every load call goes through allTracks: a URL asset lists the file's streams once under
 * its mutex and caches the tracks, or the error, for every later call. loadTracksWithMediaType
 * filters that list, and loadDuration takes the longest of its tracks. The synchronous accessors
 * drop the error and return an empty list or kCMTimeInvalid instead. A composition hands out audio
 * tracks backed by CompositionContent, each with an ID no other track of it holds.
 */
#include <AVFoundation/AVAsset.h>

#include <algorithm>

#include "track_content.h"

extern "C" {
#include <libavutil/error.h>
}

using avfoundation_detail::avError;
using avfoundation_detail::CompositionContent;

AVAssetTrack::AVAssetTrack(CMPersistentTrackID trackID, AVMediaType mediaType,
                           std::shared_ptr<avfoundation_detail::TrackContent> content)
    : trackID_(trackID), mediaType_(mediaType), content_(std::move(content)) {}

AVAssetTrack::~AVAssetTrack() = default;

// The range comes from the track's content, whether that is a file stream or composition segments.
CMTimeRange AVAssetTrack::timeRange() const { return content_->timeRange(); }

std::shared_ptr<AVAsset> AVAsset::assetWithURL(const NSURL& url) { return AVURLAsset::URLAssetWithURL(url); }

// The error is written only when the caller passes a place for it; on success the caller gets a
// copy of the cached list.
std::optional<std::vector<AVAssetTrackPtr>> AVAsset::loadTracks(NSErrorPtr* error) {
  std::vector<AVAssetTrackPtr> tracks;
  NSErrorPtr failure;
  if (!allTracks(tracks, &failure)) {
    if (error != nullptr) *error = failure;
    return std::nullopt;
  }
  return tracks;
}

std::optional<std::vector<AVAssetTrackPtr>> AVAsset::loadTracksWithMediaType(AVMediaType mediaType, NSErrorPtr* error) {
  auto tracks = loadTracks(error);
  // Filtering keeps the tracks' order, and a load failure passes through as nullopt.
  if (tracks) std::erase_if(*tracks, [&](const AVAssetTrackPtr& t) { return t->mediaType() != mediaType; });
  return tracks;
}

std::optional<CMTime> AVAsset::loadDuration(NSErrorPtr* error) {
  const auto tracks = loadTracks(error);
  if (!tracks) return std::nullopt;
  // Every track here starts at zero, so the longest ends last.
  CMTime longest = kCMTimeZero;
  for (const AVAssetTrackPtr& track : *tracks) {
    const CMTime duration = track->timeRange().duration;
    // Comparing in seconds lets tracks with different timescales compete: 44100/44100 (1 s) loses
    // to 96000/48000 (2 s). On a tie the earlier track stays, and with no tracks the result is
    // zero.
    if (CMTimeGetSeconds(duration) > CMTimeGetSeconds(longest)) longest = duration;
  }
  return longest;
}

// A failed load and an asset without tracks both give an empty list here.
std::vector<AVAssetTrackPtr> AVAsset::tracks() { return loadTracks(nullptr).value_or(std::vector<AVAssetTrackPtr>{}); }

std::vector<AVAssetTrackPtr> AVAsset::tracksWithMediaType(AVMediaType mediaType) {
  return loadTracksWithMediaType(mediaType, nullptr).value_or(std::vector<AVAssetTrackPtr>{});
}

// A failed load gives kCMTimeInvalid, while an asset with no tracks gives kCMTimeZero.
CMTime AVAsset::duration() { return loadDuration(nullptr).value_or(kCMTimeInvalid); }

std::shared_ptr<AVURLAsset> AVURLAsset::URLAssetWithURL(const NSURL& url) {
  return std::shared_ptr<AVURLAsset>(new AVURLAsset(url));
}

bool AVURLAsset::allTracks(std::vector<AVAssetTrackPtr>& tracks, NSErrorPtr* error) {
  std::lock_guard lock(mu_);
  if (!loaded_) {
    // The flag is set before the file is opened, so a file that fails is not opened again; its
    // error stays in error_ and every later call returns false.
    loaded_ = true;
    std::vector<ffaudio::StreamEntry> streams;
    const int rc = ffaudio::listStreams(url_.path(), streams);
    if (rc < 0) {
      char text[AV_ERROR_MAX_STRING_SIZE] = {};
      av_strerror(rc, text, sizeof text);
      error_ = avError(AVErrorFileFormatNotRecognized, std::string("The file could not be opened: ") + text);
    }
    for (const ffaudio::StreamEntry& stream : streams) {
      // A cover picture is the file's artwork, not a track; data and subtitle streams are left out.
      if (stream.attachedPicture || stream.kind == ffaudio::MediaKind::Other) continue;
      const AVMediaType type = stream.kind == ffaudio::MediaKind::Audio ? AVMediaTypeAudio : AVMediaTypeVideo;
      // A track's ID is its stream index plus one (stream 0 is ID 1). Skipped streams leave gaps,
      // so the IDs need not run 1, 2, 3.
      tracks_.push_back(std::make_shared<AVAssetTrack>(stream.index + 1, type,
                                                       avfoundation_detail::fileTrackContent(url_.path(), stream)));
    }
  }
  if (error_) {
    if (error != nullptr) *error = error_;
    return false;
  }
  tracks = tracks_;
  return true;
}

bool AVMutableCompositionTrack::insertTimeRange(CMTimeRange timeRange, const AVAssetTrack& ofTrack, CMTime startTime,
                                                NSErrorPtr* error) {
  // The static_cast holds because addMutableTrackWithMediaType creates every composition track
  // with a CompositionContent.
  auto* own = static_cast<CompositionContent*>(content().get());
  return own->insert(timeRange, ofTrack.content(), startTime, error);
}

std::shared_ptr<AVMutableComposition> AVMutableComposition::composition() {
  return std::shared_ptr<AVMutableComposition>(new AVMutableComposition);
}

AVMutableCompositionTrackPtr AVMutableComposition::addMutableTrackWithMediaType(AVMediaType mediaType,
                                                                                CMPersistentTrackID preferredTrackID) {
  // Only audio tracks can be added; any other media type gets null.
  if (mediaType != AVMediaTypeAudio) return nullptr;
  std::lock_guard lock(mu_);
  auto taken = [&](CMPersistentTrackID id) {
    return std::any_of(tracks_.begin(), tracks_.end(), [id](const AVAssetTrackPtr& t) { return t->trackID() == id; });
  };
  CMPersistentTrackID id = preferredTrackID;
  // An invalid or taken preferred ID falls back to the lowest free ID from 1. With IDs 1 and 2
  // taken, a preferred 2 becomes 3, and a preferred 0 also becomes 3.
  if (id <= kCMPersistentTrackID_Invalid || taken(id)) {
    id = 1;
    while (taken(id)) ++id;
  }
  auto track = std::make_shared<AVMutableCompositionTrack>(id, mediaType, std::make_shared<CompositionContent>());
  tracks_.push_back(track);
  return track;
}

// A composition's track list cannot fail to load, so the error is never written.
bool AVMutableComposition::allTracks(std::vector<AVAssetTrackPtr>& tracks, NSErrorPtr*) {
  std::lock_guard lock(mu_);
  tracks = tracks_;
  return true;
}
