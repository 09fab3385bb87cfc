// Streams: outputs with their queues, start and stop answered on the screen's queue, and one
// producer thread per running stream that renders a frame at once and then every frame interval.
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

struct OutputEntry {
  SCStreamOutputPtr output;
  SCStreamOutputType type;
  dispatch_queue_t queue;
};

struct StreamState {
  SCContentFilterPtr filter;  // set once, before the stream is shared
  SCStreamConfiguration configuration;
  std::weak_ptr<SCStream> self;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<OutputEntry> outputs;
  bool running = false;
  bool gone = false;
  uint64_t run = 0;  // each start gets its own number, so a producer of an earlier run stops
};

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
};

// One frame to every screen output of the stream, unless a fault rule says otherwise.
void deliverFrame(const std::shared_ptr<StreamState>& state, const FrameJob& job, CMTime time) {
  Sim& sim = Sim::get();
  const std::optional<FaultRule> fault = sim.takeFault("frame");
  if (fault && fault->mode == FaultRule::Mode::Silent) return;

  auto sample = std::make_shared<opaqueCMSampleBuffer>();
  sample->presentationTime = time;
  if (!fault || fault->mode != FaultRule::Mode::NoImage) {
    CVPixelBufferRef image = screencapture_sim::detail::createPixelBuffer(job.width, job.height);
    sample->image = image;  // released with the sample, also when rendering fails
    CVPixelBufferLockBaseAddress(image, 0);
    screencapture_sim::detail::renderInto(job.frames, static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(image)),
                                          job.width, job.height, CVPixelBufferGetBytesPerRow(image));
    CVPixelBufferUnlockBaseAddress(image, 0);
  }

  const std::shared_ptr<SCStream> stream = state->self.lock();
  if (!stream) return;
  std::vector<OutputEntry> outputs;
  {
    std::lock_guard lock(state->mu);
    for (const OutputEntry& entry : state->outputs)
      if (entry.type == SCStreamOutputTypeScreen) outputs.push_back(entry);
  }
  for (const OutputEntry& entry : outputs) {
    auto send = [stream, output = entry.output, sample] {
      output->didOutputSampleBuffer(*stream, sample.get(), SCStreamOutputTypeScreen);
    };
    if (fault && fault->mode == FaultRule::Mode::Hold)
      sim.hold([&sim, queue = entry.queue, send] { sim.deliverOn(queue, send); });
    else
      sim.deliverOn(entry.queue, std::move(send));
  }
}

void produce(std::shared_ptr<StreamState> state, uint64_t run, FrameJob job) {
  const auto start = std::chrono::steady_clock::now();
  const auto stopped = [&] { return !state->running || state->run != run; };
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (stopped()) return;
    }
    try {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      deliverFrame(state, job,
                   CMTimeMake(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(),
                              static_cast<int32_t>(NSEC_PER_SEC)));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "screencapture_sim: frame dropped: %s\n", e.what());
    }
    std::unique_lock lock(state->mu);
    if (state->cv.wait_for(lock, job.interval, stopped)) return;
  }
}

NSErrorPtr beginCapture(const std::shared_ptr<StreamState>& state) {
  Sim& sim = Sim::get();
  FrameJob job;
  {
    std::lock_guard lock(sim.mu);
    if (!sim.permission) return screencapture_sim::detail::declinedError();
    const SCContentFilterPtr& filter = state->filter;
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
  }
  const CGRect content = state->filter->contentRect();
  const SCStreamConfiguration& config = state->configuration;
  job.width = config.width ? config.width : static_cast<size_t>(std::max(0.0, content.size.width));
  job.height = config.height ? config.height : static_cast<size_t>(std::max(0.0, content.size.height));
  const double interval = CMTimeGetSeconds(config.minimumFrameInterval);
  job.interval = std::chrono::nanoseconds(
      static_cast<int64_t>((interval > 0 ? interval : 1.0 / 60) * static_cast<double>(NSEC_PER_SEC)));

  uint64_t run = 0;
  {
    std::lock_guard lock(state->mu);
    if (state->gone) return makeError(SCStreamErrorInternalError, "The stream was released");
    if (state->running) return makeError(SCStreamErrorAttemptToStartStreamState, "The stream is already running");
    state->running = true;
    run = ++state->run;
    sim.runningStreams++;
  }
  std::thread(produce, state, run, std::move(job)).detach();
  return nullptr;
}

