#pragma once
// The logging set-up of a Linux addon's initializeModule, from the initializer's arguments.

#include <cstdint>
#include <memory>
#include <string>

#include "NorvaFileLogger.h"
#include "NorvaModuleArgs.h"

namespace norva_meetings {

// Both addons rotate their log past 1 MiB.
constexpr uintmax_t kModuleLogMaxSize = 1048576;

// logging_init for an initializeModule call: the log "<logName>.log" under the arguments' data folder,
// with the built-in error-reporting DSN. Returns the new reporter.
inline std::shared_ptr<NorvaReporterSentry> initModuleLogging(const ModuleArgs& args, const std::string& logName) {
  return logging_init(NORVA_SENTRY_DSN, args.userEmail, args.filesPath, logName, kModuleLogMaxSize, args.moduleDir,
                      args.logToStdout, args.appVersion, args.disableSentry);
}

}  // namespace norva_meetings
