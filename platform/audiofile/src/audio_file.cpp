// AudioFile over the RIFF reader: one descriptor per open file, read with pread so that the
// file position is never shared state.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "AudioFile/AudioFile.h"
#include "AudioFile/Control.h"
#include "AudioFile/RiffReader.h"

// Everything here is set once at open: the descriptor, the parsed layout, and the description and
// packet count derived from it.
struct OpaqueAudioFileID {
  int fd = -1;
  riff::WavLayout layout;
  AudioStreamBasicDescription format{};
  UInt64 packetCount = 0;
};

namespace {

// One rule shared by every file. A positive remaining counts down and turns the rule off at 0; a
// negative one never reaches 0, so the rule lasts until cleared.
struct ReadFailure {
  bool active = false;
  uint64_t offset = 0;
  OSStatus status = 0;
  int remaining = 0;
};

// Guards g_failure, since different files may be read from different threads.
std::mutex g_failureMutex;
ReadFailure g_failure;

// True (and the status) when a test asked reads reaching `end` (exclusive) to fail.
bool injectedFailure(uint64_t end, OSStatus& status) {
  std::lock_guard<std::mutex> lock(g_failureMutex);
  // A 10-byte read from byte 90 ends at 100 and passes a rule at offset 100; an 11-byte read
  // reaches it and fails.
  if (!g_failure.active || end <= g_failure.offset) return false;
  status = g_failure.status;
  if (g_failure.remaining > 0 && --g_failure.remaining == 0) g_failure.active = false;
  return true;
}

OSStatus statusFromOpenErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return kAudioFileFileNotFoundError;
    case EACCES:
    case EPERM:
      return kAudio_FilePermissionError;
    case EMFILE:
    case ENFILE:
      return kAudio_TooManyFilesOpenError;
    case ENOMEM:
      return kAudio_MemFullError;
    default:
      return kAudioFileUnspecifiedError;
  }
}

OSStatus statusFromWavError(riff::WavError error) {
  switch (error) {
    case riff::WavError::None:
      return noErr;
    case riff::WavError::Io:
      return kAudioFileUnspecifiedError;
    case riff::WavError::NotWav:
      return kAudioFileUnsupportedFileTypeError;
    case riff::WavError::Unsupported:
      return kAudioFileUnsupportedDataFormatError;
    case riff::WavError::Truncated:
    case riff::WavError::NoFormat:
    case riff::WavError::NoData:
    case riff::WavError::BadFormat:
      return kAudioFileInvalidFileError;
  }
  return kAudioFileUnspecifiedError;
}

// Non-PCM tags get the tag base ORed with the tag and only blockAlign as packet size, leaving
// flags and frame sizes 0. packets is dataSize / frameBytes, or 0 when frameBytes is unknown: 4000
// bytes of 4-byte frames give 1000.
void describe(const riff::WavLayout& layout, AudioStreamBasicDescription& asbd, UInt64& packets) {
  const riff::WavFormat& f = layout.format;
  asbd = AudioStreamBasicDescription{};
  asbd.mSampleRate = f.sampleRate;
  asbd.mChannelsPerFrame = f.channels;
  if (f.formatTag == 1 || f.formatTag == 3) {
    asbd.mFormatID = kAudioFormatLinearPCM;
    // Samples narrower than their container are stored in its high bits, so reading the whole
    // container as one sample is right.
    asbd.mBitsPerChannel = f.containerBits;
    if (f.formatTag == 3) {
      asbd.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    } else if (f.containerBits > 8) {
      asbd.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    } else {
      asbd.mFormatFlags = kAudioFormatFlagIsPacked;  // 8-bit WAV samples are unsigned
    }
    asbd.mFramesPerPacket = 1;
    asbd.mBytesPerFrame = layout.frameBytes;
    asbd.mBytesPerPacket = layout.frameBytes;
  } else {
    asbd.mFormatID = kAudioFormatMicrosoftWaveTagBase | f.formatTag;
    asbd.mBytesPerPacket = f.blockAlign;
  }
  packets = layout.frameBytes == 0 ? 0 : layout.dataSize / layout.frameBytes;
}

// A path longer than PATH_MAX could not be opened anyway.
bool pathOf(CFURLRef url, std::string& path) {
  UInt8 buffer[PATH_MAX];
  if (!CFURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer)) return false;
  path.assign(reinterpret_cast<const char*>(buffer));
  return true;
}

// The size must match exactly; a larger or smaller buffer fails and nothing is written.
template <typename T>
OSStatus putProperty(const T& value, UInt32* ioDataSize, void* out) {
  if (*ioDataSize != sizeof(T)) return kAudioFileBadPropertySizeError;
  std::memcpy(out, &value, sizeof(T));
  return noErr;
}

}  // namespace

namespace audiofile_sim {

void failReadsFrom(uint64_t offset, OSStatus status, int count) {
  std::lock_guard<std::mutex> lock(g_failureMutex);
  // A count of 0 leaves the rule inactive, the same as clearing it.
  g_failure = ReadFailure{count != 0, offset, status, count};
}

void clearFailures() {
  std::lock_guard<std::mutex> lock(g_failureMutex);
  g_failure = ReadFailure{};
}

}  // namespace audiofile_sim

