// Reads an audio file of any container and codec that the extended audio-file service decodes
// (M4A/AAC, MP3, WAV) and pushes it, converted to signed-integer PCM of the caller's format, into
// one sink on a thread of its own, 4096 frames per read.
//
// Ends through the finish callback: 0 at the end of the file (or after stop), 2 for a failure of
// its own, 512/513 when the chain it pushes into fails to write a file.
#pragma once

#include <ExtAudioFile/ExtAudioFile.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "GlobalObjects.h"
#include "media_pipeline/finish_notifier.h"
#include "media_pipeline/media_filter.h"

namespace norva_meetings {

class ExtAudioFileSource : public IMediaFilter {
 public:
  ExtAudioFileSource(const std::shared_ptr<IMediaSink>& sink, GlobalObjects& globalObjects, int streamId = 0);
  ~ExtAudioFileSource() override;
  ExtAudioFileSource(const ExtAudioFileSource&) = delete;
  ExtAudioFileSource& operator=(const ExtAudioFileSource&) = delete;

  // Opens the file, asks for the PCM of clientDescription (always signed integer) and returns the
  // file's own format.
  MediaTypeDescription config(const std::string& path, const MediaTypeDescription& clientDescription);
  void start() override;
  // The read in progress completes, then the source reports 0.
  void stop() override;
  void setFilterFinishStatusCallback(FilterFinishStatusCallback callback) override;
  void reportError(MediaFilterError code);

  // The file's length in frames as the service reports it; 0 when unknown.
  int64_t getTotalFrames() const { return totalFrames; }

 private:
  void threadRoutine();

  std::string filePath;
  std::shared_ptr<IMediaSink> sink;
  GlobalObjects& globalObjects;
  int streamId;
  ExtAudioFileRef extAudioFile = nullptr;
  AudioStreamBasicDescription clientFormat{};
  MediaTypeDescription mediaDescription{MediaType::undefined, {}};
  int64_t totalFrames = 0;
  std::atomic<bool> running{false};
  std::thread readerThread;
  FinishNotifier finishCallback;
};

}  // namespace norva_meetings
