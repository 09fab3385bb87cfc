/*
 * Runs one job chosen by operating mode. Pipeline modes go through buildPipeline, which returns a
 * wrapper holding the new pipeline plus either the recorder or the staged output file.
 * runPipelineWithRetry waits on that pipeline and, for audio capture only, rebuilds it after a
 * PotentialDeviceContextSwitch status. VAD, permission check, split and cleanup run synchronously
 * inside runMode and return their own status. Every pipeline built in one run shares the cv and
 * mutex passed in.
 */
#include "engine/engine_run.h"

#include <easylogging++.h>

#include <chrono>
#include <stdexcept>

#include "AudioSourceCaptureAuthorizer.h"
#include "MicrophoneAudioSource.h"
#include "engine/audio_recorder.h"
#include "engine/file_jobs.h"
#include "engine/microphone_capture_authorizer.h"
#include "engine/sentry_cleanup_processor.h"

namespace norva_meetings {

using app_defs::AppOperatingMode;

namespace {

// After this delay there is a single rebuild, and a stop request during the delay cuts it short.
constexpr auto kNoDeviceRetryDelay = std::chrono::seconds(1);

}  // namespace

std::shared_ptr<AudioRecorderWrapper> buildPipeline(AppOperatingMode mode, CommandLineParser& parser,
                                                    std::shared_ptr<std::condition_variable> cv,
                                                    std::shared_ptr<std::mutex> mutex, GlobalObjects& globals,
                                                    bool restart) {
  auto wrapper = std::make_shared<AudioRecorderWrapper>();
  switch (mode) {
    case AppOperatingMode::Convert: {
      LOG(INFO) << "Audio conversion mode selected.";
      // The job object is local; only its pipeline and staged output leave this block, through the
      // wrapper.
      AudioConverter converter(parser, cv, mutex, globals);
      wrapper->pipeline = converter.Convert();
      wrapper->output = converter.stagedOutput();
      break;
    }
    case AppOperatingMode::WavConcat: {
      LOG(INFO) << "WAV concatenation mode selected.";
      WavConcatenator concatenator(parser, cv, mutex, globals);
      wrapper->pipeline = concatenator.Concatenate();
      wrapper->output = concatenator.stagedOutput();
      break;
    }
    case AppOperatingMode::MixM4a: {
      LOG(INFO) << "M4A mixing mode selected.";
      M4aMixer mixer(parser, cv, mutex, globals);
      wrapper->pipeline = mixer.Mix();
      wrapper->output = mixer.stagedOutput();
      break;
    }
    case AppOperatingMode::AudioCapture: {
      LOG(INFO) << "Audio recording mode selected.";
      std::shared_ptr<AudioRecorder> recorder =
          AudioRecorderFactory::createAudioRecorder(parser, cv, mutex, globals, restart);
      // If startRecording throws, the recorder is not yet stored, and its shared_ptr deleter
      // unregisters and deletes it.
      wrapper->pipeline = recorder->startRecording();
      wrapper->recorder = std::move(recorder);
      break;
    }
    default:
      throw std::runtime_error("Unsupported mode for pipeline building.");
  }
  return wrapper;
}

MediaFilterError runPipelineWithRetry(AppOperatingMode mode, CommandLineParser& parser,
                                      std::shared_ptr<std::condition_variable> cv, std::shared_ptr<std::mutex> mutex,
                                      GlobalObjects& globals) {
  // The first recorder installs the handlers of SIGINT and SIGTERM; they stay through every rebuild
  // and the retry below, so a stop between two builds still ends the run cleanly.
  struct SignalHandlingScope {
    ~SignalHandlingScope() { AudioRecorder::releaseSignalHandling(); }
  } signalHandling;
  bool restart = false;
  bool retriedAfterNoDevice = false;
  while (true) {
    // A stop that came while the previous pipeline ran ends the run with Success instead of
    // building again; on the first pass this check is skipped.
    if (restart && AudioRecorder::stopRequested()) return MediaFilterError::Success;
    std::shared_ptr<AudioRecorderWrapper> wrapper;
    try {
      wrapper = buildPipeline(mode, parser, cv, mutex, globals, restart);
    } catch (const NoValidDeviceError&) {
      // retriedAfterNoDevice is never cleared, so one retry is allowed per run. Any later
      // NoValidDeviceError, or one on the first build, propagates.
      if (!restart || retriedAfterNoDevice) throw;
      LOG(WARNING) << "No valid device after context switch, retrying in 1 second...";
      retriedAfterNoDevice = true;
      if (AudioRecorder::waitForStopRequest(kNoDeviceRetryDelay)) return MediaFilterError::Success;
      // If this second build throws NoValidDeviceError, the error is not caught and leaves the
      // function.
      wrapper = buildPipeline(mode, parser, cv, mutex, globals, restart);
    }
    const MediaFilterError status = waitForPipeline(wrapper, cv, mutex);
    if (mode == AppOperatingMode::AudioCapture && status == MediaFilterError::PotentialDeviceContextSwitch) {
      LOG(WARNING) << "Restarting pipeline due to PotentialDeviceContextSwitch...";
      restart = true;
      continue;  // the old recorder and pipeline go before the new ones are built
    }
    // Every other status, including any status from the non-capture modes, is returned without a
    // retry.
    return status;
  }
}

MediaFilterError runMode(CommandLineParser& parser, std::shared_ptr<std::condition_variable> cv,
                         std::shared_ptr<std::mutex> mutex, GlobalObjects& globals) {
  const AppOperatingMode mode = parser.getMode();
  switch (mode) {
    case AppOperatingMode::Convert:
    case AppOperatingMode::WavConcat:
    case AppOperatingMode::MixM4a:
    case AppOperatingMode::AudioCapture:
      return runPipelineWithRetry(mode, parser, cv, mutex, globals);
    case AppOperatingMode::Vad: {
      LOG(INFO) << "VAD processing mode selected.";
      VadProcessor processor(parser, cv, mutex, globals);
      return processor.Process();
    }
    case AppOperatingMode::PermissionCheck:
      LOG(INFO) << "Permission check mode selected.";
      switch (parser.getRecordingSource()) {
        case app_defs::RecordingSource::Microphone: {
          MicrophoneCaptureAuthorizer authorizer;
          // Returns Success whether access was granted or denied; only an authorization state it
          // cannot classify gives GenericFailure.
          return authorizer.authorizeMicrophone();
        }
        case app_defs::RecordingSource::SystemAudio: {
          AudioSourceCaptureAuthorizer authorizer(globals, parser);
          return authorizer.authorizeSource();
        }
        default:
          // Without a source there is nothing to check.
          return MediaFilterError::Success;
      }
    case AppOperatingMode::SplitWav: {
      AudioFileSplitter splitter(globals, parser);
      return splitter.splitAudioFile();
    }
    case AppOperatingMode::CleanupSentry: {
      SentryCleanupProcessor processor(parser, globals);
      // run's outcome is not inspected, so this mode reports Success unless run throws.
      processor.run();
      return MediaFilterError::Success;
    }
    default:
      throw std::runtime_error("Unsupported mode specified.");
  }
}

}  // namespace norva_meetings
