/*
 * Joins audio files tagged with start and end times (in microseconds) into one continuous stream
 * covering the range from rangeStart to rangeEnd. The real sink is wrapped in a TimelineSink, and
 * the bytes it has delivered serve as the time line. processNextFile moves the time line forward
 * for each file. It skips files outside the range, fills gaps with silence, seeks past overlaps
 * and sets how much of each file to read. threadRoutine writes any silence queued before the
 * thread began, plays the files and pads the tail up to the range's frame total. That total is
 * fixed when the first file is prepared, once the output format is known.
 */
#include "media_pipeline/file_auto_source_with_timestamps.h"

#include <easylogging++.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "media_pipeline/failure_status.h"

namespace norva_meetings {

namespace {

// Silence is pushed in blocks of about this size, trimmed below to a whole number of frames.
constexpr uint64_t kSilenceBlockBytes = 4096;
constexpr int64_t kMicrosPerSecond = 1000000;

// Rounds toward negative infinity, where C++ division truncates toward zero: for a = -7 and b = 2,
// q starts at -3, the remainder -1 is non-zero and the signs differ, so the result is -4.
__int128 floorDiv(__int128 a, int64_t b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Clamps a 128-bit value into int64 range instead of letting the narrowing cast wrap.
int64_t saturated(__int128 v) { return static_cast<int64_t>(std::clamp<__int128>(v, INT64_MIN, INT64_MAX)); }

// For log lines: the standard streams take no 128-bit integers.
std::string decimal(__int128 v) {
  // Most values fit in 64 bits and take the library conversion; only larger ones are spelled out
  // by hand below.
  if (v >= INT64_MIN && v <= INT64_MAX) return std::to_string(static_cast<int64_t>(v));
  const bool negative = v < 0;
  // The negation is done in unsigned arithmetic, so the most negative 128-bit value does not
  // overflow.
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string digits;
  do {
    // Digits come out least significant first, so each one is inserted at the front.
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  return negative ? "-" + digits : digits;
}

}  // namespace

// Counts what reaches the real sink and lets nothing through past the end of the range.
class FileAutoSourceWithTimestamps::TimelineSink : public IMediaSink {
 public:
  explicit TimelineSink(std::shared_ptr<IMediaSink> next) : next(std::move(next)) {}
  // Does nothing and does not forward to the wrapped sink.
  void start() override {}
  void stop() override {}
  void push(int streamId, const std::shared_ptr<MediaPacketSample>& packet) override {
    // Drops null and empty packets, and drops everything once the limit has been reached.
    if (!packet || packet->size == 0 || delivered >= limit) return;
    // The packet that crosses the limit is cut. With a limit of 1000 and 900 bytes delivered, a
    // 256-byte packet goes on as 100 bytes.
    const uint64_t size = std::min(packet->size, limit - delivered);
    if (size == packet->size) {
      next->push(streamId, packet);
    } else {
      // The cut is made on a copy, so the caller's packet keeps its size.
      auto cut = std::make_shared<MediaPacketSample>(*packet);
      cut->size = size;
      next->push(streamId, cut);
    }
    delivered += size;
  }
  void setLimit(uint64_t bytes) { limit = bytes; }
  uint64_t deliveredBytes() const { return delivered; }

 private:
  std::shared_ptr<IMediaSink> next;
  uint64_t delivered = 0;
  // No limit applies until processNextFile sets one from the range's frame total.
  uint64_t limit = UINT64_MAX;
};

FileAutoSourceWithTimestamps::FileAutoSourceWithTimestamps(GlobalObjects& globalObjects,
                                                           const std::shared_ptr<IMediaSink>& sink)
    : AudioFileSourceAggregator(globalObjects, std::make_shared<TimelineSink>(sink)) {
  // Relies on the base class's sink member holding the TimelineSink passed to it here, so the
  // static cast recovers it for setLimit and deliveredBytes.
  timeline = std::static_pointer_cast<TimelineSink>(this->sink);
}

// Joins the worker thread before the members it uses are destroyed.
FileAutoSourceWithTimestamps::~FileAutoSourceWithTimestamps() { joinThread(); }

void FileAutoSourceWithTimestamps::config(const std::vector<std::pair<std::string, Timestamps>>& list, int64_t start,
                                          int64_t end, MediaTypeDescription& outDescription) {
  if (list.empty()) throw std::runtime_error("No files provided for processing");
  timedFiles = list;
  rangeStart = start;
  rangeEnd = end;
  // Set to -1 so that the first file prepared fixes the frame total and the byte limit.
  totalFrames = -1;
  std::vector<std::string> paths;
  paths.reserve(list.size());
  for (const auto& entry : list) paths.push_back(entry.first);
  AudioFileSourceAggregator::config(paths, outDescription);
  // Only processNextFile sets filePrepared. If it is still false after the base config, every file
  // was skipped.
  if (!filePrepared) throw std::runtime_error("No file lies in the requested range");
}

__int128 FileAutoSourceWithTimestamps::framePosition(int64_t t) const {
  // Floor of the frames from rangeStart to t. At 48000 Hz with rangeStart 0, t = 1000010 gives
  // 48000.48, which floors to 48000. Times before rangeStart give negative positions.
  return floorDiv((static_cast<__int128>(t) - rangeStart) * outputDescription.audioDesc.sampleRate, kMicrosPerSecond);
}

__int128 FileAutoSourceWithTimestamps::framesToMicros(__int128 frames) const {
  // Rounded up, so that turning the microseconds back into frames gives the same count.
  const int64_t rate = outputDescription.audioDesc.sampleRate;
  // Ceiling division for non-negative counts. One frame at 48000 Hz becomes 21 µs, and 21 µs
  // floors back to one frame.
  return (frames * kMicrosPerSecond + rate - 1) / rate;
}

int64_t FileAutoSourceWithTimestamps::outputFrames() const {
  // Before the thread runs nothing has been delivered, so the time line is the silence queued for
  // prepending.
  if (!threadStarted) return silenceToPrepend;
  const AudioDescription& a = outputDescription.audioDesc;
  const uint64_t frameBytes = static_cast<uint64_t>(a.channels) * (a.bitsPerSample / 8);
  return static_cast<int64_t>(timeline->deliveredBytes() / frameBytes);
}

void FileAutoSourceWithTimestamps::processNextFile() {
  // Cleared first, so that leaving the loop without a file reports that nothing is ready.
  filePrepared = false;
  while (currentIndex < timedFiles.size()) {
    const std::string& path = timedFiles[currentIndex].first;
    const Timestamps named = timedFiles[currentIndex].second;
    // Skips a file whose own span does not overlap the range, and skips every file once the time
    // line has reached the frame total.
    if (std::min(rangeEnd, named.end) <= std::max(named.start, rangeStart) ||
        (totalFrames >= 0 && outputFrames() >= totalFrames)) {
      LOG(INFO) << "Skipping file outside the requested range: " << path;
      ++currentIndex;
      continue;
    }
    AudioFileSourceAggregator::processNextFile();
    // Cleared again after the base opens currentSource, so that only the checks below decide
    // whether this file is ready.
    filePrepared = false;
    const AudioDescription& a = outputDescription.audioDesc;
    if (totalFrames < 0) {
      const uint64_t frameBytes = static_cast<uint64_t>(a.channels) * (a.bitsPerSample / 8);
      if (a.sampleRate <= 0 || frameBytes == 0) throw std::runtime_error("Invalid sample rate in audio description");
      // A range too long for any file is refused by the builder once the format is known.
      totalFrames = saturated(std::max<__int128>(0, framePosition(rangeEnd)));
      const uint64_t frames = static_cast<uint64_t>(totalFrames);
      // The byte limit saturates instead of overflowing when the frame count times the frame size
      // is too large.
      timeline->setLimit(frames > UINT64_MAX / frameBytes ? UINT64_MAX : frames * frameBytes);
      const uint64_t blockBytes =
          kSilenceBlockBytes < frameBytes ? frameBytes : kSilenceBlockBytes - kSilenceBlockBytes % frameBytes;
      zeroBlock.assign(blockBytes, 0);
    }
    // One sample period in whole microseconds, truncated: 20 at 48000 Hz. It is the tolerance for
    // end times taken from names.
    const int64_t samplePeriod = kMicrosPerSecond / a.sampleRate;

    // Times from names may lie anywhere in 64 bits: positions, ends and their differences are
    // taken in 128.
    int64_t position = outputFrames();
    const __int128 startFrame = framePosition(named.start);
    if (startFrame > position) {
      // A gap before the file is filled with silence up to the file's start, but no further than
      // the frame total.
      insertSilence(static_cast<int64_t>(std::min<__int128>(startFrame, totalFrames) - position));
      // Read again, because the silence may only have been queued rather than delivered.
      position = outputFrames();
    }

    const __int128 calculatedEnd = static_cast<__int128>(named.start) + currentSource->getDataDurationMicros();
    int64_t effectiveEnd = std::min(rangeEnd, named.end);
    const __int128 offBy = calculatedEnd - named.end;
    // When the named end differs from the start plus the data's real duration by more than one
    // sample period, the data's end is used, still capped at rangeEnd.
    if ((offBy < 0 ? -offBy : offBy) > samplePeriod) {
      LOG(WARNING) << "End timestamp in the filename " << path
                   << " is incorrect. Calculated timestamp: " << decimal(calculatedEnd) << ". It is off by "
                   << decimal(effectiveEnd - calculatedEnd) << " micros";
      effectiveEnd = static_cast<int64_t>(std::min<__int128>(rangeEnd, calculatedEnd));
    }
    // The last frame to read is never past the frame total.
    const __int128 endFrame = std::min<__int128>(totalFrames, framePosition(effectiveEnd));

    // Overlap (or a range that begins inside the file): enter the file where the time line is.
    if (position - startFrame > 1) {
      LOG(INFO) << "Previous file end timestamp is " << decimal(rangeStart + framesToMicros(position))
                << " and current file start is: " << named.start << ", end: " << named.end;
      const __int128 seekMicros = framesToMicros(position - startFrame);
      LOG(INFO) << "Seeking to time: " << decimal(seekMicros) << ", in file: " << path;
      currentSource->seekToTimestamp(saturated(seekMicros));
    }
    // Budgeted from where reading begins; the time line then follows what the file delivers.
    const __int128 budget = endFrame - position;
    if (budget <= 0) {
      LOG(INFO) << "Nothing of file " << path << " lies after the time line reached; skipped";
      ++currentIndex;
      continue;
    }
    currentSource->setDurationToRead(saturated(framesToMicros(budget)));
    filePrepared = true;
    return;
  }
}

void FileAutoSourceWithTimestamps::insertSilence(int64_t frames) {
  if (frames <= 0) return;
  if (!threadStarted) {
    // Before the thread starts the sink cannot be pushed to yet, so the silence is added to the
    // amount threadRoutine will write first.
    silenceToPrepend += frames;
    return;
  }
  LOG(INFO) << "Inserting silence for " << decimal(framesToMicros(frames)) << " microseconds";
  insertSilenceToSink(frames);
}

void FileAutoSourceWithTimestamps::insertSilenceToSink(int64_t frames) {
  const AudioDescription& a = outputDescription.audioDesc;
  // Both bytes and the block size are whole frames, so every packet, including a shorter last one,
  // holds whole frames.
  uint64_t bytes = static_cast<uint64_t>(frames) * static_cast<uint64_t>(a.channels) * (a.bitsPerSample / 8);
  while (bytes > 0) {
    auto packet = std::make_shared<MediaPacketSample>();
    packet->timestamp = 0;
    packet->data = zeroBlock.data();
    packet->size = std::min<uint64_t>(bytes, zeroBlock.size());
    // Packets go through the TimelineSink, so silence is counted on the time line and cut at the
    // limit like file data.
    sink->push(0, packet);
    bytes -= packet->size;
  }
}

void FileAutoSourceWithTimestamps::threadRoutine() {
  // Set first, so silence inserted while the files play goes straight to the sink.
  threadStarted = true;
  try {
    if (silenceToPrepend != 0) {
      LOG(INFO) << "Prepending current concatenation with silence for: " << decimal(framesToMicros(silenceToPrepend))
                << " micros";
      const int64_t frames = silenceToPrepend;
      // Zeroed before writing, so the time line from here on is the delivered byte count.
      silenceToPrepend = 0;
      insertSilenceToSink(frames);
    }
    const MediaFilterError status = running ? playFiles() : MediaFilterError::Success;
    if (status == MediaFilterError::Success && running) {
      // When the last file ends before rangeEnd, silence pads the output to the frame total.
      const int64_t append = totalFrames - outputFrames();
      if (append > 0) {
        LOG(INFO) << "Appending resulting file with silence for: " << decimal(framesToMicros(append)) << " micros";
        insertSilenceToSink(append);
      }
    }
    notifyFinish(status);
    onFileComplete(0);
  } catch (const std::exception& e) {
    LOG(ERROR) << "Exception caught in FileAutoSourceWithTimestamps thread: " << e.what();
    reportException(e);
    // Any exception becomes a finish status through failureStatusOf; unknown throws report
    // GenericFailure.
    notifyFinish(failureStatusOf(e));
  } catch (...) {
    LOG(ERROR) << "Exception caught in FileAutoSourceWithTimestamps thread: unknown";
    notifyFinish(MediaFilterError::GenericFailure);
  }
}

}  // namespace norva_meetings
