// The WAVE writer: sample buffers converted by libswresample to the input's settings and written
// through AVAudioFile into a hidden file, which is moved to its name when writing finishes.
#include <AVFAudio/AVAudioFile.h>
#include <AVFoundation/AVAssetWriter.h>
#include <AudioConverter/SampleConverter.h>
#include <pthread.h>

#include <condition_variable>
#include <stdexcept>

#include "temporary_output.h"
#include "track_content.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace avfoundation_detail {

// State shared by the writer and its input through a shared pointer, every field guarded by mu.
// The status goes from Unknown to Writing and then to Completed, Failed or Cancelled; Failed and
// Cancelled can also follow Unknown directly.
struct WriterSession {
  std::mutex mu;
  std::condition_variable changed;  // the status, or the input finished
  AVAssetWriterStatus status = AVAssetWriterStatusUnknown;
  NSErrorPtr error;
  // Set by markAsFinished, by the input's destructor or by finishing; once set, appends are
  // refused and the pump stops calling its block.
  bool inputFinished = false;
  AVAudioSettings settings;
  TemporaryOutput output;
  AVAudioFilePtr file;
  // Configured by the first appended buffer, from that buffer's format to fileSide; each later
  // buffer must have the same format.
  audioconverter::SampleConverter converter;
  audioconverter::SampleSpec fileSide;  // what the file takes from us
  // Reused output buffer in the file's processing format; it is replaced only when a write needs
  // more frames than it holds, so it never shrinks.
  AVAudioPCMBufferPtr block;

  // Ends writing with a failure: nothing is left on disk.
  void failLocked(NSErrorPtr why) {
    // Callers hold mu. The file is released before the hidden file is removed, and the notify
    // wakes a waiting pump so it sees the failure and exits.
    status = AVAssetWriterStatusFailed;
    error = std::move(why);
    file.reset();
    output.discard();
    changed.notify_all();
  }

  // Converts `frames` frames (in == nullptr: the converter's tail) and writes them.
  bool writeLocked(const uint8_t* in, int frames) {
    // The buffer must hold every frame the converter can produce now: its delayed frames plus the
    // new ones, rescaled to the file's rate and rounded up, with 32 frames of slack. Example: 1024
    // new frames at 44100 Hz, none delayed, into a 48000 Hz file: 1024·48000/44100 = 1114.56,
    // rounded up to 1115, so room is 1147.
    const int rate = static_cast<int>(converter.input().rate);
    const int room =
        static_cast<int>(av_rescale_rnd(converter.delayedFrames() + frames, fileSide.rate, rate, AV_ROUND_UP) + 32);
    if (!block || block->frameCapacity() < static_cast<AVAudioFrameCount>(room))
      block = AVAudioPCMBuffer::initWithPCMFormat(file->processingFormat(), static_cast<AVAudioFrameCount>(room));
    if (!block) {
      failLocked(avError(AVErrorUnknown, "No memory for the samples"));
      return false;
    }
    // Converted samples go into the first buffer of the list.
    uint8_t* out = static_cast<uint8_t*>(block->mutableAudioBufferList()->mBuffers[0].mData);
    // A null input drains the converter's buffered tail. The result is the number of frames
    // produced, or negative on failure.
    const int n = converter.convert(&out, room, in == nullptr ? nullptr : &in, frames);
    if (n < 0) {
      failLocked(avError(AVErrorUnknown, "The samples could not be converted"));
      return false;
    }
    block->setFrameLength(static_cast<AVAudioFrameCount>(n));
    NSErrorPtr writeError;
    // A conversion that produced no frames writes nothing and still succeeds.
    if (n > 0 && !file->writeFromBuffer(*block, &writeError)) {
      failLocked(writeError);
      return false;
    }
    return true;
  }
};

}  // namespace avfoundation_detail

using avfoundation_detail::avError;
using avfoundation_detail::WriterSession;

namespace {

// The file's processing format: the samples of the settings where AVAudioFile has them, float
// otherwise (it converts).
AVAudioCommonFormat processingFormatFor(const AVAudioFormat& file) {
  // Settings whose samples AVAudioFile has no common format for are processed as 32-bit float.
  const AVAudioCommonFormat common = file.commonFormat();
  return common == AVAudioOtherFormat ? AVAudioPCMFormatFloat32 : common;
}

}  // namespace

