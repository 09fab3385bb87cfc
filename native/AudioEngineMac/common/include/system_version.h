// Operating-system version test (the microphone source picks its ducking settings by it).
#pragma once

namespace norva_meetings::system_version {

bool isAtLeastMacOSVersion(int major, int minor, int patch);

}  // namespace norva_meetings::system_version
