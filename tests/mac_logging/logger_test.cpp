/*
 * Exercises NMLogger's log rotation and logging set-up against real files in temporary folders.
 * Rotation tests build a main log of a chosen size and an optional backup of a chosen age, call
 * rotateLogs, and check which files remain, what they hold and what was logged through
 * easylogging++. Set-up tests point setupLogging at odd folders and check the UTC timestamps, the
 * DEBUG filter, the standard-output echo, the home-folder default and the errors thrown.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "../support/files.h"
#include "../support/log_capture.h"
#include "NMLogger.h"
#include "easylogging++.h"
#include "string_utils.h"

INITIALIZE_EASYLOGGINGPP

namespace fs = std::filesystem;
using norva_meetings::NMLogger;
using norva_meetings::stringToWstring;

namespace {

std::wstring wide(const fs::path& p) { return stringToWstring(p.native()); }

// Writes head and then grows the file with resize_file, so the size is exact while the content
// starts with a marker that later checks read back.
void makeFileOfSize(const fs::path& p, std::uintmax_t size, const std::string& head = "") {
  writeFile(p, head);
  fs::resize_file(p, size);
}

// Backdates the modification time by age; a negative age puts the time in the future.
void setAge(const fs::path& p, std::chrono::seconds age) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

std::chrono::seconds ageOf(const fs::path& p) {
  return std::chrono::duration_cast<std::chrono::seconds>(fs::file_time_type::clock::now() - fs::last_write_time(p));
}

}  // namespace

TEST(LogRotation, RotatesOnlyAboveFourMebibytesAndNotRightAfterAnotherRotation) {
  // Worked cases: 4194304 bytes (exactly 4 MiB) stays and one byte more rotates. With a
  // 5000000-byte log, a backup 59 s old blocks rotation, one 61 s old lets it through, and one
  // dated an hour ahead blocks it.
  const struct {
    std::uintmax_t size;
    int backupAgeSeconds;  // < 0: no backup
    bool rotated;
  } cases[] = {
      {4194304, -1, false}, {4194305, -1, true},     {5000000, 59, false},
      {5000000, 61, true},  {5000000, -3600, false},  // a backup written "in the future" also holds
      {100, 3600, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path mainLog = dir.path() / "norva_audio.log";
    const fs::path backup = dir.path() / "norva_audio-1.log";
    makeFileOfSize(mainLog, c.size, "current");
    // Only -1 means no backup; -3600 still writes one, dated in the future.
    if (c.backupAgeSeconds != -1) {
      writeFile(backup, "old backup");
      setAge(backup, std::chrono::seconds(c.backupAgeSeconds));
    }
    NMLogger::rotateLogs(dir.path());
    SCOPED_TRACE(testing::Message() << "size " << c.size << " backup age " << c.backupAgeSeconds);
    EXPECT_EQ(fs::exists(mainLog), !c.rotated);
    if (c.rotated) {
      // The backup keeps the size and leading marker of the former main log.
      EXPECT_EQ(fs::file_size(backup), c.size);
      EXPECT_EQ(readFile(backup).substr(0, 7), "current");
      // The backup's time is the moment of rotation, so other processes hold off for a minute.
      EXPECT_LT(ageOf(backup).count(), 5);
      EXPECT_FALSE(fs::exists(dir.path() / "norva_audio-2.log"));
    }
  }
}

TEST(LogRotation, SecondSetupWithinAMinuteDoesNotRotateAgain) {
  TempDir dir;
  const fs::path mainLog = dir.path() / "norva_audio.log";
  makeFileOfSize(mainLog, 5000000, "first");
  setAge(mainLog, std::chrono::hours(5));  // an old, idle log: the rename keeps this time
  NMLogger::rotateLogs(dir.path());
  ASSERT_FALSE(fs::exists(mainLog));

  // The old log's own time was five hours back, but the backup now carries the rotation moment. So
  // a second oversized log within the minute stays in place, and backup 1 still holds the first.
  makeFileOfSize(mainLog, 5000000, "second");
  NMLogger::rotateLogs(dir.path());
  EXPECT_TRUE(fs::exists(mainLog));
  EXPECT_EQ(readFile(dir.path() / "norva_audio-1.log").substr(0, 5), "first");
}

TEST(LogRotation, FallsBackToSecondBackupAfterThreeFailedRenames) {
  test_support::LogCapture capture;
  TempDir dir;
  const fs::path mainLog = dir.path() / "norva_audio.log";
  // A non-empty folder where the first backup belongs: renaming onto it fails, even for root.
  const fs::path blocked = dir.path() / "norva_audio-1.log";
  fs::create_directories(blocked / "inside");
  // Dating the obstacle an hour back keeps the one-minute hold-off from skipping rotation
  // altogether.
  setAge(blocked, std::chrono::hours(1));
  makeFileOfSize(mainLog, 4194305, "current");

  const auto start = std::chrono::steady_clock::now();
  NMLogger::rotateLogs(dir.path());
  const auto elapsed = std::chrono::steady_clock::now() - start;

  // At least 600 ms shows rotateLogs waited between its tries on the first backup before falling
  // back to norva_audio-2.log.
  EXPECT_GE(elapsed, std::chrono::milliseconds(600));
  EXPECT_FALSE(fs::exists(mainLog));
  EXPECT_EQ(readFile(dir.path() / "norva_audio-2.log").substr(0, 7), "current");
  // Exactly one error for the failed first slot and one warning naming the second slot are
  // expected, not one per attempt.
  EXPECT_EQ(capture.find(el::Level::Error, "Failed to rotate log file to " + blocked.string() + ": ").size(), 1u);
  EXPECT_EQ(capture
                .find(el::Level::Warning,
                      "Log file renamed to " + (dir.path() / "norva_audio-2.log").string() + " as a backup.")
                .size(),
            1u);
}

TEST(LogRotation, ReportsWhenTheSecondBackupCannotBeWrittenEither) {
  test_support::LogCapture capture;
  TempDir dir;
  const fs::path mainLog = dir.path() / "norva_audio.log";
  // Both backup slots are blocked by non-empty folders dated an hour back, so every rename target
  // fails.
  for (const char* name : {"norva_audio-1.log", "norva_audio-2.log"}) {
    fs::create_directories(dir.path() / name / "inside");
    setAge(dir.path() / name, std::chrono::hours(1));
  }
  makeFileOfSize(mainLog, 4194305);

  NMLogger::rotateLogs(dir.path());

  // When both slots fail, the main log is left in place, one error names the second slot, and no
  // success warning is logged.
  EXPECT_TRUE(fs::exists(mainLog));
  EXPECT_EQ(
      capture
          .find(el::Level::Error, "Failed to rename log file to " + (dir.path() / "norva_audio-2.log").string() + ": ")
          .size(),
      1u);
  EXPECT_TRUE(capture.find(el::Level::Warning, "Log file renamed").empty());
}

TEST(LogSetup, WritesTaggedUtcLinesToTheSharedFileUnderANonAsciiFolder) {
  // A non-ASCII folder name checks that the wide-to-narrow path conversion reaches the file system
  // intact.
  TempDir dir("Jos\xC3\xA9");
  // Local time far from UTC, so a local-time stamp would show.
  const char* oldTz = std::getenv("TZ");
  const std::string savedTz = oldTz ? oldTz : "";
  ::setenv("TZ", "XXX-9", 1);
  ::tzset();

  // Set-up and logging run while TZ is overridden, so any local-time formatting would shift the
  // stamp far from UTC.
  NMLogger::setupLogging(wide(dir.path()), false, "capture");
  LOG(INFO) << "hello from the test";
  LOG(DEBUG) << "debug stays out of the file";
  el::Loggers::flushAll();

  // TZ is restored before the assertions, so a failing check cannot leak the override into later
  // tests.
  if (oldTz)
    ::setenv("TZ", savedTz.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();

  const fs::path logFile = dir.path() / "logs" / "norva_audio.log";
  const std::string text = readFile(logFile);
  EXPECT_NE(text.find(" INFO [capture] Logging initialized to directory: " + logFile.string() + "\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("debug stays out"), std::string::npos);

  std::smatch m;

  ASSERT_TRUE(std::regex_search(
      text, m,
      std::regex(R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}),\d{3} INFO \[capture\] hello from the test)")))
      << text;
  // Rebuilds the stamp as broken-down time and converts it with timegm, which reads it as UTC. A
  // stamp in local time would differ by hours and fall outside the 120-second window.
  std::tm stamped{};
  stamped.tm_year = std::stoi(m[1]) - 1900;
  stamped.tm_mon = std::stoi(m[2]) - 1;
  stamped.tm_mday = std::stoi(m[3]);
  stamped.tm_hour = std::stoi(m[4]);
  stamped.tm_min = std::stoi(m[5]);
  stamped.tm_sec = std::stoi(m[6]);
  EXPECT_LT(std::llabs(static_cast<long long>(timegm(&stamped) - std::time(nullptr))), 120);
}

// The logging library reads date words in file names; a data folder that happens to contain one
// still gets its log, and nothing is written anywhere else.
TEST(LogSetup, FolderNamesWithTheLibrarysDateWordKeepTheirLog) {
  // Each name holds easylogging++ format words such as %datetime, %msg or %level, including
  // malformed and doubled ones.
  for (const char* folder : {"%datetime", "a%datetime{%Y}b", "%datetime{", "two %datetime, %%datetime and %datetime",
                             "%msg %level %user %host %%"}) {
    SCOPED_TRACE(folder);
    TempDir dir;
    const fs::path data = dir.path() / folder;
    NMLogger::setupLogging(wide(data), false, "capture");
    LOG(INFO) << "line for " << folder;
    el::Loggers::flushAll();

    const fs::path logFile = data / "logs" / "norva_audio.log";
    EXPECT_NE(readFile(logFile).find(std::string("INFO [capture] line for ") + folder), std::string::npos);
    // Walks the whole temporary root, so a stray file created anywhere under a mangled name would
    // show up as a second entry.
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      if (entry.is_regular_file()) files.push_back(entry.path());
    EXPECT_EQ(files, std::vector<fs::path>{logFile});
  }
}

TEST(LogSetup, DebugLinesGoToStandardOutputOnlyWhenAsked) {
  for (bool toStdout : {false, true}) {
    TempDir dir;
    // Each pass sets up logging again with its own toStdout flag. Captured stdout must then hold
    // both levels or neither, while the file always gets INFO and never DEBUG.
    NMLogger::setupLogging(wide(dir.path()), toStdout, "cli");
    testing::internal::CaptureStdout();
    LOG(DEBUG) << "a debug line";
    LOG(INFO) << "an info line";
    el::Loggers::flushAll();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string file = readFile(dir.path() / "logs" / "norva_audio.log");
    SCOPED_TRACE(toStdout);
    EXPECT_EQ(out.find("DEBUG [cli] a debug line") != std::string::npos, toStdout);
    EXPECT_EQ(out.find("INFO [cli] an info line") != std::string::npos, toStdout);
    EXPECT_EQ(file.find("a debug line"), std::string::npos);
    EXPECT_NE(file.find("INFO [cli] an info line"), std::string::npos);
  }
}

TEST(LogSetup, EmptyDataPathUsesTheHomeFolder) {
  TempDir home("h\xC3\xB6me");
  const char* oldHome = std::getenv("HOME");
  const std::string saved = oldHome ? oldHome : "";
  ::setenv("HOME", home.path().c_str(), 1);
  // An empty data path falls back to HOME. HOME is restored right after, so the assertions run in
  // the normal environment.
  const fs::path dir = NMLogger::getLoggingDirectory(L"");
  ::setenv("HOME", saved.c_str(), 1);

  EXPECT_EQ(dir, home.path() / "Library/Application Support/Norva-development/logs");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(NMLogger::getMainLogFilePath(), "logs/norva_audio.log");
}

TEST(LogSetup, NoHomeFolderAtAllIsAnErrorNotACrash) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a password entry";
  // EXPECT_EXIT runs the block in a child, so dropping HOME and the uid leaves the test process
  // alone. Exit 0 only when defaultLogDir throws runtime_error, 1 when it returns, 2 when setuid
  // fails.
  EXPECT_EXIT(
      {
        ::unsetenv("HOME");
        if (setuid(3999999) != 0) std::_Exit(2);  // no password entry for this id
        try {
          NMLogger::defaultLogDir();
        } catch (const std::runtime_error&) {
          std::_Exit(0);
        }
        std::_Exit(1);
      },
      testing::ExitedWithCode(0), "");
}

// A regular file at the data path makes creating the logs folder beneath it impossible, and
// setupLogging lets filesystem_error propagate.
TEST(LogSetup, UncreatableFolderThrowsFilesystemError) {
  TempDir dir;
  writeFile(dir.path() / "plain", "x");
  EXPECT_THROW(NMLogger::setupLogging(wide(dir.path() / "plain"), false, "t"), fs::filesystem_error);
}
