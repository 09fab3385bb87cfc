// Streams: outputs with their queues, start, stop and updates answered on the screen's queue, the
// delegate, and per running stream one producer thread that renders a frame at once and then every
// frame interval, plus one that plays the audio when the configuration captures it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <thread>

#include "internal.h"

using screencapture_sim::FaultRule;
using screencapture_sim::FrameSpec;
using screencapture_sim::detail::Sim;

namespace screencapture_sim::detail {

std::vector<OutputEntry> StreamState::outputsOf(SCStreamOutputType type) const {
  std::vector<OutputEntry> found;
  // The entries are copied so that callers can deliver after letting go of mu.
  for (const OutputEntry& entry : outputs)
    if (entry.type == type) found.push_back(entry);
  return found;
}

}  // namespace screencapture_sim::detail

namespace {

using screencapture_sim::detail::makeError;
using screencapture_sim::detail::OutputEntry;
using screencapture_sim::detail::StreamState;

struct FrameJob {
  FrameSpec frames;
  size_t width = 0;
  size_t height = 0;
  std::chrono::nanoseconds interval{};
  CGRect content{};  // in points
};

// What ScreenCaptureKit attaches to a complete frame.
std::shared_ptr<CMAttachmentArray> frameAttachments(const FrameJob& job) {
  const double cw = job.content.size.width;
  const double ch = job.content.size.height;
  // The content scale is the smaller of the pixel-to-point ratios. For example, 1280×800 points
  // captured at 640×480 gives min(0.5, 0.6) = 0.5. An empty content rect gives 1.0.
  const double contentScale = cw > 0 && ch > 0 ? std::min(job.width / cw, job.height / ch) : 1.0;
  CMAttachmentDictionary info{
      {SCStreamFrameInfoStatus, int64_t{SCFrameStatusComplete}},
      {SCStreamFrameInfoContentRect, CGRectCreateDictionaryRepresentation(job.content)},
      {SCStreamFrameInfoContentScale, contentScale},
      {SCStreamFrameInfoScaleFactor, 1.0},  // one pixel per point
  };
  return std::make_shared<CMAttachmentArray>(CMAttachmentArray{std::move(info)});
}

// One frame to every screen output of the stream, unless a fault rule says otherwise.
void deliverFrame(const std::shared_ptr<StreamState>& state, const FrameJob& job, CMTime time,
                  const std::optional<FaultRule>& fault) {
  Sim& sim = Sim::get();
  // A silent fault drops this frame before any pixel buffer is made.
  if (fault && fault->mode == FaultRule::Mode::Silent) return;

  auto sample = std::make_shared<opaqueCMSampleBuffer>();
  sample->presentationTime = time;
  sample->numSamples = 1;
  // With NoImage, the sample is still delivered, but with no image and no attachments.
  if (!fault || fault->mode != FaultRule::Mode::NoImage) {
    CVPixelBufferRef image = screencapture_sim::detail::createPixelBuffer(job.width, job.height);
    sample->image = image;  // released with the sample, also when rendering fails
    CVPixelBufferLockBaseAddress(image, 0);
    screencapture_sim::detail::renderInto(job.frames, static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(image)),
                                          job.width, job.height, CVPixelBufferGetBytesPerRow(image));
    CVPixelBufferUnlockBaseAddress(image, 0);
    sample->attachments = frameAttachments(job);
  }

  const std::shared_ptr<SCStream> stream = state->self.lock();
  // If the stream has already been released, the rendered frame is dropped.
  if (!stream) return;
  std::vector<OutputEntry> outputs;
  {
    std::lock_guard lock(state->mu);
    outputs = state->outputsOf(SCStreamOutputTypeScreen);
  }
  for (const OutputEntry& entry : outputs) {
    // Each block holds the stream and the same sample, so the sample lives until every output has
    // run.
    auto send = [stream, output = entry.output, sample] {
      output->didOutputSampleBuffer(*stream, sample.get(), SCStreamOutputTypeScreen);
    };
    // With Hold, each output's frame waits until releaseHeld and is only then dispatched and
    // counted as a delivery.
    if (fault && fault->mode == FaultRule::Mode::Hold)
      sim.hold([&sim, queue = entry.queue, send] { sim.deliverOn(queue, send); });
    else
      sim.deliverOn(entry.queue, std::move(send));
  }
}

