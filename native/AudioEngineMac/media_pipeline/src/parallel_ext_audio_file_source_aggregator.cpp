/*
 * Runs several ExtAudioFileSource readers side by side into one shared sink and reports to the
 * pipeline as a single filter. addSource creates each source, and every source pushes to the same
 * sink. start installs this object's finish callback on each source before starting any of them. A
 * source that finishes gets an empty end-of-stream packet, and the aggregate callback fires with
 * Success once every source has succeeded, or with the status of any source that fails. The
 * destructor stops the sources because their threads call back into this object.
 */
#include "media_pipeline/parallel_ext_audio_file_source_aggregator.h"

#include <easylogging++.h>

#include "media_pipeline/failure_status.h"

namespace norva_meetings {

ParallelExtAudioFileSourceAggregator::ParallelExtAudioFileSourceAggregator(const std::shared_ptr<IMediaSink>& sink,
                                                                           GlobalObjects& globalObjects)
    : sink(sink), globalObjects(globalObjects) {}

ParallelExtAudioFileSourceAggregator::~ParallelExtAudioFileSourceAggregator() {
  // The sources' threads report here: end them before this object goes.
  for (auto& source : sources) source->stop();
}

// Each source gets the shared sink, and streamId is handed to the ExtAudioFileSource constructor.
// Sources must be added before start, because start only installs callbacks on sources already in
// the list.
std::shared_ptr<ExtAudioFileSource> ParallelExtAudioFileSourceAggregator::addSource(int streamId) {
  auto source = std::make_shared<ExtAudioFileSource>(sink, globalObjects, streamId);
  sources.push_back(source);
  return source;
}

void ParallelExtAudioFileSourceAggregator::setFilterFinishStatusCallback(FilterFinishStatusCallback callback) {
  finishCallback.set(std::move(callback));
}

void ParallelExtAudioFileSourceAggregator::start() {
  if (started) return;
  LOG(INFO) << "Starting ParallelExtAudioFileSourceAggregator.";
  // Reset so that a later start counts completions afresh.
  completedCount = 0;
  for (auto& source : sources) {
    source->setFilterFinishStatusCallback(
        [this](IMediaFilter* filter, const MediaFilterError& status) { onSourceFinished(filter, status); });
  }
  // Only once every callback is in place: a source may finish before the next one starts.
  started = true;
  for (auto& source : sources) source->start();
}

void ParallelExtAudioFileSourceAggregator::stop() {
  if (!started) return;
  LOG(INFO) << "Stopping ParallelExtAudioFileSourceAggregator.";
  for (auto& source : sources) source->stop();
  started = false;
}

void ParallelExtAudioFileSourceAggregator::sendEosPacket(int streamId) {
  LOG(INFO) << "Source with stream ID " << streamId << " completed. Sending end-of-stream packet.";
  auto packet = std::make_shared<MediaPacketSample>();
  // An end-of-stream packet is marked by null data and zero size; its timestamp is always 0.
  packet->timestamp = 0;
  packet->data = nullptr;
  packet->size = 0;
  sink->push(streamId, packet);
}

void ParallelExtAudioFileSourceAggregator::onSourceFinished(IMediaFilter* filter, MediaFilterError status) {
  // This is the source's index in sources, not its stream id, and it stays -1 if the filter is not
  // one of them. The end-of-stream packet carries this value as its stream id.
  int position = -1;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].get() == filter) position = static_cast<int>(i);
  }
  if (status == MediaFilterError::Success) {
    try {
      sendEosPacket(position);
      std::lock_guard<std::mutex> lock(completionMutex);
      // The count is compared under the lock, so only the call that makes the last increment sees
      // equality. With 3 sources, only the third success notifies.
      if (++completedCount == static_cast<int64_t>(sources.size())) {
        LOG(INFO) << "All sources have completed. Notifying the pipeline.";
        finishCallback.notify(this, MediaFilterError::Success);
      }
      return;
    } catch (const std::exception& e) {
      // Ending the stream failed: this source failed after all.
      LOG(ERROR) << "ParallelExtAudioFileSourceAggregator: end of stream " << position << " failed: " << e.what();
      // The exception's status replaces Success, and execution falls through to report it as a
      // failure.
      status = failureStatusOf(e);
    }
  } else {
    try {
      sendEosPacket(position);
    } catch (const std::exception&) {
      LOG(WARNING) << "ParallelExtAudioFileSourceAggregator: Failed to send EOS packet after an error";
    }
  }
  // Every failure is reported straight away and is not counted toward completion.
  std::lock_guard<std::mutex> lock(completionMutex);
  finishCallback.notify(this, status);
}

}  // namespace norva_meetings
