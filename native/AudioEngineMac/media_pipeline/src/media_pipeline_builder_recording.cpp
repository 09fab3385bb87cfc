// The recording builders: a live source, the discontinuity filter, the resampler to the recording
// format and the chunked WAV sink.
#include <easylogging++.h>

#include <stdexcept>
#include <string>

#include "MicrophoneAudioSource.h"
#include "media_pipeline/chunked_wav_file_sink_mac.h"
#include "media_pipeline/discontinuity_media_filter.h"
#include "media_pipeline/media_pipeline_builder.h"
#include "media_pipeline/resampler_transform.h"
#include "string_utils.h"

#include "core_audio_taps.h"

namespace norva_meetings {

namespace {

// The texts that tell the two recordings apart in the log and in errors.
struct RecordingKind {
  // Each text is logged or thrown as it stands; recordingSource is passed to the
  // ChunkedWavFileSinkMac constructor.
  const char* emptyOutputError;
  const char* setupStarting;
  const char* sourceName;
  const char* setupComplete;
  app_defs::RecordingSource recordingSource;
};

// One constant per recording. The builders below differ only in these texts and in how their
// source is made and configured.
const RecordingKind kSystemAudio{"Output path cannot be empty for system audio recording.",
                                 "Starting system audio recording pipeline setup.", "SystemAudioSourceCoreTaps",
                                 "System audio recording pipeline setup complete.",
                                 app_defs::RecordingSource::SystemAudio};
const RecordingKind kMicrophone{"Output path cannot be empty for microphone recording.",
                                "Starting microphone recording pipeline setup.", "MicrophoneAudioSource",
                                "Microphone recording pipeline setup complete.", app_defs::RecordingSource::Microphone};

// The argument checks and the sink, the same for every recording.
std::shared_ptr<ChunkedWavFileSinkMac> makeChunkSink(const RecordingKind& kind, const std::wstring& outputDir,
                                                     double chunkSeconds) {
  // An empty directory is refused before anything is created or logged, with the kind's own
  // message.
  if (outputDir.empty()) throw std::runtime_error(kind.emptyOutputError);
  // Written as a negated comparison so that NaN fails as well as zero and negative sizes: 0.0,
  // -1.5 and NaN all throw.
  if (!(chunkSeconds > 0)) throw std::runtime_error("Chunk size must be greater than zero.");
  // The sink and the log take a narrow string, so the wide path is converted once and used for
  // both.
  const std::string directory = wstringToString(outputDir);
  LOG(INFO) << kind.setupStarting;
  LOG(INFO) << "Output path: " << directory;
  LOG(INFO) << "Chunk size: " << chunkSeconds << " seconds.";
  auto sink = std::make_shared<ChunkedWavFileSinkMac>(directory, chunkSeconds, kind.recordingSource);
  LOG(INFO) << "Created ChunkedWavFileSink for directory: " << directory;
  return sink;
}

// Makes the source with makeSource(), configures it with configure(source) (which returns the
// format it delivers) and puts the chain together behind it.
template <typename MakeSource, typename Configure>
std::shared_ptr<MediaPipeline> buildRecording(const RecordingKind& kind, const std::wstring& outputDir,
                                              const MediaTypeDescription& outType, double chunkSeconds,
                                              std::shared_ptr<std::condition_variable>& condition,
                                              std::shared_ptr<std::mutex>& mutex, MakeSource makeSource,
                                              Configure configure) {
  // The chain is built from its end backwards, because each stage is constructed with the stage it
  // pushes to: first the sink, then the resampler, then the source and the filter.
  auto sink = makeChunkSink(kind, outputDir, chunkSeconds);
  auto resampler = std::make_shared<ResamplerTransform>(sink);
  LOG(INFO) << "Created ResamplerTransform.";
  auto source = makeSource();
  LOG(INFO) << "Created " << kind.sourceName << ".";
  // The source's delivered format is known only after configure runs. The discontinuity filter and
  // the resampler's input side therefore have to be set up after this line.
  const AudioDescription sourceFormat = configure(*source);
  LOG(INFO) << "Source audio configuration:"
            << " Sample Rate: " << sourceFormat.sampleRate << ", Channels: " << sourceFormat.channels
            << ", Bits Per Sample: " << sourceFormat.bitsPerSample;
  // The filter is given the source format and forwards into the resampler.
  auto discontinuityFilter = std::make_shared<DiscontinuityMediaFilter>(sourceFormat, resampler);
  LOG(INFO) << "Created and configured DiscontinuityMediaFilter.";
  // From here the source's output goes into the filter, so the order of data is source, filter,
  // resampler, sink.
  source->setSink(discontinuityFilter);
  // Converts from whatever the source delivers to outType's audio format. It throws when a sample
  // format is neither float (0) nor signed integer (1).
  resampler->config({MediaType::pcm, sourceFormat}, {MediaType::pcm, outType.audioDesc});
  LOG(INFO) << "Configured ResamplerTransform with input and output formats.";
  // The sink is configured with the full output description, the same format the resampler
  // produces.
  sink->config(outType);
  LOG(INFO) << "Configured ChunkedWavFileSink with output format.";

  // The caller's condition variable and mutex are handed to the pipeline rather than created here.
  auto pipeline = std::make_shared<MediaPipeline>(condition, mutex);
  LOG(INFO) << "Created MediaPipeline.";
  // Started in the reverse order, so the sink is ready before the source delivers.
  pipeline->addFilter(source);
  LOG(INFO) << "Added " << kind.sourceName << " to the pipeline.";
  pipeline->addFilter(discontinuityFilter);
  LOG(INFO) << "Added DiscontinuityMediaFilter to the pipeline.";
  pipeline->addFilter(resampler);
  LOG(INFO) << "Added ResamplerTransform to the pipeline.";
  pipeline->addFilter(sink);
  LOG(INFO) << "Added ChunkedWavFileSink to the pipeline.";
  LOG(INFO) << kind.setupComplete;
  return pipeline;
}

}  // namespace

std::shared_ptr<MediaPipeline> MediaPipelineBuilder::buildSystemAudioRecording(
    std::wstring& outputDir, MediaTypeDescription& outType, double chunkSeconds,
    std::shared_ptr<std::condition_variable>& condition, std::shared_ptr<std::mutex>& mutex,
    GlobalObjects& globalObjects, PowerMeter::Observer powerObserver, SystemAudioSourceHooks hooks) {
#if NORVA_CORE_AUDIO_TAPS
  // The lambdas capture by reference and run inside buildRecording before this function returns.
  // powerObserver and hooks are each moved exactly once, into the new source.
  return buildRecording(
      kSystemAudio, outputDir, outType, chunkSeconds, condition, mutex,
      [&] {
        // false: the source follows the default output device.
        auto source =
            std::make_shared<SystemAudioSourceCoreTaps>(nullptr, globalObjects, false, std::move(powerObserver));
        // The hooks are attached before buildRecording calls config() on the source.
        source->setHooks(std::move(hooks));
        return source;
      },
      [](SystemAudioSourceCoreTaps& source) { return source.config(); });
#else
  // Without the process-tap source there is nothing to record from: the pipeline is the sink alone,
  // which runs until it is stopped and writes no chunk, and nothing calls the hooks.
  auto sink = makeChunkSink(kSystemAudio, outputDir, chunkSeconds);
  auto resampler = std::make_shared<ResamplerTransform>(sink);
  LOG(INFO) << "Created ResamplerTransform.";
  sink->config(outType);
  LOG(INFO) << "Configured ChunkedWavFileSink with output format.";
  // The pipeline holds only the sink, so no source, filter or resampler is ever started.
  auto pipeline = std::make_shared<MediaPipeline>(condition, mutex);
  LOG(INFO) << "Created MediaPipeline.";
  pipeline->addFilter(sink);
  LOG(INFO) << "Added ChunkedWavFileSink to the pipeline.";
  LOG(INFO) << kSystemAudio.setupComplete;
  return pipeline;
#endif
}

std::shared_ptr<MediaPipeline> MediaPipelineBuilder::buildMicrophoneRecording(
    std::wstring& outputDir, MediaTypeDescription& outType, double chunkSeconds, const std::string& deviceId,
    std::shared_ptr<std::condition_variable>& condition, std::shared_ptr<std::mutex>& mutex,
    GlobalObjects& globalObjects, PowerMeter::Observer powerObserver,
    std::function<void(const std::string&, const std::string&, bool)> deviceCallback) {
  // Same chain as the system-audio build; only the source type and its configuration differ.
  return buildRecording(
      kMicrophone, outputDir, outType, chunkSeconds, condition, mutex,
      [&] {
        // The device callback and power observer move into the source, which then owns them for
        // its lifetime.
        return std::make_shared<MicrophoneAudioSource>(nullptr, globalObjects, std::move(powerObserver),
                                                       std::move(deviceCallback));
      },
      [&](MicrophoneAudioSource& source) { return source.config(deviceId); });
}

}  // namespace norva_meetings
