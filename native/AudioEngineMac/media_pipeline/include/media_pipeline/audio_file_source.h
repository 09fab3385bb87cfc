// Reads the sample data of one uncompressed audio file (WAV) through the audio-file service and
// pushes it into one sink in blocks of at most 4096 bytes (whole frames), from a time offset and
// for a duration if asked. Runs on a thread of its own (start/stop) or is driven by an aggregator
// that calls threadRoutine on its own thread (startNoThread/stopNoThread).
//
// Ends through the finish callback: 0 at the end of the data, 2 for a failure of its own,
// 512/513 when the chain it pushes into fails to write a file.
#pragma once

#include <AudioFile/AudioFile.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "GlobalObjects.h"
#include "media_pipeline/finish_notifier.h"
#include "media_pipeline/media_filter.h"

namespace norva_meetings {

class AudioFileSource : public IMediaFilter {
 public:
  AudioFileSource(const std::string& path, const std::shared_ptr<IMediaSink>& sink, GlobalObjects& globalObjects,
                  int streamId);
  // Stops the thread and closes the file if the read loop never did.
  ~AudioFileSource() override;
  AudioFileSource(const AudioFileSource&) = delete;
  AudioFileSource& operator=(const AudioFileSource&) = delete;

  // Opens the file; returns its format (`sampleFormat` 0 for float samples, 1 for integer ones).
  // Files that are not linear PCM, or hold 8-bit unsigned samples, report 8 and throw; a file cut
  // inside its data (its header declares more frames than it holds) reports 2 and throws.
  MediaTypeDescription config();
  uint64_t getDataDurationMicros();
  // The frames the file holds (what a read delivers to its end).
  uint64_t getDataFrameCount();
  void seekToTimestamp(int64_t micros);
  void seekToFrame(int64_t frame);
  // A duration below 1 reads to the end. Also restarts the count of bytes pushed.
  void setDurationToRead(int64_t micros);
  void setFramesToRead(int64_t frames);
  void setSink(const std::shared_ptr<IMediaSink>& sink);

  void start() override;
  void stop() override;
  void startNoThread();
  void stopNoThread();
  void threadRoutine();
  void setFilterFinishStatusCallback(FilterFinishStatusCallback callback) override;
  void onFileComplete();
  void reportError(MediaFilterError code);

 private:
  int64_t byteOffsetFor(int64_t micros) const;
  int64_t byteOffsetForFrames(__int128 frames) const;
  void setByteBudget(int64_t bytes);
  void closeFile();

  int64_t durationByteCount = -1;
  int64_t bytesPushed = 0;
  std::string filePath;
  std::shared_ptr<IMediaSink> sink;
  GlobalObjects& globalObjects;
  std::atomic<bool> running{false};
  std::thread readerThread;
  FinishNotifier finishCallback;
  int streamId;
  AudioFileID audioFile = nullptr;
  int64_t seekByteOffset = 0;
  MediaTypeDescription mediaDescription{MediaType::undefined, {}};
};

}  // namespace norva_meetings
