/*
 * Runs the microphone recording on the worker thread through the shared capture loop.
 * MicrophoneCaptureLoop builds each pipeline with the seams' factory, forwarding levels and the
 * device the source chose. The loop calls build, then afterStart once start has returned. So the
 * device recorded during the build is read there and posted as onDeviceChange only when it differs
 * from the last one told. Without global objects the base operation's loop runs instead.
 */
#include "RealMicrophoneCaptureOperation.h"

#include <easylogging++.h>

#include "CaptureLoop.h"
#include "media_pipeline/media_pipeline_builder.h"

namespace norva_capture {

using norva_meetings::MediaPipeline;

namespace {

constexpr const char* kLogPrefix = "[mic-capture] ";

// The device the source chose for one pipeline; the source tells it once, while the builder
// configures it on the worker thread.
struct ChosenDevice {
  std::string uid;
  bool trackingDefault = false;
  bool known = false;
};

}  // namespace

class MicrophoneCaptureLoop final : public CaptureLoop {
 public:
  // No keep-alive, and an unexpected exception leaves run() after onComplete, for
  // OnWorkerException to report.
  explicit MicrophoneCaptureLoop(RealMicrophoneCaptureOperation& operation)
      : CaptureLoop({operation.GetId(), operation.config.outputDirectory, operation.config.chunkLengthMs,
                     norva_meetings::app_defs::RecordingSource::Microphone, kLogPrefix, "buildMicrophoneRecording",
                     false, false},
                    operation.callbacks, operation.StopRequestFlag(), *operation.seams.clock),
        operation(operation) {}

 protected:
  std::shared_ptr<MediaPipeline> build(std::shared_ptr<std::condition_variable>& condition,
                                       std::shared_ptr<std::mutex>& mutex) override {
    // Shared with the source, which keeps its callback as long as it lives.
    device = std::make_shared<ChosenDevice>();
    auto deviceObserver = [device = device](const std::string& uid, const std::string&, bool trackingDefault) {
      device->uid = uid;
      device->trackingDefault = trackingDefault;
      device->known = true;
    };
    return operation.seams.build(outputFolder, outputType, chunkSeconds, operation.config.deviceId, condition, mutex,
                                 *operation.globalObjects, levelForwarder(), std::move(deviceObserver));
  }

  // The capture device, for the first pipeline and again only when a rebuild landed on another one.
  void afterStart() override {
    if (!device->known || !callbacks->has(CaptureCallback::onDeviceChange)) return;
    // Example: the first pipeline on "A" always posts, a rebuild on "A" is skipped, and a rebuild
    // on "B" posts and remembers "B".
    const bool same = reportedBefore && device->uid == lastReportedUid;
    reportedBefore = true;
    if (same) return;
    lastReportedUid = device->uid;
    // While the default input is followed, the requested id goes out empty; the actual uid is sent
    // either way.
    callbacks->post(CaptureCallback::onDeviceChange,
                    {settings.operationId, device->trackingDefault ? std::string() : device->uid,
                     device->trackingDefault, device->uid});
  }

  void polled(const ChunkPoller::Stats& stats) override {
    if (operation.seams.scanned) operation.seams.scanned(stats);
  }

 private:
  RealMicrophoneCaptureOperation& operation;
  std::shared_ptr<ChosenDevice> device;
  std::string lastReportedUid;
  bool reportedBefore = false;
};

RealMicrophoneCaptureOperation::RealMicrophoneCaptureOperation(MicrophoneCaptureConfig config,
                                                               norva_meetings::GlobalObjects* globalObjects,
                                                               std::shared_ptr<CallbackPoster> poster, Seams seams)
    : MicrophoneCaptureOperation(std::move(config)),
      globalObjects(globalObjects),
      callbacks(std::make_shared<CaptureCallbacks>(std::move(poster))),
      seams(std::move(seams)) {
  // Empty seams fall back to the real builder and the steady clock, so the loop never checks them.
  if (!this->seams.build) this->seams.build = &norva_meetings::MediaPipelineBuilder::buildMicrophoneRecording;
  if (!this->seams.clock) this->seams.clock = norva_meetings::SteadyTimeSource::real();
}

RealMicrophoneCaptureOperation::~RealMicrophoneCaptureOperation() {
  // Before any member goes: the worker uses them until it has ended.
  Cancel();
  callbacks->release();
}

void RealMicrophoneCaptureOperation::RunCaptureLoop() {
  if (globalObjects == nullptr) {
    MicrophoneCaptureOperation::RunCaptureLoop();
    return;
  }
  // The loop holds references into this operation and lives only for this call.
  MicrophoneCaptureLoop(*this).run();
}

void RealMicrophoneCaptureOperation::OnWorkerException(const char* typeName, const std::string& message) {
  reportWorkerException("RealMicrophoneCaptureOperation::RunCaptureLoop", kLogPrefix, *callbacks, GetId(), typeName,
                        message);
}

void RealMicrophoneCaptureOperation::ReportOutsideEnd(const std::string& message) {
  LOG(ERROR) << kLogPrefix << message;
  // Fatal, and queued to arrive before onComplete.
  callbacks->postBeforeCompletion(CaptureCallback::onError, {GetId(), message, true});
}

}  // namespace norva_capture
