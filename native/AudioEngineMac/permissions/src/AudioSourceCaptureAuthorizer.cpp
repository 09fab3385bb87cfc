#include "AudioSourceCaptureAuthorizer.h"

#include <easylogging++.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "media_pipeline/media_pipeline.h"
#include "media_pipeline/media_pipeline_builder.h"

#include "core_audio_taps.h"

namespace norva_meetings {

namespace {

constexpr double kToneFrequency = 22000.0;
constexpr double kToneAmplitude = 0.01;
constexpr int32_t kLowRateLimit = 8001;
constexpr double kHighLatency = 700000.0;  // 100-ns units: 70 ms
constexpr uint32_t kLastAttempt = 2;
constexpr const char* kOkLine = "### AUDIO PERMISSION: OK TO RECORD";
constexpr const char* kCannotLine = "### AUDIO PERMISSION: CANNOT RECORD";

struct Timing {
  double toneSeconds;
  int32_t waitMs;
  int32_t settleMs;
};
constexpr Timing kNormal{0.5, 5500, 600};
constexpr Timing kSlowDevice{1.0, 6000, 2000};

#if NORVA_CORE_AUDIO_TAPS
using AggregateTimeout = AggregateDeviceTimeoutError;
// The verbose lines of the tap's I/O procedure, on for the probe and back as they were afterwards.
class VerboseTapLogging {
 public:
  VerboseTapLogging() : saved(g_gbLogSysAudioEx.load()) {}
  ~VerboseTapLogging() { g_gbLogSysAudioEx.store(saved); }
  void enable() { g_gbLogSysAudioEx.store(true); }

 private:
  const bool saved;
};
#else
// Without the tap source there is no aggregate device to time out, and no tap to log.
struct AggregateTimeout : std::exception {};
class VerboseTapLogging {
 public:
  void enable() {}
};
#endif

// The probes of a process, one after another: each changes the process-wide verbose flag.
std::mutex& probeMutex() {
  static std::mutex mutex;
  return mutex;
}

// Stops the pipelines of an attempt on every way out of it; a failure to stop is logged.
class PipelineStopper {
 public:
  explicit PipelineStopper(std::shared_ptr<MediaPipeline>& pipeline) : pipeline(pipeline) {}
  ~PipelineStopper() {
    if (!pipeline) return;
    try {
      pipeline->stop();
    } catch (const std::exception& e) {
      LOG(ERROR) << "Stopping a permission-check pipeline failed: " << e.what();
    } catch (...) {
      LOG(ERROR) << "Stopping a permission-check pipeline failed";
    }
  }
  PipelineStopper(const PipelineStopper&) = delete;
  PipelineStopper& operator=(const PipelineStopper&) = delete;

