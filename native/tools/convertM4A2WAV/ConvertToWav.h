// M4A or MP3 to a 16 kHz mono 16-bit WAV file: the asset's audio tracks mixed by a reader output and
// pumped into a WAVE writer on the "audioQueue" thread. norva-convertM4A2WAV and
// norva-convertMP32WAV differ only by the variant below.
#pragma once

#include <AVFAudio/AVAudioSettings.h>
#include <Foundation/NSError.h>

#include <functional>
#include <string>

#include "SignalCleanup.h"

namespace norva_convert {

struct Variant {
  const char* usageLine;    // printed when the arguments do not fit
  bool exactlyOneArgument;  // otherwise arguments after the first are ignored
  const char* suffix;       // accepted in any case
  const char* wrongSuffixLine;
  const char* routineName;  // "convertMP3ToWAV" prints its progress lines; empty prints none
};

extern const Variant kM4AVariant;
extern const Variant kMP3Variant;

// Called once: at once on the calling thread for a set-up failure, otherwise when the writer is done.
using Completion = std::function<void(bool success, const NSErrorPtr& error)>;

// The seven output settings: linear PCM, 16000 Hz, 1 channel, 16-bit signed integer, little-endian,
// interleaved.
AVAudioSettings wavOutputSettings();

// The writer's hidden file is cancelled by `cleanup` when a signal ends the run.
void convertToWAV(const Variant& variant, const std::string& inputPath, const std::string& outputPath,
                  norva_tools::SignalCleanup& cleanup, Completion completion);

// The whole program: arguments, conversion, result line and exit status (or the end by a signal,
// with no file of the run left behind).
int runConverter(const Variant& variant, int argc, char** argv);

}  // namespace norva_convert
