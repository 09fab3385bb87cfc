#include "media_pipeline/simple_audio_tone_playback_sink.h"

#include <AudioToolbox/AudioQueue.h>
#include <easylogging++.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "ReporterSentry.h"
#include "media_pipeline/checks.h"
#include "media_pipeline/finish_notifier.h"

namespace norva_meetings {

struct SimpleAudioTonePlaybackSink::State {
  // From start until stop or until the end of the stream has been played. Atomic because push
  // reads it without the mutex.
  std::atomic<bool> running{false};
  std::mutex mutex;
  AudioQueueRef queue = nullptr;  // null when none exists
  bool started = false;           // the queue plays (from the first buffer on)
  bool endOfStream = false;
  uint64_t buffersEnqueued = 0;
  uint64_t buffersPlayed = 0;
  bool finishReported = false;
  FinishNotifier finish;
  IMediaFilter* owner = nullptr;  // handed to the finish callback, which the sink clears before it goes
  ReporterSentry* reporter = nullptr;
  void* token = nullptr;  // the queue's user data
};

namespace {

using State = SimpleAudioTonePlaybackSink::State;

// The queue's user data is a number that names the state here, not a pointer: a callback the
// queue began before it was disposed can still arrive after the sink and its state are gone, and
// then finds nothing. Never destroyed, because such a callback may come as late as process exit.
class StateRegistry {
 public:
  void* add(const std::shared_ptr<State>& state) {
    std::lock_guard lock(mutex);
    const uintptr_t token = ++lastToken;
    states[token] = state;
    return reinterpret_cast<void*>(token);
  }
  std::shared_ptr<State> find(void* token) {
    std::lock_guard lock(mutex);
    auto it = states.find(reinterpret_cast<uintptr_t>(token));
    return it == states.end() ? nullptr : it->second.lock();
  }
  void remove(void* token) {
    std::lock_guard lock(mutex);
    states.erase(reinterpret_cast<uintptr_t>(token));
  }

