// The capture addon's terminate handler: an exception that nothing caught (on any thread) leaves
// its type, message and stack in the log before the process aborts.
#pragma once

namespace norva_capture {

// Logs "[terminate] ..." lines, calls the handler installed before it, then aborts.
[[noreturn]] void logAndAbortOnTerminate();
// Installs it, keeping the earlier handler (not itself, when the module registers again).
void InstallTerminateHandler();

}  // namespace norva_capture
