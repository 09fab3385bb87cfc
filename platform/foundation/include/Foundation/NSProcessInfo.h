// Process information as the macOS code asks for it. On Linux the operating-system version is a
// setting: 14.2.0 unless NORVA_SIM_OS_VERSION ("major[.minor[.patch]]") names another at first use,
// or a test sets one through foundation_sim.
#pragma once

#include <cstdint>

using NSInteger = long;

struct NSOperatingSystemVersion {
  NSInteger majorVersion;
  NSInteger minorVersion;
  NSInteger patchVersion;
};

class NSProcessInfo {
 public:
  static NSProcessInfo& processInfo();

  NSOperatingSystemVersion operatingSystemVersion() const;
  bool isOperatingSystemAtLeastVersion(NSOperatingSystemVersion version) const;

 private:
  NSProcessInfo() = default;
};

// Test controls of the stand-in; they change nothing unless a test calls them.
namespace foundation_sim {

void setOperatingSystemVersion(NSOperatingSystemVersion version);
// Back to the environment's version (or the default), re-reading NORVA_SIM_OS_VERSION.
void resetOperatingSystemVersion();
// Parses "major[.minor[.patch]]"; false (and `out` untouched) on anything else.
bool parseOperatingSystemVersion(const char* text, NSOperatingSystemVersion& out);

}  // namespace foundation_sim
