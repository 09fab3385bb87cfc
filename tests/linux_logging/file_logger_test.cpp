/*
 * Tests the Linux file logger: how its default and data-based log folders are chosen, how rotation
 * moves a log over the size threshold with retries and a second backup name, how logging_init and
 * setupLogging point easylogging++ at the new file, and that the reporter never reports itself set
 * up. Each fixture test works in a fresh temporary folder named from the process id and test name,
 * which is removed after all loggers are flushed. logTo sends the library's output to a known file
 * first, so a test can read what the code under test logged about itself, and ScopedHome changes
 * HOME for one scope.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include <easylogging++.h>

#include "NorvaFileLogger.h"

namespace fs = std::filesystem;
using norva_meetings::logging_init;
using norva_meetings::NorvaFileLogger;

namespace {

// Reads the whole file in binary; when the file cannot be opened, nothing is copied and the result
// is empty.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const fs::path& path, size_t size, char fill = 'x') {
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, fill);
}

// Sends every logger to `file` only, as a previous set-up would have.
void logTo(const fs::path& file) {
  el::Configurations conf;
  conf.setToDefault();
  conf.set(el::Level::Global, el::ConfigurationType::Filename, file.string());
  conf.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "false");
  el::Loggers::reconfigureAllLoggers(conf);
}

std::string passwdHome() {
  const passwd* entry = getpwuid(getuid());
  // Falls back to an empty string when there is no passwd entry or it has no home field; the test
  // maps that to the /tmp default.
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

class ScopedHome {
 public:
  // Keeps the earlier HOME, if there was one, before setting or unsetting it, so the destructor
  // restores exactly that state, unset included.
  explicit ScopedHome(std::optional<std::string> value) {
    if (const char* old = std::getenv("HOME")) saved_ = old;
    if (value)
      setenv("HOME", value->c_str(), 1);
    else
      unsetenv("HOME");
  }
  ~ScopedHome() {
    if (saved_)
      setenv("HOME", saved_->c_str(), 1);
    else
      unsetenv("HOME");
  }

 private:
  std::optional<std::string> saved_;
};

class FileLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and test name keep runs and tests apart, and a leftover folder from an
    // earlier run is removed first.
    dir_ = fs::temp_directory_path() / ("norva_logging_" + std::to_string(getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Flushes before removal so pending lines are written while the folder still exists.
    el::Loggers::flushAll();
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

// The rotation threshold used throughout, 1048576 bytes; a file must be strictly larger than this
// to rotate.
constexpr uintmax_t kMax = 1048576;

}  // namespace

TEST_F(FileLoggerTest, DefaultFolderFollowsHome) {
  const std::string suffix = "/Library/Application Support/Norva-development/logs";
  // When HOME gives nothing usable, the expected folder is the passwd home plus the suffix, or
  // /tmp/Norva-development/logs when passwd has no home.
  const std::string fromPasswd = passwdHome().empty() ? "/tmp/Norva-development/logs" : passwdHome() + suffix;
  struct Case {
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"/home/u", "/home/u" + suffix},
      {std::nullopt, fromPasswd},
      {"", fromPasswd},  // an empty HOME must not lead to "/Library/..."
  };
  for (const auto& c : cases) {
    ScopedHome home(c.home);
    EXPECT_EQ(NorvaFileLogger::defaultLogDir(), c.expected) << "HOME=" << c.home.value_or("<unset>");
  }
}

TEST_F(FileLoggerTest, LogFolderIsCreatedUnderDataFolder) {
  ScopedHome home((dir_ / "home").string());
  struct Case {
    std::string filesPath;
    std::string expected;
  };
  // A trailing slash is not doubled, each result ends in "/logs/", and an empty filesPath goes
  // under the default folder, giving ".../logs/logs/".
  const Case cases[] = {
      {(dir_ / "data").string(), (dir_ / "data").string() + "/logs/"},
      {(dir_ / "data").string() + "/", (dir_ / "data").string() + "/logs/"},
      {"", (dir_ / "home").string() + "/Library/Application Support/Norva-development/logs/logs/"},
  };
  for (const auto& c : cases) {
    const std::string got = NorvaFileLogger::getLoggingDirectory(c.filesPath);
    EXPECT_EQ(got, c.expected) << "filesPath=" << c.filesPath;
    // getLoggingDirectory also creates the folder, which this line checks.
    EXPECT_TRUE(fs::is_directory(got)) << got;
  }
}

TEST_F(FileLoggerTest, RotatesOnlyFilesLargerThanTheThreshold) {
  logTo(dir_ / "previous.log");
  struct Case {
    const char* name;
    std::optional<uintmax_t> mainSize;
    bool oldBackup;
    bool rotated;
  };
  // With no main file, the old backup stays; a file of exactly kMax bytes is left alone; a file of
  // kMax + 1 bytes moves to the -1 backup, replacing any earlier one; and no -2 file appears in
  // any case.
  const Case cases[] = {
      {"missing", std::nullopt, true, false},
      {"at_threshold", kMax, true, false},
      {"one_byte_over", kMax + 1, false, true},
      {"replaces_old_backup", kMax + 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path logDir = dir_ / c.name;
    fs::create_directories(logDir);
    const fs::path main = logDir / "norva_hcluster.log";
    const fs::path backup = logDir / "norva_hcluster-1.log";
    if (c.mainSize) writeFile(main, *c.mainSize, 'm');
    if (c.oldBackup) writeFile(backup, 10, 'o');

    // The folder is passed here with a trailing slash, while the failing-rotation test passes it
    // without one.
    NorvaFileLogger::rotateLogs(logDir.string() + "/", "norva_hcluster", kMax);

    if (c.rotated) {
      EXPECT_FALSE(fs::exists(main));
      EXPECT_EQ(fs::file_size(backup), *c.mainSize);
      EXPECT_EQ(readFile(backup).front(), 'm');
    } else {
      EXPECT_EQ(fs::exists(main), c.mainSize.has_value());
      if (c.mainSize) {
        EXPECT_EQ(fs::file_size(main), *c.mainSize);
      }
      EXPECT_EQ(readFile(backup), std::string(10, 'o'));
    }
    EXPECT_FALSE(fs::exists(logDir / "norva_hcluster-2.log"));
  }
  el::Loggers::flushAll();
  EXPECT_EQ(readFile(dir_ / "previous.log"), "") << "a rotation that succeeds or is not due logs nothing";
}

// A non-empty directory where a backup should go makes every rename onto it fail, even for root.
TEST_F(FileLoggerTest, FailingRotationFallsBackToSecondBackup) {
  const fs::path previousLog = dir_ / "previous.log";
  logTo(previousLog);
  struct Case {
    const char* name;
    bool secondBackupBlocked;
  };
  for (const Case c : {Case{"fallback_works", false}, Case{"fallback_fails", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path logDir = dir_ / c.name;
    const fs::path main = logDir / "norva_whisper.log";
    const fs::path first = logDir / "norva_whisper-1.log";
    const fs::path second = logDir / "norva_whisper-2.log";
    // A non-empty directory at the -1 name blocks the first backup; in the second case another one
    // at -2 blocks the fallback as well.
    fs::create_directories(first / "blocker");
    if (c.secondBackupBlocked) fs::create_directories(second / "blocker");
    writeFile(main, kMax + 10);

    const auto start = std::chrono::steady_clock::now();
    NorvaFileLogger::rotateLogs(logDir.string(), "norva_whisper", kMax);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Two 300 ms pauses add up to 600 ms; the bound is set 10 ms lower.
    EXPECT_GE(elapsed, std::chrono::milliseconds(590)) << "three attempts, two pauses of 300 ms";

    el::Loggers::flushAll();
    const std::string log = readFile(previousLog);
    // Streaming a path writes it quoted, which is the form the logger's messages use, so the
    // expected text is built the same way.
    std::ostringstream firstQuoted, secondQuoted;
    firstQuoted << first;
    secondQuoted << second;
    EXPECT_NE(log.find("ERROR [default] Failed to rotate log file to " + firstQuoted.str() + ": "), std::string::npos)
        << log;
    EXPECT_TRUE(fs::is_directory(first / "blocker"));
    // With both names blocked, the main file stays in place and a rename error names the second
    // backup.
    if (c.secondBackupBlocked) {
      EXPECT_TRUE(fs::exists(main));
      EXPECT_NE(log.find("ERROR [default] Failed to rename log file to " + secondQuoted.str() + ": "),
                std::string::npos)
          << log;
    } else {
      // When the fallback works, the main file is gone, the second backup holds all kMax + 10
      // bytes, and a warning is logged.
      EXPECT_FALSE(fs::exists(main));
      EXPECT_EQ(fs::file_size(second), kMax + 10);
      EXPECT_NE(log.find("WARNING [default] Log file renamed to " + secondQuoted.str() + " as a backup."),
                std::string::npos)
          << log;
    }
    // Truncates the shared log so the next case's checks only see that case's lines.
    fs::resize_file(previousLog, 0);
  }
}

TEST_F(FileLoggerTest, InitWritesToTheNewFileAndDisablesReporter) {
  // A quote in the folder name shows the escaped path form of the first line.
  const fs::path filesPath = dir_ / "data \"q\"";
  const fs::path logFile = filesPath / "logs" / "norva_hcluster.log";
  fs::create_directories(logFile.parent_path());
  // The log already exceeds the threshold, so logging_init has to rotate it to -1 before writing
  // the new file.
  writeFile(logFile, kMax + 1, 'p');

  auto reporter =
      logging_init("", "user@example.com", filesPath.string(), "norva_hcluster", kMax, "/mod", false, "1.0", true);
  ASSERT_NE(reporter, nullptr);
  EXPECT_FALSE(reporter->isSetup());
  LOG(INFO) << "info line";
  LOG(DEBUG) << "debug line";
  el::Loggers::flushAll();

  EXPECT_EQ(readFile(filesPath / "logs" / "norva_hcluster-1.log"), std::string(kMax + 1, 'p'));
  const std::string log = readFile(logFile);
  std::ostringstream quoted;
  quoted << logFile;
  // The quoted form escapes the inner quotes with backslashes, and the first-line check expects
  // that form.
  EXPECT_NE(quoted.str().find("\\\"q\\\""), std::string::npos);
  const auto initialized = log.find("INFO [default] Logging initialized to file: " + quoted.str() + "\n");
  const auto disabled = log.find("INFO [default] Sentry disabled via disableSentry=true for norva_hcluster\n");
  // The message begins at offset 24, right after the date and time, so the initialized line is the
  // first line of the new file.
  ASSERT_EQ(initialized, 24u) << log;  // the first line, after its date and time
  EXPECT_GT(disabled, initialized) << log;
  EXPECT_NE(log.find("info line"), std::string::npos);
  EXPECT_EQ(log.find("debug line"), std::string::npos) << "debug lines stay out of the file";
}

TEST_F(FileLoggerTest, StandardOutputFollowsTheSetting) {
  for (const bool toStdout : {false, true}) {
    SCOPED_TRACE(toStdout);
    ::testing::internal::CaptureStdout();
    // Here the last argument is false, and the reporter is still not set up.
    auto reporter = logging_init("", "", (dir_ / "data").string(), "norva_whisper", kMax, "", toStdout, "1.0", false);
    LOG(INFO) << "stdout probe";
    std::cout.flush();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Both the probe line and the set-up message reach stdout only when toStdout is true.
    EXPECT_EQ(out.find("stdout probe") != std::string::npos, toStdout) << out;
    EXPECT_EQ(out.find("Logging initialized to file: ") != std::string::npos, toStdout) << out;
    EXPECT_FALSE(reporter->isSetup());
  }
}

// The logging library reads date words in file names; a data folder that happens to contain one
// still gets its log, and nothing is written anywhere else.
TEST_F(FileLoggerTest, FolderNamesWithTheLibrarysDateWordKeepTheirLog) {
  // The names include the date word, a braced format and a doubled percent sign; each must yield
  // its literal folder, not an expanded date.
  for (const char* folder : {"%datetime", "a%datetime{%Y}b", "two %datetime, %%datetime and %datetime"}) {
    SCOPED_TRACE(folder);
    const fs::path data = dir_ / folder;
    NorvaFileLogger().setupLogging(data.string(), "norva_whisper", kMax, false);
    LOG(INFO) << "line for " << folder;
    el::Loggers::flushAll();

    const fs::path logFile = data / "logs" / "norva_whisper.log";
    EXPECT_NE(readFile(logFile).find(std::string("line for ") + folder), std::string::npos);
    // Every regular file under dir_ must sit directly in data/logs, so nothing was written to a
    // folder with an expanded name.
    for (const auto& entry : fs::recursive_directory_iterator(dir_))
      if (entry.is_regular_file()) EXPECT_EQ(entry.path().parent_path().parent_path(), data) << entry.path();
    // Each folder is removed before the next name, so the walk only sees the current one.
    fs::remove_all(data);
  }
}

// A data folder where no log folder can be made (a file, a device) fails the set-up with the reason,
// and the configuration in force before stays: lines go on to the earlier file.
TEST_F(FileLoggerTest, AFolderThatCannotHoldTheLogFailsTheSetUpAndKeepsTheEarlierLog) {
  const fs::path earlier = dir_ / "earlier.log";
  logTo(earlier);
  const fs::path file = dir_ / "a file";
  writeFile(file, 4);
  // A regular file and /dev/null both fail with not_a_directory on <data>/logs.
  for (const fs::path& data : {file, fs::path("/dev/null")}) {
    SCOPED_TRACE(data);
    try {
      NorvaFileLogger().setupLogging(data.string(), "norva_whisper", kMax, false);
      ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::errc::not_a_directory);
      EXPECT_EQ(e.path1(), data / "logs");
    }
  }
  // The earlier configuration survives both failures, and the blocking file still holds its four
  // bytes.
  LOG(INFO) << "still here";
  el::Loggers::flushAll();
  EXPECT_NE(readFile(earlier).find("still here"), std::string::npos);
  EXPECT_EQ(readFile(file), "xxxx");
}

TEST(ReporterTest, NeverReportsSetUp) {
  norva_meetings::NorvaReporterSentry reporter;
  EXPECT_FALSE(reporter.isSetup());
  // Even after setup with a DSN and paths, and after setDisabled, isSetup stays false.
  reporter.setup("https://key@example.invalid/1", "/db", "/log", "u", "/mod", "1.0");
  EXPECT_FALSE(reporter.isSetup());
  reporter.setDisabled();
  EXPECT_FALSE(reporter.isSetup());
}
