// MediaPipelineBuilder: the pipelines that work on files.
#include <easylogging++.h>

#include <algorithm>
#include <stdexcept>

#include "media_pipeline/audio_file_source.h"
#include "media_pipeline/audio_mixer_transform.h"
#include "media_pipeline/ext_audio_file_source.h"
#include "media_pipeline/file_auto_source_with_timestamps.h"
#include "media_pipeline/m4a_file_sink.h"
#include "media_pipeline/media_pipeline_builder.h"
#include "media_pipeline/parallel_ext_audio_file_source_aggregator.h"
#include "media_pipeline/resampler_transform.h"
#include "media_pipeline/vad_segment_sink.h"
#include "media_pipeline/wav_file_sink.h"
#include "string_utils.h"

namespace norva_meetings {

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
// The most audio the 32-bit sizes of a WAV header can describe (the RIFF size counts 36 more).
constexpr __int128 kMaxWavDataBytes = 0xFFFFFFFFll - 36;

// Whole frames of `micros` at `rate`, rounded down.
__int128 framesIn(__int128 micros, int32_t rate) { return micros * rate / kMicrosPerSecond; }

}  // namespace

std::shared_ptr<MediaPipeline> MediaPipelineBuilder::buildAudioChunkingPipeline(
    const std::wstring& inputFile, std::wstring& outputFile, std::int64_t startMicros, std::int64_t durationMicros,
    std::shared_ptr<std::condition_variable>& condition, std::shared_ptr<std::mutex>& mutex,
    GlobalObjects& globalObjects, MediaFilterError& error, std::function<void(float)>) {
  const std::string inputPath = wstringToString(inputFile);
  const std::string outputPath = wstringToString(outputFile);
  LOG(INFO) << "Building Audio Chunking Pipeline for input file: " << inputPath << " and output file: " << outputPath
            << " with start timestamp: " << startMicros << " and duration: " << durationMicros;
  auto wavSink = std::make_shared<WavFileSink>(outputPath);
  auto source = std::make_shared<AudioFileSource>(inputPath, wavSink, globalObjects, 0);
  MediaTypeDescription format = source->config();
  format.mediaType = MediaType::wav;
  // The WAV sink takes the format the source reported, so no conversion takes place.
  wavSink->config(format, false, std::wstring());

  // A piece is the frames from floor(start * rate) to floor(end * rate), so that adjacent pieces
  // join back into the file exactly; judged against the frames the file holds, not a length in
  // whole microseconds.
  const int32_t rate = format.audioDesc.sampleRate;
  // Checked before any division by the rate.
  if (rate <= 0) throw std::runtime_error("Invalid sample rate in audio description");
  const __int128 fileFrames = source->getDataFrameCount();
  const __int128 startFrame = framesIn(startMicros, rate);
  // For a 10 s file at 48000 Hz (480000 frames), a start of 10000000 µs falls on frame 480000 and
  // is refused.
  if (startMicros < 0 || startFrame >= fileFrames) {
    LOG(WARNING) << "Start timestamp (" << startMicros << " micros) is beyond file duration ("
                 << source->getDataDurationMicros() << " micros)";
    error = MediaFilterError::InvalidTimestamp;
    return nullptr;
  }
  // The sum is taken in 128 bits, so start plus duration cannot overflow.
  __int128 endFrame = framesIn(static_cast<__int128>(startMicros) + durationMicros, rate);
  if (endFrame > fileFrames) {
    LOG(WARNING) << "Requested duration (" << durationMicros << " micros) goes beyond file duration. Adjusting.";
    endFrame = fileFrames;
  }
  // The source reads to the end when given no whole frame to read.
  if (endFrame - startFrame < 1) {
    LOG(WARNING) << "Requested duration (" << durationMicros << " micros) holds no whole frame";
    error = MediaFilterError::InvalidTimestamp;
    return nullptr;
  }
  // Both values lie within the file's frame count, so the casts keep them intact.
  source->seekToFrame(static_cast<int64_t>(startFrame));
  source->setFramesToRead(static_cast<int64_t>(endFrame - startFrame));
  source->setSink(wavSink);

  auto pipeline = std::make_shared<MediaPipeline>(condition, mutex);
  pipeline->addFilter(source);
  pipeline->addFilter(wavSink);
  // Success is set only on the path that returns a pipeline; both refusals return null with
  // InvalidTimestamp.
  error = MediaFilterError::Success;
  return pipeline;
}

