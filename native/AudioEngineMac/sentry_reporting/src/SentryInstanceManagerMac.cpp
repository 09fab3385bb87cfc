/*
 * Supplies the macOS side of the instance manager: the base class's factory returns this class,
 * process ids come from getpid, liveness from a zero signal, and identifiers from a fresh random
 * UUID with its four hyphens removed.
 */
#include "SentryInstanceManagerMac.h"

#include <signal.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <climits>

#include "string_utils.h"

namespace norva_meetings {

std::unique_ptr<SentryInstanceManagerBase> SentryInstanceManagerBase::create() {
  return std::make_unique<SentryInstanceManagerMac>();
}

uint32_t SentryInstanceManagerMac::getCurrentPid() const { return static_cast<uint32_t>(::getpid()); }

bool SentryInstanceManagerMac::isProcessRunning(uint32_t pid) const {
  // 0 and values above INT_MAX would address process groups, not one process.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // alive, but not ours to signal
}

std::wstring SentryInstanceManagerMac::generateUuid() const {
  uuid_t raw;
  uuid_generate(raw);
  // The unparsed UUID is 36 characters plus its terminating null.
  char text[37];
  uuid_unparse_lower(raw, text);
  // Dropping the hyphens turns the 36-character 8-4-4-4-12 text into the 32 digits.
  std::string compact;
  for (const char* p = text; *p != '\0'; ++p)
    if (*p != '-') compact.push_back(*p);
  return stringToWstring(compact);
}

}  // namespace norva_meetings
