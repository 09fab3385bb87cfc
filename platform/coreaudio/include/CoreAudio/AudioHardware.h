// The HAL part of the simulated machine (same content as CoreAudio.h).
#pragma once

#include <CoreAudio/CoreAudio.h>
