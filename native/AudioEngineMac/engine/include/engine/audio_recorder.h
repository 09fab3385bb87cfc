// The recording controller of "audio-capture": checks the recording options, asks the builder for
// the recording pipeline and stops it when the caller sends SIGINT or SIGTERM.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GlobalObjects.h"
#include "engine/command_line_parser.h"
#include "engine/microphone_capture_authorizer.h"
#include "engine/pipeline_execution.h"
#include "media_pipeline/media_pipeline.h"

namespace norva_meetings {

class AudioRecorder : public IStopRequestReceiver {
 public:
  // Installs the handler of SIGINT and SIGTERM (kept until releaseSignalHandling), checks
  // "--chunk-size", "--output-dir" and "--recording-source" (throws std::runtime_error with the
  // message for the caller) and registers the recorder for the stop a signal brings.
  AudioRecorder(CommandLineParser& parser, std::shared_ptr<std::condition_variable>& cv,
                std::shared_ptr<std::mutex>& mutex, GlobalObjects& globals);
  ~AudioRecorder() override;
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // True once a termination signal has arrived, for every recorder of the run.
  bool isStopRequested() override;
  // The recording pipeline, not started. Throws NoValidDeviceError when no capture device can be
  // used. A signal arriving meanwhile stops the recorder once the build is done.
  virtual std::shared_ptr<MediaPipeline> startRecording();
  // Wakes the thread waiting for the pipeline.
  virtual void stopRecording();

  // The handler of SIGINT and SIGTERM: sets the stop flag and hands the signal to the thread that
  // logs it and stops the registered recorders.
  static void handleKillSignal(int signal);

  // For the restart loop of recording mode, between its builds.
  static bool stopRequested();
  // Waits up to timeout for a termination signal; true when one has arrived.
  static bool waitForStopRequest(std::chrono::milliseconds timeout);
  // Default actions for SIGINT and SIGTERM again, once the stop routine of a signal that came
  // before has finished. Called when the recording mode's run ends.
  static void releaseSignalHandling();

 protected:
  CommandLineParser& parser;
  std::shared_ptr<std::condition_variable> cv;
  std::shared_ptr<std::mutex> mutex;
  GlobalObjects& globals;
  int32_t chunkSizeSeconds = 0;
  std::wstring recordingDir;
  app_defs::RecordingSource recordingSource = app_defs::RecordingSource::Unknown;

 private:
  friend class AudioRecorderFactory;

  void validateArguments();
  // Off the list of recorders that a signal stops; waits for a stop routine that is calling this one.
  void unregisterFromStops();
  // Runs on the signal watcher's thread.
  static void stopActiveRecorders(int signal);

  static std::atomic<bool> s_stopRequested;
  static std::vector<AudioRecorder*> s_activeRecorders;
  static std::mutex s_activeRecordersMutex;
};

// Asks for the microphone permission before it builds; a refusal gives no pipeline.
class PermissionCheckingAudioRecorder : public AudioRecorder {
 public:
  PermissionCheckingAudioRecorder(CommandLineParser& parser, std::shared_ptr<std::condition_variable>& cv,
                                  std::shared_ptr<std::mutex>& mutex, GlobalObjects& globals);
  // Empty when the permission is not granted.
  std::shared_ptr<MediaPipeline> startRecording() override;

 private:
  MicrophoneCaptureAuthorizer authorizer;
};

class AudioRecorderFactory {
 public:
  AudioRecorderFactory() = delete;
  // A PermissionCheckingAudioRecorder for the first build of a microphone recording, otherwise a
  // plain AudioRecorder. Throws for a wrong "--recording-source". The recorder leaves the stop list
  // before its destruction begins, so that the stop routine never calls one that is half destroyed.
  static std::shared_ptr<AudioRecorder> createAudioRecorder(CommandLineParser& parser,
                                                            std::shared_ptr<std::condition_variable>& cv,
                                                            std::shared_ptr<std::mutex>& mutex, GlobalObjects& globals,
                                                            bool restart);
};

}  // namespace norva_meetings
