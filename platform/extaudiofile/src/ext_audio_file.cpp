// ExtAudioFile over ffaudio::Reader and ffaudio::AacWriter: descriptions and statuses in the
// platform's terms.
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "ExtAudioFile/ExtAudioFile.h"
#include "ExtAudioFile/FFmpegAudio.h"

extern "C" {
#include <libavutil/error.h>
}

// An opened file has a reader and a created file has a writer; the two constructors never set
// both. clientFormat means something only once clientSet is true.
struct OpaqueExtAudioFile {
  std::unique_ptr<ffaudio::Reader> reader;
  std::unique_ptr<ffaudio::AacWriter> writer;
  AudioStreamBasicDescription fileFormat{};
  AudioStreamBasicDescription clientFormat{};
  bool clientSet = false;
};

namespace {

// False for a null URL or when the path does not fit in PATH_MAX bytes; callers tell those two
// cases apart by testing the URL.
bool pathOf(CFURLRef url, std::string& path) {
  UInt8 buffer[PATH_MAX];
  if (url == nullptr || !CFURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer)) return false;
  path.assign(reinterpret_cast<const char*>(buffer));
  return true;
}

// Maps the AVERROR codes of Reader::open. Any code not listed is treated as a file of an
// unsupported type.
OSStatus statusFromOpen(int rc) {
  if (rc == AVERROR(ENOENT) || rc == AVERROR(ENOTDIR)) return kAudioFileFileNotFoundError;
  if (rc == AVERROR(EACCES) || rc == AVERROR(EPERM)) return kAudio_FilePermissionError;
  if (rc == AVERROR(ENOMEM)) return kAudio_MemFullError;
  if (rc == AVERROR(EMFILE) || rc == AVERROR(ENFILE)) return kAudio_TooManyFilesOpenError;
  if (rc == AVERROR_STREAM_NOT_FOUND || rc == AVERROR_DECODER_NOT_FOUND || rc == AVERROR_PATCHWELCOME) {
    return kAudioFileUnsupportedDataFormatError;
  }
  // Not a file of ours: no demuxer on the list took it, or it is not a regular file.
  return kAudioFileUnsupportedFileTypeError;
}

OSStatus statusFromRead(int rc) {
  if (rc == AVERROR(ENOMEM)) return kAudio_MemFullError;
  if (rc == AVERROR(EIO)) return ioErr;
  // With failWhenCutShort on, a stream ending before its stated length yields AVERROR_INVALIDDATA,
  // which becomes kAudioFileInvalidFileError.
  if (rc == AVERROR_INVALIDDATA) return kAudioFileInvalidFileError;
  return kAudioFileUnspecifiedError;
}

// ENOSPC becomes dskFulErr; codes not listed become ioErr.
OSStatus statusFromWrite(int rc) {
  if (rc == AVERROR(ENOSPC)) return dskFulErr;
  if (rc == AVERROR(ENOMEM)) return kAudio_MemFullError;
  if (rc == AVERROR(EINVAL)) return kAudio_ParamError;
  return ioErr;
}

// Compressed codecs leave the byte and bit fields zero, because only PCM has a fixed frame size.
// 8-bit unsigned PCM gets only the packed flag.
AudioStreamBasicDescription describeSource(const ffaudio::SourceInfo& info) {
  AudioStreamBasicDescription d{};
  d.mSampleRate = info.sampleRate;
  d.mChannelsPerFrame = static_cast<UInt32>(info.channels);
  switch (info.codec) {
    case ffaudio::Codec::Aac:
      d.mFormatID = kAudioFormatMPEG4AAC;
      d.mFramesPerPacket = 1024;
      break;
    case ffaudio::Codec::Mp3:
      d.mFormatID = kAudioFormatMPEGLayer3;
      d.mFramesPerPacket = 1152;
      break;
    case ffaudio::Codec::Pcm:
      d.mFormatID = kAudioFormatLinearPCM;
      d.mBitsPerChannel = static_cast<UInt32>(info.bitsPerSample);
      d.mFormatFlags = kAudioFormatFlagIsPacked;
      if (info.isFloat) {
        d.mFormatFlags |= kAudioFormatFlagIsFloat;
      } else if (info.isSigned) {
        d.mFormatFlags |= kAudioFormatFlagIsSignedInteger;
      }
      d.mFramesPerPacket = 1;
      // For example, stereo 24-bit gives 2 * 3 = 6 bytes per frame and per packet.
      d.mBytesPerFrame = d.mChannelsPerFrame * (d.mBitsPerChannel / 8);
      d.mBytesPerPacket = d.mBytesPerFrame;
      break;
    case ffaudio::Codec::Other:
      break;
  }
  return d;
}

