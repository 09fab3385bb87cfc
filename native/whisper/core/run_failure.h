// Failures found in a transcription go to the log and the reporter as "<file>:<line> - <text>".
#pragma once

#include <map>
#include <memory>
#include <string>

namespace norva_meetings {
class NorvaReporterSentry;
}

namespace norva_whisper {

// Where the failure was found, as the source location prefix of the message.
std::string runFailureText(const char* file, int line, const std::string& text);

// Logs at Error level and reports to `reporter` when there is one.
void reportRunFailure(const std::shared_ptr<norva_meetings::NorvaReporterSentry>& reporter, const char* file, int line,
                      const std::string& text);

#define REPORT_RUN_FAILURE(reporter, text) reportRunFailure((reporter), __FILE__, __LINE__, (text))

}  // namespace norva_whisper
