/*
 * Replaces the process's terminate handler with one that logs what ended the process: the type and
 * message of the active exception (found by rethrowing it), or that there was none, then up to 64
 * stack frames. It then hands over to whatever handler was installed before it and aborts.
 * Installing again keeps the first remembered handler, so the handler never ends up calling
 * itself.
 */
#include "TerminateHandler.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "easylogging++.h"

namespace norva_capture {

namespace {

// Atomic because terminate may run on any thread while a later module registration stores into it.
std::atomic<std::terminate_handler> g_previousTerminateHandler{nullptr};

// The demangled name as the run-time library gives it, internal namespaces and all; the raw name
// when it cannot be demangled.
std::string DemangledName(const char* mangled) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                              &std::free);
  // A status of 0 with a non-null buffer is the only success case; anything else falls back to the
  // mangled text.
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

}  // namespace

void logAndAbortOnTerminate() {
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      LOG(ERROR) << "[terminate] uncaught " << DemangledName(typeid(e).name()) << ": " << e.what();
    } catch (...) {
      LOG(ERROR) << "[terminate] uncaught non-std exception";
    }
  } else {
    LOG(ERROR) << "[terminate] std::terminate with no active exception";
  }
  void* frames[64];
  const int count = backtrace(frames, 64);
  if (char** symbols = backtrace_symbols(frames, count)) {
    for (int i = 0; i < count; ++i) LOG(ERROR) << "[terminate]   " << symbols[i];
    std::free(symbols);
  }
  // The earlier handler may end the process itself; the abort below covers one that returns.
  if (const std::terminate_handler previous = g_previousTerminateHandler.load()) previous();
  std::abort();
}

void InstallTerminateHandler() {
  const std::terminate_handler previous = std::set_terminate(logAndAbortOnTerminate);
  // Re-registering the module would otherwise store this handler as its own predecessor and
  // recurse forever.
  if (previous != logAndAbortOnTerminate) g_previousTerminateHandler.store(previous);
}

}  // namespace norva_capture