// Frames are timed on the stream's clock, or from the start when it has none.
CMTime frameTime(const std::shared_ptr<StreamState>& state, std::chrono::steady_clock::time_point start) {
  // A stream has a clock only if the audio asked for one when the stream was created. Without a
  // clock, time is nanoseconds since the producer started, on a 1e9 timescale.
  if (state->clock) return CMClockGetTime(state->clock);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return CMTimeMake(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(),
                    static_cast<int32_t>(NSEC_PER_SEC));
}

// The first frame is sent at once, and the next one after each interval. The wait ends early when
// the stream stops. A restart gives a new run number, so an older producer exits even while the
// stream is running again.
void produce(std::shared_ptr<StreamState> state, uint64_t run, FrameJob job) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::optional<FaultRule> fault;
    {
      // A run that has been stopped takes no fault: the rule belongs to whatever starts next.
      std::lock_guard lock(state->mu);
      if (state->stopped(run)) return;
      fault = Sim::get().takeFault("frame");
    }
    try {
      // A frame that fails to render is logged and dropped, and the loop goes on to the next one.
      deliverFrame(state, job, frameTime(state, start), fault);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "screencapture_sim: frame dropped: %s\n", e.what());
    }
    std::unique_lock lock(state->mu);
    // wait_for returns true only when stopped() is true, which ends this producer.
    if (state->cv.wait_for(lock, job.interval, [&] { return state->stopped(run); })) return;
  }
}

// The state lock and the screen lock are taken one after the other, never together. The checks run
// in order: permission, filter, source still present, audio settings, released stream, already
// running.
NSErrorPtr beginCapture(const std::shared_ptr<StreamState>& state) {
  Sim& sim = Sim::get();
  SCContentFilterPtr filter;
  SCStreamConfiguration config;
  {
    std::lock_guard lock(state->mu);
    filter = state->filter;
    config = state->configuration;
  }
  FrameJob job;
  screencapture_sim::detail::AudioSource audio;
  {
    std::lock_guard lock(sim.mu);
    if (!sim.permission) return screencapture_sim::detail::declinedError();
    if (!filter) return makeError(SCStreamErrorInvalidParameter, "The stream has no content filter");
    if (filter->display()) {
      const auto* display = screencapture_sim::detail::findDisplay(sim, filter->display()->displayID);
      if (!display) return makeError(SCStreamErrorNoDisplayList, "The display is no longer available");
      job.frames = display->frames;
    } else {
      const auto* window = screencapture_sim::detail::findWindow(sim, filter->window()->windowID);
      if (!window) return makeError(SCStreamErrorNoWindowList, "The window is no longer available");
      job.frames = window->frames;
    }
    audio = sim.audio;
  }
  job.content = filter->contentRect();
  // A width or height of 0 falls back to the content size in points, clamped at 0. For example,
  // 1280×800 content with width 0 gives 1280.
  job.width = config.width ? config.width : static_cast<size_t>(std::max(0.0, job.content.size.width));
  job.height = config.height ? config.height : static_cast<size_t>(std::max(0.0, job.content.size.height));
  // A minimum interval of zero or less means 60 frames per second, which is 16,666,666 ns. For
  // example, 1/30 s gives 33,333,333 ns.
  const double interval = CMTimeGetSeconds(config.minimumFrameInterval);
  job.interval = std::chrono::nanoseconds(
      static_cast<int64_t>((interval > 0 ? interval : 1.0 / 60) * static_cast<double>(NSEC_PER_SEC)));
  if (config.capturesAudio && (config.sampleRate < 1 || config.channelCount < 1))
    return makeError(SCStreamErrorInvalidParameter, "The audio needs a sample rate and a channel");

  uint64_t run = 0;
  {
    std::lock_guard lock(state->mu);
    if (state->gone) return makeError(SCStreamErrorInternalError, "The stream was released");
    if (state->running) return makeError(SCStreamErrorAttemptToStartStreamState, "The stream is already running");
    // Setting running and taking the run number under one lock makes a second start that arrives
    // at the same time fail.
    state->running = true;
    run = ++state->run;
    sim.runningStreams++;
  }
  // The detached producer holds the state, so the state outlives the SCStream until the producer
  // sees the stop and returns.
  std::thread(produce, state, run, std::move(job)).detach();
  if (config.capturesAudio) {
    screencapture_sim::detail::AudioJob audioJob{std::move(audio), static_cast<double>(config.sampleRate),
                                                 static_cast<int>(config.channelCount),
                                                 config.excludesCurrentProcessAudio, state->clock};
    // The audio producer shares the frame producer's run number, so the same stop ends both.
    std::thread(screencapture_sim::detail::produceAudio, state, run, std::move(audioJob)).detach();
  }
  return nullptr;
}

