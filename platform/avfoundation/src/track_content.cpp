// Track contents: a stream of a file, decoded through FFmpeg, or the segments of a composition
// track, laid on its time line with silence between them.
#include "track_content.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

namespace avfoundation_detail {

namespace {

// Turns an FFmpeg error code into its text.
std::string ffmpegText(int averror) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(averror, text, sizeof text);
  return text;
}

// `value` frames at rate `from` as frames at rate `to`, rounded to the nearest.
int64_t rescale(int64_t value, int from, int to) {
  // A non-positive source rate leaves the value unchanged. Example: rescale(441, 44100, 48000) =
  // 441·48000/44100 = 480.
  if (from == to || from <= 0) return value;
  return std::llround(static_cast<long double>(value) * to / from);
}

class FileSource : public PcmSource {
 public:
  explicit FileSource(std::unique_ptr<ffaudio::Reader> reader) : reader_(std::move(reader)) {}

  int64_t read(int32_t* out, int64_t frames, NSErrorPtr* error) override {
    // The reader writes 32-bit interleaved samples in the layout set by setOutputFormat.
    const int64_t got = reader_->read(reinterpret_cast<uint8_t*>(out), frames);
    if (got >= 0) return got;
    *error = avError(AVErrorUnknown, "The audio could not be decoded: " + ffmpegText(static_cast<int>(got)));
    return -1;
  }

 private:
  std::unique_ptr<ffaudio::Reader> reader_;
};

class FileContent : public TrackContent {
 public:
  FileContent(std::string path, const ffaudio::StreamEntry& stream) : path_(std::move(path)), stream_(stream) {}

  bool isAudio() const override { return stream_.kind == ffaudio::MediaKind::Audio; }
  int sampleRate() const override { return isAudio() ? stream_.sampleRate : 0; }
  int channels() const override { return isAudio() ? stream_.channels : 0; }

  // Example: 2.5 seconds of 44100 Hz audio gives 110250/44100; a non-audio stream of 2.5 seconds
  // gives 2500/1000.
  CMTimeRange timeRange() const override {
    // Audio counts its frames; anything else milliseconds.
    const int scale = isAudio() && stream_.sampleRate > 0 ? stream_.sampleRate : 1000;
    return CMTimeRangeMake(kCMTimeZero, CMTimeMake(std::llround(stream_.durationSeconds * scale), scale));
  }

  std::unique_ptr<PcmSource> open(int rate, int channels, NSErrorPtr* error) const override {
    if (!isAudio()) {
      *error = avError(AVErrorOperationNotSupportedForAsset, "The track holds no audio");
      return nullptr;
    }
    // The encoding is checked before the file is opened.
    if (!stream_.decodable) {
      *error = avError(AVErrorFileFormatNotRecognized, "The track's audio encoding is not supported");
      return nullptr;
    }
    ffaudio::OpenOptions options;
    options.streamIndex = stream_.index;
    // A file cut short gives a read error rather than an early end.
    options.failWhenCutShort = true;
    std::unique_ptr<ffaudio::Reader> reader;
    int rc = ffaudio::Reader::open(path_, options, reader);
    // The decoder delivers the caller's rate and channel count as 32-bit samples.
    if (rc >= 0) rc = reader->setOutputFormat({rate, channels, 32});
    if (rc < 0) {
      *error = avError(AVErrorUnknown, "The audio could not be decoded: " + ffmpegText(rc));
      return nullptr;
    }
    return std::make_unique<FileSource>(std::move(reader));
  }

 private:
  std::string path_;
  ffaudio::StreamEntry stream_;
};

// Walks the segments at the caller's rate: silence up to each segment's start, then exactly the
// segment's length of its source (silence where the source ends early).
class CompositionSource : public PcmSource {
 public:
  // trackRate is the rate of each segment's at; rate and channels are what read delivers.
  CompositionSource(std::vector<CompositionContent::Segment> segments, int trackRate, int rate, int channels)
      : segments_(std::move(segments)), trackRate_(trackRate), rate_(rate), channels_(channels) {}

  int64_t read(int32_t* out, int64_t frames, NSErrorPtr* error) override {
    int64_t produced = 0;
    // The loop stops when the request is filled or no segments remain, so a short count means the
    // end.
    while (produced < frames && next_ < segments_.size()) {
      const CompositionContent::Segment& segment = segments_[next_];
      int32_t* target = out + produced * channels_;
      // Example: a segment at 44100 on a 44100 Hz track, read at 48000 Hz, starts at frame 48000.
      const int64_t start = rescale(segment.at, trackRate_, rate_);
      if (position_ < start) {
        const int64_t n = std::min(frames - produced, start - position_);
        silence(target, n);
        advance(n, produced);
        continue;
      }
      // A segment's source is opened only when playback reaches it. left_ is the segment's length
      // at the output rate, and skip discards frames up to sourceStart.
      if (!current_) {
        current_ = segment.source->open(rate_, channels_, error);
        if (!current_) return -1;
        left_ = rescale(segment.frames, segment.source->sampleRate(), rate_);
        if (!skip(rescale(segment.sourceStart, segment.source->sampleRate(), rate_), error)) return -1;
      }
      // A finished segment closes its source, and the loop continues with the next segment in the
      // same call.
      if (left_ == 0) {
        nextSegment();
        continue;
      }
      const int64_t n = std::min(frames - produced, left_);
      // Once a source has ended it is not read again, and the rest of the segment is silence.
      const int64_t got = sourceEnded_ ? 0 : current_->read(target, n, error);
      if (got < 0) return -1;
      if (got < n) {
        sourceEnded_ = true;
        silence(target + got * channels_, n - got);
      }
      // left_ drops by n, not by got, so each segment lasts its full length even when its source
      // ends early.
      left_ -= n;
      advance(n, produced);
    }
    return produced;
  }

