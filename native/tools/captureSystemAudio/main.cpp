// norva-captureSystemAudio: records the computer's own audio into timestamped 16 kHz mono WAV
// chunks until SIGINT, SIGTERM or SIGHUP (or for about 3 seconds with --permsCheck), printing levels
// and status lines on standard output. A stop by signal ends with the signal's number as the status.
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "Arguments.h"
#include "ChunkNames.h"
#include "ExitGate.h"
#include "OutputLines.h"
#include "RecorderSignals.h"
#include "RunLoop.h"
#include "SystemAudioRecorder.h"

int main(int argc, char** argv) {
  using namespace norva_system_audio;
  // The first stage has blocked the signals since the start (SignalBlockingLauncher.c); this keeps
  // them blocked in every thread, which all start after it, and leaves them to the watcher.
  norva_tools::RecorderSignals signals;
  // The caller may stop reading the lines without ending the recording.
  norva_tools::useLiveOutput();
  // Process-wide objects live until the exit; none is destroyed under a running thread.
  auto* exitGate = new norva_tools::ExitGate;

  const std::vector<std::string> args(argv, argv + argc);
  const std::optional<Arguments> arguments = readArguments(args);
  if (!arguments)
    exitGate->exit(ERROR_MISSING_PARAMETER, [] { norva_tools::printLine("Error: --dir parameter is required"); });
  norva_tools::printLine("using " + arguments->folder);
  if (arguments->folderTooLong)
    exitGate->exit(ERROR_MISSING_PARAMETER,
                   [] { norva_tools::printLine(std::string("Error: ") + norva_tools::kChunkFolderTooLong); });
  if (arguments->chunkLengthRefused)
    exitGate->exit(ERROR_MISSING_PARAMETER,
                   [] { norva_tools::printLine("Error: --chunkLength must be a positive number"); });
  if (arguments->chunkLengthGiven)
    norva_tools::printLine("using " + std::to_string(arguments->chunkLength) + " seconds chunk length");

  auto* mainLoop = new norva_tools::RunLoop;
  auto* recorder = new SystemAudioRecorder(*arguments, *mainLoop, *exitGate);
  recorder->startScreenRecorder();
  signals.start([recorder](int signal) { recorder->stopAndExit(signal); });
  if (arguments->permsCheck) {
    std::thread([recorder] {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      recorder->stopAndExit(0);
    }).detach();
  }
  mainLoop->run();
  exitGate->exit(0);
}
