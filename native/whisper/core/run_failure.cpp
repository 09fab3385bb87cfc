/*
 * Formats a failure with its source location, logs it, and passes it to the reporter when one is
 * given.
 */
#include "run_failure.h"

#include <cstring>

#include <NorvaReporterSentry.h>
#include <easylogging++.h>

namespace norva_whisper {

std::string runFailureText(const char* file, int line, const std::string& text) {
  // Keeps only what follows the last slash, so "a/b/run.cpp" at 12 gives "run.cpp:12 - text".
  const char* slash = std::strrchr(file, '/');
  return std::string(slash ? slash + 1 : file) + ":" + std::to_string(line) + " - " + text;
}

void reportRunFailure(const std::shared_ptr<norva_meetings::NorvaReporterSentry>& reporter, const char* file, int line,
                      const std::string& text) {
  const std::string message = runFailureText(file, line, text);
  LOG(ERROR) << message;
  if (reporter) {
    reporter->captureException(message);
  }
}

}  // namespace norva_whisper
