// Fatal-signal handler of the stand-in: leaves a marker file in the database folder, then lets the
// signal end the process as it would have. Only signals still at their default action are taken. Only async-signal-safe
// calls run inside the handler.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "sentry_internal.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr size_t kMaxPath = 4096;

char gMarkerPath[kMaxPath];
struct sigaction gPrevious[NSIG];
bool gHooked[NSIG];
bool gInstalled = false;

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void onFatalSignal(int sig) {
  const int fd = ::open(gMarkerPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    char line[48] = "crash signal ";
    size_t len = std::strlen(line);
    char digits[12];
    size_t d = 0;
    unsigned value = static_cast<unsigned>(sig);
    do {
      digits[d++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && d < sizeof digits);
    while (d > 0) line[len++] = digits[--d];
    line[len++] = '\n';
    writeAll(fd, line, len);
    ::close(fd);
  }
  // Hand the signal back to whoever had it before (usually the default action) and re-raise; it is
  // delivered as soon as this handler returns.
  ::sigaction(sig, &gPrevious[sig], nullptr);
  ::raise(sig);
}

}  // namespace

namespace sentry_sim::crash_marker {

void install(const std::string& markerPath) {
  if (markerPath.size() >= kMaxPath) return;
  std::memcpy(gMarkerPath, markerPath.c_str(), markerPath.size() + 1);
  if (gInstalled) return;
  struct sigaction action {};
  action.sa_handler = onFatalSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK;
  for (int sig : kSignals) {
    // A host that handles the signal itself (Node's WebAssembly trap handler uses SIGSEGV) keeps
    // it: taking it over would turn its recoverable traps into crashes.
    struct sigaction current {};
    gHooked[sig] =
        ::sigaction(sig, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL;
    if (gHooked[sig]) ::sigaction(sig, &action, &gPrevious[sig]);
  }
  gInstalled = true;
}

void uninstall() {
  if (!gInstalled) return;
  for (int sig : kSignals) {
    if (gHooked[sig]) ::sigaction(sig, &gPrevious[sig], nullptr);
    gHooked[sig] = false;
  }
  gInstalled = false;
}

}  // namespace sentry_sim::crash_marker
