// Audio files as AVFAudio reads and writes them, in a processing format of the caller's choice
// (the file's rate and channels in one of the common sample types).
//
// Reading: WAV through our bounds-checked RIFF reader (integer and float samples; the length is
// the whole frames present, whatever the header declares), M4A/AAC and MP3 through FFmpeg (a file
// that ends well before the length its container states fails the read that meets that end). A
// read fills the buffer from the current position up to the frames asked for; one that starts at
// the end fails with kAudioFileEndOfFileError. Reading asks for a buffer in the processing format.
//
// Writing: WAV only (linear PCM settings: 8-bit unsigned, 16-, 24- or 32-bit signed, 32- or
// 64-bit float, little-endian), 44-byte header. An existing file at the path is replaced. The header
// is brought up to date after every write, so the file is whole between writes as well as once
// closed; a write that fails part-way leaves the file as it was before that write.
//
// Errors carry NSOSStatusErrorDomain and an AudioFile status (dskFulErr for a full disk, ioErr for
// another failed write) with a text saying what went wrong. A file is used by one thread at a time.
#pragma once

#include <AVFAudio/AVFAudio.h>
#include <Foundation/NSError.h>
#include <Foundation/NSURL.h>

#include <cstdint>
#include <memory>

using AVAudioFramePosition = int64_t;

class AVAudioFile {
 public:
  static std::shared_ptr<AVAudioFile> initForReading(const NSURL& fileURL, AVAudioCommonFormat format, bool interleaved,
                                                     NSErrorPtr* outError);
  // Processing format: 32-bit float, one plane per channel.
  static std::shared_ptr<AVAudioFile> initForReading(const NSURL& fileURL, NSErrorPtr* outError);
  static std::shared_ptr<AVAudioFile> initForWriting(const NSURL& fileURL, const AVAudioSettings& settings,
                                                     AVAudioCommonFormat format, bool interleaved,
                                                     NSErrorPtr* outError);
  static std::shared_ptr<AVAudioFile> initForWriting(const NSURL& fileURL, const AVAudioSettings& settings,
                                                     NSErrorPtr* outError);
  // Closes the file.
  ~AVAudioFile();
  AVAudioFile(const AVAudioFile&) = delete;
  AVAudioFile& operator=(const AVAudioFile&) = delete;

  const NSURL& url() const;
  const AVAudioFormatPtr& fileFormat() const;
  const AVAudioFormatPtr& processingFormat() const;
  // Frames in the file: for reading as the file states it (for an MP3 without a frame count an
  // estimate), for writing those written so far.
  AVAudioFramePosition length() const;
  // The next frame a read delivers or a write appends.
  AVAudioFramePosition framePosition() const;
  bool isOpen() const;

  // Up to the buffer's capacity, or up to `frames` of it; sets the buffer's frame length.
  bool readIntoBuffer(AVAudioPCMBuffer& buffer, NSErrorPtr* outError);
  bool readIntoBuffer(AVAudioPCMBuffer& buffer, AVAudioFrameCount frames, NSErrorPtr* outError);
  // The buffer's frame length, from a buffer in the processing format.
  bool writeFromBuffer(const AVAudioPCMBuffer& buffer, NSErrorPtr* outError);
  // Brings the header up to date and releases the file; later reads and writes fail.
  void close();

  class Impl;

 private:
  explicit AVAudioFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
using AVAudioFilePtr = std::shared_ptr<AVAudioFile>;
