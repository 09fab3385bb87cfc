// AVAudioFile over a frame source (reading) or a WAV writer (writing), with libswresample
// converting between the file's samples and the processing format (same rate and channels, so
// every frame in gives one frame out).
#include <AVFAudio/AVAudioFile.h>
#include <AudioConverter/SampleConverter.h>
#include <AudioFile/AudioFile.h>
#include <ExtAudioFile/ExtAudioFile.h>

#include <algorithm>
#include <vector>

#include "file_errors.h"
#include "frame_sources.h"
#include "wav_writer.h"

using namespace avfaudio_detail;

namespace {

// Frames converted per step, so the scratch block stays small whatever the buffer holds.
constexpr int64_t kBlockFrames = 16384;

// Each plane of `buffer`, `frame` frames in.
std::vector<uint8_t*> planesAt(const AVAudioPCMBuffer& buffer, AVAudioFrameCount frame) {
  const AudioBufferList* list = buffer.audioBufferList();
  // For planar buffers mBytesPerFrame is one channel's sample size. Example: float32 planar at
  // frame 100 gives each plane's start plus 400 bytes.
  const UInt32 frameBytes = buffer.format()->streamDescription()->mBytesPerFrame;
  std::vector<uint8_t*> planes;
  for (UInt32 i = 0; i < list->mNumberBuffers; ++i)
    planes.push_back(static_cast<uint8_t*>(list->mBuffers[i].mData) + static_cast<size_t>(frame) * frameBytes);
  return planes;
}

// Sets *out and gives no file.
std::shared_ptr<AVAudioFile> refuse(NSErrorPtr* out, NSErrorPtr error) {
  fail(out, std::move(error));
  return nullptr;
}

AVAudioFormatPtr processingFormatFor(const AudioStreamBasicDescription& file, AVAudioCommonFormat format,
                                     bool interleaved) {
  // Only the sample type and layout come from the caller.
  return AVAudioFormat::initWithCommonFormat(format, file.mSampleRate, file.mChannelsPerFrame, interleaved);
}

}  // namespace

class AVAudioFile::Impl {
 public:
  NSURL url = NSURL::fileURLWithPath("");
  AVAudioFormatPtr fileFormat;
  AVAudioFormatPtr processingFormat;
  std::unique_ptr<FrameSource> source;
  std::unique_ptr<WavWriter> writer;
  audioconverter::SampleConverter converter;
  audioconverter::SampleSpec fileSpec;
  audioconverter::SampleSpec processingSpec;
  bool samePlanes = false;  // the processing buffer holds the file's bytes as they are
  // Frames read or written so far; for a written file it is also the length.
  int64_t position = 0;
  int64_t readLength = 0;  // a closed file still tells its length
  bool open = true;
  // File-side bytes for one conversion block when reading, or for the whole buffer when writing.
  std::vector<uint8_t> scratch;

  // Fills processingSpec, notes whether it matches the file, and points the converter from file to
  // processing when reading and the other way when writing. A negative configure result means the
  // pair is unsupported.
  bool prepare(bool forWriting, NSErrorPtr* error) {
    if (!audioconverter::pcmSpecOf(*processingFormat->streamDescription(), processingSpec))
      return fail(error, statusError(kAudioFileUnsupportedDataFormatError, "Unsupported processing format"));
    samePlanes = processingSpec == fileSpec;
    const int rc =
        forWriting ? converter.configure(processingSpec, fileSpec) : converter.configure(fileSpec, processingSpec);
    if (rc < 0) return fail(error, statusError(kAudioFileUnsupportedDataFormatError, "Unsupported sample format"));
    return true;
  }

  bool checkBuffer(const AVAudioPCMBuffer& buffer, NSErrorPtr* error) const {
    if (!open) return fail(error, statusError(kAudioFileNotOpenError, "The file is closed"));
    // The buffer's format must equal the processing format as a whole, not just its rate and
    // channels.
    if (!buffer.format()->isEqual(*processingFormat))
      return fail(error, statusError(kAudio_ParamError, "The buffer is not in the file's processing format"));
    return true;
  }