// Settings are checked when the input is made, not when it is added: the media must be audio and
// the settings must describe little-endian linear PCM, or invalid_argument is thrown. The parsed
// spec is only used for the check.
std::shared_ptr<AVAssetWriterInput> AVAssetWriterInput::assetWriterInputWithMediaType(
    AVMediaType mediaType, const AVAudioSettings& outputSettings) {
  if (mediaType != AVMediaTypeAudio) throw std::invalid_argument("a WAVE writer takes audio only");
  const AVAudioFormatPtr format = AVAudioFormat::initWithSettings(outputSettings);
  audioconverter::SampleSpec spec;
  if (!format || !audioconverter::pcmSpecOf(*format->streamDescription(), spec))
    throw std::invalid_argument("the output settings do not describe little-endian linear PCM");
  return std::shared_ptr<AVAssetWriterInput>(new AVAssetWriterInput(outputSettings));
}

// An input without a running pump needs no cleanup.
AVAssetWriterInput::~AVAssetWriterInput() {
  if (!pump_.joinable()) return;
  // The pump thread runs this destructor when its block held the last reference, and a thread
  // cannot join itself, so it is detached instead.
  if (pump_.get_id() == std::this_thread::get_id()) {
    // The pump let go of the last reference: it ends right after this.
    pump_.detach();
    return;
  }
  // Marking the input finished wakes the pump from its wait and makes it leave its loop, so the
  // join below returns. Without a session, the pump has already left at once.
  if (session_) {
    std::lock_guard lock(session_->mu);
    session_->inputFinished = true;
    session_->changed.notify_all();
  }
  pump_.join();
}

// False before the input is added, before startWriting, after finishing and after any failure or
// cancel.
bool AVAssetWriterInput::isReadyForMoreMediaData() const {
  if (!session_) return false;
  std::lock_guard lock(session_->mu);
  return session_->status == AVAssetWriterStatusWriting && !session_->inputFinished;
}

// Every refusal after the status check fails the whole writer, not just this buffer. The data must
// cover frames × bytes per frame: 512 frames of 16-bit stereo (4 bytes per frame) need at least
// 2048 bytes.
bool AVAssetWriterInput::appendSampleBuffer(const CMAudioSampleBufferRef& sample) {
  if (!session_ || !sample) return false;
  WriterSession& s = *session_;
  std::lock_guard lock(s.mu);
  if (s.status != AVAssetWriterStatusWriting || s.inputFinished) return false;
  audioconverter::SampleSpec in;
  if (!audioconverter::pcmSpecOf(sample->format, in) || in.format < 0 ||
      sample->data.size() < static_cast<size_t>(sample->frames) * sample->format.mBytesPerFrame) {
    s.failLocked(avError(AVErrorUnknown, "The sample buffer holds no linear PCM"));
    return false;
  }
  // The first buffer fixes the converter's input, so a writer takes a single input format for its
  // whole life.
  if (!s.converter.configured()) {
    if (s.converter.configure(in, s.fileSide) < 0) {
      s.failLocked(avError(AVErrorUnknown, "The samples cannot be converted to the output settings"));
      return false;
    }
  } else if (!(s.converter.input() == in)) {
    s.failLocked(avError(AVErrorUnknown, "The sample buffers changed their format"));
    return false;
  }
  return s.writeLocked(sample->data.data(), static_cast<int>(sample->frames));
}

// Only stops appends and the pump; the file is completed by finishWritingWithCompletionHandler.
void AVAssetWriterInput::markAsFinished() {
  if (!session_) return;
  std::lock_guard lock(session_->mu);
  session_->inputFinished = true;
  session_->changed.notify_all();
}

// One pump per input: a second call is ignored while the first thread can still be joined.
void AVAssetWriterInput::requestMediaDataWhenReadyOnQueue(const std::string& queueLabel, std::function<void()> block) {
  if (pump_.joinable()) return;
  pump_ = std::thread([this, label = queueLabel, block = std::move(block)]() mutable {
    // pthread names hold 15 characters plus the terminating NUL, so longer labels are cut.
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
    pump(std::move(block));
  });
}

// The local copy of the session keeps it alive even if the input is destroyed while the block
// runs. The pump waits until writing starts or the input is finished. While the status stays
// Writing, the block is called again as soon as it returns, with no wait in between. Any other
// status, or a finished input, ends the loop.
void AVAssetWriterInput::pump(std::function<void()> block) {
  const std::shared_ptr<WriterSession> session = session_;
  for (;;) {
    if (session) {
      std::unique_lock lock(session->mu);
      session->changed.wait(lock,
                            [&] { return session->status != AVAssetWriterStatusUnknown || session->inputFinished; });
      if (session->status != AVAssetWriterStatusWriting || session->inputFinished) break;
    } else {
      break;
    }
    // The block runs without mu held, so it can call appendSampleBuffer and
    // isReadyForMoreMediaData, which lock it.
    block();
  }
  // What the block holds goes now (perhaps this input itself, so `this` is not touched after).
  block = nullptr;
}

