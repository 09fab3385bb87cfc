#pragma once
// The "events" of a simulated platform's scenario: each runs at its "at_ms" after the scenario was
// applied, or after the moment its "after_file" was first seen to exist, on a thread of their own,
// until the platform is reset. Header-only, so that each stand-in's shared library keeps its own copy
// behind its hidden visibility.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>

namespace scenario_events {

namespace detail {

// Waits until `path` exists; false when the platform was reset meanwhile.
template <typename StillCurrent>
bool waitForFile(const std::string& path, const StillCurrent& stillCurrent) {
  while (!std::filesystem::exists(path)) {
    if (!stillCurrent()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

template <typename StillCurrent, typename Run>
void runTimedEvents(const nlohmann::json& events, const StillCurrent& stillCurrent, const Run& run,
                    const std::string& who) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::map<std::string, Clock::time_point> fileSeen;  // when each awaited file was first found
  for (const nlohmann::json& e : events) {
    Clock::time_point from = start;
    if (e.contains("after_file")) {
      const std::string path = e["after_file"].get<std::string>();
      auto seen = fileSeen.find(path);
      if (seen == fileSeen.end()) {
        if (!waitForFile(path, stillCurrent)) return;
        seen = fileSeen.emplace(path, Clock::now()).first;
      }
      from = seen->second;
    }
    std::this_thread::sleep_until(from + std::chrono::milliseconds(e.value("at_ms", 0)));
    if (!stillCurrent()) return;  // reset meanwhile
    try {
      run(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "%s scenario: event failed: %s\n", who.c_str(), ex.what());
    }
  }
}

}  // namespace detail

// Starts the events in the order of their "at_ms" (ties in the order given). `stillCurrent()` turns
// false once the platform was reset: the events left are dropped. `run(event)` carries out one; what
// it throws is printed, prefixed by `who`, and the others still run.
template <typename StillCurrent, typename Run>
void startTimedEvents(nlohmann::json events, StillCurrent stillCurrent, Run run, std::string who) {
  if (events.empty()) return;
  std::stable_sort(events.begin(), events.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return a.value("at_ms", 0) < b.value("at_ms", 0);
  });
  std::thread([events = std::move(events), stillCurrent = std::move(stillCurrent), run = std::move(run),
               who = std::move(who)] {
    try {
      detail::runTimedEvents(events, stillCurrent, run, who);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "%s scenario: events ended: %s\n", who.c_str(), ex.what());
    }
  }).detach();
}

}  // namespace scenario_events