// Marks the stream stopped; false when it was not running.
bool markStopped(const std::shared_ptr<StreamState>& state) {
  {
    std::lock_guard lock(state->mu);
    if (!state->running) return false;
    state->running = false;
    Sim::get().runningStreams--;
  }
  // Notifying after the lock is released wakes the producers' interval waits at once.
  state->cv.notify_all();
  Sim::get().changed();
  return true;
}

NSErrorPtr endCapture(const std::shared_ptr<StreamState>& state) {
  if (!markStopped(state)) return makeError(SCStreamErrorAttemptToStopStreamState, "The stream is not running");
  return nullptr;
}

void tellDelegate(const std::shared_ptr<StreamState>& state, NSErrorPtr error) {
  const std::shared_ptr<SCStreamDelegate> delegate = state->delegate.lock();
  const std::shared_ptr<SCStream> stream = state->self.lock();
  // If either the delegate or the stream is gone, the error goes nowhere.
  if (delegate && stream) delegate->didStopWithError(*stream, std::move(error));
}

// Start and stop are answered on the screen's queue; a held answer acts when it is released. Without
// a handler, a failure goes to the stream's delegate.
void answerLater(const char* call, const std::shared_ptr<StreamState>& state, std::function<NSErrorPtr()> act,
                 SCStream::CompletionHandler handler) {
  Sim& sim = Sim::get();
  // The fault is taken when the call is made, not when the answer runs. Silent means the handler
  // is never called.
  const std::optional<FaultRule> fault = sim.takeFault(call);
  if (fault && fault->mode == FaultRule::Mode::Silent) return;
  auto answer = [fault, weak = std::weak_ptr<StreamState>(state), act = std::move(act), handler = std::move(handler)] {
    // With an Error fault, act never runs, so the stream neither starts nor stops.
    NSErrorPtr error = fault && fault->mode == FaultRule::Mode::Error ? makeError(fault->code, fault->message) : act();
    if (handler) {
      handler(error);
    } else if (error) {
      if (const std::shared_ptr<StreamState> state = weak.lock()) tellDelegate(state, error);
    }
  };
  // With Hold, the answer is dispatched only on releaseHeld, and dropped if a reset comes first.
  if (fault && fault->mode == FaultRule::Mode::Hold)
    sim.hold([&sim, answer] { sim.deliver(answer); });
  else
    sim.deliver(std::move(answer));
}

// Updates are answered on the screen's queue.
void answerUpdate(const std::shared_ptr<StreamState>& state, std::function<void(StreamState&)> apply,
                  SCStream::CompletionHandler handler) {
  // No fault applies to updates. A running producer keeps the FrameJob it was started with, so a
  // new filter or configuration affects frames only after the next start.
  Sim::get().deliver([state, apply = std::move(apply), handler = std::move(handler)] {
    NSErrorPtr error;
    {
      std::lock_guard lock(state->mu);
      if (state->running)
        apply(*state);
      else
        error = makeError(SCStreamErrorAttemptToUpdateFilterState, "The stream is not running");
    }
    if (handler) handler(error);
  });
}

}  // namespace

SCStream::SCStream(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}

std::shared_ptr<SCStream> SCStream::initWithFilter(SCContentFilterPtr filter,
                                                   const SCStreamConfiguration& configuration,
                                                   const SCStreamDelegatePtr& delegate) {
  Sim& sim = Sim::get();
  auto state = std::make_shared<StreamState>();
  state->filter = std::move(filter);
  state->configuration = configuration;
  state->delegate = delegate;
  std::shared_ptr<SCStream> stream(new SCStream(state));
  // self is weak so that the state, which producers keep alive, does not keep the stream alive.
  state->self = stream;
  {
    std::lock_guard lock(sim.mu);
    // The clock is decided once, from the audio settings present now, before the stream is shared.
    if (sim.audio.spec.clock) state->clock = screencapture_sim::detail::makeStreamClock();
    // Expired entries are pruned on each creation, so the list does not grow with streams that are
    // long gone.
    std::erase_if(sim.liveStreams, [](const std::weak_ptr<StreamState>& s) { return s.expired(); });
    sim.liveStreams.push_back(state);
  }
  sim.streams++;
  return stream;
}

