#include "OutputLines.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "LiveLines.h"

namespace norva_tools {

namespace {

// About a pipe's worth of lines waiting for a reader that does not read: minutes of level lines.
constexpr size_t kLiveBacklogBytes = 64 * 1024;
// How long the end of a process waits for a reader that takes nothing.
constexpr std::chrono::seconds kReaderPatience(2);

struct LiveOutput {
  LiveLines out{STDOUT_FILENO, kLiveBacklogBytes};
  LiveLines err{STDERR_FILENO, kLiveBacklogBytes};
};

// Never destroyed: its writer threads run until the process ends.
std::atomic<LiveOutput*> g_live{nullptr};
std::atomic<bool> g_finished{false};

void writeLine(int fd, std::string_view line) {
  if (g_finished.load()) return;
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  writeWhole(fd, text);
}

}  // namespace

void writeWhole(int fd, std::string_view text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report that the report failed
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

void printLine(std::string_view line) {
  if (LiveOutput* live = g_live.load()) {
    live->out.push(line);
  } else {
    writeLine(STDOUT_FILENO, line);
  }
}

void logError(std::string_view line) {
  if (LiveOutput* live = g_live.load()) {
    live->err.push(line);
  } else {
    writeLine(STDERR_FILENO, line);
  }
}

void printLastLine(std::string_view line) {
  if (LiveOutput* live = g_live.load()) {
    live->out.pushLast(line);
  } else {
    writeLine(STDOUT_FILENO, line);
    g_finished = true;
  }
}

void useLiveOutput() {
  if (g_live.load()) return;
  g_live = new LiveOutput;
}

void finishOutput() {
  g_finished = true;
  if (LiveOutput* live = g_live.load()) {
    // One patience for both: streams that are stuck cost it once.
    const auto from = LiveLines::Clock::now();
    live->out.finish(from, kReaderPatience);
    live->err.finish(from, kReaderPatience);
  }
}

}  // namespace norva_tools
