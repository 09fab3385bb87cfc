// The macOS components' logging set-up while other threads set it up too and log: an addon initialized
// from the main thread and from workers at once, with audio and device-notification threads logging.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_dir.h"
#include "NMLogger.h"
#include "easylogging++.h"
#include "string_utils.h"

INITIALIZE_EASYLOGGINGPP

namespace fs = std::filesystem;
using norva_meetings::NMLogger;
using norva_meetings::stringToWstring;

namespace {

TEST(MacLoggingSetUpRaces, SetUpsOnSeveralThreadsWhileOthersLog) {
  const test_support::TempDir dir;
  const std::wstring folders[] = {stringToWstring((dir.path() / "a").native()),
                                  stringToWstring((dir.path() / "b").native())};
  NMLogger::setupLogging(folders[0], false, "first");
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&stop, t] {
      for (long i = 0; !stop; ++i) LOG(INFO) << "writer " << t << " line " << i;
    });
  }
  std::vector<std::thread> setUps;
  for (int t = 0; t < 3; ++t) {
    setUps.emplace_back([&folders, t] {
      for (int i = 0; i < 100; ++i) NMLogger::setupLogging(folders[(t + i) % 2], false, "tag" + std::to_string(t));
    });
  }
  for (auto& s : setUps) s.join();
  stop = true;
  for (auto& w : writers) w.join();

  // Whatever set-up came last, every line in the files is one whole line of one writer or set-up.
  LOG(INFO) << "after the races";
  el::Loggers::flushAll();
  const std::regex whole(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO \[(first|tag\d)\] )"
      R"((writer \d line \d+|Logging initialized to directory: .*norva_audio\.log|after the races))");
  size_t lines = 0;
  for (const char* folder : {"a", "b"}) {
    for (const auto& entry : fs::directory_iterator(dir.path() / folder / "logs")) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        ++lines;
        EXPECT_TRUE(std::regex_match(line, whole)) << entry.path() << ": " << line;
      }
    }
  }
  EXPECT_GT(lines, 0u);
}

}  // namespace
