// The one check every failing Core Audio call and every failed precondition goes through: an Error
// log line with the source location, then std::runtime_error with the message alone.
#pragma once

#include <CoreAudioTypes/CoreAudioTypes.h>

#include <string>

namespace norva_meetings {

// "<what> OSStatus failed: 0x<hex>, <decimal>"
std::string statusFailureMessage(const std::string& what, OSStatus status);
[[noreturn]] void throwStatusFailure(const std::string& what, OSStatus status, const char* file, int line);
[[noreturn]] void throwConditionFailure(const std::string& message, const char* file, int line);

inline void checkStatus(OSStatus status, const std::string& what, const char* file, int line) {
  if (status != 0) throwStatusFailure(what, status, file, line);
}

}  // namespace norva_meetings

#define NORVA_CHECK_STATUS(status, what) ::norva_meetings::checkStatus((status), (what), __FILE__, __LINE__)
#define NORVA_CHECK_CONDITION(condition, message)                                \
  do {                                                                           \
    if (!(condition)) ::norva_meetings::throwConditionFailure((message), __FILE__, __LINE__); \
  } while (0)