 private:
  std::shared_ptr<MediaPipeline>& pipeline;
};

// A capture that failed (a device change among the failures) decides nothing: the probe fails
// rather than reading the missing frames as a refusal.
void failIfCaptureFailed(MediaPipeline& silence) {
  const MediaFilterError status = silence.getPipelineFinishStatus();
  if (status == MediaFilterError::Success) return;
  throw std::runtime_error("System audio capture ended during the permission check (status " +
                           std::to_string(static_cast<int32_t>(status)) + ")");
}

bool runAttempt(GlobalObjects& globalObjects, SteadyTimeSource& clock, VerboseTapLogging& verbose) {
  LOG(INFO) << "Starting permission check using silence and tone playback pipelines.";
  auto condition = std::make_shared<std::condition_variable>();
  auto mutex = std::make_shared<std::mutex>();
  verbose.enable();

  std::shared_ptr<FrameAnalysisResult> result;
  AudioDescription captured{};
  double latency = 0.0;
  std::shared_ptr<MediaPipeline> silence;
  std::shared_ptr<MediaPipeline> tone;
  // Declared before the pipelines are made, so that a failure anywhere stops whatever was made.
  const PipelineStopper stopSilence(silence);
  const PipelineStopper stopTone(tone);
  silence = MediaPipelineBuilder::buildSilenceVerificationPipeline(result, condition, mutex, globalObjects, captured,
                                                                   latency);
  const bool slowDevice = captured.sampleRate < kLowRateLimit || latency >= kHighLatency;
  const Timing timing = slowDevice ? kSlowDevice : kNormal;
  MediaTypeDescription description{MediaType::pcm, captured};
  tone = MediaPipelineBuilder::buildTonePlaybackPipeline(kToneFrequency, kToneAmplitude, timing.toneSeconds,
                                                         description, condition, mutex, globalObjects);
  if (!silence || !tone) {
    LOG(WARNING) << "System audio capture is not part of this build; it cannot record system audio.";
    LOG(INFO) << kCannotLine;
    return false;
  }
  if (slowDevice) {
    LOG(INFO) << "Low sample rate device or high latency device";
    LOG(INFO) << "Set playback duration to " << timing.toneSeconds
              << " seconds, wait for audio time (ms): " << timing.settleMs;
  }

  silence->start();
  LOG(INFO) << "Silence verification pipeline started.";
  tone->start();
  LOG(INFO) << "Tone playback pipeline started.";
  {
    std::unique_lock lock(*mutex);
    // Either pipeline may end the wait: the tone when it has played, the capture when it failed.
    const bool ended = clock.waitUntil(*condition, lock, clock.steadyNow() + std::chrono::milliseconds(timing.waitMs),
                                       [&] { return tone->hasFinished() || silence->hasFinished(); });
    if (!ended)
      LOG(WARNING) << "Tone playback completion was never signalled after " << timing.waitMs
                   << "ms; proceeding on the frames captured so far.";
  }
  failIfCaptureFailed(*silence);
  tone->stop();
  LOG(INFO) << "Tone playback pipeline completed successfully.";

  // The tap goes on capturing what the output still plays.
  clock.sleepFor(std::chrono::milliseconds(timing.settleMs));
  silence->stop();
  LOG(INFO) << "Silence verification pipeline stopped.";
  failIfCaptureFailed(*silence);

  const bool heard = result->totalFrames != 0 && result->silentFrames != result->totalFrames;
  const MediaFilterError toneStatus = tone->getPipelineFinishStatus();
  if (!heard && toneStatus != MediaFilterError::Success)
    throw std::runtime_error("The test tone failed during the permission check (status " +
                             std::to_string(static_cast<int32_t>(toneStatus)) + ") and nothing was heard");
  LOG(INFO) << (heard ? kOkLine : kCannotLine);
  return heard;
}

}  // namespace

AudioSourceCaptureAuthorizer::AudioSourceCaptureAuthorizer(GlobalObjects& globalObjects, CommandLineParser& parser)
    : globalObjects(globalObjects), parser(parser) {}

MediaFilterError AudioSourceCaptureAuthorizer::authorizeSource() {
  try {
    if (parser.getRecordingSource() != app_defs::RecordingSource::SystemAudio) {
      LOG(ERROR) << "Invalid recording source. Only system audio is supported for permission check.";
      return MediaFilterError::UnsupportedSource;
    }
    // The verdict reaches the engine's caller through its "### AUDIO PERMISSION: " line.
    probeSystemAudioPermission(globalObjects);
    return MediaFilterError::Success;
  } catch (const std::exception& e) {
    LOG(ERROR) << "Exception during permission check: " << e.what();
  } catch (...) {
    LOG(ERROR) << "Unknown error occurred during permission check.";
  }
  return MediaFilterError::GenericFailure;
}

bool AudioSourceCaptureAuthorizer::probeSystemAudioPermission(GlobalObjects& globalObjects) {
  return probeSystemAudioPermission(globalObjects, *SteadyTimeSource::real());
}

bool AudioSourceCaptureAuthorizer::probeSystemAudioPermission(GlobalObjects& globalObjects, SteadyTimeSource& clock) {
  std::lock_guard serial(probeMutex());
  VerboseTapLogging verbose;
  uint32_t attempt = 0;
  for (;;) {
    try {
      return runAttempt(globalObjects, clock, verbose);
    } catch (const AggregateTimeout&) {
      if (attempt == kLastAttempt) throw;
      ++attempt;
      LOG(WARNING) << "AggregateDeviceTimeoutError during permission check; rebuilding pipeline (attempt " << attempt
                   << ").";
    }
  }
}

bool AudioSourceCaptureAuthorizer::probeSystemAudioPermission(std::shared_ptr<GlobalObjects> globalObjects,
                                                              std::shared_ptr<ReporterSentry> reporter,
                                                              SteadyTimeSource& clock) {
  if (!globalObjects) throw std::invalid_argument("The permission check needs the process-wide objects");
  if (globalObjects->reporter != reporter.get())
    throw std::invalid_argument("The permission check needs the reporter the process-wide objects name");
  // Both references live on this stack until the probe has stopped everything it started.
  return probeSystemAudioPermission(*globalObjects, clock);
}

}  // namespace norva_meetings
