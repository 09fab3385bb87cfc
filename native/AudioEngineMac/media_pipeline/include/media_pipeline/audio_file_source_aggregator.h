// Plays a list of WAV files one after another into one sink, as one long file, on a thread of its
// own. The first file opened fixes the output format; a later file in any other format (rate,
// channels, sample size or encoding) goes through a private resampler, drained after the file so
// its tail is not lost. Packets of file n carry stream number n.
//
// A file that fails to read ends only itself; a failed write in the sink chain (512, 513) or a
// later file that cannot be opened or converted ends the run with that status.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GlobalObjects.h"
#include "media_pipeline/audio_file_source.h"
#include "media_pipeline/finish_notifier.h"
#include "media_pipeline/media_filter.h"
#include "media_pipeline/resampler_transform.h"

namespace norva_meetings {

class AudioFileSourceAggregator : public IMediaFilter {
 public:
  AudioFileSourceAggregator(GlobalObjects& globalObjects, const std::shared_ptr<IMediaSink>& sink);
  // Joins the thread if stop did not.
  ~AudioFileSourceAggregator() override;
  AudioFileSourceAggregator(const AudioFileSourceAggregator&) = delete;
  AudioFileSourceAggregator& operator=(const AudioFileSourceAggregator&) = delete;

  void config(const std::vector<std::string>& files, MediaTypeDescription& outDescription);
  void start() override;
  // Returns once the file being read has been read to its end; later files are not played.
  void stop() override;
  void setSink(const std::shared_ptr<IMediaSink>& sink);
  void setFilterFinishStatusCallback(FilterFinishStatusCallback callback) override;

  // Opens the file at currentIndex as currentSource and sets filePrepared.
  virtual void processNextFile();
  virtual void threadRoutine();
  void onFileComplete(int);

 protected:
  // Reads the prepared file and every later one that processNextFile prepares. Returns 0, or the
  // file-write status that ended the run. Throws for a file that cannot be opened or converted.
  MediaFilterError playFiles();
  void notifyFinish(MediaFilterError status) { finishCallback.notify(this, status); }
  // Lets the thread end after its current file and joins it; a subclass's destructor calls it
  // first, since the thread runs the subclass's overrides.
  void joinThread();
  void reportException(const std::exception& e);

  std::vector<std::string> files;
  MediaTypeDescription outputDescription{MediaType::undefined, {}};
  bool haveFormat = false;  // outputDescription comes from the first file opened
  size_t currentIndex = 0;
  std::shared_ptr<AudioFileSource> currentSource;
  bool filePrepared = false;  // currentSource is open and not read yet
  std::shared_ptr<ResamplerTransform> resampler;
  std::shared_ptr<IMediaSink> sink;
  GlobalObjects& globalObjects;
  std::atomic<bool> running{false};

 private:
  std::thread aggregatorThread;
  FinishNotifier finishCallback;
  MediaFilterError currentFileStatus = MediaFilterError::Success;  // set by the current source's report
};

}  // namespace norva_meetings
