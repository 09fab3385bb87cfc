// The one place where media pipelines are put together. Every builder is a static function that
// makes the elements, wires them into a chain, gives each its format and returns the pipeline; the
// caller starts it, waits on the condition variable and mutex it handed in, and stops it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "GlobalObjects.h"
#include "PowerMeter.h"
#include "media_pipeline/media_pipeline.h"
#include "media_pipeline/media_types.h"
#include "system_audio_source_hooks.h"

namespace norva_meetings {

class MediaPipelineBuilder {
 public:
  MediaPipelineBuilder() = delete;

  // Recording pipelines: source -> discontinuity filter -> resampler -> chunked WAV files in
  // outputDir (a byte-widened path), each chunkSeconds long, in the format outType describes.
  // Throws std::runtime_error for an empty outputDir or a chunk length that is not above zero, and
  // passes on whatever an element throws while it is made or configured.

  // What the computer plays, into "-system.wav" chunks; the source tells its owner what hooks asks
  // for. In a build without the process-tap source the pipeline holds the chunk sink alone: it
  // runs until stopped and writes no chunk.
  static std::shared_ptr<MediaPipeline> buildSystemAudioRecording(
      std::wstring& outputDir, MediaTypeDescription& outType, double chunkSeconds,
      std::shared_ptr<std::condition_variable>& condition, std::shared_ptr<std::mutex>& mutex,
      GlobalObjects& globalObjects, PowerMeter::Observer powerObserver, SystemAudioSourceHooks hooks = {});

  // A microphone (deviceId, or the default input when it is empty or not found), into "-mic.wav"
  // chunks. deviceCallback hears the chosen device once, during the build.
  static std::shared_ptr<MediaPipeline> buildMicrophoneRecording(
      std::wstring& outputDir, MediaTypeDescription& outType, double chunkSeconds, const std::string& deviceId,
      std::shared_ptr<std::condition_variable>& condition, std::shared_ptr<std::mutex>& mutex,
      GlobalObjects& globalObjects, PowerMeter::Observer powerObserver,
      std::function<void(const std::string&, const std::string&, bool)> deviceCallback);

  // The two pipelines of the system-audio permission check, over one condition and mutex.

  // A sine tone played on the default output device, at that device's rate. Throws
  // std::runtime_error for a frequency or duration not above zero or an amplitude outside [0, 1].
  // In a build without the process-tap source: the checks and the first log lines, then no pipeline.
  // description is not read.
  static std::shared_ptr<MediaPipeline> buildTonePlaybackPipeline(double frequency, double amplitude,
                                                                  double durationSeconds,
                                                                  MediaTypeDescription& description,
                                                                  std::shared_ptr<std::condition_variable>& condition,
                                                                  std::shared_ptr<std::mutex>& mutex,
                                                                  GlobalObjects& globalObjects);

  // What the computer plays, counted into silent and non-silent 10-ms frames (a frame is silent when
  // every sample is exactly zero). result gets a new record, capturedFormat the tap's format and
  // deviceLatency its latency (100-ns units). In a build without the process-tap source: no pipeline
  // and nothing touched.
  static std::shared_ptr<MediaPipeline> buildSilenceVerificationPipeline(
      std::shared_ptr<FrameAnalysisResult>& result, std::shared_ptr<std::condition_variable>& condition,
      std::shared_ptr<std::mutex>& mutex, GlobalObjects& globalObjects, AudioDescription& capturedFormat,
      double& deviceLatency);

  // File pipelines. Paths are byte-widened; whatever an element throws while it is made or
  // configured (an unreadable file, an unsupported format) is passed on. `progress` is used by the
  // mixing pipeline only.

  // The stretch [startMicros, startMicros + durationMicros) of a WAV file into a new WAV file: the
  // frames from floor(start * rate) to floor(end * rate), cut to the end of the input. A start at or
  // past the end (a negative one included), or a stretch that holds no whole frame, gives an empty
  // pointer and error 100; on success error is 0.
  static std::shared_ptr<MediaPipeline> buildAudioChunkingPipeline(
      const std::wstring& inputFile, std::wstring& outputFile, std::int64_t startMicros, std::int64_t durationMicros,
      std::shared_ptr<std::condition_variable>& condition, std::shared_ptr<std::mutex>& mutex,
      GlobalObjects& globalObjects, MediaFilterError& error, std::function<void(float)> progress);

  // A WAV file resampled for the voice-activity sink, which logs its voiced stretches when stopped.
  static std::shared_ptr<MediaPipeline> buildVadPipeline(const std::wstring& inputFile,
                                                         std::shared_ptr<std::condition_variable>& condition,
                                                         std::shared_ptr<std::mutex>& mutex,
                                                         GlobalObjects& globalObjects);

  // A container file (M4A, MP3, WAV) decoded into a WAV file in the output's format.
  static std::shared_ptr<MediaPipeline> buildContainerAudioToWav(InputMediaConfig& input, MediaConfig& output,
                                                                 std::shared_ptr<std::condition_variable>& condition,
                                                                 std::shared_ptr<std::mutex>& mutex,
                                                                 GlobalObjects& globalObjects,
                                                                 std::function<void(float)> progress);

  // A WAV file encoded into an M4A file, decoded first to the output's rate, channels and bits.
  static std::shared_ptr<MediaPipeline> buildWavToM4a(InputMediaConfig& input, MediaConfig& output,
                                                      std::shared_ptr<std::condition_variable>& condition,
                                                      std::shared_ptr<std::mutex>& mutex, GlobalObjects& globalObjects,
                                                      std::function<void(float)> progress);

  // Every input read at once, mixed and encoded into one M4A file in outputFormat. Throws for an
  // empty list.
  static std::shared_ptr<MediaPipeline> buildM4aMixPipeline(
      const std::vector<std::wstring>& inputFiles, const std::wstring& outputFile,
      const MediaTypeDescription& outputFormat, std::shared_ptr<std::condition_variable>& condition,
      std::shared_ptr<std::mutex>& mutex, GlobalObjects& globalObjects, std::function<void(float)> progress);

  // Never builds: the joining of files without their times is not offered. Returns null.
  static std::shared_ptr<MediaPipeline> buildWavConcatenation(std::vector<std::wstring>& inputFiles,
                                                              std::wstring& outputFile,
                                                              std::shared_ptr<std::condition_variable>& condition,
                                                              std::shared_ptr<std::mutex>& mutex,
                                                              GlobalObjects& globalObjects);

  // Recorded chunks laid out on the wall-clock time line [rangeStart, rangeEnd) (microseconds),
  // the gaps filled with silence, into one WAV file. Throws for an empty list, when no file lies
  // in the range, and when the range holds more audio than one WAV file can describe.
  // fileTimestamps is not read.
  static std::shared_ptr<MediaPipeline> buildWavConcatenationWithTimestamps(
      const std::vector<std::pair<std::wstring, Timestamps>>& inputFiles, std::wstring& outputFile,
      std::shared_ptr<std::condition_variable>& condition, std::shared_ptr<std::mutex>& mutex, std::int64_t rangeStart,
      std::int64_t rangeEnd, GlobalObjects& globalObjects, std::map<std::wstring, Timestamps>& fileTimestamps,
      std::function<void(float)> progress);
};

}  // namespace norva_meetings
