#include "OutputLines.h"

#include <errno.h>
#include <unistd.h>

#include <string>

namespace norva_tools {

namespace {

void writeLine(int fd, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  // One call carries the whole line; the loop only finishes a write that a pipe cut short.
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

}  // namespace

void printLine(std::string_view line) { writeLine(STDOUT_FILENO, line); }

void logError(std::string_view line) { writeLine(STDERR_FILENO, line); }

}  // namespace norva_tools
