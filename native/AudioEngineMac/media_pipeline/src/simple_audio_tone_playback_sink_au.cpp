#include "media_pipeline/simple_audio_tone_playback_sink_au.h"

#include <CoreAudio/CoreAudio.h>
#include <easylogging++.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "AudioUnitUtils.h"
#include "media_pipeline/checks.h"

namespace norva_meetings {

namespace {

constexpr int32_t kFallbackRate = 44100;

}  // namespace

SimpleAudioTonePlaybackSinkAU::SimpleAudioTonePlaybackSinkAU() = default;

SimpleAudioTonePlaybackSinkAU::~SimpleAudioTonePlaybackSinkAU() {
  try {
    stop();
  } catch (const std::exception& e) {
    LOG(ERROR) << "SimpleAudioTonePlaybackSink: stopping at destruction failed: " << e.what();
  } catch (...) {
    LOG(ERROR) << "SimpleAudioTonePlaybackSink: stopping at destruction failed";
  }
}

int SimpleAudioTonePlaybackSinkAU::config() {
  sampleRate = kFallbackRate;
  AudioObjectID device = 0;
  UInt32 size = sizeof(device);
  const AudioObjectPropertyAddress defaultOutput{kAudioHardwarePropertyDefaultOutputDevice,
                                                 kAudioObjectPropertyScopeGlobal, 0};
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &defaultOutput, 0, nullptr, &size, &device) != noErr ||
      device == 0) {
    LOG(ERROR) << "Failed to get default output device. Using default sample rate.";
    return sampleRate;
  }
  Float64 rate = 0;
  size = sizeof(rate);
  const AudioObjectPropertyAddress nominalRate{kAudioDevicePropertyNominalSampleRate, kAudioDevicePropertyScopeOutput,
                                               0};
  // A rate no unit could play at counts as unreadable.
  if (AudioObjectGetPropertyData(device, &nominalRate, 0, nullptr, &size, &rate) != noErr ||
      !(rate >= 1.0 && rate < 2147483648.0)) {
    LOG(ERROR) << "Failed to get sample rate for the default device. Using default sample rate.";
    return sampleRate;
  }
  LOG(INFO) << "Retrieved system sample rate: " << rate << " Hz";
  sampleRate = static_cast<int32_t>(rate);
  return sampleRate;
}

void SimpleAudioTonePlaybackSinkAU::start() {
  if (started.exchange(true)) return;
  {
    std::lock_guard lock(mutex);
    endOfStream.store(false, std::memory_order_release);
    finished = false;
  }
  std::lock_guard unitLock(unitMutex);
  // Started again without a stop in between: the unit made before still serves.
  if (outputUnit != nullptr) return;
  AudioUnitUtils::createAudioUnit(outputUnit, kAudioUnitType_Output, kAudioUnitSubType_DefaultOutput);
  AudioUnitUtils::configureIO(outputUnit, false, true, true);
  NORVA_STATUS_CHECK(
      AudioUnitUtils::configureAudioFormat(
          outputUnit, sampleRate, 1, 32, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, kAudioUnitScope_Input, 0),
      "Failed to set audio format");
  const AURenderCallbackStruct callback{&SimpleAudioTonePlaybackSinkAU::renderCallback, this};
  NORVA_STATUS_CHECK(AudioUnitSetProperty(outputUnit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0,
                                          &callback, sizeof(callback)),
                     "Failed to set render callback");
  NORVA_STATUS_CHECK(AudioUnitInitialize(outputUnit), "Failed to initialize Audio Unit");
  LOG(INFO) << "Audio Unit started successfully.";
  outputStarted = false;
}

void SimpleAudioTonePlaybackSinkAU::stop() {
  const bool wasStarted = started.exchange(false);
  std::unique_lock unitLock(unitMutex);
  if (!wasStarted && outputUnit == nullptr) return;
  LOG(INFO) << "Stopping Audio Unit";
  // The unit is taken down whatever fails on the way: a unit left alive would go on calling into
  // this sink. The first failure is passed on afterwards.
  OSStatus stopStatus = noErr;
  OSStatus uninitializeStatus = noErr;
  if (outputUnit != nullptr) {
    // Outside `mutex`: stopping waits for a render call under way, which takes it.
    stopStatus = AudioOutputUnitStop(outputUnit);
    uninitializeStatus = AudioUnitUninitialize(outputUnit);
    const OSStatus disposeStatus = AudioComponentInstanceDispose(outputUnit);
    if (disposeStatus != noErr) LOG(ERROR) << "Failed to dispose Audio Unit, status: " << disposeStatus;
    outputUnit = nullptr;
    outputStarted = false;
    LOG(INFO) << "Audio Unit stopped and disposed!";
  }
  unitLock.unlock();
  std::thread completion;
  {
    std::lock_guard lock(mutex);
    buffers.clear();
    readOffset = 0;
    completion = std::move(completionThread);
  }
  LOG(INFO) << "All allocated buffers have been cleaned up.";
  // No render call runs any more, so no other completion report can start.
  if (completion.joinable()) {
    if (completion.get_id() == std::this_thread::get_id())
      completion.detach();  // the report itself let go of the last owner
    else
      completion.join();
  }
  NORVA_STATUS_CHECK(stopStatus, "Failed to stop Audio Unit");
  NORVA_STATUS_CHECK(uninitializeStatus, "Failed to uninitialize Audio Unit");
}

