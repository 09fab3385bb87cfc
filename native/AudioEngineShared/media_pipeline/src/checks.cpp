/*
 * Reports failed checks: each function logs the message with the source file and line, then throws
 * std::runtime_error. statusMessage shows a status in hex and in decimal, so -50 reads
 * "0xffffffce, -50".
 */
#include "media_pipeline/checks.h"

#include <easylogging++.h>

#include <sstream>
#include <stdexcept>

namespace norva_meetings::checks {

void failCondition(const std::string& message, const char* file, int line) {
  LOG(ERROR) << message << " in file " << file << " at line " << line;
  throw std::runtime_error("Condition check failed: " + message);
}

std::string statusMessage(const std::string& what, int32_t status) {
  std::ostringstream text;
  text << what << " OSStatus failed: 0x" << std::hex << static_cast<uint32_t>(status) << std::dec << ", " << status;
  return text.str();
}

void failStatus(const std::string& what, int32_t status, const char* file, int line) {
  const std::string message = statusMessage(what, status);
  LOG(ERROR) << message << " in file " << file << " at line " << line;
  throw std::runtime_error(message);
}

}  // namespace norva_meetings::checks
