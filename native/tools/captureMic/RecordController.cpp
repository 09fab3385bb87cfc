#include "RecordController.h"

#include <AVFoundation/AVCaptureDevice.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "Arguments.h"
#include "ChunkNames.h"
#include "ChunkTiming.h"
#include "InputVolume.h"
#include "OutputLines.h"
#include "UnixTime.h"

namespace norva_mic {

namespace {

using norva_tools::printLine;

constexpr AVAudioNodeBus BUS = 0;
constexpr UInt32 kDefaultBufferSize = 512;

}  // namespace

RecorderError::RecorderError(const std::string& domain, long code)
    : std::runtime_error("The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) +
                         ".)"),
      code_(code) {}

RecordController::RecordController(const std::optional<std::string>& desiredDeviceName, std::string path,
                                   double chunkLength, norva_tools::ExitGate& exitGate,
                                   std::chrono::milliseconds stallTimeout)
    : outputDir_(std::move(path)), chunkLength_(chunkLength), stallTimeout_(stallTimeout), exitGate_(exitGate) {
  std::vector<InputDevice> devices;
  try {
    devices = getInputDevices();
  } catch (const OSStatusError&) {
    // Told below, as no device at all.
  }
  if (devices.empty()) exitGate_.exit(0, [] { printLine("NOT_AVAILABLE"); });
  const std::optional<AudioObjectID> defaultId = defaultInputDeviceId();
  const auto defaultDevice = std::find_if(devices.begin(), devices.end(),
                                          [&](const InputDevice& d) { return defaultId && d.id == *defaultId; });
  const bool hasDefault = defaultDevice != devices.end();
  bufferSize_ = hasDefault ? defaultDevice->bufferFrameSize : kDefaultBufferSize;
  observer_ = NSNotificationCenter::defaultCenter().addObserverForName(
      AVAudioEngineConfigurationChangeNotification, nullptr,
      [this](const NSNotification&) { audioEngineConfigurationChanged(); });
  const std::string defaultName = hasDefault ? defaultDevice->name : "Unknown";
  if (!desiredDeviceName) {
    printLine("Using default device: " + defaultName);
    return;
  }
  const auto wanted =
      std::find_if(devices.begin(), devices.end(), [&](const InputDevice& d) { return d.name == *desiredDeviceName; });
  if (wanted == devices.end()) {
    printLine("Could not find " + *desiredDeviceName + ", defaulting to " + defaultName);
  } else if (hasDefault && wanted->name == defaultDevice->name) {
    printLine("Using default device: " + wanted->name);
  } else {
    changeInputDevice(*wanted);
  }
}

void RecordController::changeInputDevice(const InputDevice& device) {
  const OSStatus status = setDefaultInputDevice(device.id);
  const std::string which = std::to_string(device.id) + " - " + device.name;
  if (status != noErr) {
    printLine("Failed to change default device to id " + which + " with OSStatus " + std::to_string(status));
    return;
  }
  bufferSize_ = device.bufferFrameSize;
  printLine("Successfully changed Core Audio default device to id " + which);
}

void RecordController::startRecording() {
  normalizeVolume();
  const AVAudioFormatPtr format = audioEngine_.inputNode().outputFormatForBus(BUS);
  if (!format || format->channelCount() == 0)
    throw RecorderError("Microphone permission not granted or no channels available", -1);
  printLine("Recording with " + std::to_string(format->channelCount()) + " channels");
  if (AVCaptureDevice::authorizationStatusForMediaType(AVMediaTypeAudio) == AVAuthorizationStatusAuthorized) {
    doStartAuthorizedRecording(format);
    return;
  }
  AVCaptureDevice::requestAccessForMediaType(AVMediaTypeAudio, [this, format](bool granted) {
    if (!granted) exitWithMessage("Microphone access denied");
    doStartAuthorizedRecording(format);
  });
}

void RecordController::doStartAuthorizedRecording(const AVAudioFormatPtr& format) {
  try {
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      currentOutputFile_ = ChunkFile::create(outputDir_);
      converter_.reset();
    }
    const float gain = gainFor(getNumberOfChannels(defaultInputDeviceId().value_or(kAudioObjectUnknown)));
    audioEngine_.prepare();
    NSErrorPtr error;
    if (!audioEngine_.startAndReturnError(&error))
      throw std::runtime_error(error ? error->localizedDescription : "The engine did not start");
    printLine("OK TO RECORD");
    audioEngine_.inputNode().installTapOnBus(
        BUS, bufferSize_, format, [this, gain](const AVAudioPCMBufferPtr& buffer, const AVAudioTimePtr& when) {
          onTapBuffer(buffer, when, gain);
        });
  } catch (const std::exception& e) {
    exitWithMessage(std::string("Failed to start recording: ") + e.what());
  }
}