 private:
  std::mutex mutex;
  uintptr_t lastToken = 0;
  std::map<uintptr_t, std::weak_ptr<State>> states;
};

StateRegistry& registry() {
  static auto* instance = new StateRegistry;
  return *instance;
}

// For the failures that cannot be thrown: the queue's callback and the destructor.
void logAndReport(const State& state, const std::string& message, const char* file, int line) {
  LOG(ERROR) << message << " in file " << file << " at line " << line;
  if (state.reporter != nullptr) state.reporter->captureException(message);
}

// Called under the state's mutex when the last buffer before the end of stream has been played (or
// there was none): the finish callback runs once, on a thread of its own, never on the queue's.
void reportFinished(const std::shared_ptr<State>& state) {
  if (state->finishReported) return;
  state->finishReported = true;
  state->running = false;
  try {
    std::thread([state] {
      LOG(INFO) << "Invoking finish callback on a separate thread before lock.";
      LOG(INFO) << "Invoking finish callback on a separate thread.";
      state->finish.notify(state->owner, MediaFilterError::Success);
    }).detach();
  } catch (const std::system_error& e) {
    logAndReport(*state, std::string("Failed to start the finish thread: ") + e.what(), __FILE__, __LINE__);
  }
}

void outputCallback(void* userData, AudioQueueRef queue, AudioQueueBufferRef buffer) noexcept {
  try {
    const std::shared_ptr<State> state = registry().find(userData);
    if (!state) return;
    LOG(INFO) << "Audio queue handler exection started. ";
    std::lock_guard lock(state->mutex);
    // A queue taken out by stop frees its own buffers when it is disposed.
    if (queue != state->queue) return;
    if (buffer != nullptr) {
      LOG(INFO) << "Freeing audio buffer: " << state->buffersPlayed;
      const OSStatus status = AudioQueueFreeBuffer(queue, buffer);
      if (status != noErr)
        logAndReport(*state, checks::statusMessage("Failed to free AudioQueue buffer", status), __FILE__, __LINE__);
    }
    ++state->buffersPlayed;
    if (state->endOfStream && state->buffersPlayed == state->buffersEnqueued) {
      reportFinished(state);
      LOG(INFO) << "All buffers processed, end-of-stream reached.";
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << "SimpleAudioTonePlaybackSink: the output callback failed: " << e.what();
  } catch (...) {
    LOG(ERROR) << "SimpleAudioTonePlaybackSink: the output callback failed";
  }
}

// A queue already taken out of the state. Outside the state's mutex: the queue's callback takes
// it, and stopping may wait for the queue's work.
void disposeQueue(State& state, AudioQueueRef queue) {
  if (queue == nullptr) return;
  const OSStatus stopped = AudioQueueStop(queue, true);
  const OSStatus disposed = AudioQueueDispose(queue, true);
  if (disposed != noErr) {
    // Kept, so that the next stop (the destructor's at the latest) tries again.
    std::lock_guard lock(state.mutex);
    if (state.queue == nullptr) state.queue = queue;
  }
  NORVA_STATUS_CHECK(stopped, "Failed to stop AudioQueue");
  NORVA_STATUS_CHECK(disposed, "Failed to dispose AudioQueue");
  LOG(INFO) << "AudioQueue stopped and disposed!";
}

}  // namespace

SimpleAudioTonePlaybackSink::SimpleAudioTonePlaybackSink(int32_t queueSampleRate, ReporterSentry* reporter)
    : queueSampleRate(queueSampleRate), state(std::make_shared<State>()) {
  state->owner = this;
  state->reporter = reporter;
  state->token = registry().add(state);
}

SimpleAudioTonePlaybackSink::~SimpleAudioTonePlaybackSink() {
  try {
    stop();
  } catch (const std::exception& e) {
    logAndReport(*state, std::string("Stopping the tone playback sink failed: ") + e.what(), __FILE__, __LINE__);
  } catch (...) {
    logAndReport(*state, "Stopping the tone playback sink failed", __FILE__, __LINE__);
  }
  state->finish.set({});
  registry().remove(state->token);
}

void SimpleAudioTonePlaybackSink::setFilterFinishStatusCallback(FilterFinishStatusCallback callback) {
  state->finish.set(std::move(callback));
}

void SimpleAudioTonePlaybackSink::start() {
  if (state->running.exchange(true)) return;
  // The queue of a stream that played to its end goes before a new one is made.
  AudioQueueRef finished = nullptr;
  {
    std::lock_guard lock(state->mutex);
    finished = std::exchange(state->queue, nullptr);
  }
  try {
    disposeQueue(*state, finished);
  } catch (...) {
    state->running = false;
    throw;
  }
  std::lock_guard lock(state->mutex);
  state->started = false;
  state->endOfStream = false;
  state->buffersEnqueued = 0;
  state->buffersPlayed = 0;
  state->finishReported = false;

  AudioStreamBasicDescription format{};
  format.mSampleRate = static_cast<double>(queueSampleRate);
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = 4;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 4;
  format.mChannelsPerFrame = 1;
  format.mBitsPerChannel = 32;
  AudioQueueRef queue = nullptr;
  const OSStatus status = AudioQueueNewOutput(&format, outputCallback, state->token, nullptr, nullptr, 0, &queue);
  if (status != noErr) {
    state->running = false;
    checks::failStatus("Failed to create AudioQueue", status, __FILE__, __LINE__);
  }
  state->queue = queue;
  LOG(INFO) << "AudioQueue initialized successfully.";
}

void SimpleAudioTonePlaybackSink::push(int streamId, const std::shared_ptr<MediaPacketSample>& packet) {
  if (!state->running || !packet) return;
  // Under the lock the callback reads the counters with, and so that stop cannot take the queue
  // away in the middle.
  std::lock_guard lock(state->mutex);
  AudioQueueRef queue = state->queue;
  if (queue == nullptr || state->finishReported) return;
  LOG(INFO) << "SimpleAudioTonePlaybackSink::push: packet received";

  if (packet->size == 0 && packet->data == nullptr) {
    LOG(INFO) << "Received end-of-stream packet.";
    state->endOfStream = true;
    // Nothing left to play: no callback will come to report the end.
    if (state->buffersPlayed == state->buffersEnqueued) reportFinished(state);
    return;
  }
  if (packet->data == nullptr || packet->size == 0) {
    LOG(ERROR) << "SimpleAudioTonePlaybackSink::push: a packet without bytes is ignored";
    return;
  }
  if (packet->size > std::numeric_limits<UInt32>::max())
    throw std::runtime_error("SimpleAudioTonePlaybackSink::push: a packet of " + std::to_string(packet->size) +
                             " bytes does not fit one queue buffer");

  const auto size = static_cast<UInt32>(packet->size);
  AudioQueueBufferRef buffer = nullptr;
  NORVA_STATUS_CHECK(AudioQueueAllocateBuffer(queue, size, &buffer), "Failed to allocate AudioQueue buffer");
  LOG(INFO) << "SimpleAudioTonePlaybackSink::push: buffer allocated";
  std::memcpy(buffer->mAudioData, packet->data, size);
  buffer->mAudioDataByteSize = size;
  const OSStatus enqueued = AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr);
  if (enqueued != noErr) {
    NORVA_STATUS_CHECK(AudioQueueFreeBuffer(queue, buffer), "Failed to free AudioQueue buffer after enqueue error");
    NORVA_STATUS_CHECK(enqueued, "Failed to enqueue AudioQueue buffer");
  }
  LOG(INFO) << "SimpleAudioTonePlaybackSink::push: buffer queued";
  ++state->buffersEnqueued;

  if (!state->started) {
    LOG(INFO) << "AudioQueue starting...";
    NORVA_STATUS_CHECK(AudioQueueStart(queue, nullptr), "Failed to start AudioQueue");
    state->started = true;
    LOG(INFO) << "AudioQueue started successfully.";
  }
}

void SimpleAudioTonePlaybackSink::stop() {
  AudioQueueRef queue = nullptr;
  {
    std::lock_guard lock(state->mutex);
    if (state->running.exchange(false)) LOG(INFO) << "Stopping AudioQueue";
    queue = std::exchange(state->queue, nullptr);
  }
  disposeQueue(*state, queue);
}

}  // namespace norva_meetings
