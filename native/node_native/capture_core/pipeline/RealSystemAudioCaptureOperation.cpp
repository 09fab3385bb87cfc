#include "RealSystemAudioCaptureOperation.h"

#include <easylogging++.h>

#include <map>

#include "CaptureLoop.h"
#include "ReporterSentry.h"
#include "media_pipeline/media_pipeline_builder.h"

namespace norva_capture {

using norva_meetings::MediaPipeline;

namespace {

constexpr const char* kLogPrefix = "[capture] ";

// Only the first lost notification of the process reaches the error reporter.
std::atomic<bool> s_lostNotificationReported{false};

}  // namespace

class SystemAudioCaptureLoop final : public CaptureLoop {
 public:
  explicit SystemAudioCaptureLoop(RealSystemAudioCaptureOperation& operation)
      : CaptureLoop({operation.GetId(), operation.config.outputDirectory, operation.config.chunkLengthMs,
                     norva_meetings::app_defs::RecordingSource::SystemAudio, kLogPrefix, "buildSystemAudioRecording",
                     true, true},
                    operation.callbacks, operation.StopRequestFlag(), *operation.seams.clock),
        operation(operation) {}

 protected:
  std::shared_ptr<MediaPipeline> build(std::shared_ptr<std::condition_variable>& condition,
                                       std::shared_ptr<std::mutex>& mutex) override {
    attached = std::make_shared<std::atomic<bool>>(true);
    // The recording always captures the system output: the configured device is not used.
    return operation.seams.build(outputFolder, outputType, chunkSeconds, condition, mutex, *operation.globalObjects,
                                 levelForwarder(), sourceHooks());
  }

  void detachObservers() override {
    if (attached) attached->store(false, std::memory_order_release);
  }

  void finishFoundByReread(MediaPipeline& pipeline, int32_t pollTicks) override {
    const uint64_t entries = operation.lastPollEntries.load(std::memory_order_acquire);
    const int64_t elapsedMs = operation.lastPollMs.load(std::memory_order_acquire);
    LOG(WARNING) << kLogPrefix
                 << "pipeline finish found by state re-read, not by notification \u2014 a condvar wakeup was lost "
                    "(recovered); pollTicks="
                 << pollTicks << " lastPollEntries=" << entries << " lastPollMs=" << elapsedMs;
    if (s_lostNotificationReported.exchange(true, std::memory_order_acq_rel)) return;
    try {
      if (operation.globalObjects->reporter == nullptr) return;
      const std::map<std::string, std::string> extra{
          {"pipelineStatus", std::to_string(static_cast<int32_t>(pipeline.getPipelineFinishStatus()))},
          {"pollTicks", std::to_string(pollTicks)},
          {"lastPollEntries", std::to_string(entries)},
          {"lastPollMs", std::to_string(elapsedMs)}};
      operation.globalObjects->reporter->captureExceptionWithContext(
          "Capture pipeline finish notification lost (recovered)", extra, norva_meetings::ReporterLevelWarning, {});
    } catch (...) {
      // The recording goes on without the report.
    }
  }

  void polled(const ChunkPoller::Stats& stats) override {
    operation.lastPollEntries.store(stats.entries, std::memory_order_release);
    operation.lastPollMs.store(std::chrono::duration_cast<std::chrono::milliseconds>(stats.elapsed).count(),
                               std::memory_order_release);
    if (operation.seams.scanned) operation.seams.scanned(stats);
  }