void RecordController::onTapBuffer(const AVAudioPCMBufferPtr& buffer, const AVAudioTimePtr& when, float gain) {
  std::string failure;
  try {
    processAudioBuffer(buffer, *when, gain);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  exitWithMessage(failure);
}

void RecordController::processAudioBuffer(const AVAudioPCMBufferPtr& buffer, const AVAudioTime& when, float gain) {
  const auto arrival = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    firstTimeThrough_ = false;
  }
  // An empty buffer has no last sample to meter and nothing to write.
  if (buffer->frameLength() == 0) return;
  // The level is the last sample before the gain, taken here: the buffer is scaled next.
  if (const std::optional<float> last = lastSample(*buffer)) {
    bgQueue_.submit([this, value = *last] {
      if (const std::optional<std::string> line = meter_.line(value, norva_tools::unixNow())) printLine(*line);
    });
  }
  if (gain != 1.0f) applyGain(*buffer, gain);
  std::unique_lock lock(mu_);
  if (closing_) return;
  std::optional<double> t = convertAudioTimeToUnixTime(when);
  if (t) {
    t = placeOnTimeLine(*buffer, *t, arrival);
    if (startDate_ < 0 && !firstBufferTime_) firstBufferTime_ = t;
  }
  const AVAudioPCMBufferPtr converted = convertBufferTo16KhzMono(*buffer, converter_);
  if (!converted) {
    printLine("Failed to convert buffer to 16kHz mono before writing");
    return;
  }
  writeToChunk(*converted, t);
  if (t) {
    lastBufferTime_ = t;
    // An early buffer keeps the audio where it is: the time line is the audio's own.
    audioEnd_ = std::max(audioEnd_.value_or(*t), *t) + buffer->frameLength() / buffer->format()->sampleRate();
    lastArrival_ = arrival;
  }
  if (!isRecording_) completePendingStop(std::move(lock), t);
  chunkStep(t);
}

std::optional<double> RecordController::convertAudioTimeToUnixTime(const AVAudioTime& when) {
  if (!audioTimeOffset_) {
    const AVAudioTimePtr render = audioEngine_.inputNode().lastRenderTime();
    if (!render) return std::nullopt;
    audioTimeOffset_ = norva_tools::unixNow() - AVAudioTime::secondsForHostTime(render->hostTime());
  }
  return *audioTimeOffset_ + AVAudioTime::secondsForHostTime(when.hostTime());
}

double RecordController::placeOnTimeLine(const AVAudioPCMBuffer& buffer, double t,
                                         std::chrono::steady_clock::time_point arrival) {
  if (!audioEnd_) return t;
  const double rate = buffer.format()->sampleRate();
  const double sincePrevious = std::chrono::duration<double>(arrival - lastArrival_).count();
  const double duration = buffer.frameLength() / rate;
  const double shift = timeLineShift(*audioEnd_, t, duration, sincePrevious, 4 / rate, wallClockSlack(duration));
  if (shift != 0) {
    *audioTimeOffset_ += shift;
    t += shift;
  }
  int64_t missing = gapFrames(*audioEnd_, t, rate);
  if (missing == 0) return t;
  // In pieces of the buffer's size, each handled as the buffer the device did not deliver would
  // have been: chunks keep their length and are cut at their time, also while a stop waits for
  // the device.
  const AVAudioFrameCount pieceFrames = buffer.frameLength();
  const AVAudioPCMBufferPtr silence = monoSilence(buffer, pieceFrames);
  if (!silence) return t;
  double at = *audioEnd_;
  while (missing > 0) {
    const auto frames = static_cast<AVAudioFrameCount>(std::min<int64_t>(missing, pieceFrames));
    silence->setFrameLength(frames);
    const AVAudioPCMBufferPtr converted = convertMonoTo16Khz(silence, converter_);
    if (!converted) return t;
    writeToChunk(*converted, at);
    chunkStep(at);
    missing -= frames;
    at += frames / rate;
  }
  audioEnd_ = at;
  return t;
}

void RecordController::writeToChunk(const AVAudioPCMBuffer& converted, std::optional<double> at) {
  if (!currentOutputFile_) return;
  try {
    currentOutputFile_->write(converted);
  } catch (const std::exception&) {
    // The chunk keeps what reached the disk before the run ends with the write's failure.
    try {
      finishCurrentFile(at.value_or(norva_tools::unixNow()), false);
    } catch (const std::exception&) {
      // The failure to tell is the write's; the audio stays under the temporary name.
    }
    throw;
  }
}

