// norva-audio-engine: one job per process, chosen by "--mode". The caller reads the outcome from the
// exit status and from the log lines echoed to standard output.
#include <easylogging++.h>

#include <csignal>
#include <string>
#include <vector>

#include "GlobalObjects.h"
#include "MicrophoneAudioSource.h"
#include "ReporterSentry.h"
#include "engine/app_initializer.h"
#include "engine/command_line_parser.h"
#include "engine/engine_run.h"
#include "engine/pipeline_execution.h"
#include "media_pipeline/file_write_errors.h"

INITIALIZE_EASYLOGGINGPP

using namespace norva_meetings;

namespace {

constexpr uint64_t kReportFlushMs = 2000;

int run(int argc, char** argv, ReporterSentry& reporter) {
  try {
    const std::vector<std::wstring> arguments = widenArguments(static_cast<size_t>(argc), argv);
    std::vector<const wchar_t*> pointers;
    for (const std::wstring& argument : arguments) pointers.push_back(argument.c_str());
    CommandLineParser parser(argc, pointers.data());
    AppInitializer::initialize(parser, reporter);
    LOG(INFO) << "=============== Audio Format Converter started ================";
    parser.logArguments();

    GlobalObjects globals{&reporter, parser.getEnv(), parser.getTemporaryDir()};
    auto mutex = std::make_shared<std::mutex>();
    auto cv = std::make_shared<std::condition_variable>();
    return exitValueForStatus(runMode(parser, cv, mutex, globals));
  } catch (const FileWriteDiskFullError& e) {
    reporter.captureExceptionWithContext("Disk is full", {{"path", e.path}, {"context", e.context}}, ReporterLevelError,
                                         {});
    LOG(ERROR) << e.what();
    return -5;
  } catch (const FileWriteIOError& e) {
    reporter.captureExceptionWithContext("File I/O error, errno: " + e.errorText,
                                         {{"path", e.path},
                                          {"errno", std::to_string(e.errorNumber)},
                                          {"errno_string", e.errorText},
                                          {"context", e.context}},
                                         ReporterLevelError, {});
    LOG(ERROR) << e.what();
    return -6;
  } catch (const NoValidDeviceError& e) {
    LOG(ERROR) << "Exception caught: " << e.what() << "\n";
    reporter.captureException(e);
    return -4;
  } catch (const std::exception& e) {
    LOG(ERROR) << "Exception caught: " << e.what() << "\n";
    reporter.captureException(e);
    return -1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A caller that stops reading must not kill a job halfway through a file: writes to the closed
  // pipe fail instead and the job goes on.
  std::signal(SIGPIPE, SIG_IGN);
  ReporterSentry reporter;
  const int result = run(argc, argv, reporter);
  if (result != 0) reporter.flushEvents(kReportFlushMs);
  el::Loggers::flushAll();
  LOG(INFO) << "Exiting app with code: " << result;
  el::Loggers::flushAll();
  return result;
}
