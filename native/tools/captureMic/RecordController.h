// The microphone recorder: device choice, the audio engine with its input tap, chunk files cut by
// time, the stop path and the restart after a configuration change.
//
// Threads: the tap thread processes buffers and cuts chunks; the signal thread and the
// permission-check timer ask for the stop; the engine's notice thread runs the restart; a serial
// queue prints level lines; a watchdog finishes a pending stop when no buffer comes. The chunk
// state is guarded by one lock, which is never held while waiting for the engine or ending the
// process. Every end of the process goes through the exit gate.
#pragma once

#include <AVFAudio/AVAudioEngine.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "AudioProcessing.h"
#include "ChunkFile.h"
#include "ExitGate.h"
#include "InputDevices.h"
#include "WorkerPool.h"

namespace norva_mic {

// A failed start; what() is the error's localized description.
class RecorderError : public std::runtime_error {
 public:
  RecorderError(const std::string& domain, long code);
  long code() const { return code_; }

 private:
  long code_;
};

class RecordController {
 public:
  // Reads the devices (ends the process with "NOT_AVAILABLE" when there is none or the list cannot
  // be read), prints which device records, making `desiredDeviceName` the default input when it
  // names another device, and watches the engine's configuration changes. `stallTimeout`: how long
  // a stop waits for the next buffer before it finishes the chunk without it.
  RecordController(const std::optional<std::string>& desiredDeviceName, std::string path, double chunkLength,
                   norva_tools::ExitGate& exitGate,
                   std::chrono::milliseconds stallTimeout = std::chrono::milliseconds(1000));
  RecordController(const RecordController&) = delete;
  RecordController& operator=(const RecordController&) = delete;

  // Adjusts the volume, checks the input's channels (throws RecorderError without one), prints the
  // channel line and starts once microphone access is granted (at once, or in the answer's callback).
  void startRecording();
  // The stop request of the signals and the permission-check timer. Before the first buffer since
  // the last start, the process ends at once; otherwise the next buffer (or, when none comes, the
  // last one's time) finishes the chunk and the process ends after "STOPPED RECORDING". A second
  // request finishes it at once.
  void stopRecording();
  // "CANNOT RECORD - " + message, then the end of the process with status 0.
  [[noreturn]] void exitWithMessage(const std::string& message);

 private:
  void changeInputDevice(const InputDevice& device);
  void doStartAuthorizedRecording(const AVAudioFormatPtr& format);
  void onTapBuffer(const AVAudioPCMBufferPtr& buffer, const AVAudioTimePtr& when, float gain);
  void processAudioBuffer(const AVAudioPCMBufferPtr& buffer, const AVAudioTime& when, float gain);
  void audioEngineConfigurationChanged();

  // With mu_ held.
  std::optional<double> convertAudioTimeToUnixTime(const AVAudioTime& when);
  // Places `buffer`, which starts at `t` on the device's clock and came at `arrival`, on the
  // recording's time line and returns its time there. The time the device delivered nothing before
  // it, as the wall clock saw it pass, is filled with silence, cut into chunks like the buffers it
  // stands for; a device clock that jumped moves the time line so that the audio goes on from where
  // it was, after that silence.
  double placeOnTimeLine(const AVAudioPCMBuffer& buffer, double t, std::chrono::steady_clock::time_point arrival);
  // Appends to the chunk in progress. A failed write (a full disk) first finishes the chunk with
  // what reached it, named for that audio, which ends at `at`; then it throws.
  void writeToChunk(const AVAudioPCMBuffer& converted, std::optional<double> at);
  void chunkStep(std::optional<double> t);
  // `drain`: the run ends here, and what the converter still holds goes into this chunk.
  void finishCurrentFile(double t, bool drain);
  // Finishes the chunk in progress, then ends the process after "STOPPED RECORDING" (or with the
  // failure's line). Takes the held lock.
  [[noreturn]] void completePendingStop(std::unique_lock<std::mutex> lock, std::optional<double> t);
  // Ends the process at once: the engine stops and the chunk in progress, which holds no audio
  // yet, is removed. Takes the held lock.
  [[noreturn]] void endNow(std::unique_lock<std::mutex> lock);
  void watchPendingStop();

  const std::string outputDir_;
  const double chunkLength_;
  const std::chrono::milliseconds stallTimeout_;
  norva_tools::ExitGate& exitGate_;
  AVAudioEngine audioEngine_;
  UInt32 bufferSize_ = 512;
  norva_tools::WorkerPool bgQueue_{1};  // level lines, one at a time
  LevelMeter meter_;                    // touched on bgQueue_ only
  NSNotificationCenter::ObserverToken observer_;

  std::mutex mu_;
  std::condition_variable stopSettled_;
  std::unique_ptr<ChunkFile> currentOutputFile_;
  std::unique_ptr<MonoConverter> converter_;  // one per start, drained at its end
  std::optional<double> audioTimeOffset_;
  std::optional<double> lastBufferTime_;
  std::optional<double> firstBufferTime_;  // of the first chunk, until one is finished
  // Where the audio written since the last start ends, on the buffers' clock: a buffer that starts
  // later follows a stall, whose time is filled with silence so that names keep to the clock.
  std::optional<double> audioEnd_;
  std::chrono::steady_clock::time_point lastArrival_;  // when the buffer that ends there came
  double startDate_ = -1;
  bool isRecording_ = true;
  bool firstTimeThrough_ = true;
  bool closing_ = false;  // the process is ending: nothing new is started or written
};

}  // namespace norva_mic