std::shared_ptr<MediaPipeline> MediaPipelineBuilder::buildVadPipeline(
    const std::wstring& inputFile, std::shared_ptr<std::condition_variable>& condition,
    std::shared_ptr<std::mutex>& mutex, GlobalObjects& globalObjects) {
  const std::string inputPath = wstringToString(inputFile);
  LOG(INFO) << "Building VAD media pipeline for input file: " << inputPath;
  // The VAD sink's preferred format is the target, and the resampler converts the file's own
  // format to it.
  MediaTypeDescription vadFormat{MediaType::pcm, VadSegmentSinkBase::getBestSupportedAudioDesc()};
  auto vadSink = std::make_shared<VadSegmentSink>(inputFile, vadFormat);
  auto resampler = std::make_shared<ResamplerTransform>(vadSink);
  auto source = std::make_shared<AudioFileSource>(inputPath, resampler, globalObjects, 0);
  MediaTypeDescription input = source->config();
  // Relabelled as PCM for the resampler while keeping the file's audio description.
  input.mediaType = MediaType::pcm;
  resampler->config(input, vadFormat);

  auto pipeline = std::make_shared<MediaPipeline>(condition, mutex);
  pipeline->addFilter(source);
  pipeline->addFilter(resampler);
  pipeline->addFilter(vadSink);
  return pipeline;
}

std::shared_ptr<MediaPipeline> MediaPipelineBuilder::buildContainerAudioToWav(
    InputMediaConfig& input, MediaConfig& output, std::shared_ptr<std::condition_variable>& condition,
    std::shared_ptr<std::mutex>& mutex, GlobalObjects& globalObjects, std::function<void(float)>) {
  LOG(INFO) << "Building Container Audio to WAV pipeline";
  auto wavSink = std::make_shared<WavFileSink>(wstringToString(output.path));
  wavSink->config(output.description, false, std::wstring());
  auto source = std::make_shared<ExtAudioFileSource>(wavSink, globalObjects);
  // The source decodes the container into the same description the WAV sink was configured with.
  source->config(wstringToString(input.path), output.description);

  auto pipeline = std::make_shared<MediaPipeline>(condition, mutex);
  pipeline->addFilter(source);
  pipeline->addFilter(wavSink);
  return pipeline;
}

std::shared_ptr<MediaPipeline> MediaPipelineBuilder::buildWavToM4a(InputMediaConfig& input, MediaConfig& output,
                                                                   std::shared_ptr<std::condition_variable>& condition,
                                                                   std::shared_ptr<std::mutex>& mutex,
                                                                   GlobalObjects& globalObjects,
                                                                   std::function<void(float)>) {
  LOG(INFO) << "Building WAV to M4A pipeline";
  auto m4aSink = std::make_shared<M4AFileSink>(wstringToString(output.path));
  auto source = std::make_shared<ExtAudioFileSource>(m4aSink, globalObjects);
  source->config(wstringToString(input.path), output.description);
  // The sink is told its input is PCM in the output description; M4AFileSink::start builds its
  // client and AAC formats from this.
  m4aSink->setInputMediaType({MediaType::pcm, output.description.audioDesc});

  auto pipeline = std::make_shared<MediaPipeline>(condition, mutex);
  pipeline->addFilter(source);
  pipeline->addFilter(m4aSink);
  return pipeline;
}

