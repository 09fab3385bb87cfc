// Reconfiguring easylogging++ while other threads log.
//
// The library's Logger::configure resets the logger's flush counters and reads its old configuration
// before it takes the logger's lock, and reconfigureAllLoggers walks the registry of loggers without
// its lock: a reconfiguration that meets a log line on another thread, or another reconfiguration,
// frees what the other one is using. Every log line holds its logger's lock from its first word to its
// last, so holding the locks of all loggers (and then the registry's, which guards the file streams
// they share) across the reconfiguration lets lines in progress end first and keeps new lines waiting
// only while the library swaps the configuration in. Callers keep slow work (rotating files) outside.
#pragma once

#include <mutex>
#include <vector>

#include "easylogging++.h"

namespace norva_meetings {

inline void reconfigureAllLoggersExclusively(const el::Configurations& conf) {
  el::base::RegisteredLoggers* registry = ELPP->registeredLoggers();
  for (;;) {
    // Loggers are locked before the registry: a line that logs while it is being written (a
    // function called for a value) takes the registry's lock under its logger's.
    std::vector<el::Logger*> loggers;
    {
      std::lock_guard<el::base::threading::Mutex> lock(registry->lock());
      for (const auto& entry : *registry) loggers.push_back(entry.second);
    }
    for (el::Logger* logger : loggers) logger->acquireLock();
    bool done = false;
    {
      std::lock_guard<el::base::threading::Mutex> lock(registry->lock());
      std::vector<el::Logger*> now;
      for (const auto& entry : *registry) now.push_back(entry.second);
      // A logger registered in between is not locked yet: go round again.
      if (now == loggers) {
        for (el::Logger* logger : loggers) logger->configure(conf);
        done = true;
      }
    }
    for (auto it = loggers.rbegin(); it != loggers.rend(); ++it) (*it)->releaseLock();
    if (done) return;
  }
}

}  // namespace norva_meetings
