// Lines for a person at the console (levels, a probe's frame size), printed outside the log's line
// format. They reach standard output only where the process's log lines go there too: the engine
// prints them, an addon whose host passed logToStdout false does not.
#pragma once

#include <iostream>
#include <string>

#include "easylogging++.h"

namespace norva_meetings {

// Writes `line`, a line end and a flush to standard output when the default logger writes there (as
// it does before any set-up); returns whether it did. Under the logger's lock, so that the line never
// lands inside a log line or a reconfiguration.
inline bool printConsoleLine(const std::string& line) {
  el::Logger* logger = el::Loggers::getLogger("default", false);
  if (logger == nullptr) return false;
  logger->acquireLock();
  const bool toConsole = logger->typedConfigurations()->toStandardOutput(el::Level::Info);
  if (toConsole) std::cout << line << std::endl;
  logger->releaseLock();
  return toConsole;
}

}  // namespace norva_meetings
