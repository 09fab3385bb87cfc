/*
 * Runs a built media pipeline until it is done and turns the result into a status and then an exit
 * value. Both run paths start the pipeline and block on the shared condition variable until the
 * pipeline has finished or the recorder asks for a stop, then stop it and read its finish status.
 * waitForPipeline picks the path: a wrapper with a recorder is a live recording, and one without
 * is a file job whose output is committed only on success. exitValueForStatus maps the final
 * status to the process exit value.
 */
#include "engine/pipeline_execution.h"

#include <easylogging++.h>

#include <exception>
#include <stdexcept>

#include "media_pipeline/failure_status.h"

namespace norva_meetings {

namespace {

// Starts the pipeline and waits until an element has reported or `stopReceiver` asks for a stop.
void startAndWait(MediaPipeline& pipeline, const std::shared_ptr<std::condition_variable>& cv,
                  const std::shared_ptr<std::mutex>& mutex, IStopRequestReceiver* stopReceiver) {
  try {
    pipeline.start();
  } catch (...) {
    // Released unstopped, the started elements would end in their destructors in no set order.
    try {
      pipeline.stop();
    } catch (const std::exception& e) {
      LOG(ERROR) << "Stopping the pipeline after a failed start: " << e.what();
    } catch (...) {
      LOG(ERROR) << "Stopping the pipeline after a failed start: unknown error";
    }
    // A bare throw rethrows the start failure, not any error from the stop above.
    throw;
  }
  // The predicate is checked before the first wait, so a finish or stop request that came earlier
  // does not leave this thread blocked.
  std::unique_lock<std::mutex> lock(*mutex);
  cv->wait(lock,
           [&] { return pipeline.hasFinished() || (stopReceiver != nullptr && stopReceiver->isStopRequested()); });
}

}  // namespace

MediaFilterError runPipelineToEnd(MediaPipeline& pipeline, const std::shared_ptr<std::condition_variable>& cv,
                                  const std::shared_ptr<std::mutex>& mutex, IStopRequestReceiver* stopReceiver) {
  startAndWait(pipeline, cv, mutex, stopReceiver);
  // Stop runs after every wait, also after a stop request, and the status is read only once the
  // elements have ended.
  pipeline.stop();
  return pipeline.getPipelineFinishStatus();
}

MediaFilterError runFileJobToEnd(MediaPipeline& pipeline, const std::shared_ptr<std::condition_variable>& cv,
                                 const std::shared_ptr<std::mutex>& mutex) {
  startAndWait(pipeline, cv, mutex, nullptr);
  try {
    pipeline.stop();
  } catch (const std::exception& e) {
    // The sink's write failure again, which a source has already reported as this status.
    const MediaFilterError status = pipeline.getPipelineFinishStatus();
    // The error is swallowed only when the pipeline already failed with the status this exception
    // maps to, for example DiskFull with a disk-full write error. A clean finish or a different
    // status rethrows it.
    if (status == MediaFilterError::Success || failureStatusOf(e) != status) throw;
    LOG(ERROR) << "The pipeline stopped with its write failure: " << e.what();
    return status;
  }
  return pipeline.getPipelineFinishStatus();
}

MediaFilterError waitForPipeline(std::shared_ptr<AudioRecorderWrapper> wrapper,
                                 std::shared_ptr<std::condition_variable> cv, std::shared_ptr<std::mutex> mutex) {
  if (!wrapper || !wrapper->pipeline) throw std::runtime_error("Pipeline creation failed.");
  if (wrapper->recorder) {
    const MediaFilterError status = runPipelineToEnd(*wrapper->pipeline, cv, mutex, wrapper->recorder.get());
    // A stop the user asked for counts as success, whatever status the pipeline ended with.
    return wrapper->recorder->isStopRequested() ? MediaFilterError::Success : status;
  }
  const MediaFilterError status = runFileJobToEnd(*wrapper->pipeline, cv, mutex);
  // The output is committed only when the pipeline succeeded and there is an output, so a failed
  // job never puts its file in place.
  if (status == MediaFilterError::Success && wrapper->output) wrapper->output->commit();
  return status;
}

// Gives 0 for success, -5 for disk full, -6 for a file I/O error and -3 for every other status.
int exitValueForStatus(MediaFilterError status) {
  switch (status) {
    case MediaFilterError::Success:
      LOG(INFO) << "=============== Successfully completed audio pipeline ================";
      return 0;
    case MediaFilterError::FileWriteIO:
      LOG(ERROR) << "---------------------- Media pipeline failed: file I/O error ---------------------";
      return -6;
    case MediaFilterError::DiskFull:
      LOG(ERROR) << "---------------------- Media pipeline failed: disk full ---------------------";
      return -5;
    default:
      LOG(INFO) << "---------------------- Media pipeline finished with an error ---------------------";
      return -3;
  }
}

}  // namespace norva_meetings
