/*
 * Runs the capture: the stream output gets sample buffers on two serial queues and stamps each
 * with the Unix time of its end through the clock source. Audio samples become PCM buffers that go
 * through CaptureCore::handleAudio to the registered handler and then the power meter. Complete
 * screen samples become frames yielded to a FrameSequence, which the consumer drains with next.
 * CaptureCore keeps the stream, sequence, output and handler under mu_, set by startCapture;
 * update returns at once before that, and stopCapture then only drains the audio queue and clears
 * the meter.
 */
#include "CaptureCore.h"

#include <climits>
#include <string>
#include <variant>

#include "NumberText.h"
#include "OutputLines.h"
#include "UnixTime.h"

namespace norva_system_audio {

namespace {

using norva_tools::printLine;

// ScreenCaptureKit answers a stop within a fraction of a second (the simulated screen at once); one
// not answered in this time is taken as never coming, so that a stop always ends.
constexpr int64_t kStopAnswerSeconds = 5;

// Waits for a completion handler's error; none when `timeout` passes first.
std::optional<NSErrorPtr> waitForCompletion(const std::function<void(SCStream::CompletionHandler)>& call,
                                            dispatch_time_t timeout = DISPATCH_TIME_FOREVER) {
  // The handler may still come after a time-out: what it touches is its own.
  auto error = std::make_shared<NSErrorPtr>();
  const dispatch_semaphore_t done = dispatch_semaphore_create(0);
  // The handler holds its own shared error and semaphore, so a handler that comes after a time-out
  // writes into objects still alive, not into this returned frame.
  call([error, done](NSErrorPtr e) {
    *error = std::move(e);
    dispatch_semaphore_signal(done);
  });
  // A nonzero result means the time-out passed first; the late handler's error is then never read.
  if (dispatch_semaphore_wait(done, timeout) != 0) return std::nullopt;
  return *error;
}

template <class T>
const T* attachment(const CMAttachmentDictionary& info, const char* key) {
  const auto it = info.find(key);
  // A missing key and a value of another type both give null, so callers treat a wrongly typed
  // attachment as absent.
  return it == info.end() ? nullptr : std::get_if<T>(&it->second);
}

}  // namespace

void FrameSequence::yield(CapturedFrame frame) {
  {
    std::lock_guard lock(mu_);
    // Frames yielded after the end are dropped, so the consumer never sees a frame after next has
    // given none.
    if (ended_) return;
    frames_.push_back(std::move(frame));
  }
  changed_.notify_all();
}

void FrameSequence::finish(NSErrorPtr error) {
  {
    std::lock_guard lock(mu_);
    // A second end is ignored, so whichever of didStopWithError or stopCapture comes first sets
    // the error.
    if (ended_) return;
    ended_ = true;
    error_ = std::move(error);
  }
  changed_.notify_all();
}

std::optional<CapturedFrame> FrameSequence::next() {
  std::unique_lock lock(mu_);
  // Frames queued before the end are still handed out one by one; none is returned only once the
  // sequence has ended and the queue is empty.
  changed_.wait(lock, [&] { return ended_ || !frames_.empty(); });
  if (frames_.empty()) return std::nullopt;
  CapturedFrame frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

NSErrorPtr FrameSequence::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

AVAudioPCMBufferPtr pcmBufferFrom(CMSampleBufferRef sample) {
  const CMItemCount frames = CMSampleBufferGetNumSamples(sample);
  // The count must fit both the uint32 frame capacity and the int32 count of the copy call, so a
  // negative or larger count gives no buffer.
  if (frames < 0 || frames > INT32_MAX) return nullptr;
  const CMFormatDescriptionRef description = CMSampleBufferGetFormatDescription(sample);
  if (!description) return nullptr;
  AVAudioFormatPtr format =
      AVAudioFormat::initWithStreamDescription(CMAudioFormatDescriptionGetStreamBasicDescription(description));
  AVAudioPCMBufferPtr buffer = AVAudioPCMBuffer::initWithPCMFormat(std::move(format), static_cast<uint32_t>(frames));
  if (!buffer) return nullptr;
  buffer->setFrameLength(static_cast<uint32_t>(frames));
  // A buffer whose samples could not be copied holds no audio: it must not pass for silence.
  if (CMSampleBufferCopyPCMDataIntoAudioBufferList(sample, 0, static_cast<int32_t>(frames),
                                                   buffer->mutableAudioBufferList()) != noErr)
    return nullptr;
  return buffer;
}

std::optional<CapturedFrame> capturedFrameFrom(CMSampleBufferRef sample) {
  const CMAttachmentArray* attachments = CMSampleBufferGetSampleAttachmentsArray(sample, false);
  if (!attachments || attachments->empty()) return std::nullopt;
  const CMAttachmentDictionary& info = attachments->front();
  const int64_t* status = attachment<int64_t>(info, SCStreamFrameInfoStatus);
  // Only frames with the complete status are kept; idle, blank or other statuses give no frame.
  if (!status || *status != SCFrameStatusComplete) return std::nullopt;
  CVPixelBufferRef image = CMSampleBufferGetImageBuffer(sample);
  IOSurfaceRef surface = image ? CVPixelBufferGetIOSurface(image) : nullptr;
  if (!surface) return std::nullopt;
  const CMNumberDictionary* rect = attachment<CMNumberDictionary>(info, SCStreamFrameInfoContentRect);
  const double* contentScale = attachment<double>(info, SCStreamFrameInfoContentScale);
  const double* scaleFactor = attachment<double>(info, SCStreamFrameInfoScaleFactor);
  CapturedFrame frame;
  // All three attachments are needed, and a rect dictionary that does not convert also drops the
  // frame.
  if (!rect || !CGRectMakeWithDictionaryRepresentation(*rect, &frame.contentRect) || !contentScale || !scaleFactor)
    return std::nullopt;
  // The image is retained and released by the pointer's deleter; the surface is not retained on
  // its own and stays valid only while the image is held.
  frame.image = std::shared_ptr<__CVBuffer>(CVPixelBufferRetain(image), CVPixelBufferRelease);
  frame.surface = surface;
  frame.contentScale = *contentScale;
  frame.scaleFactor = *scaleFactor;
  return frame;
}

CaptureCoreStreamOutput::CaptureCoreStreamOutput(std::shared_ptr<FrameSequence> continuation,
                                                 std::shared_ptr<const IClockSource> clocks)
    : continuation_(std::move(continuation)), clocks_(std::move(clocks)) {}

void CaptureCoreStreamOutput::didOutputSampleBuffer(SCStream& stream, CMSampleBufferRef sampleBuffer,
                                                    SCStreamOutputType type) {
  if (!CMSampleBufferIsValid(sampleBuffer)) return;
  const std::optional<BufferClocks> clocks = clocks_->read(stream);
  // Without a clock, a buffer of either type is dropped with a status line rather than given a
  // wrong time.
  if (!clocks) {
    printLine("No clock available");
    return;
  }
  const double time = bufferEndUnixTime(CMSampleBufferGetPresentationTimeStamp(sampleBuffer),
                                        CMSampleBufferGetDuration(sampleBuffer), *clocks);
  if (type == SCStreamOutputTypeAudio) {
    const AVAudioPCMBufferPtr buffer = pcmBufferFrom(sampleBuffer);
    // A buffer whose PCM data could not be made is dropped, not passed on as silence.
    if (buffer && pcmBufferHandler) pcmBufferHandler(buffer, time);
  } else if (type == SCStreamOutputTypeScreen) {
    const std::optional<CapturedFrame> frame = capturedFrameFrom(sampleBuffer);
    if (frame && capturedFrameHandler) capturedFrameHandler(*frame);
  }
}

// A stream that ends on its own ends the sequence with the stream's error.
void CaptureCoreStreamOutput::didStopWithError(SCStream&, NSErrorPtr error) { continuation_->finish(std::move(error)); }

std::shared_ptr<CaptureCore> CaptureCore::make(std::shared_ptr<const IClockSource> clocks) {
  // The constructor is private and the core must be shared, because startCapture hands the output
  // a weak_from_this.
  return std::shared_ptr<CaptureCore>(new CaptureCore(std::move(clocks)));
}

CaptureCore::CaptureCore(std::shared_ptr<const IClockSource> clocks)
    : clocks_(std::move(clocks)),
      videoSampleBufferQueue_(
          dispatch_queue_create("com.norva.captureSystemAudio.VideoSampleBufferQueue", DISPATCH_QUEUE_SERIAL)),
      audioSampleBufferQueue_(
          dispatch_queue_create("com.norva.captureSystemAudio.AudioSampleBufferQueue", DISPATCH_QUEUE_SERIAL)) {}

void CaptureCore::setPcmBufferHandler(PcmBufferHandler handler) {
  std::lock_guard lock(mu_);
  pcmBufferHandler_ = std::move(handler);
}

void CaptureCore::handleAudio(const AVAudioPCMBufferPtr& buffer, double unixTime) {
  PcmBufferHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = pcmBufferHandler_;
  }
  if (handler) handler(buffer, unixTime);
  powerMeter_.process(*buffer);
}

std::shared_ptr<FrameSequence> CaptureCore::startCapture(const SCStreamConfiguration& configuration,
                                                         const SCContentFilterPtr& filter) {
  auto continuation = std::make_shared<FrameSequence>();
  auto output = std::make_shared<CaptureCoreStreamOutput>(continuation, clocks_);
  output->capturedFrameHandler = [continuation](const CapturedFrame& frame) { continuation->yield(frame); };
  // A weak reference keeps the stream's output from holding the core alive; once the core is gone,
  // audio buffers are dropped.
  output->pcmBufferHandler = [weak = weak_from_this()](const AVAudioPCMBufferPtr& buffer, double unixTime) {
    if (const std::shared_ptr<CaptureCore> self = weak.lock()) self->handleAudio(buffer, unixTime);
  };
  SCStreamPtr stream = SCStream::initWithFilter(filter, configuration, output);
  {
    // Stored before the outputs are added, so stopCapture and update reach the stream even when
    // adding fails.
    std::lock_guard lock(mu_);
    continuation_ = continuation;
    output_ = output;
    stream_ = stream;
  }
  NSErrorPtr error;
  // The screen output is added first; if it fails the audio output is not tried, and the sequence
  // ends with the error without the capture starting.
  if (!stream->addStreamOutput(output, SCStreamOutputTypeScreen, videoSampleBufferQueue_, &error) ||
      !stream->addStreamOutput(output, SCStreamOutputTypeAudio, audioSampleBufferQueue_, &error)) {
    continuation->finish(error);
    return continuation;
  }
  printLine("Starting session at: " + norva_tools::shortestText(norva_tools::unixNow()));
  // No completion handler is given, so a failed start is not seen here; it shows up only if the
  // stream reports a stop.
  stream->startCaptureWithCompletionHandler(nullptr);
  if (const CMClockRef clock = stream->synchronizationClock())
    printLine("STREAM CLOCK START: " + describeTime(CMClockGetTime(clock)));
  return continuation;
}

void CaptureCore::stopCapture() {
  SCStreamPtr stream;
  std::shared_ptr<FrameSequence> continuation;
  {
    std::lock_guard lock(mu_);
    // Copies are taken and the lock released before waiting, because handleAudio takes mu_ on the
    // audio queue while the stop is pending.
    stream = stream_;
    continuation = continuation_;
  }
  NSErrorPtr error;
  if (stream) {
    const std::optional<NSErrorPtr> answer =
        waitForCompletion([&](SCStream::CompletionHandler done) { stream->stopCaptureWithCompletionHandler(done); },
                          dispatch_time(DISPATCH_TIME_NOW, kStopAnswerSeconds * NSEC_PER_SEC));
    if (answer) {
      error = *answer;
    } else {
      // The capture is over for us all the same: what the stream still delivers goes nowhere.
      norva_tools::logError("The capture did not stop within " + std::to_string(kStopAnswerSeconds) +
                            " seconds: stopping without it");
      std::lock_guard lock(mu_);
      // handleAudio copies the handler under this lock, so later buffers reach no handler, though
      // they still go to the power meter.
      pcmBufferHandler_ = nullptr;
    }
  }
  if (continuation) continuation->finish(error);
  // A stopped stream queues no more audio; what it queued before runs through before the caller
  // looks at what the handler collected.
  const dispatch_semaphore_t drained = dispatch_semaphore_create(0);
  // The empty block runs on the serial audio queue after every buffer queued before it, so the
  // wait returns only once those buffers are handled.
  dispatch_async(audioSampleBufferQueue_, [drained] { dispatch_semaphore_signal(drained); });
  dispatch_semaphore_wait(drained, DISPATCH_TIME_FOREVER);
  // The meter gets silence only after the last queued buffer has gone through it.
  powerMeter_.processSilence();
}

void CaptureCore::update(const SCStreamConfiguration& configuration, const SCContentFilterPtr& filter) {
  SCStreamPtr stream;
  {
    std::lock_guard lock(mu_);
    stream = stream_;
  }
  if (!stream) return;
  // No time-out is given, so the wait always has a result; the filter is applied only when the
  // configuration update succeeded.
  NSErrorPtr error = *waitForCompletion(
      [&](SCStream::CompletionHandler done) { stream->updateConfiguration(configuration, std::move(done)); });
  if (!error) {
    {
      std::lock_guard lock(mu_);
      // The stream is read again under the lock before the second call.
      stream = stream_;
    }
    if (!stream) return;
    error = *waitForCompletion(
        [&](SCStream::CompletionHandler done) { stream->updateContentFilter(filter, std::move(done)); });
  }
  // The first error is logged and the stream goes on as it was; nothing is returned to the caller.
  if (error) norva_tools::logError("Failed to update the stream session: " + error->localizedDescription);
}

}  // namespace norva_system_audio
