/*
 * Asks NSProcessInfo whether the running system is at least the given major.minor.patch version.
 */
#include "system_version.h"

#include "Foundation/NSProcessInfo.h"

namespace norva_meetings::system_version {

bool isAtLeastMacOSVersion(int major, int minor, int patch) {
  // The int arguments widen to NSInteger to fill the version struct the query takes.
  const NSOperatingSystemVersion wanted{static_cast<NSInteger>(major), static_cast<NSInteger>(minor),
                                        static_cast<NSInteger>(patch)};
  return NSProcessInfo::processInfo().isOperatingSystemAtLeastVersion(wanted);
}

}  // namespace norva_meetings::system_version