void SimpleAudioTonePlaybackSinkAU::push(int, const std::shared_ptr<MediaPacketSample>& packet) {
  if (!started.load(std::memory_order_acquire) || !packet) return;
  {
    std::lock_guard unitLock(unitMutex);
    if (outputUnit == nullptr) return;
    LOG(INFO) << "SimpleAudioTonePlaybackSink::push: packet received";
    if (!outputStarted) {
      NORVA_STATUS_CHECK(AudioOutputUnitStart(outputUnit), "Failed to start Audio Unit");
      outputStarted = true;
    }
  }
  if (packet->size != 0 || packet->data != nullptr) {
    const size_t count = packet->data == nullptr ? 0 : static_cast<size_t>(packet->size / sizeof(float));
    QueuedBuffer queued{std::make_unique<float[]>(count), count};
    if (count > 0) std::memcpy(queued.samples.get(), packet->data, count * sizeof(float));
    {
      std::lock_guard lock(mutex);
      buffers.push_back(std::move(queued));
      ++pushedCount;
    }
    LOG(INFO) << "SimpleAudioTonePlaybackSink::push: packet queued";
    return;
  }
  LOG(INFO) << "Received end-of-stream packet.";
  endOfStream.store(true, std::memory_order_release);
}

OSStatus SimpleAudioTonePlaybackSinkAU::renderCallback(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                                                       UInt32, UInt32, AudioBufferList* ioData) {
  return static_cast<SimpleAudioTonePlaybackSinkAU*>(refCon)->render(ioData);
}

OSStatus SimpleAudioTonePlaybackSinkAU::render(AudioBufferList* ioData) {
  std::lock_guard lock(mutex);
  AudioBuffer* out = ioData != nullptr && ioData->mNumberBuffers > 0 ? &ioData->mBuffers[0] : nullptr;
  if (!buffers.empty()) {
    if (out == nullptr || out->mData == nullptr) return noErr;
    // Packets play whole and in order, across as many render calls as they need.
    auto* samples = static_cast<float*>(out->mData);
    const size_t capacity = out->mDataByteSize / sizeof(float);
    size_t written = 0;
    while (written < capacity && !buffers.empty()) {
      QueuedBuffer& front = buffers.front();
      const size_t n = std::min(capacity - written, front.count - readOffset);
      std::memcpy(samples + written, front.samples.get() + readOffset, n * sizeof(float));
      written += n;
      readOffset += n;
      if (readOffset >= front.count) {
        buffers.pop_front();
        readOffset = 0;
        ++playedCount;
      }
    }
    std::fill(samples + written, samples + capacity, 0.0f);
    out->mDataByteSize = static_cast<UInt32>(written * sizeof(float));
    return noErr;
  }
  if (!endOfStream.load(std::memory_order_acquire) || finished) return -1;
  if (out != nullptr && out->mData != nullptr) std::memset(out->mData, 0, out->mDataByteSize);
  if (pushedCount == playedCount) {
    finished = true;
    started.store(false, std::memory_order_release);
    reportCompletion();
    LOG(INFO) << "All buffers processed, end-of-stream reached.";
  }
  return noErr;
}

void SimpleAudioTonePlaybackSinkAU::reportCompletion() {
  // Never on the real-time thread. The thread owns the sink while it runs, and reports under the
  // finish callback's own lock, so neither a replaced callback nor a destroyed sink is ever called.
  std::shared_ptr<SimpleAudioTonePlaybackSinkAU> self = weak_from_this().lock();
  if (!self) {
    LOG(ERROR) << "SimpleAudioTonePlaybackSink: not owned by a shared pointer; the end is not reported";
    return;
  }
  // A report of an earlier start that nobody stopped still owns the sink until it ends.
  if (completionThread.joinable()) completionThread.detach();
  try {
    completionThread = std::thread([self = std::move(self)] {
      // Runs once the render call that started it has let go of the queue.
      { std::lock_guard lock(self->mutex); }
      self->invokeFinishCallback(MediaFilterError::Success);
    });
  } catch (const std::exception& e) {
    LOG(ERROR) << "SimpleAudioTonePlaybackSink: cannot report the end: " << e.what();
  }
}

}  // namespace norva_meetings