 private:
  void silence(int32_t* at, int64_t frames) const { std::fill(at, at + frames * channels_, 0); }
  void nextSegment() {
    current_.reset();
    sourceEnded_ = false;
    ++next_;
  }
  void advance(int64_t n, int64_t& produced) {
    position_ += n;
    produced += n;
  }
  // Reads past the first `frames` of the source.
  bool skip(int64_t frames, NSErrorPtr* error) {
    // Reads at most 8192 frames at a time into one scratch buffer.
    std::vector<int32_t> scratch(static_cast<size_t>(std::min<int64_t>(frames, 8192)) * channels_);
    while (frames > 0) {
      const int64_t got = current_->read(scratch.data(), std::min<int64_t>(frames, 8192), error);
      if (got < 0) return false;
      // A source that ends during the skip is no error; the segment then plays as silence.
      if (got == 0) {
        sourceEnded_ = true;
        break;
      }
      frames -= got;
    }
    return true;
  }

  std::vector<CompositionContent::Segment> segments_;
  int trackRate_;
  int rate_;
  int channels_;
  size_t next_ = 0;
  int64_t position_ = 0;  // frames delivered, at rate_
  std::unique_ptr<PcmSource> current_;
  int64_t left_ = 0;  // frames of the current segment still to deliver
  bool sourceEnded_ = false;
};

}  // namespace

// An invalid time counts as 0 frames. Example: 1/2 second at 48000 Hz is 24000.
int64_t framesAt(CMTime time, int rate) {
  if (!CMTimeIsValid(time)) return 0;
  return std::llround(static_cast<long double>(time.value) * rate / time.timescale);
}

NSErrorPtr avError(long code, std::string text) {
  return std::make_shared<const NSError>(NSError{AVFoundationErrorDomain, code, std::move(text)});
}

std::shared_ptr<TrackContent> fileTrackContent(const std::string& path, const ffaudio::StreamEntry& stream) {
  return std::make_shared<FileContent>(path, stream);
}

// The track's rate is its first segment's source rate, and 0 while it has no segments.
int CompositionContent::sampleRate() const {
  std::lock_guard lock(mu_);
  return segments_.empty() ? 0 : segments_.front().source->sampleRate();
}

// The largest channel count among the segments, so a source opened with it never has to drop
// channels.
int CompositionContent::channels() const {
  std::lock_guard lock(mu_);
  int channels = 0;
  for (const Segment& s : segments_) channels = std::max(channels, s.source->channels());
  return channels;
}

// Callers hold mu_. Example: a last segment at 44100 of 22050 frames at 22050 Hz, on a 44100 Hz
// track, ends at 44100 + 44100 = 88200.
int64_t CompositionContent::endFrame() const {
  if (segments_.empty()) return 0;
  const int rate = segments_.front().source->sampleRate();
  const Segment& last = segments_.back();
  return last.at + rescale(last.frames, last.source->sampleRate(), rate);
}

// An empty track has a zero duration over timescale 1.
CMTimeRange CompositionContent::timeRange() const {
  std::lock_guard lock(mu_);
  const int rate = segments_.empty() ? 1 : segments_.front().source->sampleRate();
  return CMTimeRangeMake(kCMTimeZero, CMTimeMake(endFrame(), rate));
}

// The segments are copied into the source, so later inserts do not affect it. This never fails, so
// error is left untouched.
std::unique_ptr<PcmSource> CompositionContent::open(int rate, int channels, NSErrorPtr*) const {
  std::lock_guard lock(mu_);
  const int trackRate = segments_.empty() ? rate : segments_.front().source->sampleRate();
  return std::make_unique<CompositionSource>(segments_, trackRate, rate, channels);
}

// Segments are only appended at or after the current end, which keeps them in time order without
// overlap. Range checks need no lock; the position check takes it.
bool CompositionContent::insert(CMTimeRange range, const std::shared_ptr<const TrackContent>& source, CMTime at,
                                NSErrorPtr* error) {
  auto refuse = [error](long code, const char* text) {
    if (error != nullptr) *error = avError(code, text);
    return false;
  };
  if (!source->isAudio() || source->sampleRate() <= 0)
    return refuse(AVErrorOperationNotSupportedForAsset, "Only audio tracks can be inserted");
  if (!CMTimeIsValid(range.start) || !CMTimeIsValid(range.duration) || !CMTimeIsValid(at))
    return refuse(AVErrorUnknown, "The time range or the insertion time is not valid");
  const int sourceRate = source->sampleRate();
  const CMTimeRange whole = source->timeRange();
  Segment segment;
  segment.source = source;
  segment.sourceStart = framesAt(range.start, sourceRate);
  segment.frames = framesAt(range.duration, sourceRate);
  // The range must lie within the source's own time range, both measured in frames at the source's
  // rate.
  const int64_t sourceEnd = framesAt(whole.start, sourceRate) + framesAt(whole.duration, sourceRate);
  if (segment.sourceStart < 0 || segment.frames < 0 || segment.sourceStart + segment.frames > sourceEnd)
    return refuse(AVErrorUnknown, "The time range lies outside the track");
  std::lock_guard lock(mu_);
  // The first insert makes its source's rate the track's rate.
  const int trackRate = segments_.empty() ? sourceRate : segments_.front().source->sampleRate();
  segment.at = framesAt(at, trackRate);
  // Example: on a track ending at 88200, inserting at frame 88200 or later is accepted, while
  // 88199 is refused.
  if (segment.at < endFrame())
    return refuse(AVErrorOperationNotSupportedForAsset, "Audio can only be inserted at or after the track's end");
  segments_.push_back(segment);
  return true;
}

}  // namespace avfoundation_detail
