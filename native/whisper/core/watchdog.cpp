/*
 * Runs the hang watchdog: a monitor thread, started in the constructor and joined in the
 * destructor, sleeps until the earliest deadline among the watched operations. start and stop
 * change the operation map under lock_, bump generation_ and notify wake_, so the monitor wakes
 * and recomputes its wait. At an operation's first expired deadline the monitor reports it with
 * the lock released, then re-arms it for one more time-out. At the second expiry it flushes the
 * logs and exits the process. Reports to the reporter are rate-limited per operation name across
 * all watchdogs.
 */
#include "watchdog.h"

#include <unistd.h>

#include <easylogging++.h>

namespace norva_whisper {

namespace {

// For example, two "transcribe" hangs 100 s apart produce only one report to the reporter. The
// second is logged as rate-limited.
constexpr auto kReportRateLimit = std::chrono::seconds(300);

// These are file-level statics, so every watchdog instance shares the last report time per
// operation name.
std::map<std::string, std::chrono::steady_clock::time_point> s_lastReportTime;
std::mutex s_rateLimitMutex;

long long elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

WhisperWatchdog::WhisperWatchdog(std::shared_ptr<norva_meetings::NorvaReporterSentry> reporter, unsigned timeoutMs)
    : reporter_(std::move(reporter)), timeoutMs_(timeoutMs) {
  // The thread starts in the body, after every member it reads has been initialised.
  monitor_ = std::thread([this] { monitorThread(); });
}

WhisperWatchdog::~WhisperWatchdog() {
  try {
    stop();
    {
      std::lock_guard<std::mutex> lk(lock_);
      // shuttingDown_ is set under the lock, so the monitor cannot check its wait predicate
      // between the change and the notify and miss the wake-up.
      shuttingDown_ = true;
    }
    wake_.notify_all();
    if (monitor_.joinable()) {
      monitor_.join();
    }
  } catch (...) {
    // A destructor must not throw; a failed lock leaves nothing to clean up.
  }
}

WhisperWatchdog::OperationId WhisperWatchdog::start(const std::string& operation, const std::string& context) {
  // The time-out is read once, so setTimeout changes only later starts and re-arms.
  const unsigned timeout = timeoutMs_.load();
  OperationId id;
  {
    std::lock_guard<std::mutex> lk(lock_);
    // Ids start at 1 and only grow, so 0 is never issued and stop(0) finds nothing.
    id = nextId_++;
    Operation op;
    op.name = operation;
    op.context = context;
    op.started = Clock::now();
    op.deadline = op.started + std::chrono::milliseconds(timeout);
    operations_.emplace(id, std::move(op));
    // A new operation may have an earlier deadline than the one the monitor is waiting for. The
    // bump makes the monitor recompute it.
    ++generation_;
  }
  wake_.notify_all();
  LOG(INFO) << "[Watchdog] Starting monitor for operation: " << operation << " (timeout: " << timeout << "ms)";
  return id;
}

void WhisperWatchdog::stop(OperationId id) {
  std::string name;
  {
    std::lock_guard<std::mutex> lk(lock_);
    const auto it = operations_.find(id);
    if (it == operations_.end()) {
      return;
    }
    name = it->second.name;
    operations_.erase(it);
    ++generation_;
  }
  wake_.notify_all();
  LOG(INFO) << "[Watchdog] Stopped monitor for operation: " << name;
}

void WhisperWatchdog::stop() {
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lk(lock_);
    for (const auto& [id, op] : operations_) {
      names.push_back(op.name);
    }
    operations_.clear();
    ++generation_;
  }
  wake_.notify_all();
  for (const auto& name : names) {
    LOG(INFO) << "[Watchdog] Stopped monitor for operation: " << name;
  }
}

bool WhisperWatchdog::isRunning() const {
  std::lock_guard<std::mutex> lk(lock_);
  return !operations_.empty();
}

void WhisperWatchdog::setTimeout(unsigned ms) { timeoutMs_.store(ms); }

unsigned WhisperWatchdog::getTimeout() const { return timeoutMs_.load(); }

void WhisperWatchdog::monitorThread() {
  std::unique_lock<std::mutex> lk(lock_);
  while (!shuttingDown_) {
    // The earliest deadline among operations whose report is not being sent right now.
    auto next = Clock::time_point::max();
    // Operations whose report is in progress are skipped. Their past deadlines would otherwise
    // make the wait return at once and spin.
    for (const auto& [id, op] : operations_) {
      if (!op.reporting && op.deadline < next) {
        next = op.deadline;
      }
    }
    const std::uint64_t seen = generation_;
    if (next == Clock::time_point::max()) {
      wake_.wait(lk, [&] { return shuttingDown_ || generation_ != seen; });
      continue;
    }
    // wait_until returns true when the predicate holds, meaning shutdown or a change. It returns
    // false only when the deadline passes with nothing changed.
    if (wake_.wait_until(lk, next, [&] { return shuttingDown_ || generation_ != seen; })) {
      continue;  // something changed: recompute the deadline
    }

    const auto now = Clock::now();
    for (auto& [id, op] : operations_) {
      if (op.reporting || op.deadline > now) {
        continue;
      }
      if (op.reported) {
        LOG(ERROR) << "[Watchdog] Operation '" << op.name << "' still hung after " << elapsedMs(op.started)
                   << "ms, exiting process (code " << kExitStatus << ")";
        el::Loggers::flushAll();
        // _exit skips destructors and stdio flushing, so the logs are flushed just before it.
        _exit(kExitStatus);
      }
      LOG(WARNING) << "[Watchdog] Operation '" << op.name
                   << "' appears to be hanging (elapsed: " << elapsedMs(op.started) << "ms)";
      op.reporting = true;
      // The report works on a copy. While unlocked, stop may erase the operation and invalidate
      // `op`.
      const Operation snapshot = op;
      const OperationId reportedId = id;
      // The lock is released so that start and stop on other threads are not blocked by a slow
      // report.
      lk.unlock();
      reportHang(snapshot);
      lk.lock();
      // The operation may have stopped while its report was being sent.
      if (const auto it = operations_.find(reportedId); it != operations_.end()) {
        it->second.reporting = false;
        it->second.reported = true;
        // The final deadline counts from the end of the report. For example, with a 60000 ms
        // time-out, a hang found at 60 s and a 2 s report, the process exits at about 122 s unless
        // the operation stops first.
        it->second.deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_.load());
      }
      // The break handles at most one expiry per pass. Any others are found when the loop
      // recomputes.
      break;  // the registry may have changed while unlocked
    }
  }
}

