/*
 * Plays a list of audio files one after another into one sink, as a single stream in the format of
 * the first file. `config` prepares the first file. `start` runs all of them on one thread,
 * calling each file's `threadRoutine` in place. A file whose format differs from the first is
 * routed through a `ResamplerTransform` that converts it to the first file's format. A file that
 * ends in failure is logged and skipped, but disk-full and write-IO statuses end the run at once.
 * The outcome goes out through `notifyFinish`.
 */
#include "media_pipeline/audio_file_source_aggregator.h"

#include <easylogging++.h>

#include <stdexcept>

#include "ReporterSentry.h"
#include "media_pipeline/failure_status.h"

namespace norva_meetings {

namespace {

// The media type is not compared, only the audio fields.
bool sameFormat(const AudioDescription& a, const AudioDescription& b) {
  return a.sampleRate == b.sampleRate && a.channels == b.channels && a.bitsPerSample == b.bitsPerSample &&
         a.sampleFormat == b.sampleFormat;
}

MediaTypeDescription asPcm(const MediaTypeDescription& d) { return {MediaType::pcm, d.audioDesc}; }

}  // namespace

AudioFileSourceAggregator::AudioFileSourceAggregator(GlobalObjects& globalObjects,
                                                     const std::shared_ptr<IMediaSink>& sink)
    : sink(sink), globalObjects(globalObjects) {}

AudioFileSourceAggregator::~AudioFileSourceAggregator() { joinThread(); }

void AudioFileSourceAggregator::joinThread() {
  // Clearing running first lets playFiles stop at the next file boundary.
  running = false;
  if (aggregatorThread.joinable()) aggregatorThread.join();
}

void AudioFileSourceAggregator::config(const std::vector<std::string>& list, MediaTypeDescription& outDescription) {
  // An empty list throws. The prepared file's format, which becomes the output format, is written
  // to outDescription.
  if (list.empty()) throw std::runtime_error("No files provided for aggregation");
  files = list;
  processNextFile();
  outDescription = outputDescription;
}

void AudioFileSourceAggregator::start() {
  // config must have run first. The source is marked running but gets no thread of its own.
  if (!currentSource) throw std::runtime_error("No source configured. Call config first.");
  running = true;
  currentSource->startNoThread();
  aggregatorThread = std::thread([this] { threadRoutine(); });
}

void AudioFileSourceAggregator::stop() {
  joinThread();
  // The current source has no reader thread here, so this only clears its flag.
  if (currentSource) currentSource->stop();
}

void AudioFileSourceAggregator::setSink(const std::shared_ptr<IMediaSink>& newSink) {
  sink = newSink;
  if (currentSource) currentSource->setSink(newSink);
}

void AudioFileSourceAggregator::setFilterFinishStatusCallback(FilterFinishStatusCallback callback) {
  finishCallback.set(std::move(callback));
}

void AudioFileSourceAggregator::processNextFile() {
  // at() throws once the index passes the end. The index is also the file's stream id.
  const std::string& path = files.at(currentIndex);
  LOG(INFO) << "Processing file: " << path;
  auto source = std::make_shared<AudioFileSource>(path, sink, globalObjects, static_cast<int>(currentIndex));
  const MediaTypeDescription description = source->config();
  // The file's own end, failure or write error; read on this thread after its read loop.
  source->setFilterFinishStatusCallback(
      [this](IMediaFilter*, const MediaFilterError& status) { currentFileStatus = status; });
  if (!haveFormat) {
    outputDescription = description;
    haveFormat = true;
    resampler.reset();
  } else if (sameFormat(description.audioDesc, outputDescription.audioDesc)) {
    resampler.reset();
    LOG(INFO) << "Direct sink configured for file: " << path;
  } else {
    auto converter = std::make_shared<ResamplerTransform>(sink);
    converter->config(asPcm(description), asPcm(outputDescription));
    resampler = converter;
    source->setSink(resampler);
    LOG(INFO) << "Resampler configured for file: " << path;
  }
  currentSource = source;
  filePrepared = true;
}

MediaFilterError AudioFileSourceAggregator::playFiles() {
  while (currentIndex < files.size()) {
    if (!filePrepared) {
      currentSource->stopNoThread();
      processNextFile();
      if (!filePrepared) break;  // nothing left to play
      currentSource->startNoThread();
    }
    // Reset, so that an earlier file's status cannot carry over.
    currentFileStatus = MediaFilterError::Success;
    currentSource->threadRoutine();
    filePrepared = false;
    const MediaFilterError status = currentFileStatus;
    // These end the run at once and are returned as the final status.
    if (status == MediaFilterError::DiskFull || status == MediaFilterError::FileWriteIO) return status;
    // The converter holds up to a second of this file and its filter's tail.
    if (resampler) resampler->stop();
    if (status != MediaFilterError::Success) {
      LOG(ERROR) << "File " << files[currentIndex] << " ended early with status " << static_cast<int32_t>(status)
                 << "; going on with the next file";
    }
    ++currentIndex;
    // Stopping is seen only here, between files. joinThread therefore waits while the current file
    // reads to its end.
    if (!running) break;
  }
  return MediaFilterError::Success;
}

void AudioFileSourceAggregator::reportException(const std::exception& e) {
  if (globalObjects.reporter != nullptr) globalObjects.reporter->captureException(e);
}

void AudioFileSourceAggregator::threadRoutine() {
  try {
    // If stop came before the thread ran, nothing is played and the result is success.
    const MediaFilterError status = running ? playFiles() : MediaFilterError::Success;
    notifyFinish(status);
    onFileComplete(0);
  } catch (const std::exception& e) {
    reportException(e);
    LOG(ERROR) << "Exception in AudioFileSourceAggregator: " << e.what();
    notifyFinish(failureStatusOf(e));
  } catch (...) {
    const std::string text = "Unknown error in AudioFileSourceAggregator::threadRoutine";
    if (globalObjects.reporter != nullptr) globalObjects.reporter->captureException(text);
    LOG(ERROR) << text;
    notifyFinish(MediaFilterError::GenericFailure);
  }
}

void AudioFileSourceAggregator::onFileComplete(int) {
  LOG(INFO) << "File " << currentIndex << " complete.";
  if (currentIndex >= files.size()) LOG(INFO) << "All files processed.";
}

}  // namespace norva_meetings
