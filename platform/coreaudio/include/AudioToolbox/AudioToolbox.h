// Everything of AudioToolbox that the simulated machine offers.
#pragma once

#include <AudioToolbox/AudioQueue.h>
#include <AudioToolbox/AudioUnit.h>