extern "C" {

// Each failure after open closes the descriptor before returning, and *outAudioFile is set only
// once everything has succeeded.
OSStatus AudioFileOpenURL(CFURLRef inFileRef, AudioFilePermissions inPermissions, AudioFileTypeID,
                          AudioFileID* outAudioFile) {
  if (inFileRef == nullptr || outAudioFile == nullptr) return kAudio_ParamError;
  *outAudioFile = nullptr;
  if (inPermissions != kAudioFileReadPermission) return kAudioFileOperationNotSupportedError;
  std::string path;
  if (!pathOf(inFileRef, path)) return kAudio_BadFilePathError;

  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below like any non-file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return statusFromOpenErrno(errno);
  struct stat st {};
  // An fstat failure and a non-regular file both report an unsupported file type.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kAudioFileUnsupportedFileTypeError;
  }
  auto* file = new (std::nothrow) OpaqueAudioFileID;
  if (file == nullptr) {
    ::close(fd);
    return kAudio_MemFullError;
  }
  // Set before parsing because readWavLayout reads through this descriptor.
  file->fd = fd;
  const OSStatus status = statusFromWavError(riff::readWavLayout(fd, file->layout));
  if (status != noErr) {
    ::close(fd);
    delete file;
    return status;
  }
  describe(file->layout, file->format, file->packetCount);
  *outAudioFile = file;
  return noErr;
}

// The handle is freed even when close fails, so it must not be closed again.
OSStatus AudioFileClose(AudioFileID inAudioFile) {
  if (inAudioFile == nullptr) return kAudio_ParamError;
  const int rc = ::close(inAudioFile->fd);
  delete inAudioFile;
  return rc == 0 ? noErr : static_cast<OSStatus>(kAudioFileUnspecifiedError);
}

OSStatus AudioFileGetProperty(AudioFileID inAudioFile, AudioFilePropertyID inPropertyID, UInt32* ioDataSize,
                              void* outPropertyData) {
  if (inAudioFile == nullptr || ioDataSize == nullptr || outPropertyData == nullptr) return kAudio_ParamError;
  switch (inPropertyID) {
    case kAudioFilePropertyFileFormat:
      return putProperty<AudioFileTypeID>(kAudioFileWAVEType, ioDataSize, outPropertyData);
    case kAudioFilePropertyDataFormat:
      return putProperty(inAudioFile->format, ioDataSize, outPropertyData);
    case kAudioFilePropertyAudioDataByteCount:
      return putProperty<UInt64>(inAudioFile->layout.dataSize, ioDataSize, outPropertyData);
    case kAudioFilePropertyAudioDataPacketCount:
      return putProperty<UInt64>(inAudioFile->packetCount, ioDataSize, outPropertyData);
    case kAudioFilePropertyDeclaredPacketCount: {
      const riff::WavLayout& layout = inAudioFile->layout;
      // When the file is not cut short this equals the packet count, including headers that
      // declare no length.
      const UInt64 declared =
          riff::isCutShort(layout) ? layout.declaredDataSize / layout.frameBytes : inAudioFile->packetCount;
      return putProperty<UInt64>(declared, ioDataSize, outPropertyData);
    }
    case kAudioFilePropertyDataOffset:
      return putProperty<SInt64>(static_cast<SInt64>(inAudioFile->layout.dataOffset), ioDataSize, outPropertyData);
    default:
      return kAudioFileUnsupportedPropertyError;
  }
}

OSStatus AudioFileReadBytes(AudioFileID inAudioFile, Boolean, SInt64 inStartingByte, UInt32* ioNumBytes,
                            void* outBuffer) {
  if (inAudioFile == nullptr || ioNumBytes == nullptr) return kAudio_ParamError;
  const UInt32 wanted = *ioNumBytes;
  *ioNumBytes = 0;
  // A negative offset fails before anything is clamped or read.
  if (inStartingByte < 0) return kAudioFilePositionError;
  if (wanted > 0 && outBuffer == nullptr) return kAudio_ParamError;
  const uint64_t dataSize = inAudioFile->layout.dataSize;
  const auto start = static_cast<uint64_t>(inStartingByte);
  // A start at or past the data's end reads nothing.
  if (start >= dataSize) return kAudioFileEndOfFileError;
  // With dataSize 1000, start 900 and 200 wanted, count is 100; the read then returns EOF with 100
  // bytes.
  const uint64_t count = wanted < dataSize - start ? wanted : dataSize - start;
  OSStatus injected = noErr;
  // Checked against the clamped range, and reports nothing read.
  if (injectedFailure(start + count, injected)) return injected;

  auto* out = static_cast<uint8_t*>(outBuffer);
  const uint64_t fileOffset = inAudioFile->layout.dataOffset + start;
  uint64_t got = 0;
  // pread may return fewer bytes than asked, so it repeats until count is read; EINTR retries, and
  // other errors report the bytes read so far.
  while (got < count) {
    const ssize_t r =
        ::pread(inAudioFile->fd, out + got, static_cast<size_t>(count - got), static_cast<off_t>(fileOffset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      *ioNumBytes = static_cast<UInt32>(got);
      return kAudioFileUnspecifiedError;
    }
    if (r == 0) break;  // the file shrank since it was opened
    got += static_cast<uint64_t>(r);
  }
  *ioNumBytes = static_cast<UInt32>(got);
  // A read shortened by the data's end or a shrunk file keeps its bytes but reports end of file.
  return got < wanted ? static_cast<OSStatus>(kAudioFileEndOfFileError) : noErr;
}

}  // extern "C"
