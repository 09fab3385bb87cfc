/*
 * Lists the current user's processes by scanning a process folder, either /proc or a test root
 * with the same layout. Numeric entries are sorted, and a process is kept when the first number on
 * its status "Uid:" line equals the caller's real user id. Its name is the first NUL-separated
 * argument in cmdline, cut to its last path component. The root is read under a mutex, so a test
 * can switch it while another thread scans. Descriptions escape names so that each stays on one
 * line.
 */
#include <AppKit/NSWorkspace.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace {

std::mutex gRootMu;
std::optional<std::string> gRoot;  // set by a test

// A root set by a test, even "", takes precedence over the environment. "" maps to /proc, and an
// empty environment value counts as unset.
std::string processRoot() {
  std::lock_guard lock(gRootMu);
  if (gRoot) return gRoot->empty() ? "/proc" : *gRoot;
  const char* fromEnvironment = std::getenv("NORVA_APPKIT_PROC_ROOT");
  return fromEnvironment && *fromEnvironment ? fromEnvironment : "/proc";
}

// Rejects empty names and non-digit names such as "self" or ".". The value is checked after each
// digit, so "2147483648" yields none without overflowing.
std::optional<pid_t> pidOf(const char* entry) {
  if (*entry == '\0') return std::nullopt;
  long value = 0;
  for (const char* c = entry; *c; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    value = value * 10 + (*c - '0');
    if (value > 0x7FFFFFFF) return std::nullopt;
  }
  return static_cast<pid_t>(value);
}

// The real user id of the status file's "Uid:" line; none when the process is gone.
std::optional<uid_t> realUid(const std::string& folder) {
  std::ifstream status(folder + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind at position 0 is a prefix test. The first number after "Uid:" is the real uid; the
    // effective, saved and filesystem ids follow it.
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long uid = 0;
    if (fields >> uid) return static_cast<uid_t>(uid);
    return std::nullopt;
  }
  return std::nullopt;
}

// The last path component of argv[0]. `present` is false when the process is gone.
std::optional<std::string> nameOf(const std::string& folder, bool& present) {
  std::ifstream in(folder + "/cmdline", std::ios::binary);
  present = static_cast<bool>(in);
  if (!present) return std::nullopt;
  std::string arguments((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string first = arguments.substr(0, arguments.find('\0'));
  while (first.size() > 1 && first.back() == '/') first.pop_back();
  const size_t slash = first.rfind('/');
  if (slash != std::string::npos && slash + 1 < first.size()) first.erase(0, slash + 1);
  if (first.empty()) return std::nullopt;  // kernel threads and zombies show no arguments
  return first;
}

void appendEscaped(std::string& out, const std::string& text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out += ch;
    }
  }
}

}  // namespace

std::string NSRunningApplication::description() const {
  std::string text = "<NSRunningApplication: pid " + std::to_string(pid_) + ", ";
  if (name_) {
    text += '"';
    appendEscaped(text, *name_);
    text += '"';
  } else {
    text += "no name";
  }
  text += '>';
  return text;
}

NSWorkspace& NSWorkspace::sharedWorkspace() {
  static NSWorkspace workspace;
  return workspace;
}

std::vector<NSRunningApplicationPtr> NSWorkspace::runningApplications() const {
  const std::string root = processRoot();
  std::vector<pid_t> pids;
  // A root that cannot be opened yields an empty list, not an error.
  if (DIR* dir = ::opendir(root.c_str())) {
    while (const dirent* entry = ::readdir(dir))
      if (const std::optional<pid_t> pid = pidOf(entry->d_name)) pids.push_back(*pid);
    ::closedir(dir);
  }
  // readdir returns entries in no set order; sorting gives the promised process-number order.
  std::sort(pids.begin(), pids.end());
  // Compared against the real uid, to match the status line's first field.
  const uid_t user = ::getuid();
  std::vector<NSRunningApplicationPtr> applications;
  for (const pid_t pid : pids) {
    const std::string folder = root + "/" + std::to_string(pid);
    const std::optional<uid_t> owner = realUid(folder);
    if (!owner || *owner != user) continue;
    bool present = false;
    std::optional<std::string> name = nameOf(folder, present);
    if (!present) continue;  // ended between the two reads
    applications.push_back(std::make_shared<const NSRunningApplication>(pid, std::move(name)));
  }
  return applications;
}

std::string description(const std::vector<NSRunningApplicationPtr>& applications) {
  std::string text = "(";
  for (size_t i = 0; i < applications.size(); ++i) {
    if (i > 0) text += ", ";
    text += applications[i]->description();
  }
  text += ')';
  return text;
}

namespace appkit_sim {

// Storing even "" means the environment variable is no longer consulted.
void setProcessRoot(const std::string& folder) {
  std::lock_guard lock(gRootMu);
  gRoot = folder;
}

}  // namespace appkit_sim
