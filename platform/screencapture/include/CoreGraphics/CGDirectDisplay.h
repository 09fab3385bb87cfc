// Display identities of the simulated screen.
#pragma once

#include <CoreGraphics/CGGeometry.h>
#include <ScreenCaptureSim/Export.h>

#include <cstdint>

using CGDirectDisplayID = uint32_t;
using boolean_t = int;

extern "C" {
// The display marked main, else the first display; 0 when there is none.
SCSIM_API CGDirectDisplayID CGMainDisplayID();
SCSIM_API boolean_t CGDisplayIsMain(CGDirectDisplayID display);
// The display's frame in global coordinates (points); empty for a display that is not attached.
SCSIM_API CGRect CGDisplayBounds(CGDirectDisplayID display);
}
