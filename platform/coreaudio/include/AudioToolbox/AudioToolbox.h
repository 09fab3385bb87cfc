// Everything of AudioToolbox that the simulated machine offers.
#pragma once

#include <AudioToolbox/AudioUnit.h>
