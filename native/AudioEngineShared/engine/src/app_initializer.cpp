#include "engine/app_initializer.h"

#include <easylogging++.h>

#include <filesystem>

#include "NMLogger.h"
#include "string_utils.h"

namespace norva_meetings {

void AppInitializer::initialize(const CommandLineParser& parser, ReporterSentry& reporter) {
  std::wstring dataPath = parser.getDataPath();
  // Byte for byte, like every other path: a non-ASCII folder must stay the same folder.
  if (dataPath.empty()) dataPath = stringToWstring(stringFromPath(std::filesystem::current_path()));
  try {
    NMLogger::setupLogging(dataPath, true, "cli");
  } catch (...) {
    // The run ends on this error; its lines must still carry the tag the caller matches.
    NMLogger::setupConsoleLogging("cli");
    throw;
  }
  const std::wstring userEmail = parser.getUserEmail();
  if (parser.isSentryDisabled()) {
    reporter.setDisabled();
    LOG(INFO) << "Sentry reporting disabled via --no-sentry flag";
  } else {
    reporter.setup(dataPath, userEmail, std::string(), std::string());
  }
}

}  // namespace norva_meetings
