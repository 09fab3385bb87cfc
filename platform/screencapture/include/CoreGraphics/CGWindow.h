// Window identities and the screen-recording permission of the simulated screen.
#pragma once

#include <ScreenCaptureSim/Export.h>

#include <cstdint>

using CGWindowID = uint32_t;

extern "C" {
// Whether this process may record the screen.
SCSIM_API bool CGPreflightScreenCaptureAccess();
// Asks for the permission: counts a prompt and answers with the current state (a grant takes
// effect only when a test gives it).
SCSIM_API bool CGRequestScreenCaptureAccess();
}
