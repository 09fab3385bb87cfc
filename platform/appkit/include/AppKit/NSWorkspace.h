// The running applications as AppKit's workspace lists them. On Linux they are the user's own
// processes (real user id), read from /proc or from a test-set folder of the same layout.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class NSRunningApplication {
 public:
  NSRunningApplication(pid_t pid, std::optional<std::string> name) : pid_(pid), name_(std::move(name)) {}

  pid_t processIdentifier() const { return pid_; }
  // The last path component of the process's argv[0]; none for kernel threads and processes that
  // show no arguments.
  const std::optional<std::string>& localizedName() const { return name_; }
  // One line: <NSRunningApplication: pid 12, "name"> or <NSRunningApplication: pid 12, no name>,
  // with control characters, quotes and backslashes escaped.
  std::string description() const;

 private:
  pid_t pid_;
  std::optional<std::string> name_;
};
using NSRunningApplicationPtr = std::shared_ptr<const NSRunningApplication>;

class NSWorkspace {
 public:
  static NSWorkspace& sharedWorkspace();
  // In process-number order. A process that ends during the scan is left out.
  std::vector<NSRunningApplicationPtr> runningApplications() const;

 private:
  NSWorkspace() = default;
};

// A list's description on one line: "(" + the elements' descriptions joined by ", " + ")".
std::string description(const std::vector<NSRunningApplicationPtr>& applications);

// Test controls; they change nothing unless a test calls them.
namespace appkit_sim {

// The folder read in place of /proc ("" goes back to /proc). Without a call, the environment's
// NORVA_APPKIT_PROC_ROOT names it, if set.
void setProcessRoot(const std::string& folder);

}  // namespace appkit_sim
