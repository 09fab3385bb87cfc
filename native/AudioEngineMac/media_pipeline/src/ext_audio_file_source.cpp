/*
 * Decodes an audio file through ExtAudioFile into packed signed-integer PCM in the caller's client
 * format (rate, channels, bits). It pushes blocks of up to 4096 frames to one sink on a reader
 * thread. `config` opens the file, records the file's own format in the returned description, sets
 * the client format and reads the length (0 when unknown). `threadRoutine` reads until the end, an
 * error or a cleared `running`, then sends one finish status. Each packet points into one reused
 * buffer, which the next read overwrites.
 */
#include "media_pipeline/ext_audio_file_source.h"

#include <easylogging++.h>

#include <stdexcept>
#include <vector>

#include "ReporterSentry.h"
#include "file_url.h"
#include "media_pipeline/checks.h"
#include "media_pipeline/failure_status.h"

namespace norva_meetings {

namespace {

// Example: at 16-bit stereo, one read fills 4096 * 4 = 16384 bytes.
constexpr UInt32 kFramesPerRead = 4096;

MediaType mediaTypeOf(AudioFormatID id) {
  switch (id) {
    case kAudioFormatMPEGLayer3:
      return MediaType::mp3;
    case kAudioFormatLinearPCM:
      return MediaType::wav;
    case kAudioFormatMPEG4AAC:
      return MediaType::mp4;
    default:
      // Any other format gives undefined but is still opened and read.
      return MediaType::undefined;
  }
}

}  // namespace

ExtAudioFileSource::ExtAudioFileSource(const std::shared_ptr<IMediaSink>& sink, GlobalObjects& globalObjects,
                                       int streamId)
    : sink(sink), globalObjects(globalObjects), streamId(streamId) {}

ExtAudioFileSource::~ExtAudioFileSource() {
  running = false;
  // The reader is joined before the handle is disposed.
  if (readerThread.joinable()) readerThread.join();
  if (extAudioFile != nullptr) ExtAudioFileDispose(extAudioFile);
}

MediaTypeDescription ExtAudioFileSource::config(const std::string& path,
                                                const MediaTypeDescription& clientDescription) {
  filePath = path;
  // Calling config again disposes the file opened before.
  if (extAudioFile != nullptr) {
    ExtAudioFileDispose(extAudioFile);
    extAudioFile = nullptr;
  }
  const FileUrl url(path);
  OSStatus status = url.get() == nullptr ? static_cast<OSStatus>(kAudio_BadFilePathError)
                                         : ExtAudioFileOpenURL(url.get(), &extAudioFile);
  if (status != noErr) extAudioFile = nullptr;
  NORVA_STATUS_CHECK(status, "Failed to open audio file with ExtAudioFile");

  AudioStreamBasicDescription fileFormat{};
  UInt32 size = sizeof fileFormat;
  status = ExtAudioFileGetProperty(extAudioFile, kExtAudioFileProperty_FileDataFormat, &size, &fileFormat);
  NORVA_STATUS_CHECK(status, "Failed to get source file format");
  // The returned description holds the file's own format, not the client format the packets will
  // carry.
  mediaDescription.mediaType = mediaTypeOf(fileFormat.mFormatID);
  mediaDescription.audioDesc.sampleRate = static_cast<int32_t>(fileFormat.mSampleRate);
  mediaDescription.audioDesc.channels = static_cast<int32_t>(fileFormat.mChannelsPerFrame);
  mediaDescription.audioDesc.bitsPerSample = static_cast<int32_t>(fileFormat.mBitsPerChannel);

  const AudioDescription& c = clientDescription.audioDesc;
  clientFormat = AudioStreamBasicDescription{};
  // ExtAudioFile converts from the file's rate and format to this client format.
  clientFormat.mSampleRate = c.sampleRate;
  clientFormat.mFormatID = kAudioFormatLinearPCM;
  clientFormat.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  // Example: 2 channels of 16 bits is 2 * 2 = 4 bytes a frame.
  clientFormat.mBytesPerFrame = static_cast<UInt32>(c.channels) * (static_cast<UInt32>(c.bitsPerSample) >> 3);
  clientFormat.mBytesPerPacket = clientFormat.mBytesPerFrame;
  clientFormat.mFramesPerPacket = 1;
  clientFormat.mChannelsPerFrame = static_cast<UInt32>(c.channels);
  clientFormat.mBitsPerChannel = static_cast<UInt32>(c.bitsPerSample);
  status =
      ExtAudioFileSetProperty(extAudioFile, kExtAudioFileProperty_ClientDataFormat, sizeof clientFormat, &clientFormat);
  NORVA_STATUS_CHECK(status, "Failed to set client data format on ExtAudioFile");

  SInt64 frames = 0;
  size = sizeof frames;
  status = ExtAudioFileGetProperty(extAudioFile, kExtAudioFileProperty_FileLengthFrames, &size, &frames);
  // An unknown length only warns and leaves totalFrames at 0; reading still works.
  if (status != noErr) {
    LOG(WARNING) << "Could not get file length frames, progress will be unavailable";
    frames = 0;
  }
  totalFrames = frames;
  LOG(INFO) << "ExtAudioFileSource configured: " << path << " src=" << fileFormat.mSampleRate << "Hz"
            << " -> client=" << clientFormat.mSampleRate << "Hz"
            << " " << clientFormat.mChannelsPerFrame << "ch"
            << " " << clientFormat.mBitsPerChannel << "bit"
            << " totalFrames=" << totalFrames;
  return mediaDescription;
}

void ExtAudioFileSource::start() {
  running = true;
  readerThread = std::thread(&ExtAudioFileSource::threadRoutine, this);
}

void ExtAudioFileSource::stop() {
  running = false;
  if (readerThread.joinable()) readerThread.join();
}

void ExtAudioFileSource::setFilterFinishStatusCallback(FilterFinishStatusCallback callback) {
  finishCallback.set(std::move(callback));
}

void ExtAudioFileSource::reportError(MediaFilterError code) { finishCallback.notify(this, code); }

void ExtAudioFileSource::threadRoutine() {
  MediaFilterError result = MediaFilterError::Success;
  try {
    // config must have run first.
    if (extAudioFile == nullptr) throw std::runtime_error("ExtAudioFileSource is not configured");
    const uint64_t bufferBytes = static_cast<uint64_t>(clientFormat.mBytesPerFrame) * kFramesPerRead;
    std::vector<uint8_t> buffer(bufferBytes, 0);
    while (running) {
      UInt32 frames = kFramesPerRead;
      AudioBufferList list{};
      list.mNumberBuffers = 1;
      list.mBuffers[0].mNumberChannels = clientFormat.mChannelsPerFrame;
      // The list is rebuilt every pass because the read writes back the byte size it filled.
      list.mBuffers[0].mDataByteSize = static_cast<UInt32>(bufferBytes);
      list.mBuffers[0].mData = buffer.data();
      const OSStatus status = ExtAudioFileRead(extAudioFile, &frames, &list);
      NORVA_STATUS_CHECK(status, "Failed to read from ExtAudioFile");
      // A read of zero frames marks the end of the file.
      if (frames == 0) break;
      auto packet = std::make_shared<MediaPacketSample>();
      packet->timestamp = 0;
      packet->data = buffer.data();
      packet->size = static_cast<uint64_t>(frames) * clientFormat.mBytesPerFrame;
      sink->push(streamId, packet);
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << "ExtAudioFileSource error: " << e.what();
    if (globalObjects.reporter != nullptr) globalObjects.reporter->captureException(e);
    // Exceptions are mapped to a finish status. Unknown exceptions below are only logged.
    result = failureStatusOf(e);
  } catch (...) {
    LOG(ERROR) << "ExtAudioFileSource error: unknown";
    result = MediaFilterError::GenericFailure;
  }
  // One status is sent per run, success included. The handle stays open afterwards, until the next
  // config or the destructor disposes it.
  finishCallback.notify(this, result);
}

}  // namespace norva_meetings
