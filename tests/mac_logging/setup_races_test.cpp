// The macOS components' logging set-up while other threads set it up too and log: an addon initialized
// from the main thread and from workers at once, with audio and device-notification threads logging.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "../support/log_races.h"
#include "../support/temp_dir.h"
#include "NMLogger.h"
#include "easylogging++.h"
#include "string_utils.h"

INITIALIZE_EASYLOGGINGPP

using norva_meetings::NMLogger;
using norva_meetings::stringToWstring;

namespace {

TEST(MacLoggingSetUpRaces, SetUpsOnSeveralThreadsWhileOthersLog) {
  const test_support::TempDir dir;
  const std::wstring folders[] = {stringToWstring((dir.path() / "a").native()),
                                  stringToWstring((dir.path() / "b").native())};
  NMLogger::setupLogging(folders[0], false, "first");
  test_support::raceSetUpsWithWriters(
      [&folders](int t, int i) { NMLogger::setupLogging(folders[(t + i) % 2], false, "tag" + std::to_string(t)); });

  // Whatever set-up came last, every line in the files is one whole line of one writer or set-up.
  const std::regex whole(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO \[(first|tag\d)\] )"
      R"((writer \d line \d+|Logging initialized to directory: .*norva_audio\.log|after the races))");
  test_support::expectWholeLogLines({dir.path() / "a", dir.path() / "b"}, whole);
}

}  // namespace
