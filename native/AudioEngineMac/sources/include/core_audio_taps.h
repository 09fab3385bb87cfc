// The process-tap source as a build has it: NORVA_CORE_AUDIO_TAPS is set per library, 1 with the
// source and 0 without; a file that includes this sees the source only when it is built in.
#pragma once

#ifndef NORVA_CORE_AUDIO_TAPS
#error "NORVA_CORE_AUDIO_TAPS must be defined (1 with the process-tap source, 0 without)"
#endif
#if NORVA_CORE_AUDIO_TAPS
#include "SystemAudioSourceCoreTaps.h"
#endif
