#include "media_pipeline/m4a_file_sink.h"

#include <easylogging++.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "file_url.h"
#include "media_pipeline/checks.h"
#include "media_pipeline/file_write_errors.h"

namespace norva_meetings {

M4AFileSink::M4AFileSink(const std::string& path) : filePath(path) {}

M4AFileSink::~M4AFileSink() {
  try {
    stop();
  } catch (const std::exception& e) {
    LOG(ERROR) << "Exception in M4AFileSink destructor: " << e.what();
  } catch (...) {
    LOG(ERROR) << "Exception in M4AFileSink destructor";
  }
}

void M4AFileSink::setInputMediaType(const MediaTypeDescription& description) { inputDescription = description; }

void M4AFileSink::setFilterFinishStatusCallback(FilterFinishStatusCallback callback) {
  finishCallback.set(std::move(callback));
}

void M4AFileSink::setProgressCallback(ProgressReporter::Callback callback, uint64_t totalBytes) {
  const auto everyBytes =
      static_cast<uint64_t>(clientFormat.mBytesPerFrame) * static_cast<uint64_t>(clientFormat.mSampleRate);
  progressReporter.configure(std::move(callback), totalBytes, everyBytes);
}

void M4AFileSink::failWrite(OSStatus status, const char* what, const char* file, int line) {
  std::exception_ptr error;
  if (status == dskFulErr || status == ioErr) {
    const int errorNumber = status == dskFulErr ? ENOSPC : EIO;
    LOG(ERROR) << what << ": File write failed for " << filePath << ", errno: " << errorNumber << " ("
               << std::strerror(errorNumber) << ")"
               << " in file " << file << " at line " << line;
    error = status == dskFulErr
                ? std::make_exception_ptr(FileWriteDiskFullError(filePath, what))
                : std::make_exception_ptr(FileWriteIOError(filePath, errorNumber, std::strerror(errorNumber), what));
  } else {
    try {
      checks::failStatus(what, status, file, line);
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (!failure) failure = error;
  std::rethrow_exception(error);
}

void M4AFileSink::start() {
  const AudioDescription& a = inputDescription.audioDesc;
  clientFormat = AudioStreamBasicDescription{};
  clientFormat.mSampleRate = a.sampleRate;
  clientFormat.mFormatID = kAudioFormatLinearPCM;
  clientFormat.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  clientFormat.mBytesPerFrame = (static_cast<UInt32>(a.bitsPerSample) >> 3) * static_cast<UInt32>(a.channels);
  clientFormat.mBytesPerPacket = clientFormat.mBytesPerFrame;
  clientFormat.mFramesPerPacket = 1;
  clientFormat.mChannelsPerFrame = static_cast<UInt32>(a.channels);
  clientFormat.mBitsPerChannel = static_cast<UInt32>(a.bitsPerSample);

  fileFormat = AudioStreamBasicDescription{};
  fileFormat.mSampleRate = a.sampleRate;
  fileFormat.mFormatID = kAudioFormatMPEG4AAC;
  fileFormat.mFramesPerPacket = 1024;
  fileFormat.mChannelsPerFrame = static_cast<UInt32>(a.channels);

  if (extAudioFile != nullptr) {
    ExtAudioFileDispose(extAudioFile);
    extAudioFile = nullptr;
    isOpen = false;
  }
  failure = nullptr;
  framesWritten = 0;
  const FileUrl url(filePath);
  OSStatus status = url.get() == nullptr ? static_cast<OSStatus>(kAudio_BadFilePathError)
                                         : ExtAudioFileCreateWithURL(url.get(), kAudioFileM4AType, &fileFormat, nullptr,
                                                                     kAudioFileFlags_EraseFile, &extAudioFile);
  if (status != noErr) {
    extAudioFile = nullptr;
    // A file that cannot be created on a full disk is the disk's failure, as for any write.
    if (status == dskFulErr) failWrite(status, "Failed to create M4A output file", __FILE__, __LINE__);
    NORVA_STATUS_CHECK(status, "Failed to create M4A output file");
  }
  status =
      ExtAudioFileSetProperty(extAudioFile, kExtAudioFileProperty_ClientDataFormat, sizeof clientFormat, &clientFormat);
  if (status != noErr) {
    ExtAudioFileDispose(extAudioFile);
    extAudioFile = nullptr;
    NORVA_STATUS_CHECK(status, "Failed to set client format on M4A sink");
  }
  isOpen = true;
  LOG(INFO) << "M4AFileSink started: " << filePath << " AAC@" << fileFormat.mSampleRate << "Hz"
            << " " << fileFormat.mChannelsPerFrame << "ch";
}

void M4AFileSink::push(int, const std::shared_ptr<MediaPacketSample>& packet) {
  if (!packet || packet->size == 0) return;
  if (!isOpen) throw std::runtime_error("M4AFileSink: push before start or after stop");
  const UInt32 frameBytes = clientFormat.mBytesPerFrame;
  const UInt32 frames = frameBytes == 0 ? 0 : static_cast<UInt32>(packet->size / frameBytes);
  AudioBufferList list{};
  list.mNumberBuffers = 1;
  list.mBuffers[0].mNumberChannels = clientFormat.mChannelsPerFrame;
  list.mBuffers[0].mDataByteSize = static_cast<UInt32>(packet->size);
  list.mBuffers[0].mData = packet->data;
  const OSStatus status = ExtAudioFileWrite(extAudioFile, frames, &list);
  if (status != noErr) failWrite(status, "Failed to write to M4A file", __FILE__, __LINE__);
  framesWritten += frames;
  progressReporter.advance(packet->size);
}

void M4AFileSink::stop() {
  if (isOpen && extAudioFile != nullptr) {
    const OSStatus status = ExtAudioFileDispose(extAudioFile);
    extAudioFile = nullptr;
    isOpen = false;
    if (!failure && framesWritten == 0) {
      // The service completes no file without audio; saying so beats its status.
      LOG(ERROR) << "M4AFileSink: no audio reached " << filePath;
      failure = std::make_exception_ptr(std::runtime_error("No audio to write into the M4A file " + filePath));
    }
    if (!failure && status != noErr) failWrite(status, "Failed to finalize M4A file", __FILE__, __LINE__);
    if (!failure) LOG(INFO) << "M4AFileSink finalized: " << filePath;
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace norva_meetings
