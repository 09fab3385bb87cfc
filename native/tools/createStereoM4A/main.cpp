// norva-createStereoM4A: two recordings, each peak-normalised, as the two channels of one M4A file.
// Ends with 1 only after a usage error; failures are reported as lines.
#include <exception>
#include <string>
#include <vector>

#include "OutputLines.h"
#include "StereoM4A.h"

int main(int argc, char** argv) {
  const auto files = norva_stereo::readArguments(std::vector<std::string>(argv, argv + argc));
  if (!files) {
    norva_tools::printLine("Usage: ./createStereoM4A left.m4a right.m4a -o out.m4a");
    return 1;
  }
  try {
    norva_stereo::createStereoM4A(*files);
  } catch (const std::exception& e) {
    norva_tools::printLine(std::string("Error: ") + e.what());
  }
  return 0;
}
