// The lines of one output stream of a program that its caller reads as they come, and that must go
// on whether or not the caller reads them (a recorder): a writer thread of its own writes them, so
// that no thread that prints ever waits for the reader. A reader that falls behind by more than
// `backlogBytes` loses the oldest lines waiting, and one that went away loses every line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace norva_tools {

class LiveLines {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the writer thread, which lives as long as the process; the object must too.
  LiveLines(int fd, size_t backlogBytes);
  LiveLines(const LiveLines&) = delete;
  LiveLines& operator=(const LiveLines&) = delete;

  // Queues `line` (a line end is added), unless the lines are finished.
  void push(std::string_view line);
  // The same for the last line: every later one is dropped.
  void pushLast(std::string_view line);
  // Drops every later line and waits until those queued are written, unless the reader has taken
  // nothing for `patience`, counted from `from` at the earliest: then it returns with them unwritten.
  void finish(Clock::time_point from, Clock::duration patience);

 private:
  void push(std::string_view line, bool last);
  void write();

  const int fd_;
  const size_t backlogBytes_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  size_t queuedBytes_ = 0;
  bool writing_ = false;   // the writer holds a line it has taken off the queue
  bool finished_ = false;  // no line is taken any more
  Clock::time_point lastWritten_;
};

}  // namespace norva_tools