 private:
  // What this pipeline's source tells the recording, for as long as the pipeline is reported on. The
  // hooks hold their own references: a source thread may outlive the run.
  norva_meetings::SystemAudioSourceHooks sourceHooks() const {
    norva_meetings::SystemAudioSourceHooks hooks;
    // Asked on this worker thread only, while the builder sets the tap up.
    const std::atomic<bool>& stop = operation.StopRequestFlag();
    hooks.setupAbandoned = [&stop] { return stop.load(std::memory_order_acquire); };
    if (callbacks->has(CaptureCallback::onDeviceChange)) {
      hooks.defaultOutputChanged = [callbacks = callbacks, operationId = settings.operationId, attached = attached,
                                    told = told](const std::string& uid, bool isDefault) {
        if (!attached->load(std::memory_order_acquire)) return;
        std::lock_guard lock(told->mutex);
        told->uid = uid;
        told->known = true;
        callbacks->post(CaptureCallback::onDeviceChange, {operationId, uid, isDefault, uid});
      };
      // A rebuild is told only when it landed on another output than the one told last: changes
      // that came while no source listened (during a rebuild) are not heard by any listener. The
      // first pipeline's output is where the recording began, not a change.
      hooks.defaultOutputFollowed = [callbacks = callbacks, operationId = settings.operationId, attached = attached,
                                     told = told](const std::string& uid) {
        if (!attached->load(std::memory_order_acquire)) return;
        std::lock_guard lock(told->mutex);
        const bool landedElsewhere = told->known && told->uid != uid;
        told->uid = uid;
        told->known = true;
        if (landedElsewhere) callbacks->post(CaptureCallback::onDeviceChange, {operationId, uid, true, uid});
      };
    }
    hooks.watchdogGaveUp = [callbacks = callbacks, operationId = settings.operationId,
                            attached = attached](int32_t rebuilds) {
      if (!attached->load(std::memory_order_acquire)) return;
      // The recording goes on (the tap may yet deliver): not fatal.
      const std::string message = "system audio tap delivered nothing through " + std::to_string(rebuilds) +
                                  " rebuilds; the watchdog gave up and the recording goes on without system audio";
      LOG(ERROR) << kLogPrefix << message;
      callbacks->postBeforeCompletion(CaptureCallback::onError, {operationId, message, false});
    };
    return hooks;
  }

  // The default output last told to JavaScript, across the pipelines of the run; posted under its
  // lock, so that the posts keep the order in which it changes.
  struct ToldOutput {
    std::mutex mutex;
    std::string uid;
    bool known = false;
  };

  RealSystemAudioCaptureOperation& operation;
  std::shared_ptr<std::atomic<bool>> attached;
  const std::shared_ptr<ToldOutput> told = std::make_shared<ToldOutput>();
};

RealSystemAudioCaptureOperation::RealSystemAudioCaptureOperation(SystemAudioCaptureConfig config,
                                                                 norva_meetings::GlobalObjects* globalObjects,
                                                                 std::shared_ptr<CallbackPoster> poster, Seams seams)
    : SystemAudioCaptureOperation(std::move(config)),
      globalObjects(globalObjects),
      callbacks(std::make_shared<CaptureCallbacks>(std::move(poster))),
      seams(std::move(seams)) {
  if (!this->seams.build) this->seams.build = &norva_meetings::MediaPipelineBuilder::buildSystemAudioRecording;
  if (!this->seams.clock) this->seams.clock = norva_meetings::SteadyTimeSource::real();
}

RealSystemAudioCaptureOperation::~RealSystemAudioCaptureOperation() {
  // Before any member goes: the worker uses them until it has ended.
  Cancel();
  callbacks->release();
}

void RealSystemAudioCaptureOperation::RunCaptureLoop() {
  if (globalObjects == nullptr) {
    SystemAudioCaptureOperation::RunCaptureLoop();
    return;
  }
  SystemAudioCaptureLoop(*this).run();
}

void RealSystemAudioCaptureOperation::OnWorkerException(const char* typeName, const std::string& message) {
  reportWorkerException("RealSystemAudioCaptureOperation::RunCaptureLoop", kLogPrefix, *callbacks, GetId(), typeName,
                        message);
}

void RealSystemAudioCaptureOperation::ReportOutsideEnd(const std::string& message) {
  LOG(ERROR) << kLogPrefix << message;
  callbacks->postBeforeCompletion(CaptureCallback::onError, {GetId(), message, true});
}

}  // namespace norva_capture
