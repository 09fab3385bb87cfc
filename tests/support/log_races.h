// Logging set-ups racing each other and the threads that log, for the suites of both loggers: four
// writers log without pause while three threads set logging up 100 times each; afterwards every line
// in the log files must be one whole line.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "easylogging++.h"

namespace test_support {

// Runs `setUp(thread, round)` on three threads, 100 rounds each, while four threads log
// "writer <t> line <i>"; then logs "after the races" and flushes.
inline void raceSetUpsWithWriters(const std::function<void(int, int)>& setUp) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&stop, t] {
      for (long i = 0; !stop; ++i) LOG(INFO) << "writer " << t << " line " << i;
    });
  }
  std::vector<std::thread> setUps;
  for (int t = 0; t < 3; ++t) {
    setUps.emplace_back([&setUp, t] {
      for (int i = 0; i < 100; ++i) setUp(t, i);
    });
  }
  for (auto& s : setUps) s.join();
  stop = true;
  for (auto& w : writers) w.join();
  LOG(INFO) << "after the races";
  el::Loggers::flushAll();
}

// Every line of every file in each folder's logs/ matches `whole`, and there is at least one.
inline void expectWholeLogLines(const std::vector<std::filesystem::path>& folders, const std::regex& whole) {
  size_t lines = 0;
  for (const std::filesystem::path& folder : folders) {
    for (const auto& entry : std::filesystem::directory_iterator(folder / "logs")) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        ++lines;
        EXPECT_TRUE(std::regex_match(line, whole)) << entry.path() << ": " << line;
      }
    }
  }
  EXPECT_GT(lines, 0u);
}

}  // namespace test_support
