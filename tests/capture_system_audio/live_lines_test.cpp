// The recorders' live lines: a reader that reads gets every line whole and in order, also from a
// finish that comes while lines wait; one that does not read never holds up the thread that prints,
// keeps only the newest lines waiting, and costs a finish its patience, no more.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "LiveLines.h"

namespace {

using namespace std::chrono_literals;
using norva_tools::LiveLines;

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = fds[0];
    write = fds[1];
  }
};

// Whatever the pipe holds now, without waiting.
std::string readWaiting(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::fcntl(fd, F_SETFL, flags);
  return text;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    lines.push_back(text.substr(from, end - from));
  }
  return lines;
}

class LiveLinesTest : public ::testing::Test {
 protected:
  // A writer blocked on a pipe whose reader is gone gets an error, not the end of the test process.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(LiveLinesTest, AReaderGetsEveryLineWholeAndInOrderUpToTheLast) {
  Pipe pipe;
  // Its writer thread outlives the test, as it outlives any program that prints.
  auto* lines = new LiveLines(pipe.write, 1 << 20);
  std::string received;
  std::thread reader([&] {
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe.read, buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<size_t>(n));
      std::this_thread::sleep_for(1ms);  // a slow reader
    }
  });
  std::vector<std::string> sent;
  for (int i = 0; i < 2000; ++i) sent.push_back("POWER: -" + std::to_string(i) + ".5");
  for (const std::string& line : sent) lines->push(line);
  lines->pushLast("STOPPED RECORDING");
  lines->push("after the last");
  sent.push_back("STOPPED RECORDING");
  lines->finish(LiveLines::Clock::now(), 5s);
  ::close(pipe.write);
  reader.join();
  EXPECT_EQ(linesOf(received), sent);
}

TEST_F(LiveLinesTest, AReaderThatDoesNotReadKeepsTheNewestLinesAndCostsAFinishItsPatience) {
  Pipe pipe;
  ASSERT_GT(::fcntl(pipe.write, F_SETPIPE_SZ, 4096), 0);
  while (true) {  // full, as after minutes of lines nobody read
    const int flags = ::fcntl(pipe.write, F_GETFL);
    ::fcntl(pipe.write, F_SETFL, flags | O_NONBLOCK);
    const ssize_t n = ::write(pipe.write, "#", 1);
    ::fcntl(pipe.write, F_SETFL, flags);
    if (n < 0) break;
  }
  auto* lines = new LiveLines(pipe.write, 100);
  for (int i = 0; i < 100000; ++i) lines->push("line " + std::to_string(i));
  lines->pushLast("last");
  lines->push("after the last");
  const auto asked = LiveLines::Clock::now();
  lines->finish(asked, 300ms);
  const auto waited = LiveLines::Clock::now() - asked;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 5s);
  // Read again: after the filler, at most the line the writer held and a backlog's worth of the
  // newest ones, then the last; nothing after it.
  std::string text;
  for (int tries = 0; tries < 500 && text.find("last\n") == std::string::npos; ++tries) {
    text += readWaiting(pipe.read);
    std::this_thread::sleep_for(2ms);
  }
  const std::vector<std::string> got = linesOf(text.substr(text.find_last_of('#') + 1));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "last");
  EXPECT_LE(got.size(), 100u / std::string("line 99999\n").size() + 2);
  EXPECT_EQ(got.end()[-2], "line 99999");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(readWaiting(pipe.read), "");
}

}  // namespace