// The caller-side PCM of a client description, or a status saying why there is none.
OSStatus clientPcm(const AudioStreamBasicDescription& d, ffaudio::PcmFormat& pcm) {
  // The linear PCM test comes first so that a non-PCM format gets its own status.
  if (d.mFormatID != kAudioFormatLinearPCM) return kExtAudioFileError_NonPCMClientFormat;
  const AudioFormatFlags flags = d.mFormatFlags;
  // The format must be signed integer and must not be float, big-endian or non-interleaved.
  if (!(flags & kAudioFormatFlagIsSignedInteger) ||
      (flags & (kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsNonInterleaved))) {
    return kExtAudioFileError_InvalidDataFormat;
  }
  // The negated range test also rejects NaN, and it keeps the int cast below defined.
  if (!(d.mSampleRate >= 1.0 && d.mSampleRate <= INT_MAX)) return kExtAudioFileError_InvalidDataFormat;  // NaN too
  pcm.sampleRate = static_cast<int>(d.mSampleRate);
  // Counts above 64 and bit depths above 32 become 0 so the int casts cannot wrap, and
  // isValidPcmFormat then refuses them.
  pcm.channels = static_cast<int>(d.mChannelsPerFrame > 64 ? 0 : d.mChannelsPerFrame);
  pcm.bitsPerSample = static_cast<int>(d.mBitsPerChannel > 32 ? 0 : d.mBitsPerChannel);
  // A fractional rate such as 44100.5 truncates to 44100, fails the equality test and is refused.
  if (!ffaudio::isValidPcmFormat(pcm) || static_cast<double>(pcm.sampleRate) != d.mSampleRate) {
    return kExtAudioFileError_InvalidDataFormat;
  }
  // The sizes must describe packed interleaved frames: stereo 16-bit needs 4 bytes per frame and
  // per packet, and 1 frame per packet. This also guarantees a nonzero mBytesPerFrame, which read
  // and write divide by or multiply with.
  const UInt32 frameBytes = d.mChannelsPerFrame * (d.mBitsPerChannel / 8);
  if (d.mFramesPerPacket != 1 || d.mBytesPerFrame != frameBytes || d.mBytesPerPacket != frameBytes) {
    return kExtAudioFileError_InvalidDataFormat;
  }
  return noErr;
}

}  // namespace

