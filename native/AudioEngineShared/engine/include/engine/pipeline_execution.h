// Running one job's pipeline to its end on the engine's main thread, and turning its status into
// the value main returns.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "engine/staged_file.h"
#include "media_pipeline/media_pipeline.h"
#include "media_pipeline/media_types.h"

namespace norva_meetings {

// Whoever can ask a running job to stop (the recording controller, on a termination signal).
class IStopRequestReceiver {
 public:
  virtual ~IStopRequestReceiver() = default;
  virtual bool isStopRequested() = 0;
};

// What a build made for one job.
struct AudioRecorderWrapper {
  std::shared_ptr<IStopRequestReceiver> recorder;  // the recording controller; empty in the file modes
  std::shared_ptr<MediaPipeline> pipeline;         // empty when the job built none
  std::shared_ptr<StagedFile> output;              // the file a file job writes; moved in place on success
};

// Starts the pipeline, waits until an element has reported or `stopReceiver` (may be null) asks
// for a stop, stops the pipeline and returns its status. The mutex is held only while testing and
// waiting: elements report their end from inside start and stop too. When start throws, the
// elements already started are stopped, in order, before the error is passed on.
MediaFilterError runPipelineToEnd(MediaPipeline& pipeline, const std::shared_ptr<std::condition_variable>& cv,
                                  const std::shared_ptr<std::mutex>& mutex, IStopRequestReceiver* stopReceiver);

// runPipelineToEnd for a job that writes a file: a sink raises its write failure again when it is
// stopped; where the pipeline already ended with that failure's status (512 or 513, reported by the
// source that met it), the job ends with that status instead of the exception escaping. Any other
// exception from the stop (a failure met only there included) passes on.
MediaFilterError runFileJobToEnd(MediaPipeline& pipeline, const std::shared_ptr<std::condition_variable>& cv,
                                 const std::shared_ptr<std::mutex>& mutex);

// Runs the wrapper's pipeline to its end. Throws "Pipeline creation failed." when there is none.
// Returns 0 when the recorder asked for the stop; otherwise the pipeline's status (a file job's
// through runFileJobToEnd), after moving the job's output in place when that status is 0.
MediaFilterError waitForPipeline(std::shared_ptr<AudioRecorderWrapper> wrapper,
                                 std::shared_ptr<std::condition_variable> cv, std::shared_ptr<std::mutex> mutex);

// Logs the outcome line of a job's status and returns main's value for it: 0, or -6 (file I/O),
// -5 (disk full), -3 (anything else).
int exitValueForStatus(MediaFilterError status);

}  // namespace norva_meetings
