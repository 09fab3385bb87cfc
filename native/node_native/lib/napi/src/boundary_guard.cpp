/*
 * Turns an exception caught at a boundary into one report. ReportCaughtException has
 * DescribeException build the type name (demangled, with `__` pieces dropped), any error code,
 * filesystem paths and the chain of nested causes. ReportToSentry then adds the stack from
 * exception_stack::Collect and passes the report to the reporter held in the atomic slot, if any.
 * Both must run inside the catch handler, so that Collect can match the exception being handled.
 */
#include "boundary_guard.h"

#include <cxxabi.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "exception_stack.h"

namespace norva_napi {

namespace {
// Depth limit for nested causes: at depth 8 a "(chain truncated)" line replaces the rest.
constexpr int kMaxCauses = 8;
}

// A null slot means no reporter is installed and the report is dropped.
std::atomic<ExceptionReporterFn>& exceptionReporterSlot() {
  static std::atomic<ExceptionReporterFn> slot{nullptr};
  return slot;
}

std::atomic<ReportFlusherFn>& reportFlusherSlot() {
  static std::atomic<ReportFlusherFn> slot{nullptr};
  return slot;
}

void ReportToSentry(const char* boundary, const char* type, const std::string& what,
                    const std::string& detail) noexcept {
  try {
    // Collect runs before the reporter check, so a throw record is used up even when no reporter
    // is installed.
    const exception_stack::CollectedStack stack = exception_stack::Collect();
    const BoundaryReport report{boundary, type, what.c_str(), detail.c_str(), stack.frames, stack.count, stack.origin};
    if (ExceptionReporterFn reporter = exceptionReporterSlot().load()) reporter(report);
  } catch (...) {
    // Reporting must never add a failure of its own.
  }
}

void ReportCaughtException(const char* boundary, const std::exception& e) noexcept {
  ExceptionFacts facts;
  try {
    // Describing allocates and can throw. The fallback still reports what().
    facts = DescribeException(e);
  } catch (...) {
    facts.type = "unknown";
    facts.detail.clear();
  }
  ReportToSentry(boundary, facts.type.c_str(), e.what(), facts.detail);
}

void ReportUnknownException(const char* boundary) noexcept {
  ReportToSentry(boundary, "unknown", "unknown native exception", std::string());
}

// Drops each piece between "::" that starts with "__". For example,
// "std::filesystem::__cxx11::filesystem_error" gives "std::filesystem::filesystem_error". If every
// piece is dropped, the name is returned unchanged.
std::string StripInternalNamespaces(const std::string& name) {
  std::string out;
  bool first = true;
  std::size_t start = 0;
  while (true) {
    const std::size_t sep = name.find("::", start);
    const std::string piece = name.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    if (piece.rfind("__", 0) != 0) {
      if (!first) out += "::";
      out += piece;
      first = false;
    }
    if (sep == std::string::npos) break;
    start = sep + 2;
  }
  return first ? name : out;
}

std::string ExceptionTypeName(const char* mangled) {
  if (mangled == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                        &std::free);
  // If demangling fails, the mangled name is reported as it is.
  if (status != 0 || !demangled) return mangled;
  return StripInternalNamespaces(demangled.get());
}

void AppendCauses(const std::exception& e, std::ostringstream& out, int depth) {
  if (depth >= kMaxCauses) {
    out << "\ncaused by: (chain truncated)";
    return;
  }
  const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
  // A nested_exception made outside a handler holds nothing; rethrowing it would terminate.
  if (nested == nullptr || nested->nested_ptr() == nullptr) return;
  try {
    // Rethrowing is the only way to reach the stored cause. Each level recurses with depth + 1.
    nested->rethrow_nested();
  } catch (const std::exception& cause) {
    out << "\ncaused by: " << ExceptionTypeName(typeid(cause).name()) << ": " << cause.what();
    AppendCauses(cause, out, depth + 1);
  } catch (...) {
    out << "\ncaused by: (unknown type)";
  }
}

ExceptionFacts DescribeException(const std::exception& e) {
  ExceptionFacts facts;
  facts.type = ExceptionTypeName(typeid(e).name());
  std::ostringstream detail;
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    const std::error_code& code = se->code();
    // A code of 20 in the "generic" category gives "<type> generic/20". The message goes in the
    // detail text.
    facts.type += std::string(" ") + code.category().name() + "/" + std::to_string(code.value());
    detail << "code: " << code.category().name() << "/" << code.value() << " (" << code.message() << ")";
  }
  if (const auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    if (!fe->path1().empty()) detail << "\npath1: " << fe->path1().string();
    if (!fe->path2().empty()) detail << "\npath2: " << fe->path2().string();
  }
  AppendCauses(e, detail, 0);
  facts.detail = detail.str();
  return facts;
}

}  // namespace norva_napi
