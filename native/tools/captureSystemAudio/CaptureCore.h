// The capture engine: one stream that captures a display at most once a second together with the
// system audio, turns each audio sample into a PCM buffer stamped with the Unix time of its end for
// a handler and the power meter, and delivers complete screen frames as a sequence.
#pragma once

#include <AVFAudio/AVFAudio.h>
#include <ScreenCaptureKit/ScreenCaptureKit.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "BufferTime.h"
#include "PowerMeter.h"

namespace norva_system_audio {

struct CapturedFrame {
  std::shared_ptr<__CVBuffer> image;  // keeps the surface alive
  IOSurfaceRef surface = nullptr;
  CGRect contentRect{};
  double contentScale = 0;
  double scaleFactor = 0;
};

using PcmBufferHandler = std::function<void(const AVAudioPCMBufferPtr& buffer, double unixTime)>;
using CapturedFrameHandler = std::function<void(const CapturedFrame& frame)>;

// The frame sequence: the producer side yields frames and ends it once, normally or with an error;
// the consumer takes frames until it has ended. Frames are buffered without limit.
class FrameSequence {
 public:
  void yield(CapturedFrame frame);
  // Only the first end counts.
  void finish(NSErrorPtr error = nullptr);
  // Blocks for the next frame; none once the sequence has ended and its frames are taken.
  std::optional<CapturedFrame> next();
  // How it ended: null for a normal end.
  NSErrorPtr error() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<CapturedFrame> frames_;
  bool ended_ = false;
  NSErrorPtr error_;
};

// The PCM buffer of an audio sample; null when the sample has no usable format or PCM data.
AVAudioPCMBufferPtr pcmBufferFrom(CMSampleBufferRef sample);
// The frame of a screen sample; none unless it is complete and carries its image and attachments.
std::optional<CapturedFrame> capturedFrameFrom(CMSampleBufferRef sample);

// The stream's output and delegate.
class CaptureCoreStreamOutput : public SCStreamOutput, public SCStreamDelegate {
 public:
  CaptureCoreStreamOutput(std::shared_ptr<FrameSequence> continuation, std::shared_ptr<const IClockSource> clocks);

  // Set before the output is added to a stream.
  PcmBufferHandler pcmBufferHandler;
  CapturedFrameHandler capturedFrameHandler;

  void didOutputSampleBuffer(SCStream& stream, CMSampleBufferRef sampleBuffer, SCStreamOutputType type) override;
  void didStopWithError(SCStream& stream, NSErrorPtr error) override;

 private:
  std::shared_ptr<FrameSequence> continuation_;
  std::shared_ptr<const IClockSource> clocks_;
};

class CaptureCore : public std::enable_shared_from_this<CaptureCore> {
 public:
  static std::shared_ptr<CaptureCore> make(
      std::shared_ptr<const IClockSource> clocks = std::make_shared<PlatformClockSource>());

  // Creates and starts the stream; the sequence ends when the capture does.
  std::shared_ptr<FrameSequence> startCapture(const SCStreamConfiguration& configuration,
                                              const SCContentFilterPtr& filter);
  // Stops the stream and waits for it, ends the sequence, lets every audio buffer already
  // delivered run through, and clears the meter. A stop not answered within 5 seconds ends the
  // sequence all the same (normally, with a line in the log); the stream's later buffers then reach
  // no handler.
  void stopCapture();
  // Applies a new configuration, then a new filter, to the running stream.
  void update(const SCStreamConfiguration& configuration, const SCContentFilterPtr& filter);

  void setPcmBufferHandler(PcmBufferHandler handler);
  PowerMeter& powerMeter() { return powerMeter_; }

 private:
  explicit CaptureCore(std::shared_ptr<const IClockSource> clocks);
  void handleAudio(const AVAudioPCMBufferPtr& buffer, double unixTime);

  const std::shared_ptr<const IClockSource> clocks_;
  const dispatch_queue_t videoSampleBufferQueue_;
  const dispatch_queue_t audioSampleBufferQueue_;
  PowerMeter powerMeter_;

  std::mutex mu_;
  SCStreamPtr stream_;
  std::shared_ptr<FrameSequence> continuation_;
  PcmBufferHandler pcmBufferHandler_;
  std::shared_ptr<CaptureCoreStreamOutput> output_;
};

}  // namespace norva_system_audio
