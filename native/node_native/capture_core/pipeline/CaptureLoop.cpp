/*
 * Runs one recording on the operation's worker. It builds and starts a media pipeline, then waits
 * in 100 ms ticks, polling for finished chunks and posting keepalives, until a stop is requested
 * or the pipeline finishes, and then stops it and polls once more for the last chunk. A
 * PotentialDeviceContextSwitch rebuilds the pipeline after a settle delay; any other failure posts
 * onError and ends the run. The CompletionGuard posts onComplete on every exit, and an escaping
 * exception is either posted as a fatal onError or rethrown to the operation, as the settings
 * choose.
 */
#include "CaptureLoop.h"

#include <easylogging++.h>

#include <algorithm>
#include <chrono>

#include "boundary_guard.h"
#include "exception_stack.h"
#include "string_utils.h"

namespace norva_capture {

using norva_meetings::MediaFilterError;
using norva_meetings::MediaPipeline;

namespace {

constexpr auto kTick = std::chrono::milliseconds(100);
// 50 ticks of 100 ms put one keepalive about every 5 seconds, plus the time each poll takes.
constexpr int kTicksPerKeepAlive = 50;
constexpr int32_t kFirstSettleMs = 200;
constexpr int32_t kLongestSettleMs = 1500;
constexpr int32_t kSettleSliceMs = 50;
// A pipeline that ran this long was no quick failure: the settle delay starts over.
constexpr auto kSettledRun = std::chrono::seconds(1);

}  // namespace

// Used only to build the "pipeline failed mid-capture" message; an unlisted status reads
// "generic-failure".
const char* pipelineFailureName(MediaFilterError status) {
  switch (status) {
    case MediaFilterError::HResult:
      return "hresult";
    case MediaFilterError::UnsupportedFormat:
      return "unsupported-format";
    case MediaFilterError::UnsupportedSource:
      return "unsupported-source";
    case MediaFilterError::PotentialDeviceContextSwitch:
      return "device-context-switch";
    case MediaFilterError::InvalidTimestamp:
      return "invalid-timestamp";
    case MediaFilterError::RetryAction:
      return "retry-action";
    case MediaFilterError::DiskFull:
      return "disk-full";
    case MediaFilterError::FileWriteIO:
      return "file-write-io";
    default:
      return "generic-failure";
  }
}

// Only these three make the mid-capture onError fatal; a failure with any other status is posted
// as non-fatal.
bool isFatalPipelineFailure(MediaFilterError status) {
  return status == MediaFilterError::RetryAction || status == MediaFilterError::DiskFull ||
         status == MediaFilterError::FileWriteIO;
}

void emitCaptureError(const char* logPrefix, CaptureCallbacks& callbacks, const std::string& operationId,
                      const std::string& message, bool fatal) {
  LOG(ERROR) << logPrefix << message;
  callbacks.post(CaptureCallback::onError, {operationId, message, fatal});
}

// The exception reporter is optional and any failure inside it is swallowed, so the fatal onError
// is posted in every case.
void reportWorkerException(const char* boundary, const char* logPrefix, CaptureCallbacks& callbacks,
                           const std::string& operationId, const char* typeName, const std::string& message) {
  if (const norva_napi::ExceptionReporterFn reporter = norva_napi::exceptionReporterSlot().load()) {
    try {
      const std::string type = norva_napi::ExceptionTypeName(typeName);
      const norva_napi::exception_stack::CollectedStack stack = norva_napi::exception_stack::Collect();
      reporter({boundary, type.c_str(), message.c_str(), "", stack.frames, stack.count, stack.origin});
    } catch (...) {
      // The report is a courtesy; the onError below is what the application needs.
    }
  }
  emitCaptureError(logPrefix, callbacks, operationId, message, true);
}

// chunkSeconds comes from the configured milliseconds, e.g. 30000 becomes 30.0. The poller's stats
// callback captures this, so the loop must outlive the poller, which as a member it does.
CaptureLoop::CaptureLoop(Settings settings, std::shared_ptr<CaptureCallbacks> callbacks,
                         const std::atomic<bool>& stopRequested, norva_meetings::SteadyTimeSource& clock)
    : settings(std::move(settings)),
      callbacks(std::move(callbacks)),
      outputFolder(norva_meetings::stringToWstring(this->settings.outputDirectory)),
      outputType{norva_meetings::MediaType::wav, {16000, 1, 16, 1, 0, 0}},
      chunkSeconds(static_cast<double>(this->settings.chunkLengthMs) / 1000.0),
      stopRequested_(stopRequested),
      clock(clock),
      poller(this->settings.operationId, this->settings.outputDirectory, this->settings.source, this->callbacks,
             [this](const ChunkPoller::Stats& stats) { polled(stats); }) {}

void CaptureLoop::emitError(const std::string& message, bool fatal) {
  emitCaptureError(settings.logPrefix, *callbacks, settings.operationId, message, fatal);
}

norva_meetings::PowerMeter::Observer CaptureLoop::levelForwarder() const {
  // An empty observer means no onPower listener is registered.
  if (!callbacks->has(CaptureCallback::onPower)) return {};
  // Its own reference on the callbacks: a source thread may meter after the run has ended.
  return [callbacks = callbacks, operationId = settings.operationId](float level) {
    callbacks->post(CaptureCallback::onPower, {operationId, static_cast<double>(level)});
  };
}

void CaptureLoop::run() {
  // Posts onComplete when the run ends, however it ends: complete() posts only once.
  struct CompletionGuard {
    CaptureCallbacks& callbacks;
    const std::string& operationId;
    ~CompletionGuard() {
      try {
        callbacks.complete(operationId);
      } catch (...) {
        // Nothing may leave a destructor; the post is lost.
      }
    }
  } guard{*callbacks, settings.operationId};

  // Stays false when the first build fails without a stop request; the guard then posts onComplete
  // alone.
  bool normalEnd = false;
  try {
    normalEnd = runPipelines();
  } catch (const std::exception& e) {
    finishAfterException();
    // Rethrowing passes the exception to the operation's OnWorkerException; the guard still posts
    // onComplete during the unwind.
    if (!settings.reportExceptionsHere) throw;
    emitError(std::string("RunCaptureLoop threw: ") + e.what(), true);
    return;
  } catch (...) {
    finishAfterException();
    if (!settings.reportExceptionsHere) throw;
    emitError("RunCaptureLoop threw an unknown exception", true);
    return;
  }
  if (!normalEnd) return;
  callbacks->complete(settings.operationId);
  LOG(INFO) << settings.logPrefix << "RunCaptureLoop returning";
}

bool CaptureLoop::runPipelines() {
  int32_t settleMs = kFirstSettleMs;
  for (;;) {
    // A fresh condition and mutex for every build, shared with the pipeline, so a rebuilt pipeline
    // never signals a wait made for the old one.
    auto condition = std::make_shared<std::condition_variable>();
    auto mutex = std::make_shared<std::mutex>();
    pipeline = buildAndStart(condition, mutex);
    // A failed build or start ends the run, counted as a normal end only when a stop request
    // caused it.
    if (!pipeline) return stopRequested();
    const auto started = clock.steadyNow();
    LOG(INFO) << settings.logPrefix << "pipeline->start() returned; entering wait loop";
    afterStart();
    waitWhileRunning(*pipeline, *condition, *mutex);
    LOG(INFO) << settings.logPrefix << "wait-loop exited (stopRequested=" << (stopRequested() ? 1 : 0)
              << "); calling pipeline->stop()";
    // The finish status is read before stopAndPoll calls stop() on the pipeline.
    const MediaFilterError status = pipeline->getPipelineFinishStatus();
    stopAndPoll(*pipeline);
    if (stopRequested() || status == MediaFilterError::Success) return true;
    if (status != MediaFilterError::PotentialDeviceContextSwitch) {
      emitError(std::string("pipeline failed mid-capture: ") + pipelineFailureName(status) +
                    " (code=" + std::to_string(static_cast<int32_t>(status)) + ")",
                isFatalPipelineFailure(status));
      return true;
    }
    const auto ran = clock.steadyNow() - started;
    // The delay doubles while switches follow quick runs and resets once a run lasts a second:
    // runs of 300 ms each give settles of 400, 800, then 1500 (1600 capped), and one long run
    // brings it back to 200.
    settleMs = ran < kSettledRun ? std::min(2 * settleMs, kLongestSettleMs) : kFirstSettleMs;
    LOG(INFO) << settings.logPrefix << "PotentialDeviceContextSwitch (device change) after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(ran).count()
              << "ms \u2014 rebuilding on current default device after " << settleMs << "ms settle";
    settle(settleMs);
    if (stopRequested()) return true;
    // The old pipeline goes before the next build, so at most one pipeline exists at a time.
    pipeline.reset();
  }
}

std::shared_ptr<MediaPipeline> CaptureLoop::buildAndStart(std::shared_ptr<std::condition_variable>& condition,
                                                          std::shared_ptr<std::mutex>& mutex) {
  std::shared_ptr<MediaPipeline> built;
  try {
    built = build(condition, mutex);
  } catch (const std::exception& e) {
    buildFailed(std::string(settings.builderName) + " threw: " + e.what());
    return nullptr;
  } catch (...) {
    buildFailed(std::string(settings.builderName) + " threw unknown exception");
    return nullptr;
  }
  if (!built) {
    buildFailed(std::string(settings.builderName) + " returned null pipeline");
    return nullptr;
  }
  LOG(INFO) << settings.logPrefix << "pipeline built; calling pipeline->start()";
  try {
    built->start();
    return built;
  } catch (const std::exception& e) {
    buildFailed(std::string("pipeline->start() threw: ") + e.what());
  } catch (...) {
    buildFailed("pipeline->start() threw unknown exception");
  }
  // A pipeline that failed to start is dropped, with its observers detached first.
  detachObservers();
  return nullptr;
}

void CaptureLoop::buildFailed(const std::string& message) {
  // Failures caused by a stop are only logged; any other build or start failure is a non-fatal
  // onError.
  if (stopRequested()) {
    LOG(INFO) << settings.logPrefix << "stopping: " << message;
    return;
  }
  emitError(message, false);
}

void CaptureLoop::waitWhileRunning(MediaPipeline& running, std::condition_variable& condition, std::mutex& mutex) {
  std::unique_lock lock(mutex);
  // Checked under the lock so that a stop requested before the wait begins is not missed.
  if (stopRequested()) return;
  int keepAliveTicks = 0;
  int32_t pollTicks = 0;
  const auto ended = [&] { return stopRequested() || running.hasFinished(); };
  for (;;) {
    // A finish while the lock was let go for the poll notified nobody; it is found here.
    if (running.hasFinished()) {
      lock.unlock();
      // A positive pollTicks means the lock was let go at least once, so the finish may have come
      // without a notification.
      if (pollTicks > 0) finishFoundByReread(running, pollTicks);
      return;
    }
    // With its condition: a wake-up without a finish or a stop request is no end.
    if (clock.waitUntil(condition, lock, clock.steadyNow() + kTick, ended)) return;
    lock.unlock();
    poller.poll();
    if (settings.keepAlive && callbacks->has(CaptureCallback::onKeepalive)) {
      // Counts 0 through 49, so the post goes out on every 50th tick and the count starts over.
      if (keepAliveTicks >= kTicksPerKeepAlive - 1) {
        callbacks->post(CaptureCallback::onKeepalive, {settings.operationId});
        keepAliveTicks = 0;
      } else {
        ++keepAliveTicks;
      }
    }
    // The lock is taken again before the stop check and the next finish check, as the wait needs
    // it held.
    lock.lock();
    ++pollTicks;
    if (stopRequested()) return;
  }
}

void CaptureLoop::stopAndPoll(MediaPipeline& running) {
  detachObservers();
  try {
    running.stop();
  } catch (const std::exception& e) {
    // Stop failures are non-fatal; the final poll below still runs.
    emitError(std::string("pipeline->stop() threw: ") + e.what(), false);
  } catch (...) {
    emitError("pipeline->stop() threw unknown exception", false);
  }
  // The stop finalized the last chunk.
  poller.poll();
}

// Called only while an exception is being handled, so every error here is logged and swallowed.
void CaptureLoop::finishAfterException() noexcept {
  try {
    if (pipeline) {
      stopAndPoll(*pipeline);
    } else {
      detachObservers();
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << settings.logPrefix << "finishing after an exception failed: " << e.what();
  } catch (...) {
    LOG(ERROR) << settings.logPrefix << "finishing after an exception failed";
  }
}

void CaptureLoop::settle(int32_t delayMs) {
  // Sleeps in 50 ms slices so that a stop request is noticed within one slice; 1500 ms is 30
  // slices, and a last slice shorter than 50 ms covers any remainder.
  for (int32_t slices = 0; kSettleSliceMs * slices < delayMs; ++slices) {
    if (stopRequested()) return;
    clock.sleepFor(std::chrono::milliseconds(std::min(delayMs - kSettleSliceMs * slices, kSettleSliceMs)));
  }
}

}  // namespace norva_capture
