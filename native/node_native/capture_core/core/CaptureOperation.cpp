/*
 * Runs each capture operation's loop on its own worker thread through the states Idle, Running,
 * Stopping, Stopped and Cancelled. Start, Stop and Cancel serialize on lifecycleMutex and move the
 * atomic state. The worker's RunCaptureLoop waits on stopCondition until stopRequested is set.
 * Stop and Cancel both set that flag, wake the worker and join it before recording the final
 * state.
 */
#include "CaptureOperation.h"

#include <cstdio>
#include <exception>
#include <typeinfo>

namespace norva_capture {

namespace {

std::atomic<uint64_t> s_operationCounter{0};

template <typename Config>
const char* operationName();
template <>
const char* operationName<SystemAudioCaptureConfig>() {
  return "SystemAudioCaptureOperation";
}
template <>
const char* operationName<MicrophoneCaptureConfig>() {
  return "MicrophoneCaptureOperation";
}

}  // namespace

// Identifiers run cap-0, cap-1 and so on from a process-wide atomic counter, so two operations
// constructed at the same time never share one.
BaseCaptureOperation::BaseCaptureOperation() : id("cap-" + std::to_string(s_operationCounter.fetch_add(1))) {}

template <typename Config>
WorkerCaptureOperation<Config>::WorkerCaptureOperation(Config config) : config(std::move(config)) {}

template <typename Config>
WorkerCaptureOperation<Config>::~WorkerCaptureOperation() {
  // The worker captures this, so joining here keeps it from running on a destroyed object; a
  // std::thread still joinable when destroyed would also terminate the process.
  Cancel();
}

template <typename Config>
void WorkerCaptureOperation<Config>::Start() {
  // Under the lock, so that a Stop or Cancel from another thread finds the worker it has to join.
  std::lock_guard lifecycle(lifecycleMutex);
  OperationState expected = OperationState::Idle;
  if (!state.compare_exchange_strong(expected, OperationState::Running)) return;
  // A failure to create the thread reaches the caller; the operation is then Running without a
  // worker until it is stopped or cancelled.
  worker = std::thread([this] {
    try {
      RunCaptureLoop();
    } catch (const std::exception& e) {
      OnWorkerException(typeid(e).name(), std::string("RunCaptureLoop threw: ") + e.what());
    } catch (...) {
      OnWorkerException("unknown", "RunCaptureLoop threw an unknown exception");
    }
  });
}

template <typename Config>
void WorkerCaptureOperation<Config>::Stop() {
  std::lock_guard lifecycle(lifecycleMutex);
  OperationState expected = OperationState::Running;
  if (!state.compare_exchange_strong(expected, OperationState::Stopping)) return;
  requestStopAndJoin();
  state.store(OperationState::Stopped, std::memory_order_release);
}

template <typename Config>
void WorkerCaptureOperation<Config>::Cancel() {
  std::lock_guard lifecycle(lifecycleMutex);
  const OperationState now = state.load(std::memory_order_acquire);
  // Any other state, Idle included, ends as Cancelled; when no worker was started, JoinWorker
  // finds nothing joinable.
  if (now == OperationState::Stopped || now == OperationState::Cancelled) return;
  requestStopAndJoin();
  state.store(OperationState::Cancelled, std::memory_order_release);
}

template <typename Config>
void WorkerCaptureOperation<Config>::requestStopAndJoin() {
  {
    // Set under stateMutex so a worker that has checked the predicate but not yet gone to sleep
    // cannot miss the notification.
    std::lock_guard lock(stateMutex);
    stopRequested.store(true, std::memory_order_release);
  }
  stopCondition.notify_all();
  JoinWorker();
}

template <typename Config>
bool WorkerCaptureOperation<Config>::WaitForStop() {
  std::unique_lock lock(stateMutex);
  stopCondition.wait(lock, [this] { return stopRequested.load(std::memory_order_acquire); });
  return true;
}

template <typename Config>
void WorkerCaptureOperation<Config>::JoinWorker() {
  if (worker.joinable()) worker.join();
}

template <typename Config>
void WorkerCaptureOperation<Config>::RunCaptureLoop() {
  WaitForStop();
}

template <typename Config>
void WorkerCaptureOperation<Config>::OnWorkerException(const char* typeName, const std::string& message) {
  std::fprintf(stderr, "%s worker exception (%s): %s\n", operationName<Config>(), typeName, message.c_str());
}

// The member definitions live only in this file, so these two configurations are the only ones
// other files can instantiate.
template class WorkerCaptureOperation<SystemAudioCaptureConfig>;
template class WorkerCaptureOperation<MicrophoneCaptureConfig>;

}  // namespace norva_capture