  bool read(AVAudioPCMBuffer& buffer, AVAudioFrameCount frames, NSErrorPtr* error) {
    if (!checkBuffer(buffer, error)) return false;
    if (!source) return fail(error, statusError(kAudioFileOperationNotSupportedError, "The file is open for writing"));
    // Never more than the buffer's capacity. The buffer is emptied first, so every failure leaves
    // it at zero frames.
    frames = std::min(frames, buffer.frameCapacity());
    buffer.setFrameLength(0);
    if (frames == 0) return true;
    int64_t done = 0;
    if (samePlanes) {
      // With matching specs the source reads straight into the buffer's first plane.
      done = source->read(planesAt(buffer, 0)[0], frames, error);
      if (done < 0) return false;
    } else {
      const uint32_t frameBytes = source->bytesPerFrame();
      // Scratch holds at most kBlockFrames frames of file bytes. Example: 40000 frames are read as
      // 16384, 16384 and 7232.
      scratch.resize(static_cast<size_t>(std::min<int64_t>(frames, kBlockFrames)) * frameBytes);
      while (done < frames) {
        const int64_t got = source->read(scratch.data(), std::min<int64_t>(frames - done, kBlockFrames), error);
        if (got < 0) return false;
        // A source that runs short ends the loop, keeping the frames converted so far.
        if (got == 0) break;
        const uint8_t* in = scratch.data();
        const int n = converter.convert(planesAt(buffer, static_cast<AVAudioFrameCount>(done)).data(),
                                        static_cast<int>(got), &in, static_cast<int>(got));
        // Same rate and channels, so each block must convert to exactly its own frame count.
        if (n != got) return fail(error, statusError(kAudioFileUnspecifiedError, "The samples could not be converted"));
        done += got;
      }
    }
    // Reading nothing at all is the end of the file and counts as an error, not an empty success.
    if (done == 0) return fail(error, statusError(kAudioFileEndOfFileError, "The end of the file was reached"));
    buffer.setFrameLength(static_cast<AVAudioFrameCount>(done));
    position += done;
    return true;
  }

  bool write(const AVAudioPCMBuffer& buffer, NSErrorPtr* error) {
    if (!checkBuffer(buffer, error)) return false;
    if (!writer) return fail(error, statusError(kAudioFileOperationNotSupportedError, "The file is open for reading"));
    // frameLength frames are written, not the capacity.
    const int64_t frames = buffer.frameLength();
    const uint32_t frameBytes = fileFormat->streamDescription()->mBytesPerFrame;
    if (samePlanes) {
      if (!writer->write(planesAt(buffer, 0)[0], static_cast<uint64_t>(frames) * frameBytes, error)) return false;
    } else {
      // Converted block by block; the file takes the whole buffer in one write, so a failure
      // leaves none of it.
      scratch.resize(static_cast<size_t>(frames) * frameBytes);
      for (int64_t done = 0; done < frames; done += kBlockFrames) {
        const int count = static_cast<int>(std::min(kBlockFrames, frames - done));
        // Each block goes to its own offset in scratch, and the input planes advance by the same
        // count.
        uint8_t* out = scratch.data() + done * frameBytes;
        const std::vector<uint8_t*> in = planesAt(buffer, static_cast<AVAudioFrameCount>(done));
        // The converter's input parameter wants a list of const plane pointers.
        const int n = converter.convert(&out, count, const_cast<const uint8_t* const*>(in.data()), count);
        if (n != count)
          return fail(error, statusError(kAudioFileUnspecifiedError, "The samples could not be converted"));
      }
      if (!writer->write(scratch.data(), scratch.size(), error)) return false;
    }
    position += frames;
    return true;
  }
};

AVAudioFile::AVAudioFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closing finishes a written file.
AVAudioFile::~AVAudioFile() { close(); }

std::shared_ptr<AVAudioFile> AVAudioFile::initForReading(const NSURL& fileURL, AVAudioCommonFormat format,
                                                         bool interleaved, NSErrorPtr* outError) {
  NSErrorPtr error;
  auto impl = std::make_unique<Impl>();
  impl->url = fileURL;
  // Opening errors are collected locally and handed out through refuse.
  impl->source = openFrameSource(fileURL.path(), &error);
  if (!impl->source) return refuse(outError, error);
  const AudioStreamBasicDescription& d = impl->source->fileDescription();
  impl->fileFormat = AVAudioFormat::initWithStreamDescription(&d);
  impl->processingFormat = processingFormatFor(d, format, interleaved);
  impl->fileSpec = impl->source->spec();
  // Either format can come back null for a description the format class does not accept.
  if (!impl->fileFormat || !impl->processingFormat) {
    return refuse(outError, statusError(kAudioFileUnsupportedDataFormatError, "Unsupported processing format"));
  }
  if (!impl->prepare(false, outError)) return nullptr;
  return std::shared_ptr<AVAudioFile>(new AVAudioFile(std::move(impl)));
}

