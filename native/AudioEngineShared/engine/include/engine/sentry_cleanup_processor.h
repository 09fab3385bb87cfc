// The "cleanup-sentry" mode: for every error-report instance folder under the data path whose
// owner process is gone, start the reporting SDK on it for two seconds, so that what it still
// holds can be sent.
#pragma once

#include <filesystem>

#include "GlobalObjects.h"
#include "engine/command_line_parser.h"

namespace norva_meetings {

class SentryCleanupProcessor {
 public:
  SentryCleanupProcessor(CommandLineParser& parser, GlobalObjects& globals);
  // Throws without "--data-path" and when the instance folders cannot be listed; a failure inside
  // one folder is logged and the clean-up goes on.
  void run();

 private:
  void sendPending(const std::filesystem::path& folder);

  CommandLineParser& parser;
  GlobalObjects& globals;
};

}  // namespace norva_meetings