void WhisperWatchdog::reportHang(const Operation& op) {
  LOG(WARNING) << "[Watchdog] Capturing stack traces for hang report...";
  const unsigned timeout = timeoutMs_.load();
  std::string report = "Whisper operation hang detected\n";
  report += "Operation: " + op.name + "\n";
  report += "Context: " + op.context + "\n";
  report += "Timeout: " + std::to_string(timeout) + "ms\n";
  report += "\n--- Thread Stack Traces ---\n";
  report += "(Stack trace capture not implemented for this platform)\n";
  LOG(ERROR) << "[Watchdog] Hang report:\n" << report;

  // The report is always logged. It goes to the reporter only when one is set up and the name is
  // outside its rate-limit window.
  if (!reporter_ || !reporter_->isSetup()) {
    return;
  }
  {
    std::lock_guard<std::mutex> rl(s_rateLimitMutex);
    const auto now = Clock::now();
    const auto it = s_lastReportTime.find(op.name);
    if (it != s_lastReportTime.end() && now - it->second < kReportRateLimit) {
      LOG(INFO) << "[Watchdog] Sentry report rate-limited for operation: " << op.name;
      return;
    }
    // The time is stamped before sending, so a concurrent hang of the same name is rate-limited
    // rather than sent twice.
    s_lastReportTime[op.name] = now;
  }
  const std::map<std::string, std::string> extra = {
      {"operation", op.name},
      {"operation_context", op.context},
      {"timeout_ms", std::to_string(timeout)},
      {"stack_traces", report},
  };
  reporter_->captureExceptionWithContext("Whisper operation hang: " + op.name, extra,
                                         norva_meetings::ReporterLevel::Error);
  LOG(INFO) << "[Watchdog] Hang report sent to Sentry";
}

std::string WhisperWatchdog::formatHangReport(const std::string& stackTraces) const {
  std::string name, context;
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (!operations_.empty()) {
      // Ids only grow, so the map's last entry is the operation started most recently among those
      // still running.
      const auto& latest = operations_.rbegin()->second;
      name = latest.name;
      context = latest.context;
    }
  }
  // The timestamp is nanoseconds since the system clock's epoch.
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string out = "=== Whisper Hang Report ===\n";
  out += "Operation: " + name + "\n";
  out += "Context: " + context + "\n";
  out += "Timeout: " + std::to_string(timeoutMs_.load()) + "ms\n";
  out += "Timestamp: " + std::to_string(nanos) + "\n";
  out += "\n";
  out += stackTraces;
  return out;
}

std::string WhisperWatchdog::captureThreadStackTrace(void*, unsigned) {
  return "(stack trace capture not implemented for this platform)\n";
}

std::vector<void*> WhisperWatchdog::getAllThreads() { return {}; }

WatchdogScope::WatchdogScope(std::shared_ptr<WhisperWatchdog> watchdog, const std::string& operation,
                             const std::string& context)
    : watchdog_(std::move(watchdog)) {
  // With no watchdog, id_ stays 0, which no watchdog ever issues.
  if (watchdog_) {
    id_ = watchdog_->start(operation, context);
  }
}

WatchdogScope::~WatchdogScope() {
  try {
    stop();
  } catch (...) {
    // Nothing can be done about a failed lock here; the destructor must not throw.
  }
}

void WatchdogScope::stop() {
  if (watchdog_) {
    watchdog_->stop(id_);
    // The reset makes a second stop, and the one in the destructor, do nothing. It also releases
    // the scope's hold on the watchdog.
    watchdog_.reset();
  }
}

}  // namespace norva_whisper
