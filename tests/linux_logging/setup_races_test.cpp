// Logging set-up of the Linux addons while other threads set it up too and log: an addon initialized
// from the main thread and from workers at once, with transcriptions and the watchdog logging.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "../support/log_races.h"
#include "../support/temp_dir.h"
#include "NorvaFileLogger.h"

namespace fs = std::filesystem;
using norva_meetings::logging_init;
using norva_meetings::NorvaFileLogger;

namespace {

TEST(LoggingSetUpRaces, SetUpsOnSeveralThreadsWhileOthersLog) {
  const test_support::TempDir dir;
  const fs::path folders[] = {dir.path() / "a", dir.path() / "b"};
  NorvaFileLogger().setupLogging(folders[0].string(), "race", 4096, false);
  // Small logs rotate at nearly every set-up, while the writers write to them.
  test_support::raceSetUpsWithWriters([&folders](int t, int i) {
    if (i % 2 == 0) {
      NorvaFileLogger().setupLogging(folders[(t + i) % 2].string(), "race", 4096, false);
    } else {
      EXPECT_NE(logging_init("", "u@example.com", folders[(t + i) % 2].string(), "race", 4096, "", false, "1.0", true),
                nullptr);
    }
  });

  // Whatever set-up came last, every line in the files is one whole line of one writer or set-up.
  const std::regex whole(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|WARNING|ERROR) \[default\] )"
      R"((writer \d line \d+|Logging initialized to file: ".*race\.log"|Sentry disabled via disableSentry=true for race|after the races))");
  test_support::expectWholeLogLines({folders[0], folders[1]}, whole);
}

}  // namespace
