// Joins recorded chunk files into one stream covering [rangeStart, rangeEnd) (microseconds of
// wall-clock time, the files' own starts and ends taken from their names). Each file is placed at
// its start; the time before, between and after files is filled with silence; a file that starts
// before the time line reached so far (or before the range) is entered at that point; the range
// end cuts the last one. Where a file's real length disagrees with its name by more than a
// sample, its real length counts. The time line follows the audio actually delivered, so the
// output is exactly the range long and every file lands at its own start (or right after what
// precedes it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media_pipeline/audio_file_source_aggregator.h"

namespace norva_meetings {

class FileAutoSourceWithTimestamps : public AudioFileSourceAggregator {
 public:
  FileAutoSourceWithTimestamps(GlobalObjects& globalObjects, const std::shared_ptr<IMediaSink>& sink);
  ~FileAutoSourceWithTimestamps() override;

  // Reports the format of the first file that lies in the range. Throws for an empty list and
  // when no file lies in the range.
  void config(const std::vector<std::pair<std::string, Timestamps>>& files, int64_t rangeStart, int64_t rangeEnd,
              MediaTypeDescription& outDescription);

  void processNextFile() override;
  void threadRoutine() override;

 private:
  class TimelineSink;

  // Output frames from rangeStart to the wall-clock time t (rounded down; negative before it), in
  // 128 bits: any two 64-bit times are that far apart.
  __int128 framePosition(int64_t t) const;
  // Microseconds of output frames, rounded up.
  __int128 framesToMicros(__int128 frames) const;
  // Frames delivered so far, or scheduled before the thread runs.
  int64_t outputFrames() const;
  void insertSilence(int64_t frames);
  void insertSilenceToSink(int64_t frames);

  std::shared_ptr<TimelineSink> timeline;
  std::vector<std::pair<std::string, Timestamps>> timedFiles;
  int64_t rangeStart = 0;
  int64_t rangeEnd = 0;
  int64_t totalFrames = 0;         // output frames of the whole range
  int64_t silenceToPrepend = 0;    // frames owed before the first file
  bool threadStarted = false;      // silence is pushed now rather than owed
  std::vector<uint8_t> zeroBlock;  // whole frames of silence, reused for every gap
};

}  // namespace norva_meetings
