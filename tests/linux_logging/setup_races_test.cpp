// Logging set-up of the Linux addons while other threads set it up too and log: an addon initialized
// from the main thread and from workers at once, with transcriptions and the watchdog logging.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <easylogging++.h>

#include "../support/temp_dir.h"
#include "NorvaFileLogger.h"

namespace fs = std::filesystem;
using norva_meetings::logging_init;
using norva_meetings::NorvaFileLogger;

namespace {

std::vector<std::string> linesOf(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LoggingSetUpRaces, SetUpsOnSeveralThreadsWhileOthersLog) {
  const test_support::TempDir dir;
  const fs::path folders[] = {dir.path() / "a", dir.path() / "b"};
  NorvaFileLogger().setupLogging(folders[0].string(), "race", 4096, false);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&stop, t] {
      for (long i = 0; !stop; ++i) LOG(INFO) << "writer " << t << " line " << i;
    });
  }
  // Small logs rotate at nearly every set-up, while the writers write to them.
  std::vector<std::thread> setUps;
  for (int t = 0; t < 3; ++t) {
    setUps.emplace_back([&folders, t] {
      for (int i = 0; i < 100; ++i) {
        if (i % 2 == 0) {
          NorvaFileLogger().setupLogging(folders[(t + i) % 2].string(), "race", 4096, false);
        } else {
          EXPECT_NE(
              logging_init("", "u@example.com", folders[(t + i) % 2].string(), "race", 4096, "", false, "1.0", true),
              nullptr);
        }
      }
    });
  }
  for (auto& s : setUps) s.join();
  stop = true;
  for (auto& w : writers) w.join();

  // Whatever set-up came last, every line in the files is one whole line of one writer or set-up.
  LOG(INFO) << "after the races";
  el::Loggers::flushAll();
  const std::regex whole(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|WARNING|ERROR) \[default\] )"
      R"((writer \d line \d+|Logging initialized to file: ".*race\.log"|Sentry disabled via disableSentry=true for race|after the races))");
  size_t lines = 0;
  for (const fs::path& folder : folders) {
    for (const auto& entry : fs::directory_iterator(folder / "logs")) {
      for (const std::string& line : linesOf(entry.path())) {
        ++lines;
        EXPECT_TRUE(std::regex_match(line, whole)) << entry.path() << ": " << line;
      }
    }
  }
  EXPECT_GT(lines, 0u);
}

}  // namespace
