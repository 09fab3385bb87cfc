// Several container file sources reading at once, each on its own thread, into one mixing sink
// under their own stream numbers (their position in the list). The end of each source becomes an
// end-of-stream packet for its stream; the pipeline hears 0 once every source has ended, or at
// once the first failing source's status.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "GlobalObjects.h"
#include "media_pipeline/ext_audio_file_source.h"
#include "media_pipeline/finish_notifier.h"
#include "media_pipeline/media_filter.h"

namespace norva_meetings {

class ParallelExtAudioFileSourceAggregator : public IMediaFilter {
 public:
  ParallelExtAudioFileSourceAggregator(const std::shared_ptr<IMediaSink>& sink, GlobalObjects& globalObjects);
  ~ParallelExtAudioFileSourceAggregator() override;

  // A new source on the shared sink; the caller configures it. streamId is its position.
  std::shared_ptr<ExtAudioFileSource> addSource(int streamId);
  void start() override;
  void stop() override;
  void setFilterFinishStatusCallback(FilterFinishStatusCallback callback) override;

 private:
  void onSourceFinished(IMediaFilter* source, MediaFilterError status);
  void sendEosPacket(int streamId);

  std::vector<std::shared_ptr<ExtAudioFileSource>> sources;
  std::shared_ptr<IMediaSink> sink;
  bool started = false;
  std::atomic<int64_t> completedCount{0};
  FinishNotifier finishCallback;
  std::mutex completionMutex;
  GlobalObjects& globalObjects;
};

}  // namespace norva_meetings
