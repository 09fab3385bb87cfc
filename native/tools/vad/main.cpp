// norva-vad: prints the voiced stretches of each WAV file named on the command line, one line per
// file, in milliseconds. Always ends with status 0.
#include <string>

#include "OutputLines.h"
#include "VoiceActivityDetector.h"
#include "VoiceRuns.h"

int main(int argc, char** argv) {
  using namespace norva_vad;
  if (argc < 2) {
    norva_tools::printLine("No WAV files provided.");
    return 0;
  }
  // One detector for every file: callers pass consecutive chunks of one recording, so its adaptive
  // state carries on from file to file.
  const auto vad = VoiceActivityDetector::make(16000, VoiceActivityDetector::DetectionAggressiveness::veryAggressive);
  if (!vad) {
    norva_tools::printLine("Failed to initialize VoiceActivityDetector");
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    norva_tools::printLine(runLine(path, processWavFile(path, *vad)));
  }
  return 0;
}
