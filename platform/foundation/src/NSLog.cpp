/*
 * Formats one log line from the wall clock, the program's short name, the process number and the
 * kernel thread number, then writes it to standard error.
 */
#include "Foundation/NSLog.h"

#include <errno.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

void NSLog(std::string_view message) {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[64];
  const size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char milliseconds[24];
  // Microseconds become milliseconds by truncation: 456789 µs prints as ".456 ".
  std::snprintf(milliseconds, sizeof milliseconds, ".%03ld ", static_cast<long>(now.tv_usec / 1000));
  std::string line(stamp, length);
  line += milliseconds;
  line += program_invocation_short_name;
  line += '[';
  line += std::to_string(::getpid());
  line += ':';
  line += std::to_string(static_cast<long>(::syscall(SYS_gettid)));
  line += "] ";
  line.append(message);
  line.push_back('\n');
  // One write per line, so that lines of several threads never interleave.
  const char* data = line.data();
  size_t left = line.size();
  // A short write goes on from where it stopped; an interrupted call is retried, and any other
  // error drops the rest of the line.
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}
