// norva-captureMic: records the microphone into timestamped 16 kHz mono 16-bit WAV chunks until
// SIGINT, SIGTERM or SIGHUP (or for about 3 seconds with --permsCheck), printing levels and status
// lines on standard output. Every end of the process has status 0; failures are "CANNOT RECORD - "
// lines.
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "Arguments.h"
#include "ExitGate.h"
#include "OutputLines.h"
#include "RecordController.h"
#include "RecorderSignals.h"
#include "RunLoop.h"

int main(int argc, char** argv) {
  using namespace norva_mic;
  // The first stage has blocked the signals since the start (SignalBlockingLauncher.c); this keeps
  // them blocked in every thread, which all start after it, and leaves them to the watcher.
  norva_tools::RecorderSignals signals;
  // The caller may stop reading the lines without ending the recording.
  norva_tools::useLiveOutput();
  // Process-wide objects live until the exit; none is destroyed under a running thread.
  auto* exitGate = new norva_tools::ExitGate;

  Arguments arguments;
  try {
    arguments = handleArgs(std::vector<std::string>(argv, argv + argc));
  } catch (const ArgumentError& e) {
    const std::string message = e.what();
    exitGate->exit(0, [&] { norva_tools::printLine("CANNOT RECORD - " + message); });
  }
  auto* controller =
      new RecordController(arguments.deviceName, arguments.path,
                           static_cast<double>(arguments.chunkLength.value_or(DEFAULT_CHUNK_LENGTH)), *exitGate);
  signals.start([controller](int) { controller->stopRecording(); });
  try {
    controller->startRecording();
  } catch (const RecorderError& e) {
    controller->exitWithMessage(e.what());
  }
  if (arguments.permsCheck) {
    std::thread([controller] {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      controller->stopRecording();
    }).detach();
  }
  auto* mainLoop = new norva_tools::RunLoop;
  mainLoop->run();
  exitGate->exit(0);
}