// The session exists from construction; addInput hands the input a shared copy.
AVAssetWriter::AVAssetWriter(NSURL url) : url_(std::move(url)), session_(std::make_shared<WriterSession>()) {}

// Cancelling removes the hidden file unless writing already completed or failed.
AVAssetWriter::~AVAssetWriter() { cancelWriting(); }

// Only WAVE is accepted. Reserving creates the hidden file beside the URL and fails when the URL's
// path already exists. error may be null.
std::shared_ptr<AVAssetWriter> AVAssetWriter::assetWriterWithURL(const NSURL& outputURL, AVFileType fileType,
                                                                 NSErrorPtr* error) {
  NSErrorPtr failure;
  if (fileType != AVFileTypeWAVE) {
    failure = avError(AVErrorFileFormatNotRecognized, "Only WAVE files can be written");
  } else {
    std::shared_ptr<AVAssetWriter> writer(new AVAssetWriter(outputURL));
    if (writer->session_->output.reserve(outputURL.path(), &failure)) return writer;
  }
  if (error != nullptr) *error = failure;
  return nullptr;
}

bool AVAssetWriter::canAddInput(const AVAssetWriterInputPtr& input) const {
  // A writer takes one input, an input joins only one writer, and only before startWriting.
  return input && !input_ && !input->session_ && status() == AVAssetWriterStatusUnknown;
}

void AVAssetWriter::addInput(const AVAssetWriterInputPtr& input) {
  if (!canAddInput(input)) return;
  input_ = input;
  input_->session_ = session_;
  std::lock_guard lock(session_->mu);
  session_->settings = input->outputSettings();
}

// Works only from Unknown. The file is opened on the hidden path, and fileSide comes from its
// processing format; if that format is not linear PCM the writer fails. The notify wakes a pump
// waiting for writing to start.
bool AVAssetWriter::startWriting() {
  WriterSession& s = *session_;
  std::lock_guard lock(s.mu);
  if (s.status != AVAssetWriterStatusUnknown) return false;
  if (!input_) {
    s.failLocked(avError(AVErrorUnknown, "The writer has no input"));
    return false;
  }
  AVAudioFormatPtr fileFormat = AVAudioFormat::initWithSettings(s.settings);
  NSErrorPtr error;
  s.file = AVAudioFile::initForWriting(NSURL::fileURLWithPath(s.output.temporaryPath()), s.settings,
                                       processingFormatFor(*fileFormat), true, &error);
  if (!s.file || !audioconverter::pcmSpecOf(*s.file->processingFormat()->streamDescription(), s.fileSide)) {
    s.failLocked(error ? error : avError(AVErrorUnknown, "The file cannot be written"));
    return false;
  }
  s.status = AVAssetWriterStatusWriting;
  s.changed.notify_all();
  return true;
}

void AVAssetWriter::startSessionAtSourceTime(CMTime) {
  // Samples are written in the order they come, from the start of the file.
}

// Only a writer that is Writing is completed. The input is marked finished first, so appends are
// refused and the pump exits. The converter's tail is then drained, but only if a buffer ever
// configured it. If that final write fails, failLocked has already discarded everything. The
// handler runs on the calling thread every time, after mu is released, so it can read status and
// error.
void AVAssetWriter::finishWritingWithCompletionHandler(const std::function<void()>& handler) {
  {
    WriterSession& s = *session_;
    std::lock_guard lock(s.mu);
    if (s.status == AVAssetWriterStatusWriting) {
      s.inputFinished = true;
      if (!s.converter.configured() || s.writeLocked(nullptr, 0)) {
        // The file is closed and released before the move, so it is finished under its hidden name
        // before it appears under its own name.
        s.file->close();
        s.file.reset();
        NSErrorPtr error;
        if (s.output.publish(&error)) {
          s.status = AVAssetWriterStatusCompleted;
          s.changed.notify_all();
        } else {
          s.failLocked(error);
        }
      }
    }
  }
  if (handler) handler();
}

void AVAssetWriter::cancelWriting() {
  WriterSession& s = *session_;
  std::lock_guard lock(s.mu);
  // A writer that has completed, failed or already been cancelled is left as it is, so repeated
  // cancels do nothing.
  if (s.status != AVAssetWriterStatusUnknown && s.status != AVAssetWriterStatusWriting) return;
  s.status = AVAssetWriterStatusCancelled;
  s.file.reset();
  s.output.discard();
  s.changed.notify_all();
}

AVAssetWriterStatus AVAssetWriter::status() const {
  std::lock_guard lock(session_->mu);
  return session_->status;
}

NSErrorPtr AVAssetWriter::error() const {
  std::lock_guard lock(session_->mu);
  return session_->error;
}