std::shared_ptr<MediaPipeline> MediaPipelineBuilder::buildM4aMixPipeline(
    const std::vector<std::wstring>& inputFiles, const std::wstring& outputFile,
    const MediaTypeDescription& outputFormat, std::shared_ptr<std::condition_variable>& condition,
    std::shared_ptr<std::mutex>& mutex, GlobalObjects& globalObjects, std::function<void(float)> progress) {
  if (inputFiles.empty()) throw std::runtime_error("No input files provided for mixing.");
  LOG(INFO) << "Building M4A mixing pipeline with " << inputFiles.size() << " input files.";
  auto pipeline = std::make_shared<MediaPipeline>(condition, mutex);
  auto m4aSink = std::make_shared<M4AFileSink>(wstringToString(outputFile));

  const MediaTypeDescription mixFormat{MediaType::pcm, outputFormat.audioDesc};
  LOG(INFO) << "Output format: " << static_cast<int32_t>(outputFormat.mediaType)
            << " will be mixed as PCM with the following properties:"
            << " Sample Rate: " << mixFormat.audioDesc.sampleRate << " Channels: " << mixFormat.audioDesc.channels
            << " Bits per Sample: " << mixFormat.audioDesc.bitsPerSample;
  m4aSink->setInputMediaType(mixFormat);

  std::vector<int> streamIds;
  // Each input gets the stream ID equal to its index, so the mixer and the aggregator's sources
  // match by position.
  for (size_t i = 0; i < inputFiles.size(); ++i) streamIds.push_back(static_cast<int>(i));
  auto mixer = std::make_shared<AudioMixerTransform>(m4aSink, streamIds, mixFormat.audioDesc, globalObjects);
  auto aggregator = std::make_shared<ParallelExtAudioFileSourceAggregator>(mixer, globalObjects);

  uint64_t totalDuration = 0;  // 100-ns units
  for (size_t i = 0; i < inputFiles.size(); ++i) {
    std::shared_ptr<ExtAudioFileSource> source = aggregator->addSource(static_cast<int>(i));
    const MediaTypeDescription fileFormat = source->config(wstringToString(inputFiles[i]), mixFormat);
    // The length comes in frames at the file's own rate.
    const int64_t frames = source->getTotalFrames();
    const int32_t rate = fileFormat.audioDesc.sampleRate;
    if (frames >= 1 && rate >= 1) {
      totalDuration =
          std::max<uint64_t>(totalDuration, static_cast<uint64_t>(frames) * 10000000ull / static_cast<uint64_t>(rate));
    }
  }
  // Progress is wired up only when some file's length is known.
  if (progress && totalDuration > 0) mixer->setProgressCallback(progress, static_cast<int64_t>(totalDuration));

  pipeline->addFilter(aggregator);
  pipeline->addFilter(mixer);
  pipeline->addFilter(m4aSink);
  return pipeline;
}

std::shared_ptr<MediaPipeline> MediaPipelineBuilder::buildWavConcatenation(std::vector<std::wstring>&, std::wstring&,
                                                                           std::shared_ptr<std::condition_variable>&,
                                                                           std::shared_ptr<std::mutex>&,
                                                                           GlobalObjects&) {
  return nullptr;
}

std::shared_ptr<MediaPipeline> MediaPipelineBuilder::buildWavConcatenationWithTimestamps(
    const std::vector<std::pair<std::wstring, Timestamps>>& inputFiles, std::wstring& outputFile,
    std::shared_ptr<std::condition_variable>& condition, std::shared_ptr<std::mutex>& mutex, std::int64_t rangeStart,
    std::int64_t rangeEnd, GlobalObjects& globalObjects, std::map<std::wstring, Timestamps>&,
    std::function<void(float)>) {
  if (inputFiles.empty()) throw std::runtime_error("No input files provided for concatenation based on timestamps");
  std::vector<std::pair<std::string, Timestamps>> files;
  files.reserve(inputFiles.size());
  // Each path is converted while its timestamps are kept.
  for (const auto& [path, times] : inputFiles) files.emplace_back(wstringToString(path), times);

  auto wavSink = std::make_shared<WavFileSink>(wstringToString(outputFile));
  auto source = std::make_shared<FileAutoSourceWithTimestamps>(globalObjects, wavSink);
  // The audio description starts empty and is filled in by the source's config.
  MediaTypeDescription format{MediaType::wav, {}};
  source->config(files, rangeStart, rangeEnd, format);
  // Refused before anything is written: past this size the header cannot say how long the audio is.
  const AudioDescription& a = format.audioDesc;
  const __int128 bytes =
      framesIn(static_cast<__int128>(rangeEnd) - rangeStart, a.sampleRate) * a.channels * (a.bitsPerSample / 8);
  if (bytes > kMaxWavDataBytes) {
    throw std::runtime_error("The requested range holds more audio than one WAV file can hold (4 GiB)");
  }
  wavSink->config(format, false, std::wstring());

  auto pipeline = std::make_shared<MediaPipeline>(condition, mutex);
  pipeline->addFilter(source);
  pipeline->addFilter(wavSink);
  return pipeline;
}

}  // namespace norva_meetings
