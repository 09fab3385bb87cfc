// WAV through AudioFile (our RIFF reader); everything else through FFmpeg.
#include "frame_sources.h"

#include <AudioFile/AudioFile.h>
#include <CoreFoundation/CoreFoundation.h>
#include <ExtAudioFile/ExtAudioFile.h>
#include <ExtAudioFile/FFmpegAudio.h>

#include <algorithm>
#include <cstring>

#include "file_errors.h"

extern "C" {
#include <libavutil/error.h>
}

namespace avfaudio_detail {

namespace {

// Turns an AudioFile open status into a message. Statuses not listed get the generic text.
std::string openFailureText(OSStatus status) {
  switch (status) {
    case kAudioFileFileNotFoundError:
      return "No such file or directory";
    case kAudio_FilePermissionError:
      return "Permission denied";
    case kAudio_TooManyFilesOpenError:
      return "Too many open files";
    case kAudio_MemFullError:
      return "Out of memory";
    case kAudioFileInvalidFileError:
      return "The WAV file is damaged";
    case kAudioFileUnsupportedDataFormatError:
      return "The WAV file's sample format is not supported";
    default:
      return "The file could not be read";
  }
}

// Reads the data chunk of a WAV file through AudioFile and hands out frames in the file's own
// encoding. A frame position is kept across read calls.
class WavSource : public FrameSource {
 public:
  // The file is closed only when open left an ID in file_.
  ~WavSource() override {
    if (file_ != nullptr) AudioFileClose(file_);
  }

  // kAudioFileUnsupportedFileTypeError when the file is not WAV (or not a regular file).
  OSStatus open(const std::string& path, NSErrorPtr* error) {
    // The path bytes are taken as they are. The final false marks the path as not a directory.
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path.data()), static_cast<CFIndex>(path.size()), false);
    if (url == nullptr) {
      *error = statusError(kAudio_BadFilePathError, "Not a file path");
      return kAudio_BadFilePathError;
    }
    // Each later step runs only while status is still noErr, so the first failure is the one
    // reported.
    OSStatus status = AudioFileOpenURL(url, kAudioFileReadPermission, kAudioFileWAVEType, &file_);
    CFRelease(url);
    UInt32 size = sizeof description_;
    if (status == noErr) status = AudioFileGetProperty(file_, kAudioFilePropertyDataFormat, &size, &description_);
    UInt64 frames = 0;
    size = sizeof frames;
    if (status == noErr) status = AudioFileGetProperty(file_, kAudioFilePropertyAudioDataPacketCount, &size, &frames);
    // pcmSpecOf fills spec_ from the description. A description it refuses is reported as an
    // unsupported data format.
    if (status == noErr && !audioconverter::pcmSpecOf(description_, spec_)) {
      status = kAudioFileUnsupportedDataFormatError;
    }
    // When the file is not WAV, returning kAudioFileUnsupportedFileTypeError lets openFrameSource
    // fall back to FFmpeg.
    if (status != noErr) {
      *error = statusError(status, openFailureText(status));
      return status;
    }
    // The packet count is taken as the frame count.
    length_ = static_cast<int64_t>(frames);
    return noErr;
  }

  const AudioStreamBasicDescription& fileDescription() const override { return description_; }
  const audioconverter::SampleSpec& spec() const override { return spec_; }
  uint32_t bytesPerFrame() const override { return description_.mBytesPerFrame; }
  int64_t length() const override { return length_; }

  int64_t read(uint8_t* out, int64_t frames, NSErrorPtr* error) override {
    const uint32_t frameBytes = description_.mBytesPerFrame;
    // Whole frames, well inside one call's 32-bit byte count.
    const int64_t perCall = (int64_t{1} << 30) / frameBytes;
    int64_t done = 0;
    // Stops at the requested count or the known end, so a read at the end returns 0.
    while (done < frames && position_ < length_) {
      const int64_t n = std::min({frames - done, length_ - position_, perCall});
      UInt32 bytes = static_cast<UInt32>(n * frameBytes);
      // The offset is counted in whole frames from the start of the audio data, and reads are not
      // cached.
      const OSStatus status = AudioFileReadBytes(file_, false, position_ * frameBytes, &bytes, out + done * frameBytes);
      // A partial frame is dropped, so the position only ever advances by whole frames.
      const int64_t got = bytes / frameBytes;
      done += got;
      position_ += got;
      // The frames that did arrive are kept, and the shorter length makes later reads return 0.
      if (status == kAudioFileEndOfFileError) {
        length_ = position_;  // the file shrank since it was opened
        break;
      }
      if (status != noErr) {
        *error = statusError(status, "The WAV file could not be read");
        return -1;
      }
    }
    return done;
  }

