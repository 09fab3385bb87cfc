/*
 * Lines queue under a mutex and one detached writer thread per object writes them to its
 * descriptor, so push never blocks on the reader. push and finish share the condition variable
 * that the writer signals after each write.
 */
#include "LiveLines.h"

#include <algorithm>
#include <thread>

#include "OutputLines.h"

namespace norva_tools {

LiveLines::LiveLines(int fd, size_t backlogBytes) : fd_(fd), backlogBytes_(backlogBytes), lastWritten_(Clock::now()) {
  std::thread([this] { write(); }).detach();
}

void LiveLines::push(std::string_view line) { push(line, false); }

void LiveLines::pushLast(std::string_view line) { push(line, true); }

void LiveLines::push(std::string_view line, bool last) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = last;
    queuedBytes_ += text.size();
    lines_.push_back(std::move(text));
    // The newest lines tell the most; the last one always stays.
    while (queuedBytes_ > backlogBytes_ && lines_.size() > 1) {
      queuedBytes_ -= lines_.front().size();
      lines_.pop_front();
    }
  }
  changed_.notify_all();
}

void LiveLines::finish(Clock::time_point from, Clock::duration patience) {
  std::unique_lock lock(mu_);
  finished_ = true;
  for (;;) {
    if (lines_.empty() && !writing_) return;
    // The deadline moves forward with each line written, so a slow reader that keeps reading is
    // waited for, while one that took nothing for patience ends the wait.
    const Clock::time_point giveUp = std::max(lastWritten_, from) + patience;
    if (Clock::now() >= giveUp) return;
    changed_.wait_until(lock, giveUp);
  }
}

void LiveLines::write() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return !lines_.empty(); });
    std::string text = std::move(lines_.front());
    lines_.pop_front();
    queuedBytes_ -= text.size();
    writing_ = true;
    lock.unlock();
    writeWhole(fd_, text);  // waits here while the reader does not read
    lock.lock();
    writing_ = false;
    lastWritten_ = Clock::now();
    changed_.notify_all();
  }
}

}  // namespace norva_tools
