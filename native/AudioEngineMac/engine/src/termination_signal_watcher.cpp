#include "engine/termination_signal_watcher.h"

#include <easylogging++.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace norva_meetings {

namespace {

constexpr unsigned char kQuit = 0;  // no signal has the number 0

std::mutex lifecycleMutex;  // install and release
bool installed = false;
// Made once and never closed: a handler running on another thread may write at any moment.
int pipeFds[2] = {-1, -1};
// Never destroyed: a process that ends without release must not abort on a joinable thread.
std::thread* watcher = nullptr;

void makePipe() {
  if (pipeFds[0] >= 0) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  // A handler never blocks: with the pipe full the signal is lost, but its stop flag is set.
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  pipeFds[0] = fds[0];
  pipeFds[1] = fds[1];
}

void watch(TerminationSignalWatcher::Routine routine) {
  for (;;) {
    unsigned char signal = kQuit;
    const ssize_t n = read(pipeFds[0], &signal, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || signal == kQuit) return;
    try {
      routine(signal);
    } catch (const std::exception& e) {
      LOG(ERROR) << "Handling termination signal " << static_cast<int>(signal) << " failed: " << e.what();
    } catch (...) {
      LOG(ERROR) << "Handling termination signal " << static_cast<int>(signal) << " failed";
    }
  }
}

void setAction(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

void TerminationSignalWatcher::install(Handler handler, Routine routine) {
  std::lock_guard lock(lifecycleMutex);
  if (installed) return;
  makePipe();
  delete watcher;  // a joined thread from an earlier install, or none
  watcher = new std::thread(watch, routine);
  setAction(handler);
  installed = true;
}

void TerminationSignalWatcher::post(int signal) noexcept {
  const int savedErrno = errno;
  const auto byte = static_cast<unsigned char>(signal);
  if (pipeFds[1] >= 0) (void)!write(pipeFds[1], &byte, 1);
  errno = savedErrno;
}

void TerminationSignalWatcher::release() {
  std::lock_guard lock(lifecycleMutex);
  if (!installed) return;
  setAction(SIG_DFL);
  // Behind every signal posted so far, so the thread runs their routines first.
  bool quitPosted = false;
  for (;;) {
    const ssize_t n = write(pipeFds[1], &kQuit, 1);
    if (n == 1) {
      quitPosted = true;
      break;
    }
    if (n < 0 && errno != EINTR && errno != EAGAIN) break;
    std::this_thread::yield();
  }
  if (quitPosted) {
    watcher->join();
  } else {
    LOG(ERROR) << "The termination signal watcher cannot be told to end; it is left running.";
    watcher->detach();
  }
  installed = false;
}

}  // namespace norva_meetings
