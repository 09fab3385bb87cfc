// Carries SIGINT and SIGTERM out of their signal handler. The handler may only do what is safe
// there: it calls post(), which writes the signal's number into a pipe. A watcher thread reads the
// pipe and runs the routine, where logging and locks are allowed.
#pragma once

namespace norva_meetings {

class TerminationSignalWatcher {
 public:
  using Handler = void (*)(int signal);
  using Routine = void (*)(int signal);

  TerminationSignalWatcher() = delete;

  // Installs handler for SIGINT and SIGTERM and starts the thread that runs routine for every
  // posted signal. Does nothing while installed. Throws std::system_error when the pipe or the
  // thread cannot be had.
  static void install(Handler handler, Routine routine);
  // From the handler: async-signal-safe, leaves errno as it was.
  static void post(int signal) noexcept;
  // Gives SIGINT and SIGTERM their default actions again, then lets the thread finish the routines
  // of the signals posted before (one under way included) and joins it. Does nothing when not
  // installed.
  static void release();
};

}  // namespace norva_meetings