void RecordController::chunkStep(std::optional<double> t) {
  if (!t || !currentOutputFile_) return;
  // The first chunk's length counts from its first buffer, however long the start took.
  if (!chunkIsDue(*t, startDate_, firstBufferTime_.value_or(*t), chunkLength_)) return;
  finishCurrentFile(*t, false);
  currentOutputFile_ = ChunkFile::create(outputDir_);
}

void RecordController::finishCurrentFile(double t, bool drain) {
  std::unique_ptr<ChunkFile> file = std::move(currentOutputFile_);
  if (!file) return;
  // At a chunk's end the converter keeps what it holds for the next chunk, so the signal runs on
  // across the boundary; only at the end of a run does its tail go into the last chunk.
  std::exception_ptr failure;
  if (drain && converter_) {
    try {
      if (const AVAudioPCMBufferPtr tail = converter_->drain()) file->write(*tail);
    } catch (const std::exception&) {
      failure = std::current_exception();  // told once the chunk keeps what reached the disk
    }
  }
  if (file->frames() > 0) {  // else nothing to keep: the temporary file goes
    const ChunkSpan span = chunkSpan(startDate_, t, file->seconds());
    startDate_ = span.end;
    file->finish(norva_tools::chunkFilePath(outputDir_, span.start, span.end, kChunkSuffix));
  }
  if (failure) std::rethrow_exception(failure);
}

void RecordController::stopRecording() {
  std::unique_lock lock(mu_);
  if (closing_) return;
  if (!isRecording_) completePendingStop(std::move(lock), lastBufferTime_);
  if (firstTimeThrough_) endNow(std::move(lock));
  isRecording_ = false;
  lock.unlock();
  std::thread([this] { watchPendingStop(); }).detach();
}

void RecordController::watchPendingStop() {
  std::unique_lock lock(mu_);
  if (stopSettled_.wait_for(lock, stallTimeout_, [&] { return closing_; })) return;
  // The device delivers nothing more (unplugged, stalled): the chunk ends with the last buffer.
  completePendingStop(std::move(lock), lastBufferTime_);
}

void RecordController::completePendingStop(std::unique_lock<std::mutex> lock, std::optional<double> t) {
  closing_ = true;
  stopSettled_.notify_all();
  std::string failure;
  try {
    finishCurrentFile(t.value_or(norva_tools::unixNow()), true);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  lock.unlock();
  if (!failure.empty()) exitWithMessage(failure);
  exitGate_.exit(0, [this] {
    audioEngine_.stop();
    // Nothing follows it, level lines still queued included.
    norva_tools::printLastLine("STOPPED RECORDING");
  });
}

void RecordController::endNow(std::unique_lock<std::mutex> lock) {
  closing_ = true;
  stopSettled_.notify_all();
  currentOutputFile_.reset();
  lock.unlock();
  exitGate_.exit(0, [this] { audioEngine_.stop(); });
}

void RecordController::exitWithMessage(const std::string& message) {
  exitGate_.exit(0, [this, &message] {
    printLine("CANNOT RECORD - " + message);
    std::lock_guard lock(mu_);
    closing_ = true;
    currentOutputFile_.reset();
  });
}

void RecordController::audioEngineConfigurationChanged() {
  audioEngine_.stop();
  audioEngine_.inputNode().removeTapOnBus(BUS);
  std::unique_lock lock(mu_);
  if (closing_) return;
  // The chunk in progress is finished first: its audio is kept under its name.
  std::string failure;
  try {
    if (currentOutputFile_) finishCurrentFile(lastBufferTime_.value_or(norva_tools::unixNow()), true);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  currentOutputFile_.reset();
  converter_.reset();
  // The time of the restart is not filled: the next chunk follows the finished one.
  audioEnd_.reset();
  if (startDate_ < 0) firstBufferTime_.reset();
  if (!failure.empty()) {
    lock.unlock();
    exitWithMessage(failure);
  }
  // A stop asked for before the change is not undone: with its chunk finished, the run ends.
  if (!isRecording_) completePendingStop(std::move(lock), lastBufferTime_);
  firstTimeThrough_ = true;
  lock.unlock();
  try {
    startRecording();
  } catch (const RecorderError&) {
    exitWithMessage("Unable to recover from interruption");
  }
}

}  // namespace norva_mic
