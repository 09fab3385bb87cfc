/*
 * Records microphone or system audio into chunked files and stops them on SIGINT or SIGTERM. Each
 * recorder lists itself in s_activeRecorders under s_activeRecordersMutex. The signal handler only
 * sets s_stopRequested and posts the signal to TerminationSignalWatcher. Its routine,
 * stopActiveRecorders, wakes each listed recorder's condition variable and then any thread in
 * waitForStopRequest. The constructor validates chunk size, output directory and source before it
 * registers. PermissionCheckingAudioRecorder asks for microphone access before starting, and the
 * factory picks it only for a first microphone build.
 */
#include "engine/audio_recorder.h"

#include <easylogging++.h>

#include <algorithm>
#include <stdexcept>

#include "engine/termination_signal_watcher.h"
#include "media_pipeline/media_pipeline_builder.h"
#include "string_utils.h"

namespace norva_meetings {

using app_defs::RecordingSource;

// Set only by the signal handler and cleared nowhere in this file, so once it is set every later
// check sees a stop.
std::atomic<bool> AudioRecorder::s_stopRequested{false};
// Raw pointers. An entry leaves on destruction, through the factory's deleter, or when a stop
// clears the whole list.
std::vector<AudioRecorder*> AudioRecorder::s_activeRecorders;
std::mutex AudioRecorder::s_activeRecordersMutex;

namespace {

// The waits between two builds hear of a signal through these.
std::mutex stopWaitMutex;
std::condition_variable stopWait;

const char* sourceName(RecordingSource source) {
  return source == RecordingSource::Microphone ? "Microphone" : "System Audio";
}

}  // namespace

AudioRecorder::AudioRecorder(CommandLineParser& parser, std::shared_ptr<std::condition_variable>& cv,
                             std::shared_ptr<std::mutex>& mutex, GlobalObjects& globals)
    : parser(parser), cv(cv), mutex(mutex), globals(globals) {
  // After the first install, a later one returns early while the handlers are still installed, so
  // the routines given first stay in effect.
  TerminationSignalWatcher::install(&AudioRecorder::handleKillSignal, &AudioRecorder::stopActiveRecorders);
  validateArguments();
  // Registration comes last, so a constructor that throws in validateArguments leaves no entry
  // behind for a destructor that never runs.
  std::lock_guard lock(s_activeRecordersMutex);
  s_activeRecorders.push_back(this);
}

AudioRecorder::~AudioRecorder() { unregisterFromStops(); }

void AudioRecorder::unregisterFromStops() {
  std::lock_guard lock(s_activeRecordersMutex);
  // A recorder already removed when a stop cleared the list is simply not found here.
  std::erase(s_activeRecorders, this);
}

void AudioRecorder::validateArguments() {
  chunkSizeSeconds = parser.getChunkSize();
  // Zero and negative sizes are both rejected here.
  if (chunkSizeSeconds <= 0) throw std::runtime_error("Invalid or missing chunk size. Must be a positive integer.");
  LOG(INFO) << "Chunk size set to: " << chunkSizeSeconds << " seconds.";

  recordingDir = parser.getOutputDir();
  if (recordingDir.empty()) throw std::runtime_error("Output directory not specified.");
  LOG(INFO) << "Output directory set to: " << wstringToString(recordingDir);

  recordingSource = parser.getRecordingSource();
  if (recordingSource == RecordingSource::Unknown)
    throw std::runtime_error("Invalid or missing recording source. Must be 'microphone' or 'system-audio'.");
  LOG(INFO) << "Recording source set to: " << sourceName(recordingSource);
}

bool AudioRecorder::isStopRequested() { return s_stopRequested.load(); }

std::shared_ptr<MediaPipeline> AudioRecorder::startRecording() {
  LOG(INFO) << "Starting audio recording process.";
  if (s_stopRequested.load())
    LOG(WARNING) << "A termination signal was received before instance creation. Stopping immediately.";
  // Held across the build: a signal's stop routine waits for the pipeline to exist.
  std::lock_guard lock(s_activeRecordersMutex);
  const std::string deviceId = wstringToString(parser.getDeviceId());
  MediaTypeDescription format{MediaType::wav, {16000, 1, 16, 1, 0, 0}};
  const double chunkSeconds = chunkSizeSeconds;
  std::shared_ptr<MediaPipeline> pipeline;
  switch (recordingSource) {
    case RecordingSource::SystemAudio:
      pipeline =
          MediaPipelineBuilder::buildSystemAudioRecording(recordingDir, format, chunkSeconds, cv, mutex, globals, {});
      break;
    case RecordingSource::Microphone:
      pipeline = MediaPipelineBuilder::buildMicrophoneRecording(recordingDir, format, chunkSeconds, deviceId, cv, mutex,
                                                                globals, {}, {});
      break;
    // Unknown was already rejected in validateArguments, so only a source value other than the two
    // handled reaches this.
    default:
      throw std::runtime_error("Unsupported recording source.");
  }
  LOG(INFO) << "Audio recording process started with chunk size: " << chunkSizeSeconds
            << " seconds, output directory: " << wstringToString(recordingDir)
            << ", and recording source: " << sourceName(recordingSource);
  return pipeline;
}

void AudioRecorder::stopRecording() {
  LOG(INFO) << "Stopping recording for this instance.";
  // Notifying while holding the pipeline's mutex means a waiter that has checked its condition but
  // not yet blocked cannot miss the wakeup.
  std::lock_guard lock(*mutex);
  cv->notify_all();
}

// Runs in signal context, so it does only an atomic store and a pipe write; logging and locking
// happen later on the watcher thread.
void AudioRecorder::handleKillSignal(int signal) {
  s_stopRequested.store(true);
  TerminationSignalWatcher::post(signal);
}

void AudioRecorder::stopActiveRecorders(int signal) {
  LOG(WARNING) << "Received termination signal (" << signal << "). Stopping recording.";
  {
    std::lock_guard lock(s_activeRecordersMutex);
    for (AudioRecorder* recorder : s_activeRecorders) recorder->stopRecording();
    // Once cleared, a second signal notifies none of these recorders again, and their own
    // unregistering finds nothing to erase.
    s_activeRecorders.clear();
  }
  // The handler set the flag before posting, so waiters woken here see their predicate true.
  std::lock_guard lock(stopWaitMutex);
  stopWait.notify_all();
}

bool AudioRecorder::stopRequested() { return s_stopRequested.load(); }

bool AudioRecorder::waitForStopRequest(std::chrono::milliseconds timeout) {
  std::unique_lock lock(stopWaitMutex);
  // Returns true at once if a stop was already requested, true if one arrives within the timeout,
  // and false when the timeout passes first.
  return stopWait.wait_for(lock, timeout, [] { return s_stopRequested.load(); });
}

void AudioRecorder::releaseSignalHandling() { TerminationSignalWatcher::release(); }

PermissionCheckingAudioRecorder::PermissionCheckingAudioRecorder(CommandLineParser& parser,
                                                                 std::shared_ptr<std::condition_variable>& cv,
                                                                 std::shared_ptr<std::mutex>& mutex,
                                                                 GlobalObjects& globals)
    : AudioRecorder(parser, cv, mutex, globals) {}

std::shared_ptr<MediaPipeline> PermissionCheckingAudioRecorder::startRecording() {
  authorizer.authorizeMicrophone();  // only the status it leaves counts
  if (authorizer.getAuthorizationStatus() != MicrophoneCaptureAuthorizer::Granted) {
    LOG(ERROR) << "Microphone permission denied or unknown. Exiting.";
    // Returns no pipeline instead of throwing; the recorder stays registered for stops until it is
    // destroyed.
    return nullptr;
  }
  LOG(INFO) << "Microphone permission granted. Starting recording...";
  return AudioRecorder::startRecording();
}

std::shared_ptr<AudioRecorder> AudioRecorderFactory::createAudioRecorder(CommandLineParser& parser,
                                                                         std::shared_ptr<std::condition_variable>& cv,
                                                                         std::shared_ptr<std::mutex>& mutex,
                                                                         GlobalObjects& globals, bool restart) {
  // Unregistering happens again in the destructor; the second erase finds nothing and does no
  // harm.
  const auto release = [](AudioRecorder* recorder) {
    recorder->unregisterFromStops();
    delete recorder;
  };
  // On a restart the microphone recorder is built without asking for permission again.
  if (parser.getRecordingSource() != RecordingSource::Microphone || restart) {
    LOG(INFO) << "Creating standard AudioRecorder.";
    return std::shared_ptr<AudioRecorder>(new AudioRecorder(parser, cv, mutex, globals), release);
  }
  LOG(INFO) << "Creating PermissionCheckingAudioRecorder as recording source is Microphone.";
  return std::shared_ptr<AudioRecorder>(new PermissionCheckingAudioRecorder(parser, cv, mutex, globals), release);
}

}  // namespace norva_meetings
