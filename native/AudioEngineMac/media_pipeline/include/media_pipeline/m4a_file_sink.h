// Encodes the integer PCM it receives to AAC in an M4A file through the extended audio-file
// service. The file is complete only after stop. A rate or channel count that AAC does not encode
// fails start with "Failed to create M4A output file: AAC cannot be encoded at <rate> Hz; it
// takes ..." (or "with <n> channels"), as the format service names them. A write that fails
// because the disk is full, or for another I/O reason, raises FileWriteDiskFullError or
// FileWriteIOError (so the run ends with 512 or 513); so does a failure to complete the file in
// stop, which otherwise raises "Failed to finalize M4A file" with the status. A file that got no
// audio frame cannot be an M4A file (it would hold no audio track): stop raises "No audio to write
// into the M4A file". Once a write has failed the file cannot be complete: stop closes it and
// raises that first failure again, as every later stop does.
#pragma once

#include <ExtAudioFile/ExtAudioFile.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "media_pipeline/finish_notifier.h"
#include "media_pipeline/media_filter.h"
#include "media_pipeline/progress_reporter.h"

namespace norva_meetings {

class M4AFileSink : public IMediaSink {
 public:
  explicit M4AFileSink(const std::string& path);
  ~M4AFileSink() override;
  M4AFileSink(const M4AFileSink&) = delete;
  M4AFileSink& operator=(const M4AFileSink&) = delete;

  // Only sampleRate, channels and bitsPerSample are used: the PCM is taken as signed integers.
  void setInputMediaType(const MediaTypeDescription& description);
  // Creates (or replaces) the file; a full disk raises FileWriteDiskFullError.
  void start() override;
  // Completes and closes the file; a second stop does nothing.
  void stop() override;
  void push(int streamId, const std::shared_ptr<MediaPacketSample>& packet) override;
  // Stored; the sink reports no status of its own.
  void setFilterFinishStatusCallback(FilterFinishStatusCallback callback) override;
  void setProgressCallback(ProgressReporter::Callback callback, uint64_t totalBytes);

 private:
  // Raises (and keeps, when it is the first) the file-write error for a status of the service, or
  // the status check's error with `what`.
  [[noreturn]] void failWrite(OSStatus status, const char* what, const char* file, int line);

  std::string filePath;
  ExtAudioFileRef extAudioFile = nullptr;
  bool isOpen = false;
  MediaTypeDescription inputDescription{MediaType::undefined, {}};
  AudioStreamBasicDescription clientFormat{};
  AudioStreamBasicDescription fileFormat{};
  FinishNotifier finishCallback;
  ProgressReporter progressReporter;
  std::exception_ptr failure;  // the first failed write or finalisation
  uint64_t framesWritten = 0;  // since start
};

}  // namespace norva_meetings
