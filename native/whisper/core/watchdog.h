#pragma once
// Hang watchdog: watches every running model load and recognition call from one monitor thread.
// An operation still running one time-out after its start is logged as hanging and reported; one
// still running a time-out after that report ends the host process with status 70, so that a hung
// library call ends in a known way instead of holding the process forever.
//
// Operations are watched independently: the JavaScript thread and worker-pool threads may start and
// stop them at the same time, and stopping one leaves the others watched.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NorvaReporterSentry.h"

namespace norva_whisper {

class WhisperWatchdog {
 public:
  using OperationId = std::uint64_t;
  static constexpr int kExitStatus = 70;

  WhisperWatchdog(std::shared_ptr<norva_meetings::NorvaReporterSentry> reporter, unsigned timeoutMs);
  ~WhisperWatchdog();
  WhisperWatchdog(const WhisperWatchdog&) = delete;
  WhisperWatchdog& operator=(const WhisperWatchdog&) = delete;

  // Starts watching one operation; the id ends that watch.
  OperationId start(const std::string& operation, const std::string& context);
  // Ends the watch of one operation; an unknown or already stopped id does nothing.
  void stop(OperationId id);
  // Ends every watch.
  void stop();

  bool isRunning() const;
  // Takes effect at the next wait of each operation.
  void setTimeout(unsigned ms);
  unsigned getTimeout() const;

  // Report header for the operation started last (empty fields when none runs), then the traces.
  std::string formatHangReport(const std::string& stackTraces) const;
  static std::string captureThreadStackTrace(void* thread, unsigned index);
  static std::vector<void*> getAllThreads();

 private:
  using Clock = std::chrono::steady_clock;
  struct Operation {
    std::string name;
    std::string context;
    Clock::time_point started;
    Clock::time_point deadline;
    bool reported = false;
    bool reporting = false;
  };

  void monitorThread();
  void reportHang(const Operation& op);

  std::shared_ptr<norva_meetings::NorvaReporterSentry> reporter_;
  std::atomic<std::uint32_t> timeoutMs_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::map<OperationId, Operation> operations_;
  OperationId nextId_ = 1;
  std::uint64_t generation_ = 0;  // bumped on every change, so the monitor recomputes its wait
  bool shuttingDown_ = false;
  std::thread monitor_;
};

// Watches one operation for the lifetime of the scope, so that a call ending in an exception stops its
// watch too. Holds the watchdog, which therefore outlives the operation even when the module replaces it.
// An empty watchdog watches nothing.
class WatchdogScope {
 public:
  WatchdogScope(std::shared_ptr<WhisperWatchdog> watchdog, const std::string& operation, const std::string& context);
  ~WatchdogScope();
  WatchdogScope(const WatchdogScope&) = delete;
  WatchdogScope& operator=(const WatchdogScope&) = delete;
  void stop();

 private:
  std::shared_ptr<WhisperWatchdog> watchdog_;
  WhisperWatchdog::OperationId id_ = 0;
};

}  // namespace norva_whisper
