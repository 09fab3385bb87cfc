// What a track holds and how its audio is decoded: interleaved 32-bit integer PCM at a rate and
// channel count the caller chooses (channels averaged going down, copied going up).
#pragma once

#include <AVFoundation/AVAsset.h>
#include <ExtAudioFile/FFmpegAudio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace avfoundation_detail {

class PcmSource {
 public:
  virtual ~PcmSource() = default;
  // Up to `frames` frames into `out`; fewer only at the end. The count (0 at the end), or -1 with
  // *error set (a file that cannot be decoded, or one cut short).
  virtual int64_t read(int32_t* out, int64_t frames, NSErrorPtr* error) = 0;
};

class TrackContent {
 public:
  virtual ~TrackContent() = default;
  virtual bool isAudio() const = 0;
  // Audio: the rate and channel count the track has of itself (0 when it holds nothing yet).
  virtual int sampleRate() const = 0;
  virtual int channels() const = 0;
  virtual CMTimeRange timeRange() const = 0;
  virtual std::unique_ptr<PcmSource> open(int rate, int channels, NSErrorPtr* error) const = 0;
};

// A stream of a file.
std::shared_ptr<TrackContent> fileTrackContent(const std::string& path, const ffaudio::StreamEntry& stream);

// The segments of a composition track, in time order.
class CompositionContent : public TrackContent {
 public:
  struct Segment {
    std::shared_ptr<const TrackContent> source;
    int64_t sourceStart = 0;  // frames at the source's rate
    int64_t frames = 0;       // at the source's rate
    int64_t at = 0;           // frames at the composition track's rate
  };

  bool isAudio() const override { return true; }
  int sampleRate() const override;
  int channels() const override;
  CMTimeRange timeRange() const override;
  std::unique_ptr<PcmSource> open(int rate, int channels, NSErrorPtr* error) const override;

  bool insert(CMTimeRange range, const std::shared_ptr<const TrackContent>& source, CMTime at, NSErrorPtr* error);

 private:
  int64_t endFrame() const;  // at the track's rate

  mutable std::mutex mu_;
  std::vector<Segment> segments_;
};

// `time` in frames at `rate`, rounded to the nearest.
int64_t framesAt(CMTime time, int rate);

NSErrorPtr avError(long code, std::string text);

}  // namespace avfoundation_detail
