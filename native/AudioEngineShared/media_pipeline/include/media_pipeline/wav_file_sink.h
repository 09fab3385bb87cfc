// Writes the packets it receives, unchanged, into one WAV file and corrects the header's sizes
// when it stops.
#pragma once

#include <cstdint>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>

#include "media_pipeline/media_filter.h"
#include "media_pipeline/progress_reporter.h"

namespace norva_meetings {

class WavFileSink : public IWavFileSink {
 public:
  explicit WavFileSink(const std::string& filePath);
  ~WavFileSink() override;

  void start() override;
  void stop() override;
  void push(int streamId, const std::shared_ptr<MediaPacketSample>& packet) override;
  // flag and text carry no meaning for this sink.
  void config(const MediaTypeDescription& description, bool flag, const std::wstring& text) override;

  // Reports after each second of audio (the description's avgBytesPerSec), within the reporter's
  // time limits. Call before start.
  void setProgressCallback(ProgressReporter::Callback callback, uint64_t totalBytes);

 private:
  void updateHeaderWithDataSize();
  // Flush, header correction and close; a write failure on the way goes to failWrite.
  void finishFile();
  // Logs and throws the file error for errorNumber, remembering the first one since start.
  [[noreturn]] void failWrite(const std::string& context, int errorNumber, const char* file, int line);
  // After a failed write: cut the file to the whole frames it really holds and give it a header
  // that says so, so the audio before the failure stays readable. Best effort, never throws.
  void repairAfterWriteError();

  std::string filePath;
  MediaTypeDescription description{MediaType::undefined, {}};
  std::ofstream stream;
  uint64_t dataBytes = 0;
  bool configured = false;
  std::mutex mutex;
  ProgressReporter progressReporter;
  int writeErrno = 0;  // errno of the first failed write since start; later pushes repeat it
  // The first write failure since start: every later stop throws it again.
  std::exception_ptr failure;
  bool repaired = false;  // the file was cut to what reached the disk after the failure
};

}  // namespace norva_meetings
