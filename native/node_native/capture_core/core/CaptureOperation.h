// A capture operation: one recording started from JavaScript. It owns a worker thread that runs the
// recording (RunCaptureLoop) until a stop is requested, and is started, stopped and cancelled from
// the JavaScript thread. The capturing classes derive from SystemAudioCaptureOperation and
// MicrophoneCaptureOperation and replace RunCaptureLoop and OnWorkerException.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "CaptureConfig.h"

namespace norva_capture {

enum class OperationState : int32_t {
  Idle = 0,
  Running = 1,
  Stopping = 2,
  Stopped = 3,
  Cancelled = 4,
};

class BaseCaptureOperation {
 public:
  virtual ~BaseCaptureOperation() = default;
  BaseCaptureOperation(const BaseCaptureOperation&) = delete;
  BaseCaptureOperation& operator=(const BaseCaptureOperation&) = delete;

  // Starts the worker once; later calls do nothing.
  virtual void Start() = 0;
  // Requests a stop and returns once the worker has ended.
  virtual void Stop() = 0;
  // The same from any state but the final ones.
  virtual void Cancel() = 0;
  // Someone other than the recording's own creator is about to end it: posts onError(id, message,
  // true) unless the recording has completed already. Nothing to post here; the capturing
  // operations post it.
  virtual void ReportOutsideEnd(const std::string& message) {}

  // "cap-" and the operation's number, counted across every kind of operation of the process.
  const std::string& GetId() const { return id; }
  OperationState GetState() const { return state.load(std::memory_order_acquire); }

 protected:
  BaseCaptureOperation();

  const std::string id;
  std::atomic<OperationState> state{OperationState::Idle};
};

// The worker-thread twins; they differ in their configuration record alone.
template <typename Config>
class WorkerCaptureOperation : public BaseCaptureOperation {
 public:
  explicit WorkerCaptureOperation(Config config);
  // Cancels: the worker is joined before the members go.
  ~WorkerCaptureOperation() override;

  void Start() override;
  void Stop() override;
  void Cancel() override;

  // Waits until a stop is requested; true.
  bool WaitForStop();
  void JoinWorker();

 protected:
  // The worker's body. This one waits for the stop request; the capturing classes record.
  virtual void RunCaptureLoop();
  // An exception escaped RunCaptureLoop: typeName is its run-time type name (not demangled) or
  // "unknown". This one writes a line to standard error.
  virtual void OnWorkerException(const char* typeName, const std::string& message);

  // Set once by Stop or Cancel; the recording loops read it at every tick.
  const std::atomic<bool>& StopRequestFlag() const { return stopRequested; }

  Config config;

 private:
  void requestStopAndJoin();

  std::thread worker;
  // Held by Start, Stop and Cancel, across the join; never by the worker.
  std::mutex lifecycleMutex;
  std::mutex stateMutex;
  std::condition_variable stopCondition;
  std::atomic<bool> stopRequested{false};
};

using SystemAudioCaptureOperation = WorkerCaptureOperation<SystemAudioCaptureConfig>;
using MicrophoneCaptureOperation = WorkerCaptureOperation<MicrophoneCaptureConfig>;

extern template class WorkerCaptureOperation<SystemAudioCaptureConfig>;
extern template class WorkerCaptureOperation<MicrophoneCaptureConfig>;

}  // namespace norva_capture
