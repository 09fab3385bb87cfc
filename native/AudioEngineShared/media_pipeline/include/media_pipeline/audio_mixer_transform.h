// Mixes several streams of 16-bit signed PCM, all in one format and each pushed by its own
// producer under its own stream id, into one stream for the next sink. Each stream waits in a
// buffer of half a second; a mixing thread mixes as much as every stream can supply. A stream
// ends with its end-of-stream packet (size 0) once its buffer is empty; after the last one the
// mixing thread stops by itself. Producers that run half a second ahead of the slowest stream wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "GlobalObjects.h"
#include "media_pipeline/audio_buffer.h"
#include "media_pipeline/finish_notifier.h"
#include "media_pipeline/media_filter.h"
#include "media_pipeline/pcm_mixer.h"
#include "media_pipeline/progress_reporter.h"

namespace norva_meetings {

class AudioMixerTransform : public IMediaSink {
 public:
  AudioMixerTransform(const std::shared_ptr<IMediaSink>& next, const std::vector<int>& streamIds,
                      const AudioDescription& format, GlobalObjects& globalObjects);
  // Ends and joins the mixing thread if stop did not.
  ~AudioMixerTransform() override;
  AudioMixerTransform(const AudioMixerTransform&) = delete;
  AudioMixerTransform& operator=(const AudioMixerTransform&) = delete;

  void start() override;
  // Joins the mixing thread once it has mixed every remaining byte. Streams that have not ended
  // by then (their producers never ran, say) are dropped with a Warning.
  void stop() override;
  void push(int streamId, const std::shared_ptr<MediaPacketSample>& packet) override;
  // Reports failures of the mixing thread only.
  void setFilterFinishStatusCallback(FilterFinishStatusCallback callback) override;

  // totalDuration: expected output in 100-ns units. Call before start.
  void setProgressCallback(ProgressReporter::Callback callback, int64_t totalDuration);
  void setMaxAllowedTimeWithoutData(unsigned int ms);
  // The readiness test of a mixing pass: the smallest byte count held, whether any stream ended.
  bool hasEnoughDataToMix(unsigned int& bytes, bool& anyEnded);

 private:
  void mixingThreadRoutine();
  // One pass under mixerMutex; false when nothing could be mixed.
  bool mixAndHandleEOS();
  void mixBuffersAndSendToNextFilter(unsigned int bytes);
  void sendBufferToNextFilter(char* data, unsigned int bytes);
  // Removes ended, empty streams; false when none was removed or none remains.
  bool handleEOS();
  bool hasEnoughDataToMixLocked(unsigned int& bytes, bool& anyEnded);

  std::shared_ptr<IMediaSink> sink;
  PcmMixer mixer;
  std::unordered_map<int, std::shared_ptr<AudioBuffer>> buffers;
  AudioDescription format;
  std::unique_ptr<char[]> mixBuffer;
  uint32_t maxBufferDeviation = 0;
  std::vector<char*> rawBuffers;
  std::vector<int> rawBufferIds;  // stream id of each entry of rawBuffers
  int64_t outputTimestamp = 0;
  std::condition_variable dataAvailable;
  std::condition_variable spaceAvailable;
  std::mutex mixerMutex;
  std::thread mixingThread;
  std::atomic<bool> stopped{false};
  std::unordered_map<int, bool> eosReceived;
  FinishNotifier finishCallback;
  GlobalObjects& globalObjects;
  ProgressReporter progressReporter;
  uint32_t bufferCapacity = 0;
};

}  // namespace norva_meetings