std::shared_ptr<AVAudioFile> AVAudioFile::initForReading(const NSURL& fileURL, NSErrorPtr* outError) {
  return initForReading(fileURL, AVAudioPCMFormatFloat32, false, outError);
}

std::shared_ptr<AVAudioFile> AVAudioFile::initForWriting(const NSURL& fileURL, const AVAudioSettings& settings,
                                                         AVAudioCommonFormat format, bool interleaved,
                                                         NSErrorPtr* outError) {
  auto impl = std::make_unique<Impl>();
  impl->url = fileURL;
  // The file is interleaved, whatever the settings say of the caller's side.
  AVAudioSettings fileSettings = settings;
  fileSettings[AVLinearPCMIsNonInterleaved] = 0;
  impl->fileFormat = AVAudioFormat::initWithSettings(fileSettings);
  // Only linear PCM that the sample converter can describe is accepted; pcmSpecOf fills fileSpec
  // along the way.
  if (!impl->fileFormat || impl->fileFormat->streamDescription()->mFormatID != kAudioFormatLinearPCM ||
      !audioconverter::pcmSpecOf(*impl->fileFormat->streamDescription(), impl->fileSpec)) {
    return refuse(outError, statusError(kAudioFileUnsupportedDataFormatError,
                                        "Only linear PCM in little-endian WAV files can be written"));
  }
  const AudioStreamBasicDescription& d = *impl->fileFormat->streamDescription();
  impl->processingFormat = processingFormatFor(d, format, interleaved);
  if (!impl->processingFormat) {
    return refuse(outError, statusError(kAudioFileUnsupportedDataFormatError, "Unsupported processing format"));
  }
  // The converter is configured before the WAV writer is created, so an unsupported processing
  // format fails before any file is made.
  if (!impl->prepare(true, outError)) return nullptr;
  impl->writer = WavWriter::create(fileURL.path(), d, outError);
  if (!impl->writer) return nullptr;
  return std::shared_ptr<AVAudioFile>(new AVAudioFile(std::move(impl)));
}

std::shared_ptr<AVAudioFile> AVAudioFile::initForWriting(const NSURL& fileURL, const AVAudioSettings& settings,
                                                         NSErrorPtr* outError) {
  return initForWriting(fileURL, settings, AVAudioPCMFormatFloat32, false, outError);
}

const NSURL& AVAudioFile::url() const { return impl_->url; }
const AVAudioFormatPtr& AVAudioFile::fileFormat() const { return impl_->fileFormat; }
const AVAudioFormatPtr& AVAudioFile::processingFormat() const { return impl_->processingFormat; }

AVAudioFramePosition AVAudioFile::length() const {
  // A read file asks its source, a written file counts the frames written, and a closed read file
  // gives the length saved at close.
  if (impl_->source) return impl_->source->length();
  return impl_->writer ? impl_->position : impl_->readLength;
}

AVAudioFramePosition AVAudioFile::framePosition() const { return impl_->position; }
bool AVAudioFile::isOpen() const { return impl_->open; }

bool AVAudioFile::readIntoBuffer(AVAudioPCMBuffer& buffer, NSErrorPtr* outError) {
  return impl_->read(buffer, buffer.frameCapacity(), outError);
}

bool AVAudioFile::readIntoBuffer(AVAudioPCMBuffer& buffer, AVAudioFrameCount frames, NSErrorPtr* outError) {
  return impl_->read(buffer, frames, outError);
}

bool AVAudioFile::writeFromBuffer(const AVAudioPCMBuffer& buffer, NSErrorPtr* outError) {
  return impl_->write(buffer, outError);
}

// A second close does nothing. Reads and writes after a close fail the open check.
void AVAudioFile::close() {
  if (!impl_->open) return;
  impl_->open = false;
  // The writer is closed with no error out, and the pointer stays set, so length still reports the
  // frames written.
  if (impl_->writer) impl_->writer->close(nullptr);
  if (impl_->source) impl_->readLength = impl_->source->length();
  impl_->source.reset();
}
