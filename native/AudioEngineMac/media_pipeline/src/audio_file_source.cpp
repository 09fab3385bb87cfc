/*
 * Reads raw PCM bytes from an audio file and pushes them to one sink in blocks that hold whole
 * frames. `config` opens the file and rejects anything but linear PCM with float or signed-integer
 * samples, as well as files cut short, and fills the media description. The seek and budget
 * setters turn times or frame counts into byte offsets from that description. `threadRoutine`
 * reads from the seek offset until the budget, the end of file or a cleared `running`, then closes
 * the file and sends one finish status. It runs either on its own thread (`start`) or on the
 * caller's thread after `startNoThread`. Each packet points into one reused buffer, which the next
 * read overwrites.
 */
#include "media_pipeline/audio_file_source.h"

#include <easylogging++.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ReporterSentry.h"
#include "file_url.h"
#include "media_pipeline/checks.h"
#include "media_pipeline/failure_status.h"

namespace norva_meetings {

namespace {

// The read size, trimmed in `threadRoutine` to whole frames: with 6-byte frames it becomes 4096 -
// 4096 % 6 = 4092.
constexpr uint32_t kReadBlockBytes = 4096;

}  // namespace

AudioFileSource::AudioFileSource(const std::string& path, const std::shared_ptr<IMediaSink>& sink,
                                 GlobalObjects& globalObjects, int streamId)
    : filePath(path), sink(sink), globalObjects(globalObjects), streamId(streamId) {}

AudioFileSource::~AudioFileSource() {
  // The reader is stopped and joined before the handle is closed, so no read can run on a closed
  // file.
  running = false;
  if (readerThread.joinable()) readerThread.join();
  if (audioFile != nullptr) AudioFileClose(audioFile);
}

void AudioFileSource::closeFile() {
  if (audioFile == nullptr) return;
  const OSStatus status = AudioFileClose(audioFile);
  // The handle is cleared before the status is checked, so the destructor never closes it a second
  // time.
  audioFile = nullptr;
  NORVA_STATUS_CHECK(status, "Failed to close audio file");
}

MediaTypeDescription AudioFileSource::config() {
  // Calling config again closes the file it opened before and opens it anew; it must come before
  // start.
  if (audioFile != nullptr) {
    AudioFileClose(audioFile);
    audioFile = nullptr;
  }
  const FileUrl url(filePath);
  OSStatus status = url.get() == nullptr ? static_cast<OSStatus>(kAudio_BadFilePathError)
                                         : AudioFileOpenURL(url.get(), kAudioFileReadPermission, 0, &audioFile);
  if (status != noErr) {
    audioFile = nullptr;
    // The finish callback hears this failure too, so it must be set before config if the caller
    // wants to see it.
    finishCallback.notify(this, MediaFilterError::GenericFailure);
    NORVA_STATUS_CHECK(status, "Failed to open audio file URL");
  }
  AudioStreamBasicDescription format{};
  UInt32 size = sizeof format;
  status = AudioFileGetProperty(audioFile, kAudioFilePropertyDataFormat, &size, &format);
  if (status != noErr) {
    closeFile();
    NORVA_STATUS_CHECK(status, "Failed to retrieve audio file format");
  }
  if (format.mFormatID != kAudioFormatLinearPCM) {
    closeFile();
    finishCallback.notify(this, MediaFilterError::UnsupportedFormat);
    throw std::runtime_error("Audio file is not in WAV format");
  }
  const bool isFloat = (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
  // Only float or signed-integer samples pass.
  if (!isFloat && (format.mFormatFlags & kAudioFormatFlagIsSignedInteger) == 0) {
    // 8-bit WAV samples are unsigned: read as signed integers they would be noise.
    closeFile();
    finishCallback.notify(this, MediaFilterError::UnsupportedFormat);
    throw std::runtime_error("Audio file holds unsigned 8-bit samples, which are not supported");
  }
  // A file cut inside its data (an interrupted copy) would pass for a shorter recording.
  UInt64 held = 0;
  UInt64 declared = 0;
  size = sizeof held;
  status = AudioFileGetProperty(audioFile, kAudioFilePropertyAudioDataPacketCount, &size, &held);
  size = sizeof declared;
  if (status == noErr)
    status = AudioFileGetProperty(audioFile, kAudioFilePropertyDeclaredPacketCount, &size, &declared);
  if (status != noErr) {
    closeFile();
    NORVA_STATUS_CHECK(status, "Failed to get total frames in audio file");
  }
  // Example: a header that declares 48000 frames over data holding 30000 is rejected. A file
  // holding more than it declares is accepted.
  if (declared > held) {
    closeFile();
    finishCallback.notify(this, MediaFilterError::GenericFailure);
    throw std::runtime_error("Audio file is cut short: its header declares " + std::to_string(declared) +
                             " frames, it holds " + std::to_string(held));
  }
  mediaDescription.mediaType = MediaType::wav;
  // The rate is cut to whole hertz, and channels and bits are masked to 16 bits. `sampleFormat` is
  // 0 for float and 1 for integer.
  mediaDescription.audioDesc.sampleRate = static_cast<int32_t>(static_cast<uint32_t>(format.mSampleRate));
  mediaDescription.audioDesc.channels = static_cast<int32_t>(format.mChannelsPerFrame & 0xFFFF);
  mediaDescription.audioDesc.bitsPerSample = static_cast<int32_t>(format.mBitsPerChannel & 0xFFFF);
  mediaDescription.audioDesc.sampleFormat = isFloat ? 0 : 1;
  return mediaDescription;
}

uint64_t AudioFileSource::getDataFrameCount() {
  UInt64 packets = 0;
  UInt32 size = sizeof packets;
  const OSStatus status =
      audioFile == nullptr ? static_cast<OSStatus>(kAudioFileNotOpenError)
                           : AudioFileGetProperty(audioFile, kAudioFilePropertyAudioDataPacketCount, &size, &packets);
  NORVA_STATUS_CHECK(status, "Failed to get total frames in audio file");
  return packets;  // for linear PCM a packet is one frame
}

uint64_t AudioFileSource::getDataDurationMicros() {
  const uint64_t packets = getDataFrameCount();
  if (!(mediaDescription.audioDesc.sampleRate > 0))
    throw std::runtime_error("Invalid sample rate in audio description");
  // Truncated microseconds: 48000 frames at 48000 Hz give 1000000.
  return static_cast<uint64_t>(static_cast<double>(packets) / mediaDescription.audioDesc.sampleRate * 1000000.0);
}

int64_t AudioFileSource::byteOffsetForFrames(__int128 frames) const {
  if (audioFile == nullptr) throw std::runtime_error("Audio file is not open.");
  const AudioDescription& a = mediaDescription.audioDesc;
  // Example: 16-bit stereo is 2 * 2 = 4 bytes a frame, so 1000 frames are 4000 bytes.
  const int32_t bytesPerFrame = (a.bitsPerSample / 8) * a.channels;
  // Wide, so that a time from a hostile name cannot overflow; such an offset lies past the data.
  const __int128 bytes = frames * bytesPerFrame;
  // The offset is clamped to the 64-bit range.
  return static_cast<int64_t>(std::clamp<__int128>(bytes, INT64_MIN, INT64_MAX));
}

int64_t AudioFileSource::byteOffsetFor(int64_t micros) const {
  // The frame count is truncated. For example, 1500000 µs at 48000 Hz is 72000 frames, which is
  // 288000 bytes for 16-bit stereo.
  return byteOffsetForFrames(static_cast<__int128>(micros) * mediaDescription.audioDesc.sampleRate / 1000000);
}

void AudioFileSource::seekToTimestamp(int64_t micros) {
  // This only stores where the next run of threadRoutine starts reading; nothing is read here.
  seekByteOffset = byteOffsetFor(micros);
  LOG(INFO) << "Seek byte offset calculated as: " << seekByteOffset << " for timestamp: " << micros;
}

void AudioFileSource::seekToFrame(int64_t frame) {
  seekByteOffset = byteOffsetForFrames(frame);
  LOG(INFO) << "Seek byte offset calculated as: " << seekByteOffset << " for frame: " << frame;
}

void AudioFileSource::setByteBudget(int64_t bytes) {
  durationByteCount = bytes;
  // Setting a budget restarts the pushed count. A budget below 1 means no limit (see the check in
  // threadRoutine).
  bytesPushed = 0;
}

void AudioFileSource::setDurationToRead(int64_t micros) {
  setByteBudget(byteOffsetFor(micros));
  LOG(INFO) << "Duration byte count calculated as: " << durationByteCount << " for duration: " << micros
            << " microseconds";
}

void AudioFileSource::setFramesToRead(int64_t frames) {
  setByteBudget(byteOffsetForFrames(frames));
  LOG(INFO) << "Duration byte count calculated as: " << durationByteCount << " for " << frames << " frames";
}

void AudioFileSource::setSink(const std::shared_ptr<IMediaSink>& newSink) { sink = newSink; }

void AudioFileSource::start() {
  running = true;
  readerThread = std::thread(&AudioFileSource::threadRoutine, this);
}

void AudioFileSource::stop() {
  running = false;
  if (readerThread.joinable()) readerThread.join();
}

// Marks the source running without a thread, so that a caller can run threadRoutine on its own
// thread.
void AudioFileSource::startNoThread() { running = true; }

void AudioFileSource::stopNoThread() { running = false; }

void AudioFileSource::setFilterFinishStatusCallback(FilterFinishStatusCallback callback) {
  finishCallback.set(std::move(callback));
}

void AudioFileSource::onFileComplete() { finishCallback.notify(this, MediaFilterError::Success); }

void AudioFileSource::reportError(MediaFilterError code) { finishCallback.notify(this, code); }

void AudioFileSource::threadRoutine() {
  MediaFilterError result = MediaFilterError::Success;
  try {
    if (audioFile == nullptr) throw std::runtime_error("Audio file is not open.");
    const AudioDescription& a = mediaDescription.audioDesc;
    const uint32_t frameBytes = static_cast<uint32_t>((a.bitsPerSample / 8) * a.channels);
    // Whole frames per block, so every packet starts and ends on a frame.
    const uint32_t blockBytes =
        frameBytes == 0 ? kReadBlockBytes
                        : (frameBytes > kReadBlockBytes ? frameBytes : kReadBlockBytes - kReadBlockBytes % frameBytes);
    std::vector<uint8_t> buffer(blockBytes, 0);
    int64_t readOffset = seekByteOffset;
    while (running) {
      UInt32 wanted = blockBytes;
      if (durationByteCount >= 1) {
        const int64_t left = durationByteCount - bytesPushed;
        if (left <= 0) break;
        // The last read is shortened to what is left of the budget.
        if (left < static_cast<int64_t>(wanted)) wanted = static_cast<UInt32>(left);
      }
      UInt32 got = wanted;
      const OSStatus status = AudioFileReadBytes(audioFile, false, readOffset, &got, buffer.data());
      // The end-of-file status may come with a partial count. That last block is still pushed, and
      // the loop then stops below.
      if (status != noErr && status != kAudioFileEndOfFileError) {
        NORVA_STATUS_CHECK(status, "Failed to read audio file bytes");
      }
      if (got == 0) break;
      auto packet = std::make_shared<MediaPacketSample>();
      packet->timestamp = 0;
      packet->data = buffer.data();
      packet->size = got;
      sink->push(streamId, packet);
      bytesPushed += got;
      readOffset += got;
      if (status == kAudioFileEndOfFileError) break;
    }
    // After a normal end the file is closed, so config must run again before another read.
    closeFile();
  } catch (const std::exception& e) {
    if (audioFile != nullptr) {
      AudioFileClose(audioFile);
      audioFile = nullptr;
    }
    if (globalObjects.reporter != nullptr) globalObjects.reporter->captureException(e);
    // Exceptions are mapped to a finish status after the handle is closed and the error is
    // reported.
    result = failureStatusOf(e);
  } catch (...) {
    if (audioFile != nullptr) {
      AudioFileClose(audioFile);
      audioFile = nullptr;
    }
    if (globalObjects.reporter != nullptr) {
      globalObjects.reporter->captureException(std::string("Unknown error occurred in AudioFileSource::threadRoutine"));
    }
    result = MediaFilterError::GenericFailure;
  }
  // Each run sends exactly one status here, success included.
  finishCallback.notify(this, result);
}

}  // namespace norva_meetings
