// What a guarded boundary does with a native exception: describe it, hand it with its saved stack
// to the process's boundary reporter, and never let it go further. Node-API-free, so native threads
// and tests use it directly; napi_guard.h builds the JavaScript side on top.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <sstream>
#include <string>

namespace norva_napi {

// Every pointer is borrowed and valid only during the reporter call.
struct BoundaryReport {
  const char* boundary;
  const char* type;
  const char* what;
  const char* detail;
  void* const* frames;
  std::size_t frameCount;
  const char* stackOrigin;
};

struct ExceptionFacts {
  std::string type;
  std::string detail;
};

using ExceptionReporterFn = void (*)(const BoundaryReport&);
using ReportFlusherFn = void (*)();

// Process-wide (per module) slots, empty until an initializer fills them.
std::atomic<ExceptionReporterFn>& exceptionReporterSlot();
std::atomic<ReportFlusherFn>& reportFlusherSlot();

// Call inside the catch handler: it takes the stack saved for the exception being handled.
void ReportToSentry(const char* boundary, const char* type, const std::string& what,
                    const std::string& detail) noexcept;

// Readable type (with " category/code" for system errors) and a detail text with the error code,
// filesystem paths and up to eight nested causes.
ExceptionFacts DescribeException(const std::exception& e);
std::string ExceptionTypeName(const char* mangled);
void AppendCauses(const std::exception& e, std::ostringstream& out, int depth);
std::string StripInternalNamespaces(const std::string& name);

// Reports a std::exception; the description falling over must not stop the report.
void ReportCaughtException(const char* boundary, const std::exception& e) noexcept;
// Reports an exception that is no std::exception.
void ReportUnknownException(const char* boundary) noexcept;

// Runs `body` on a native thread; an exception is reported and swallowed. True when the body
// returned normally.
template <typename Body>
bool RunGuardedThread(const char* boundary, Body&& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    ReportCaughtException(boundary, e);
  } catch (...) {
    ReportUnknownException(boundary);
  }
  return false;
}

}  // namespace norva_napi
