// The terminate handler's lines, for what can end a process through std::terminate, and the
// handler that was installed before it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "TerminateHandler.h"
#include "easylogging++.h"

INITIALIZE_EASYLOGGINGPP

namespace {

void PreviousHandler() {
  std::fputs("previous handler ran\n", stderr);
  std::fflush(stderr);
}

// In the dying child: log lines go to standard error, where the death test reads them; the
// handler is installed twice, as when the module is registered again, over PreviousHandler.
void Terminate(const std::function<void()>& cause) {
  dup2(STDERR_FILENO, STDOUT_FILENO);
  std::set_terminate(PreviousHandler);
  norva_capture::InstallTerminateHandler();
  norva_capture::InstallTerminateHandler();
  cause();
}

TEST(TerminateHandlerDeathTest, LogsTheCauseAndTheStackThenCallsThePreviousHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    std::function<void()> cause;
    const char* lines;
  } cases[] = {
      {"a standard exception escaping a thread", [] { std::thread([] { throw std::runtime_error("boom"); }).join(); },
       "\\[terminate\\] uncaught std::runtime_error: boom"},
      // The demangled name as it is, internal namespaces included.
      {"a filesystem error",
       [] {
         std::thread([] {
           throw std::filesystem::filesystem_error("gone", std::make_error_code(std::errc::no_such_file_or_directory));
         }).join();
       },
       "\\[terminate\\] uncaught std::filesystem::__cxx11::filesystem_error: filesystem error: gone: No such file "
       "or directory"},
      {"no exception", [] { std::terminate(); }, "\\[terminate\\] std::terminate with no active exception"},
      {"another kind of exception", [] { std::thread([] { throw 42; }).join(); },
       "\\[terminate\\] uncaught non-std exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cause, at least one frame line, then the earlier handler, once.
    EXPECT_DEATH(Terminate(c.cause),
                 std::string(c.lines) + "\n(.*\n)*.*\\[terminate\\]   [^\n]+\n(.*\n)*previous handler ran\n$");
  }
}

}  // namespace