SCStream::~SCStream() {
  std::vector<OutputEntry> outputs;
  Sim& sim = Sim::get();
  {
    std::lock_guard lock(state_->mu);
    // gone makes a start still waiting on the queue fail. Clearing running ends the producers, and
    // runningStreams drops only if the stream was running.
    state_->gone = true;
    if (state_->running) sim.runningStreams--;
    state_->running = false;
    outputs.swap(state_->outputs);
  }
  state_->cv.notify_all();
  sim.streams--;
  // The outputs are released outside the state lock.
  outputs.clear();
  sim.changed();
}

bool SCStream::addStreamOutput(SCStreamOutputPtr output, SCStreamOutputType type, dispatch_queue_t sampleHandlerQueue,
                               NSErrorPtr* error) {
  const auto fail = [&](NSErrorPtr e) {
    if (error) *error = std::move(e);
    return false;
  };
  // The fault is taken before the arguments are checked, so an Error rule fails even a valid call
  // and uses up one count.
  if (const std::optional<FaultRule> fault = Sim::get().takeFault("addStreamOutput"))
    return fail(makeError(fault->code, fault->message));
  if (!output || !sampleHandlerQueue)
    return fail(makeError(SCStreamErrorInvalidParameter, "The output and its queue are required"));
  std::lock_guard lock(state_->mu);
  // The same output may be added once for each type.
  for (const OutputEntry& entry : state_->outputs)
    if (entry.output == output && entry.type == type)
      return fail(makeError(SCStreamErrorInvalidParameter, "The output was already added for this type"));
  state_->outputs.push_back({std::move(output), type, std::move(sampleHandlerQueue)});
  return true;
}

bool SCStream::removeStreamOutput(const SCStreamOutputPtr& output, SCStreamOutputType type, NSErrorPtr* error) {
  // removed is declared before the lock, so the output is released only after mu is unlocked.
  OutputEntry removed;
  {
    std::lock_guard lock(state_->mu);
    for (auto it = state_->outputs.begin(); it != state_->outputs.end(); ++it) {
      if (it->output == output && it->type == type) {
        removed = std::move(*it);
        state_->outputs.erase(it);
        return true;
      }
    }
  }
  if (error) *error = makeError(SCStreamErrorInvalidParameter, "The output was not added for this type");
  return false;
}

void SCStream::startCaptureWithCompletionHandler(CompletionHandler completionHandler) {
  answerLater(
      "startCapture", state_, [state = state_] { return beginCapture(state); }, std::move(completionHandler));
}

void SCStream::stopCaptureWithCompletionHandler(CompletionHandler completionHandler) {
  answerLater(
      "stopCapture", state_, [state = state_] { return endCapture(state); }, std::move(completionHandler));
}

void SCStream::updateConfiguration(const SCStreamConfiguration& configuration, CompletionHandler completionHandler) {
  answerUpdate(
      state_, [configuration](StreamState& s) { s.configuration = configuration; }, std::move(completionHandler));
}

void SCStream::updateContentFilter(SCContentFilterPtr filter, CompletionHandler completionHandler) {
  answerUpdate(
      state_, [filter = std::move(filter)](StreamState& s) { s.filter = filter; }, std::move(completionHandler));
}

// This is null unless the audio asked for a clock when the stream was created.
CMClockRef SCStream::synchronizationClock() const { return state_->clock; }

namespace screencapture_sim {

int stopStreamsWithError(long code, const std::string& message) {
  Sim& sim = Sim::get();
  std::vector<std::shared_ptr<StreamState>> streams;
  {
    std::lock_guard lock(sim.mu);
    // Strong references are taken under sim.mu, and the streams are stopped after it is released.
    for (const std::weak_ptr<StreamState>& weak : sim.liveStreams)
      if (std::shared_ptr<StreamState> state = weak.lock()) streams.push_back(std::move(state));
  }
  int stopped = 0;
  for (const std::shared_ptr<StreamState>& state : streams) {
    // Only streams that were running are counted, and only their delegates are told, on the
    // screen's queue.
    if (!markStopped(state)) continue;
    ++stopped;
    sim.deliver([state, error = makeError(code, message)] { tellDelegate(state, error); });
  }
  return stopped;
}

}  // namespace screencapture_sim
