// The one miniaudio configuration of the addon: file decoding only, no devices, no encoders.
// Every file that includes miniaudio.h goes through here so the structures match the implementation.
#pragma once

#define MA_NO_DEVICE_IO
#define MA_NO_ENCODING
#define MA_NO_GENERATION
#define MA_NO_RESOURCE_MANAGER
#define MA_NO_NODE_GRAPH
#define MA_NO_ENGINE
#define MA_NO_THREADING

#include "miniaudio.h"