 private:
  AudioFileID file_ = nullptr;
  AudioStreamBasicDescription description_{};
  audioconverter::SampleSpec spec_;
  int64_t length_ = 0;
  int64_t position_ = 0;
};

// Decodes any file FFmpeg can open into interleaved signed 32-bit integers at the source's rate
// and channel count.
class CodedSource : public FrameSource {
 public:
  bool open(const std::string& path, NSErrorPtr* error) {
    ffaudio::OpenOptions options;
    options.failWhenCutShort = true;
    int rc = ffaudio::Reader::open(path, options, reader_);
    if (rc < 0) {
      *error = openError(rc);
      return false;
    }
    const ffaudio::SourceInfo& info = reader_->info();
    // 32-bit output at the source's rate and channels, so that spec_ and bytesPerFrame() describe
    // what read() returns.
    rc = reader_->setOutputFormat({info.sampleRate, info.channels, 32});
    if (rc < 0) {
      *error = statusError(kAudioFileUnsupportedDataFormatError, "The file's audio format is not supported");
      return false;
    }
    spec_ = audioconverter::integerSpec(info.sampleRate, info.channels, 32);
    description_.mSampleRate = info.sampleRate;
    description_.mChannelsPerFrame = static_cast<UInt32>(info.channels);
    // AAC and MP3 keep their own format ID and frames per packet, and their other fields stay
    // zero.
    if (info.codec == ffaudio::Codec::Aac) {
      description_.mFormatID = kAudioFormatMPEG4AAC;
      description_.mFramesPerPacket = 1024;
    } else if (info.codec == ffaudio::Codec::Mp3) {
      description_.mFormatID = kAudioFormatMPEGLayer3;
      description_.mFramesPerPacket = 1152;
    } else {
      // PCM the RIFF reader did not take: described as what we hand out.
      description_.mFormatID = kAudioFormatLinearPCM;
      description_.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
      description_.mBitsPerChannel = 32;
      description_.mFramesPerPacket = 1;
      // For example, 6 channels give 24 bytes per frame and per packet.
      description_.mBytesPerFrame = description_.mBytesPerPacket = 4 * description_.mChannelsPerFrame;
    }
    return true;
  }

  const AudioStreamBasicDescription& fileDescription() const override { return description_; }
  const audioconverter::SampleSpec& spec() const override { return spec_; }
  // For example, stereo gives 8 bytes per frame, whatever the file's codec.
  uint32_t bytesPerFrame() const override { return 4 * static_cast<uint32_t>(spec_.channels); }
  int64_t length() const override { return reader_->info().lengthFrames; }

  int64_t read(uint8_t* out, int64_t frames, NSErrorPtr* error) override {
    const int64_t got = reader_->read(out, frames);
    if (got >= 0) return got;
    // Running out of memory maps to kAudio_MemFullError, and any other decode error marks the file
    // as invalid.
    const OSStatus status =
        got == AVERROR(ENOMEM) ? OSStatus{kAudio_MemFullError} : OSStatus{kAudioFileInvalidFileError};
    *error = statusError(status, "The file could not be decoded: " + ffmpegText(static_cast<int>(got)));
    return -1;
  }

 private:
  // No audio stream or no decoder counts as an unsupported data format. A directory or any other
  // failure counts as an unsupported file type.
  static NSErrorPtr openError(int rc) {
    if (rc == AVERROR_STREAM_NOT_FOUND) {
      return statusError(kAudioFileUnsupportedDataFormatError, "The file has no audio track");
    }
    if (rc == AVERROR_DECODER_NOT_FOUND) {
      return statusError(kAudioFileUnsupportedDataFormatError, "The file's audio encoding is not supported");
    }
    if (rc == AVERROR(EISDIR)) return statusError(kAudioFileUnsupportedFileTypeError, "Is a directory");
    return statusError(kAudioFileUnsupportedFileTypeError, "Not a supported audio file: " + ffmpegText(rc));
  }

  std::unique_ptr<ffaudio::Reader> reader_;
  AudioStreamBasicDescription description_{};
  audioconverter::SampleSpec spec_;
};

}  // namespace

// The file is tried as WAV first. Any error other than "not WAV", such as a damaged WAV or a
// permission error, ends the search with that error. Only a non-WAV file goes on to FFmpeg, and
// FFmpeg's error replaces *error if it fails too.
std::unique_ptr<FrameSource> openFrameSource(const std::string& path, NSErrorPtr* error) {
  auto wav = std::make_unique<WavSource>();
  const OSStatus status = wav->open(path, error);
  if (status == noErr) return wav;
  if (status != kAudioFileUnsupportedFileTypeError) return nullptr;
  auto coded = std::make_unique<CodedSource>();
  if (!coded->open(path, error)) return nullptr;
  return coded;
}

}  // namespace avfaudio_detail
