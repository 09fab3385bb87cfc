// Test controls of the error-reporting stand-in. They change nothing unless a test calls them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sentry_sim {

// File in the database folder that receives one JSON line per captured event.
inline constexpr const char* kEventsFileName = "events.jsonl";
// File in the database folder that the crash handler writes before the process dies.
inline constexpr const char* kCrashMarkerName = "crash.marker";

struct OptionsSnapshot {
  std::string dsn;
  std::string release;
  std::string databasePath;
  std::string handlerPath;
  std::vector<std::string> attachments;
  bool debug = false;
  bool crashBackend = true;
};

// Make the next sentry_init calls return `result` (non-zero: fail) until cleared with std::nullopt.
// Without it, the environment variable NORVA_SIM_SENTRY_INIT_RESULT (an integer) does the same for
// black-box tests of whole programs.
void forceInitResult(std::optional<int> result);
// Events captured since the last reset, as the JSON lines written to the events file.
std::vector<std::string> events();
// Options of the last sentry_init call, successful or not.
std::optional<OptionsSnapshot> lastOptions();
int initCount();   // successful inits
int closeCount();  // close calls that matched an init
int flushCount();
bool isActive();
// Back to a fresh process: closes everything, removes the crash handler, clears counters and events.
void reset();

}  // namespace sentry_sim
