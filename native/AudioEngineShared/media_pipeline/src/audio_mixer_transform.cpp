/*
 * Merges the streams named at construction into one stream for the next sink. Producers copy
 * packets into per-stream buffers of half a second under mixerMutex. The mixing thread holds that
 * lock except while it waits or reports a failure. Each pass it mixes the byte count the emptiest
 * buffer holds, discards those bytes from every buffer and pushes the result downstream, still
 * under the lock. dataAvailable wakes the mixing thread and spaceAvailable wakes producers blocked
 * on a full buffer; a stream leaves the mix once it has ended and its buffer is empty, and
 * removing the last one sets stopped, which ends the thread.
 */
#include "media_pipeline/audio_mixer_transform.h"

#include <easylogging++.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "ReporterSentry.h"
#include "media_pipeline/failure_status.h"

namespace norva_meetings {

namespace {

// Every stream is weighted 1.0, one gain per stream id.
std::vector<float> unitGains(size_t count) { return std::vector<float>(count, 1.0f); }

// Out-of-range values stay out of range after narrowing, so the mixer refuses them.
uint16_t narrowChannels(int32_t channels) { return static_cast<uint16_t>(std::clamp(channels, 0, 65535)); }
uint8_t narrowBits(int32_t bits) { return static_cast<uint8_t>(std::clamp(bits, 0, 255)); }

}  // namespace

AudioMixerTransform::AudioMixerTransform(const std::shared_ptr<IMediaSink>& next, const std::vector<int>& streamIds,
                                         const AudioDescription& format, GlobalObjects& globalObjects)
    : sink(next),
      mixer(narrowChannels(format.channels), narrowBits(format.bitsPerSample), true, unitGains(streamIds.size())),
      format(format),
      globalObjects(globalObjects) {
  LOG(INFO) << "Initializing AudioMixerTransform with " << streamIds.size() << " input streams.";
  if (streamIds.empty()) {
    throw std::invalid_argument("AudioMixerTransform: At least one input stream is required.");
  }
  // Below 100 Hz a 10-ms step holds no sample: buffers of 0 bytes could never take a packet.
  if (format.sampleRate < 100) {
    throw std::invalid_argument("AudioMixerTransform: unsupported sample rate: " + std::to_string(format.sampleRate));
  }
  // Example, 48000 Hz stereo 16-bit: 2 * (480 * 2) = 1920 bytes per 10 ms, so bufferCapacity is 50
  // * 1920 = 96000 bytes, half a second.
  const uint32_t bytesPer10ms = static_cast<uint32_t>(format.channels) *
                                ((static_cast<uint32_t>(format.sampleRate) / 100) * (format.bitsPerSample / 8));
  LOG(INFO) << "Audio format: " << format.sampleRate << " Hz, " << format.bitsPerSample << " bits, " << format.channels
            << " channels. Bytes per 10ms: " << bytesPer10ms;
  bufferCapacity = 50 * bytesPer10ms;
  for (int id : streamIds) {
    // A repeated id would leave two entries in rawBuffers for one buffer, so it is refused.
    if (buffers.count(id) != 0)
      throw std::invalid_argument("AudioMixerTransform: stream " + std::to_string(id) + " given twice.");
    LOG(INFO) << "Allocating AudioBuffer for input stream " << id;
    auto buffer = std::make_shared<AudioBuffer>(bufferCapacity);
    buffers.emplace(id, buffer);
    // The mixer reads through these pointers; they stay valid because an AudioBuffer's storage
    // never moves, and unread bytes always start there.
    rawBuffers.push_back(buffer->getRawBuffer());
    rawBufferIds.push_back(id);
    eosReceived.emplace(id, false);
  }
  // A pass never mixes more than the smallest buffer holds, which is at most bufferCapacity, so
  // this output buffer is always large enough.
  mixBuffer.reset(new char[bufferCapacity]());
  // Until setMaxAllowedTimeWithoutData narrows it, a packet may be as large as a whole buffer.
  maxBufferDeviation = bufferCapacity;
  LOG(INFO) << "AudioMixerTransform initialized successfully.";
}

// Setting stopped under the lock and waking both conditions releases a waiting producer and the
// mixing thread before the join.
AudioMixerTransform::~AudioMixerTransform() {
  {
    std::lock_guard<std::mutex> lock(mixerMutex);
    stopped = true;
    dataAvailable.notify_all();
    spaceAvailable.notify_all();
  }
  if (mixingThread.joinable()) mixingThread.join();
}

void AudioMixerTransform::setFilterFinishStatusCallback(FilterFinishStatusCallback callback) {
  finishCallback.set(std::move(callback));
}

void AudioMixerTransform::setProgressCallback(ProgressReporter::Callback callback, int64_t totalDuration) {
  // Example, 48000 Hz stereo 16-bit: 192000 bytes per second; 60 s is 600000000 units, giving
  // 11520000 total bytes and a report every 192000 bytes.
  const int64_t bytesPerSecond =
      static_cast<int64_t>(format.sampleRate) * (format.bitsPerSample / 8) * static_cast<int64_t>(format.channels);
  progressReporter.configure(std::move(callback), static_cast<uint64_t>(bytesPerSecond * totalDuration / 10000000),
                             static_cast<uint64_t>(bytesPerSecond));
  LOG(INFO) << "AudioMixerTransform: progress callback set, totalDuration=" << totalDuration << " (100ns units)";
}

void AudioMixerTransform::setMaxAllowedTimeWithoutData(unsigned int ms) {
  LOG(INFO) << "Setting maximum allowed time without data: " << ms << " ms.";
  std::lock_guard<std::mutex> lock(mixerMutex);
  // Example, 100 ms at 48000 Hz stereo 16-bit: 100 * 48 * 2 * 2 = 19200 bytes; push refuses larger
  // packets. The rate is divided by 1000 first, so 44100 Hz counts as 44.
  maxBufferDeviation = ms * (static_cast<uint32_t>(format.sampleRate) / 1000) *
                       static_cast<uint32_t>(format.bitsPerSample / 8) * static_cast<uint32_t>(format.channels);
  LOG(INFO) << "Max buffer deviation set to: " << maxBufferDeviation << " bytes.";
}

void AudioMixerTransform::start() {
  // A second start while the thread runs does nothing.
  if (mixingThread.joinable()) return;  // already running
  stopped = false;
  mixingThread = std::thread(&AudioMixerTransform::mixingThreadRoutine, this);
}

void AudioMixerTransform::stop() {
  LOG(INFO) << "Stopping AudioMixerTransform.";
  {
    std::lock_guard<std::mutex> lock(mixerMutex);
    if (!stopped) {
      // When every stream has ended, stopped stays false: the thread drains the buffers, handleEOS
      // sets stopped after the last stream, and the join below waits for that. Otherwise stopped
      // makes the thread quit at its next check, with the buffered bytes unmixed.
      const bool allEnded = std::all_of(eosReceived.begin(), eosReceived.end(), [](const auto& e) { return e.second; });
      if (!allEnded) {
        // Their producers will push nothing more (the pipeline stops its sources first): waiting
        // for them would never end.
        LOG(WARNING) << "Stopping AudioMixerTransform before every stream has reached EOS; their audio is dropped.";
        stopped = true;
        spaceAvailable.notify_all();
      }
    }
    // Wakes a waiting mixing thread so it rechecks its state, whichever case applied.
    dataAvailable.notify_all();
  }
  if (mixingThread.joinable()) mixingThread.join();
  LOG(INFO) << "AudioMixerTransform stopped.";
}

void AudioMixerTransform::push(int streamId, const std::shared_ptr<MediaPacketSample>& packet) {
  if (!packet) {
    LOG(WARNING) << "Null packet received.";
    return;
  }
  std::unique_lock<std::mutex> lock(mixerMutex);
  if (stopped) throw std::runtime_error("push received in AudioMixerTransform while it's stopped");
  auto it = buffers.find(streamId);
  // An end-of-stream packet only sets the flag; the buffer stays until the mixing thread has
  // drained it. An ended, drained stream has already left buffers, so a second end-of-stream
  // packet lands in the warning below.
  if (packet->size == 0) {
    LOG(INFO) << "End-of-stream packet received for stream: " << streamId;
    if (it == buffers.end()) {
      LOG(WARNING) << "AudioMixerTransform: end of stream for a stream that has already ended or never existed: "
                   << streamId;
      return;
    }
    eosReceived[streamId] = true;
    dataAvailable.notify_all();
    return;
  }
  if (it == buffers.end()) {
    throw std::runtime_error("push received in AudioMixerTransform for an unknown or ended stream: " +
                             std::to_string(streamId));
  }
  // A packet larger than the buffer could never fit and would wait forever.
  if (packet->size > maxBufferDeviation || packet->size > bufferCapacity) {
    throw std::runtime_error("Too big buffer received in audio mixer");
  }
  AudioBuffer& buffer = *it->second;
  const auto size = static_cast<unsigned int>(packet->size);
  // Wakes the mixing thread before each wait so it can free space; a stop breaks the wait and the
  // packet is then dropped.
  while (buffer.getAvailableBufferWriteCapacity() < size && !stopped) {
    dataAvailable.notify_all();
    spaceAvailable.wait(lock);
  }
  // The packet's bytes are copied here because they belong to the producer only until this push
  // returns.
  if (!stopped) buffer.append(reinterpret_cast<char*>(packet->data), size);
  dataAvailable.notify_all();
}

void AudioMixerTransform::mixingThreadRoutine() {
  // The lock is held through each pass, including the push to the next sink, so producers are
  // blocked while a pass runs.
  std::unique_lock<std::mutex> lock(mixerMutex);
  while (!stopped) {
    bool progressed = false;
    try {
      progressed = mixAndHandleEOS();
    } catch (const std::exception& e) {
      // The report goes out without the mixer's lock: the pipeline takes its own lock in it.
      lock.unlock();
      LOG(ERROR) << "Exception caught in AudioMixerTransform thread: " << e.what();
      if (globalObjects.reporter != nullptr) globalObjects.reporter->captureException(e);
      finishCallback.notify(this, failureStatusOf(e));
      lock.lock();
      // After a failure the thread stays down: stopped makes later pushes throw and releases
      // producers blocked on a full buffer.
      stopped = true;
      spaceAvailable.notify_all();
      return;
    }
    // Waits only when a pass achieved nothing; after a productive pass it loops straight into the
    // next one.
    if (!progressed && !stopped) dataAvailable.wait(lock);
  }
}

bool AudioMixerTransform::hasEnoughDataToMix(unsigned int& bytes, bool& anyEnded) {
  std::lock_guard<std::mutex> lock(mixerMutex);
  return hasEnoughDataToMixLocked(bytes, anyEnded);
}

bool AudioMixerTransform::hasEnoughDataToMixLocked(unsigned int& bytes, bool& anyEnded) {
  // Compared with byte counts, as it always was.
  unsigned int threshold = static_cast<unsigned int>(format.sampleRate / 100);
  // With no buffers the minimum is 0, which meets any threshold.
  unsigned int minimum = buffers.empty() ? 0 : UINT_MAX;
  anyEnded = false;
  for (const auto& [id, buffer] : buffers) {
    minimum = std::min(minimum, buffer->getBytesInBuffer());
    if (eosReceived[id]) {
      // Once any stream has ended the threshold drops to 0, so leftovers below 10 ms still get
      // mixed. Example at 48000 Hz: 480 normally, 0 then.
      threshold = 0;
      anyEnded = true;
    }
  }
  bytes = minimum;
  return minimum >= threshold;
}

bool AudioMixerTransform::mixAndHandleEOS() {
  unsigned int minimum = 0;
  bool anyEnded = false;
  // With a threshold of 0 this also returns true for a minimum of 0, so handleEOS still runs on a
  // pass that mixes nothing.
  if (!hasEnoughDataToMixLocked(minimum, anyEnded) || stopped) return false;
  bool progressed = false;
  if (minimum > 0) {
    mixBuffersAndSendToNextFilter(minimum);
    spaceAvailable.notify_all();
    progressed = true;
  }
  // Only a pass that mixed or removed something counts: a stream that ended with bytes left while
  // another has none would otherwise keep the thread spinning until that other stream catches up.
  if (anyEnded && handleEOS()) {
    progressed = true;
    // The removed stream held 0 bytes and so capped the minimum at 0; the recursion mixes whatever
    // the remaining streams now share without waiting for another wake-up.
    if (!buffers.empty()) mixAndHandleEOS();
  }
  return progressed;
}

void AudioMixerTransform::mixBuffersAndSendToNextFilter(unsigned int bytes) {
  mixer.mixSamples(rawBuffers, bytes, mixBuffer.get());
  // Every buffer loses the same count, so their fronts stay sample-aligned for the next pass.
  for (auto& [id, buffer] : buffers) buffer->discardData(bytes);
  sendBufferToNextFilter(mixBuffer.get(), bytes);
}

void AudioMixerTransform::sendBufferToNextFilter(char* data, unsigned int bytes) {
  if (data == nullptr || bytes == 0) {
    LOG(WARNING) << "Invalid input buffer or data size. Skipping.";
    return;
  }
  auto packet = std::make_shared<MediaPacketSample>();
  packet->timestamp = outputTimestamp;
  // The packet points into mixBuffer, which the next pass overwrites; it obeys the packet rule of
  // being valid only during the push.
  packet->data = reinterpret_cast<uint8_t*>(data);
  packet->size = bytes;
  const int64_t frameBytes = static_cast<int64_t>(format.bitsPerSample / 8) * format.channels;
  if (frameBytes != 0 && format.sampleRate != 0) {
    // Example, 1920 bytes at 48000 Hz stereo 16-bit: 1920 / 4 = 480 frames, * 10000000 / 48000 =
    // 100000 units, 10 ms. The division rounds down per packet.
    outputTimestamp += static_cast<int64_t>(bytes) / frameBytes * 10000000 / format.sampleRate;
  }
  progressReporter.advance(bytes);
  if (sink) sink->push(0, packet);
}

bool AudioMixerTransform::handleEOS() {
  bool removed = false;
  for (auto it = eosReceived.begin(); it != eosReceived.end();) {
    const int id = it->first;
    auto buffer = buffers.find(id);
    // Skips streams that have not ended, have already left buffers, or still hold bytes.
    if (!it->second || buffer == buffers.end() || buffer->second->getBytesInBuffer() != 0) {
      ++it;
      continue;
    }
    LOG(INFO) << "Processing EOS for stream " << id;
    // rawBuffers and rawBufferIds are parallel, so the entry at one index is removed from both.
    for (size_t i = 0; i < rawBufferIds.size(); ++i) {
      if (rawBufferIds[i] == id) {
        rawBuffers.erase(rawBuffers.begin() + static_cast<std::ptrdiff_t>(i));
        rawBufferIds.erase(rawBufferIds.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    LOG(INFO) << "Raw buffer for stream " << id << " removed from raw unsafe buffers.";
    buffers.erase(buffer);
    it = eosReceived.erase(it);
    removed = true;
  }
  // The last stream has gone: stopped ends the thread loop and releases any producer still
  // waiting. Returning false here is harmless because stopped keeps the loop from waiting.
  if (eosReceived.empty()) {
    LOG(INFO) << "All streams processed. Stopping the mixing thread.";
    stopped = true;
    spaceAvailable.notify_all();
    return false;
  }
  return removed;
}

}  // namespace norva_meetings
