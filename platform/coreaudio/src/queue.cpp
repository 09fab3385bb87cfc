// Output audio queues: played by the default output device's I/O thread, buffers handed back on a
// callback thread of the queue's own.
#include "internal.h"

using namespace coreaudio_sim::detail;

namespace {

std::shared_ptr<QueueRecord> find(Machine& m, AudioQueueRef queue) {
  auto it = m.queues.find(queue);
  return it == m.queues.end() ? nullptr : it->second;
}

// Linear scan over the queue's blocks. Each buffer header is built at the start of its block, so a
// block's address equals the buffer handle given out for it.
bool owns(QueueRecord& q, AudioQueueBufferRef buffer) {
  for (auto& s : q.storage)
    if (reinterpret_cast<AudioQueueBuffer*>(s.get()) == buffer) return true;
  return false;
}

// Runs on the queue's own detached thread and holds a shared_ptr, which keeps the record alive
// until the thread returns. It hands each returned buffer to the client callback in order.
void callbackLoop(std::shared_ptr<QueueRecord> q) {
  std::unique_lock lock(q->mu);
  for (;;) {
    // The predicate covers spurious wakeups. Disposal is checked before the list, so buffers still
    // pending at dispose are never delivered.
    q->cv.wait(lock, [&] { return q->disposed || !q->returned.empty(); });
    if (q->disposed) return;
    AudioQueueBuffer* buffer = q->returned.front();
    q->returned.pop_front();
    // q->mu is released around the callback so the callback can call back into this API, for
    // example AudioQueueEnqueueBuffer, which takes q->mu, without deadlocking.
    lock.unlock();
    try {
      q->callback(q->userData, q->handle, buffer);
    } catch (...) {
      // Nothing may leave the queue's thread.
    }
    lock.lock();
  }
}

}  // namespace

