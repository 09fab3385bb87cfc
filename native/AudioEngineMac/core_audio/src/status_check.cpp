/*
 * Builds and throws the errors behind the status and condition checks. Each failure is logged with
 * its source file and line, then thrown as std::runtime_error carrying the message without them.
 */
#include "status_check.h"

#include <easylogging++.h>

#include <sstream>
#include <stdexcept>

namespace norva_meetings {

std::string statusFailureMessage(const std::string& what, OSStatus status) {
  std::ostringstream s;
  // The status appears both as its unsigned bit pattern in hex and as a signed number; for
  // example, -50 prints as "0xffffffce, -50".
  s << what << " OSStatus failed: 0x" << std::hex << static_cast<uint32_t>(status) << std::dec << ", " << status;
  return s.str();
}

void throwStatusFailure(const std::string& what, OSStatus status, const char* file, int line) {
  const std::string message = statusFailureMessage(what, status);
  LOG(ERROR) << message << " in file " << file << " at line " << line;
  throw std::runtime_error(message);
}

void throwConditionFailure(const std::string& message, const char* file, int line) {
  LOG(ERROR) << message << " in file " << file << " at line " << line;
  throw std::runtime_error("Condition check failed: " + message);
}

}  // namespace norva_meetings