NSErrorPtr endCapture(const std::shared_ptr<StreamState>& state) {
  {
    std::lock_guard lock(state->mu);
    if (!state->running) return makeError(SCStreamErrorAttemptToStopStreamState, "The stream is not running");
    state->running = false;
    Sim::get().runningStreams--;
  }
  state->cv.notify_all();
  Sim::get().changed();
  return nullptr;
}

// Start and stop are answered on the screen's queue; a held answer acts when it is released.
void answerLater(const char* call, std::function<NSErrorPtr()> act, SCStream::CompletionHandler handler) {
  Sim& sim = Sim::get();
  const std::optional<FaultRule> fault = sim.takeFault(call);
  if (fault && fault->mode == FaultRule::Mode::Silent) return;
  auto answer = [fault, act = std::move(act), handler = std::move(handler)] {
    NSErrorPtr error = fault && fault->mode == FaultRule::Mode::Error ? makeError(fault->code, fault->message) : act();
    if (handler) handler(error);
  };
  if (fault && fault->mode == FaultRule::Mode::Hold)
    sim.hold([&sim, answer] { sim.deliver(answer); });
  else
    sim.deliver(std::move(answer));
}

}  // namespace

SCStream::SCStream(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}

std::shared_ptr<SCStream> SCStream::initWithFilter(SCContentFilterPtr filter,
                                                   const SCStreamConfiguration& configuration) {
  auto state = std::make_shared<StreamState>();
  state->filter = std::move(filter);
  state->configuration = configuration;
  std::shared_ptr<SCStream> stream(new SCStream(state));
  state->self = stream;
  Sim::get().streams++;
  return stream;
}

SCStream::~SCStream() {
  std::vector<OutputEntry> outputs;
  Sim& sim = Sim::get();
  {
    std::lock_guard lock(state_->mu);
    state_->gone = true;
    if (state_->running) sim.runningStreams--;
    state_->running = false;
    outputs.swap(state_->outputs);
  }
  state_->cv.notify_all();
  sim.streams--;
  outputs.clear();
  sim.changed();
}

bool SCStream::addStreamOutput(SCStreamOutputPtr output, SCStreamOutputType type, dispatch_queue_t sampleHandlerQueue,
                               NSErrorPtr* error) {
  const auto fail = [&](NSErrorPtr e) {
    if (error) *error = std::move(e);
    return false;
  };
  if (const std::optional<FaultRule> fault = Sim::get().takeFault("addStreamOutput"))
    return fail(makeError(fault->code, fault->message));
  if (!output || !sampleHandlerQueue)
    return fail(makeError(SCStreamErrorInvalidParameter, "The output and its queue are required"));
  std::lock_guard lock(state_->mu);
  for (const OutputEntry& entry : state_->outputs)
    if (entry.output == output && entry.type == type)
      return fail(makeError(SCStreamErrorInvalidParameter, "The output was already added for this type"));
  state_->outputs.push_back({std::move(output), type, std::move(sampleHandlerQueue)});
  return true;
}

bool SCStream::removeStreamOutput(const SCStreamOutputPtr& output, SCStreamOutputType type, NSErrorPtr* error) {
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
      "startCapture", [state = state_] { return beginCapture(state); }, std::move(completionHandler));
}

void SCStream::stopCaptureWithCompletionHandler(CompletionHandler completionHandler) {
  answerLater(
      "stopCapture", [state = state_] { return endCapture(state); }, std::move(completionHandler));
}
