// The two failure checks of the audio code: log at Error with the source location, then throw.
#pragma once

#include <cstdint>
#include <string>

namespace norva_meetings::checks {

// Logs "<message> in file <file> at line <line>", throws std::runtime_error
// "Condition check failed: <message>".
[[noreturn]] void failCondition(const std::string& message, const char* file, int line);

// "<what> OSStatus failed: 0x<hex>, <decimal>"
std::string statusMessage(const std::string& what, int32_t status);

// Logs the status message with the source location, throws std::runtime_error with the message.
[[noreturn]] void failStatus(const std::string& what, int32_t status, const char* file, int line);

}  // namespace norva_meetings::checks

#define NORVA_CONDITION_CHECK(condition, message)                                             \
  do {                                                                                        \
    if (!(condition)) ::norva_meetings::checks::failCondition((message), __FILE__, __LINE__); \
  } while (0)

#define NORVA_STATUS_CHECK(status, what)                                                                   \
  do {                                                                                                     \
    const int32_t norvaStatus_ = static_cast<int32_t>(status);                                             \
    if (norvaStatus_ != 0) ::norva_meetings::checks::failStatus((what), norvaStatus_, __FILE__, __LINE__); \
  } while (0)
