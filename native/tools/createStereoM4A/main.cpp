// norva-createStereoM4A: two recordings, each peak-normalised, as the two channels of one M4A file.
// Ends with 1 only after a usage error; failures are reported as lines. SIGINT and SIGTERM end it
// by that signal, once its temporary files are removed.
#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "OutputLines.h"
#include "SignalWatcher.h"
#include "StereoM4A.h"

int main(int argc, char** argv) {
  // Before any other thread starts, so that the signals reach only the watcher.
  norva_tools::SignalWatcher signals{SIGINT, SIGTERM};
  const auto files = norva_stereo::readArguments(std::vector<std::string>(argv, argv + argc));
  if (!files) {
    norva_tools::printLine("Usage: ./createStereoM4A left.m4a right.m4a -o out.m4a");
    return 1;
  }
  // A signal asks the run to stop; it unwinds, removing its temporary files, and the process then
  // ends by that signal as it would have without handling. Lives as long as the watcher.
  auto* stop = new norva_stereo::StopRequest;
  signals.start([stop](int signal) { stop->request(signal); });
  try {
    norva_stereo::createStereoM4A(*files, stop);
  } catch (const norva_stereo::Stopped&) {
  } catch (const std::exception& e) {
    norva_tools::printLine(std::string("Error: ") + e.what());
  }
  if (const int signal = stop->signal(); signal != 0) norva_tools::SignalWatcher::endBy(signal);
  return 0;
}
