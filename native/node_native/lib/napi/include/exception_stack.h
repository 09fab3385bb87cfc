// Keeps the stack of the last exception thrown by this module's own code, per thread, so that a
// boundary guard can report where an exception was thrown instead of where it was caught.
//
// The module defines the run-time's throw entry (__cxa_throw) itself with hidden visibility: only
// throws compiled into this module bind to it and are recorded; throws inside other libraries
// (libstdc++'s own filesystem code, other addons, Node) go straight to the real entry.
#pragma once

#include <cstddef>

namespace norva_napi::exception_stack {

struct CollectedStack {
  void* const* frames;  // innermost first; valid until the next recorded throw or Collect on this thread
  std::size_t count;
  const char* origin;  // "throw-site" or "catch-site"
};

inline constexpr std::size_t kMaxFrames = 48;

// Resolves the real throw entry ahead of time. Calling it again does nothing.
void Install();
// Inside a catch handler: the recorded stack when it belongs to the exception being handled, else
// the stack here. A record is handed out at most once.
CollectedStack Collect();

}  // namespace norva_napi::exception_stack