extern "C" {

OSStatus ExtAudioFileOpenURL(CFURLRef inURL, ExtAudioFileRef* outExtAudioFile) {
  if (outExtAudioFile == nullptr) return kAudio_ParamError;
  *outExtAudioFile = nullptr;
  std::string path;
  if (!pathOf(inURL, path)) return inURL == nullptr ? kAudio_ParamError : kAudio_BadFilePathError;
  // Nothrow new turns allocation failure into a status instead of an exception crossing the C
  // interface.
  std::unique_ptr<OpaqueExtAudioFile> file(new (std::nothrow) OpaqueExtAudioFile);
  if (!file) return kAudio_MemFullError;
  // A cut or damaged file must not pass for a shorter recording.
  ffaudio::OpenOptions options;
  options.failWhenCutShort = true;
  const int rc = ffaudio::Reader::open(path, options, file->reader);
  // On failure the unique_ptr frees the half-built object.
  if (rc < 0) return statusFromOpen(rc);
  file->fileFormat = describeSource(file->reader->info());
  *outExtAudioFile = file.release();
  return noErr;
}

OSStatus ExtAudioFileCreateWithURL(CFURLRef inURL, AudioFileTypeID inFileType,
                                   const AudioStreamBasicDescription* inStreamDesc,
                                   const AudioChannelLayout* inChannelLayout, UInt32 inFlags,
                                   ExtAudioFileRef* outExtAudioFile) {
  if (outExtAudioFile == nullptr || inStreamDesc == nullptr) return kAudio_ParamError;
  *outExtAudioFile = nullptr;
  if (inFileType != kAudioFileM4AType) return kAudioFileUnsupportedFileTypeError;
  if (inChannelLayout != nullptr) return kAudioFileOperationNotSupportedError;
  const AudioStreamBasicDescription& d = *inStreamDesc;
  // These checks run before the path is resolved. The rate is truncated to int below, so 44100.5
  // makes a 44100 Hz file.
  if (d.mFormatID != kAudioFormatMPEG4AAC || !(d.mSampleRate >= 1.0 && d.mSampleRate <= 768000.0) ||
      d.mChannelsPerFrame == 0 || d.mChannelsPerFrame > ffaudio::kMaxAacChannels) {
    return kAudioFileUnsupportedDataFormatError;
  }
  std::string path;
  if (!pathOf(inURL, path)) return inURL == nullptr ? kAudio_ParamError : kAudio_BadFilePathError;
  std::unique_ptr<OpaqueExtAudioFile> file(new (std::nothrow) OpaqueExtAudioFile);
  if (!file) return kAudio_MemFullError;
  const int rate = static_cast<int>(d.mSampleRate);
  const int channels = static_cast<int>(d.mChannelsPerFrame);
  const int rc = ffaudio::AacWriter::create(path, rate, channels, ffaudio::defaultAacBitRate(rate, channels),
                                            (inFlags & kAudioFileFlags_EraseFile) != 0, file->writer);
  // An existing file without kAudioFileFlags_EraseFile.
  if (rc == AVERROR(EEXIST)) return kAudioFilePermissionsError;
  // These codes mean the encoder refused the parameters, for example a rate that is not in
  // aacSampleRates().
  if (rc == AVERROR(EINVAL) || rc == AVERROR(ENOSYS) || rc == AVERROR_PATCHWELCOME) {
    return kAudioFileUnsupportedDataFormatError;  // a rate or channel count the encoder does not take
  }
  if (rc == AVERROR(ENOENT) || rc == AVERROR(ENOTDIR)) return kAudioFileFileNotFoundError;
  if (rc == AVERROR(EACCES) || rc == AVERROR(EPERM)) return kAudio_FilePermissionError;
  // The remaining codes are mapped like write errors, so ENOSPC becomes dskFulErr.
  if (rc < 0) return statusFromWrite(rc);
  // Describes AAC the way describeSource does, with 1024 frames per packet and the byte fields
  // left zero.
  file->fileFormat = AudioStreamBasicDescription{};
  file->fileFormat.mSampleRate = rate;
  file->fileFormat.mFormatID = kAudioFormatMPEG4AAC;
  file->fileFormat.mFramesPerPacket = 1024;
  file->fileFormat.mChannelsPerFrame = static_cast<UInt32>(channels);
  *outExtAudioFile = file.release();
  return noErr;
}

OSStatus ExtAudioFileDispose(ExtAudioFileRef inExtAudioFile) {
  if (inExtAudioFile == nullptr) return kAudio_ParamError;
  // Taking ownership frees the object on every return, including a failed finish, so the handle is
  // dead after this call whatever the status.
  std::unique_ptr<OpaqueExtAudioFile> file(inExtAudioFile);
  // A file opened for reading has nothing to complete.
  if (!file->writer) return noErr;
  const int rc = file->writer->finish();
  if (rc == AVERROR(ENODATA)) return kAudioFileInvalidFileError;
  return rc < 0 ? statusFromWrite(rc) : noErr;
}

OSStatus ExtAudioFileRead(ExtAudioFileRef inExtAudioFile, UInt32* ioNumberFrames, AudioBufferList* ioData) {
  if (inExtAudioFile == nullptr || ioNumberFrames == nullptr || ioData == nullptr || ioData->mNumberBuffers != 1) {
    return kAudio_ParamError;
  }
  OpaqueExtAudioFile& file = *inExtAudioFile;
  // The request is saved and the count is zeroed so that every error return reports 0 frames.
  const UInt32 wanted = *ioNumberFrames;
  *ioNumberFrames = 0;
  if (!file.reader) return kAudioFileOperationNotSupportedError;
  if (!file.clientSet) return kExtAudioFileError_InvalidOperationOrder;
  AudioBuffer& buffer = ioData->mBuffers[0];
  const UInt32 frameBytes = file.clientFormat.mBytesPerFrame;
  UInt32 frames = wanted;
  // The request is capped to the frames that fit in the buffer. For example, 4096 frames asked
  // into 10000 bytes of 4-byte frames reads 2500. A buffer smaller than one frame reads 0 frames.
  if (frames > buffer.mDataByteSize / frameBytes) frames = buffer.mDataByteSize / frameBytes;
  // A null buffer is allowed only when no frame will be written to it.
  if (frames > 0 && buffer.mData == nullptr) return kAudio_ParamError;
  const int64_t got = file.reader->read(static_cast<uint8_t*>(buffer.mData), frames);
  if (got < 0) {
    buffer.mDataByteSize = 0;
    return statusFromRead(static_cast<int>(got));
  }
  *ioNumberFrames = static_cast<UInt32>(got);
  // got never exceeds frames, so this product fits within the original mDataByteSize.
  buffer.mDataByteSize = static_cast<UInt32>(got) * frameBytes;
  return noErr;
}

OSStatus ExtAudioFileWrite(ExtAudioFileRef inExtAudioFile, UInt32 inNumberFrames, const AudioBufferList* ioData) {
  if (inExtAudioFile == nullptr || ioData == nullptr || ioData->mNumberBuffers != 1) return kAudio_ParamError;
  OpaqueExtAudioFile& file = *inExtAudioFile;
  if (!file.writer) return kAudioFileOperationNotSupportedError;
  if (!file.clientSet) return kExtAudioFileError_InvalidOperationOrder;
  const AudioBuffer& buffer = ioData->mBuffers[0];
  // The product is taken in 64 bits so a large frame count cannot wrap past the size check. Unlike
  // read, a buffer too small for every frame is refused rather than partly used.
  if (static_cast<uint64_t>(inNumberFrames) * file.clientFormat.mBytesPerFrame > buffer.mDataByteSize ||
      (inNumberFrames > 0 && buffer.mData == nullptr)) {
    return kAudio_ParamError;
  }
  const int rc = file.writer->write(static_cast<const uint8_t*>(buffer.mData), inNumberFrames);
  return rc < 0 ? statusFromWrite(rc) : noErr;
}

OSStatus ExtAudioFileGetProperty(ExtAudioFileRef inExtAudioFile, ExtAudioFilePropertyID inPropertyID,
                                 UInt32* ioPropertyDataSize, void* outPropertyData) {
  if (inExtAudioFile == nullptr || ioPropertyDataSize == nullptr || outPropertyData == nullptr) {
    return kAudio_ParamError;
  }
  OpaqueExtAudioFile& file = *inExtAudioFile;
  // The caller's size must equal the value's size exactly; larger is refused too.
  auto put = [&](const void* value, UInt32 size) -> OSStatus {
    if (*ioPropertyDataSize != size) return kExtAudioFileError_InvalidPropertySize;
    std::memcpy(outPropertyData, value, size);
    return noErr;
  };
  switch (inPropertyID) {
    case kExtAudioFileProperty_FileDataFormat:
      return put(&file.fileFormat, sizeof file.fileFormat);
    case kExtAudioFileProperty_ClientDataFormat:
      // The client format can be read only after it has been set.
      if (!file.clientSet) return kExtAudioFileError_InvalidOperationOrder;
      return put(&file.clientFormat, sizeof file.clientFormat);
    case kExtAudioFileProperty_FileLengthFrames: {
      // For a reader, the length stated at open (0 when unknown); for a writer, its count of input
      // frames taken so far.
      const SInt64 frames = file.reader ? file.reader->info().lengthFrames : file.writer->framesWritten();
      return put(&frames, sizeof frames);
    }
    default:
      return kExtAudioFileError_InvalidProperty;
  }
}

OSStatus ExtAudioFileSetProperty(ExtAudioFileRef inExtAudioFile, ExtAudioFilePropertyID inPropertyID,
                                 UInt32 inPropertyDataSize, const void* inPropertyData) {
  if (inExtAudioFile == nullptr || inPropertyData == nullptr) return kAudio_ParamError;
  OpaqueExtAudioFile& file = *inExtAudioFile;
  if (inPropertyID != kExtAudioFileProperty_ClientDataFormat) return kExtAudioFileError_InvalidProperty;
  if (inPropertyDataSize != sizeof(AudioStreamBasicDescription)) return kExtAudioFileError_InvalidPropertySize;
  AudioStreamBasicDescription d;
  // The description is copied out before it is validated.
  std::memcpy(&d, inPropertyData, sizeof d);
  ffaudio::PcmFormat pcm;
  const OSStatus status = clientPcm(d, pcm);
  if (status != noErr) return status;
  // Goes to whichever of reader or writer the file has. For a reader this may be repeated between
  // reads.
  const int rc = file.reader ? file.reader->setOutputFormat(pcm) : file.writer->setInputFormat(pcm);
  // Any refusal becomes kExtAudioFileError_InvalidDataFormat. The previous client format stays in
  // effect, because the fields are updated only after success.
  if (rc < 0) return kExtAudioFileError_InvalidDataFormat;
  file.clientFormat = d;
  file.clientSet = true;
  return noErr;
}

}  // extern "C"
