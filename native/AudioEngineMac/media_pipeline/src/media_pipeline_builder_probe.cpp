// The permission check's pipelines: a test tone on the default output, and the system output
// captured into a silent-frame counter.
#include <easylogging++.h>

#include <stdexcept>

#include "media_pipeline/media_pipeline_builder.h"

#include "core_audio_taps.h"
#if NORVA_CORE_AUDIO_TAPS
#include "media_pipeline/audio_tone_generator_source.h"
#include "media_pipeline/silent_frame_sink_mac.h"
#include "media_pipeline/simple_audio_tone_playback_sink_au.h"
#endif

namespace norva_meetings {

std::shared_ptr<MediaPipeline> MediaPipelineBuilder::buildTonePlaybackPipeline(
    double frequency, double amplitude, double durationSeconds, MediaTypeDescription&,
    std::shared_ptr<std::condition_variable>& condition, std::shared_ptr<std::mutex>& mutex,
    GlobalObjects& globalObjects) {
  // Written as a negated comparison, so NaN is refused as well as zero and negative values; the
  // duration check below works the same way.
  if (!(frequency > 0)) throw std::runtime_error("Frequency must be greater than zero.");
  if (amplitude < 0.0 || amplitude > 1.0) throw std::runtime_error("Amplitude must be between 0.0 and 1.0.");
  if (!(durationSeconds > 0)) throw std::runtime_error("Duration must be greater than zero.");
  LOG(INFO) << "Building tone playback pipeline.";
  LOG(INFO) << "Frequency: " << frequency << " Hz, Amplitude: " << amplitude << ", Duration: " << durationSeconds
            << " seconds.";
#if NORVA_CORE_AUDIO_TAPS
  auto sink = std::make_shared<SimpleAudioTonePlaybackSinkAU>();
  // The tone is generated at the rate the playback sink was configured to.
  const int sampleRate = sink->config();
  auto source = std::make_shared<AudioToneGeneratorSource>(
      sink, globalObjects, static_cast<float>(frequency), static_cast<float>(amplitude), static_cast<float>(sampleRate),
      static_cast<float>(durationSeconds));
  auto pipeline = std::make_shared<MediaPipeline>(condition, mutex);
  pipeline->addFilter(source);
  pipeline->addFilter(sink);
  LOG(INFO) << "Tone playback pipeline setup complete.";
  return pipeline;
#else
  // Without tap support nothing is built; null is returned after the arguments have been checked.
  return nullptr;
#endif
}

std::shared_ptr<MediaPipeline> MediaPipelineBuilder::buildSilenceVerificationPipeline(
    std::shared_ptr<FrameAnalysisResult>& result, std::shared_ptr<std::condition_variable>& condition,
    std::shared_ptr<std::mutex>& mutex, GlobalObjects& globalObjects, AudioDescription& capturedFormat,
    double& deviceLatency) {
#if NORVA_CORE_AUDIO_TAPS
  // A fresh result is handed back through the reference; the sink fills it while capturing.
  result = std::make_shared<FrameAnalysisResult>();
  // The source is built without a sink because the sink needs the format the source reports from
  // config; it is attached below.
  auto source = std::make_shared<SystemAudioSourceCoreTaps>(nullptr, globalObjects);
  const AudioDescription format = source->config();
  LOG(INFO) << "Configured audio source with sample rate: " << format.sampleRate << ", channels: " << format.channels
            << ", bits per sample: " << format.bitsPerSample;
  auto sink = std::make_shared<SilentFrameSinkMac>(format, result, 0.0f);
  source->setSink(sink);
  auto pipeline = std::make_shared<MediaPipeline>(condition, mutex);
  pipeline->addFilter(source);
  pipeline->addFilter(sink);
  // The captured format and the device latency are passed back through the out parameters.
  capturedFormat = format;
  deviceLatency = source->getDeviceLatency();
  return pipeline;
#else
  // Without tap support no pipeline is built and the out parameters stay as they were.
  return nullptr;
#endif
}

}  // namespace norva_meetings