extern "C" {

// Accepts only interleaved 32-bit float linear PCM with a positive rate and at least one channel;
// a 16-bit integer format gets kAudioFormatUnsupportedDataFormatError. The run loop, mode and
// flags arguments are ignored.
OSStatus AudioQueueNewOutput(const AudioStreamBasicDescription* format, AudioQueueOutputCallback callback,
                             void* userData, CFRunLoopRef, CFStringRef, UInt32, AudioQueueRef* outQueue) {
  if (!format || !callback || !outQueue) return kAudio_ParamError;
  Machine& m = Machine::get();
  std::lock_guard lock(m.mu);
  OSStatus status;
  if (m.injected("AudioQueueNewOutput", 0, 0, 0, 0, &status)) return status;
  if (format->mFormatID != kAudioFormatLinearPCM || !(format->mFormatFlags & kAudioFormatFlagIsFloat) ||
      format->mBitsPerChannel != 32 || format->mChannelsPerFrame == 0 || format->mSampleRate <= 0 ||
      (format->mFormatFlags & kAudioFormatFlagIsNonInterleaved))
    return kAudioFormatUnsupportedDataFormatError;
  auto q = std::make_shared<QueueRecord>();
  q->format = *format;
  q->callback = callback;
  q->userData = userData;
  // The record's own address serves as the handle and the map key, so it stays unique while the
  // record lives.
  q->handle = reinterpret_cast<AudioQueueRef>(q.get());
  m.queues[q->handle] = q;
  m.liveQueues.fetch_add(1);
  std::thread(callbackLoop, q).detach();  // ends at dispose; holds the record until then
  *outQueue = q->handle;
  return noErr;
}

// The buffer header and its audio bytes share one heap block. m.mu is released before q->mu is
// taken, so the two locks are never held together here.
OSStatus AudioQueueAllocateBuffer(AudioQueueRef queue, UInt32 byteSize, AudioQueueBufferRef* outBuffer) {
  if (!outBuffer) return kAudio_ParamError;
  Machine& m = Machine::get();
  std::shared_ptr<QueueRecord> q;
  {
    std::lock_guard lock(m.mu);
    OSStatus status;
    if (m.injected("AudioQueueAllocateBuffer", 0, 0, 0, 0, &status)) return status;
    q = find(m, queue);
  }
  if (!q) return kAudioQueueErr_InvalidQueue;
  // Rounds the header up to a multiple of 16 so the audio data starts 16 bytes apart from the
  // block start; a 40-byte header gives 48.
  const size_t header = (sizeof(AudioQueueBuffer) + 15) / 16 * 16;
  auto block = std::make_unique<uint8_t[]>(header + byteSize);
  // Capacity is byteSize and the data size starts at 0, so the client must set mAudioDataByteSize
  // before enqueuing.
  auto* buffer = new (block.get()) AudioQueueBuffer{byteSize, block.get() + header, 0, nullptr, 0, nullptr, 0};
  std::lock_guard lock(q->mu);
  q->storage.push_back(std::move(block));
  *outBuffer = buffer;
  return noErr;
}

OSStatus AudioQueueFreeBuffer(AudioQueueRef queue, AudioQueueBufferRef buffer) {
  Machine& m = Machine::get();
  std::shared_ptr<QueueRecord> q;
  {
    std::lock_guard lock(m.mu);
    OSStatus status;
    if (m.injected("AudioQueueFreeBuffer", 0, 0, 0, 0, &status)) return status;
    q = find(m, queue);
  }
  if (!q) return kAudioQueueErr_InvalidQueue;
  std::lock_guard lock(q->mu);
  // A buffer still waiting to play cannot be freed.
  for (auto* b : q->enqueued)
    if (b == buffer) return kAudioQueueErr_InvalidBuffer;  // still playing
  for (auto it = q->storage.begin(); it != q->storage.end(); ++it) {
    if (reinterpret_cast<AudioQueueBuffer*>(it->get()) == buffer) {
      // The buffer is dropped from the pending-return list before its memory goes, so the callback
      // thread is never handed a freed pointer.
      std::erase(q->returned, buffer);
      q->storage.erase(it);
      return noErr;
    }
  }
  return kAudioQueueErr_InvalidBuffer;
}

// Packet descriptions and their count are ignored. Enqueuing the same buffer again appends it a
// second time.
OSStatus AudioQueueEnqueueBuffer(AudioQueueRef queue, AudioQueueBufferRef buffer, UInt32,
                                 const AudioStreamPacketDescription*) {
  Machine& m = Machine::get();
  std::shared_ptr<QueueRecord> q;
  {
    std::lock_guard lock(m.mu);
    OSStatus status;
    if (m.injected("AudioQueueEnqueueBuffer", 0, 0, 0, 0, &status)) return status;
    q = find(m, queue);
  }
  if (!q) return kAudioQueueErr_InvalidQueue;
  std::lock_guard lock(q->mu);
  if (!buffer || !owns(*q, buffer)) return kAudioQueueErr_InvalidBuffer;
  if (buffer->mAudioDataByteSize == 0) return kAudioQueueErr_BufferEmpty;
  if (buffer->mAudioDataByteSize > buffer->mAudioDataBytesCapacity) return kAudio_ParamError;
  q->enqueued.push_back(buffer);
  return noErr;
}

OSStatus AudioQueueStart(AudioQueueRef queue, const AudioTimeStamp*) {
  Machine& m = Machine::get();
  std::lock_guard lock(m.mu);
  OSStatus status;
  if (m.injected("AudioQueueStart", 0, 0, 0, 0, &status)) return status;
  auto q = find(m, queue);
  if (!q) return kAudioQueueErr_InvalidQueue;
  // Starting an already started queue changes nothing and succeeds.
  if (q->consumer) return noErr;
  Device* d = m.device(m.defaultOutput);
  // Requires a live default output device that has output channels.
  if (!d || !d->alive || d->spec.output.channels == 0) return kAudioQueueErr_InvalidDevice;
  auto c = std::make_shared<Consumer>();
  c->kind = Consumer::Kind::Queue;
  c->queue = q;
  q->consumer = c;
  q->device = d->id;
  {
    // The lock order is m.mu, then q->mu, the same as in AudioQueueStop.
    std::lock_guard ql(q->mu);
    q->running = true;
  }
  m.engineFor(d->id)->attach(c);
  return noErr;
}

// The immediate flag is ignored. Stopping a queue that was never started still succeeds.
OSStatus AudioQueueStop(AudioQueueRef queue, Boolean) {
  Machine& m = Machine::get();
  std::shared_ptr<Consumer> consumer;
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(m.mu);
    OSStatus status;
    if (m.injected("AudioQueueStop", 0, 0, 0, 0, &status)) return status;
    auto q = find(m, queue);
    if (!q) return kAudioQueueErr_InvalidQueue;
    // Moving the consumer out leaves q->consumer null, which lets a later AudioQueueStart attach a
    // fresh one.
    consumer = std::move(q->consumer);
    if (consumer) engine = consumer->engine.lock();
    q->device = 0;
    std::lock_guard ql(q->mu);
    q->running = false;
  }
  // The consumer is deactivated and detached only after m.mu is released.
  if (consumer) consumer->active = false;
  if (consumer && engine) engine->detach(consumer);
  return noErr;
}

OSStatus AudioQueueDispose(AudioQueueRef queue, Boolean immediate) {
  Machine& m = Machine::get();
  {
    std::lock_guard lock(m.mu);
    OSStatus status;
    if (m.injected("AudioQueueDispose", 0, 0, 0, 0, &status)) return status;
    // This lock is released before the call below, because AudioQueueStop takes m.mu itself.
    if (!find(m, queue)) return kAudioQueueErr_InvalidQueue;
  }
  AudioQueueStop(queue, immediate);
  std::shared_ptr<QueueRecord> q;
  {
    std::lock_guard lock(m.mu);
    // The queue is looked up again because another thread may have removed it while no lock was
    // held.
    auto it = m.queues.find(queue);
    if (it == m.queues.end()) return noErr;  // disposed meanwhile by another thread
    q = it->second;
    m.queues.erase(it);
    m.liveQueues.fetch_sub(1);
  }
  std::lock_guard ql(q->mu);
  // Sets the flag the callback thread waits on. After notify_all it wakes and returns, releasing
  // its reference to the record.
  q->disposed = true;
  q->enqueued.clear();
  q->returned.clear();
  q->cv.notify_all();
  // Buffer memory lives on with the record while a callback under way may still touch it.
  return noErr;
}

}  // extern "C"
