#include "SentryInstanceManagerBase.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <iomanip>
#include <sstream>
#include <string_view>

#include "easylogging++.h"
#include "string_utils.h"

namespace fs = std::filesystem;

namespace norva_meetings {

namespace {

std::string quoted(const fs::path& p) {
  std::ostringstream out;
  out << std::quoted(stringFromPath(p));
  return out.str();
}

// Lock files are opened only as what they are: O_NOFOLLOW, so that a symbolic link put in a lock's
// place is never followed to a file elsewhere (it fails with ELOOP), and O_NONBLOCK, so that opening
// a FIFO does not wait for a writer that never comes. What is not a regular file is then refused.
constexpr int kLockOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The start of a regular file.
std::string readSmallFile(const fs::path& p, bool& ok) {
  ok = false;
  const int fd = ::open(p.c_str(), O_RDONLY | kLockOpenFlags);
  if (fd < 0) return {};
  struct stat info {};
  std::string content(64, '\0');
  ssize_t got = -1;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    do {
      got = ::read(fd, content.data(), content.size());
    } while (got < 0 && errno == EINTR);
  }
  ::close(fd);
  if (got < 0) return {};
  ok = true;
  content.resize(static_cast<size_t>(got));
  return content;
}

// Whether `lock` exists, in `exists`; false, with a warning, when that cannot be told (a folder that
// may not be entered): such a folder is skipped, never an end to the walk over the others.
bool lockStatusKnown(const fs::path& lock, bool& exists) {
  std::error_code ec;
  exists = fs::exists(lock, ec);
  if (!ec) return true;
  LOG(WARNING) << "Could not check existence of lock file: " << quoted(lock) << " - " << ec.message()
               << ". Skipping this instance.";
  return false;
}

// A folder that is a symbolic link leads outside the data path: taking it would write our lock and
// reports there, and the clean-up would remove a lock there. It is skipped, as linked locks are.
bool skipLinkedInstance(const fs::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_symlink(ec)) return false;
  LOG(WARNING) << "Instance folder is a symbolic link: " << quoted(entry.path()) << ". Skipping this instance.";
  return true;
}

}  // namespace

bool parseLockOwner(const std::string& content, uint32_t& pid) {
  // Owners written by hand or by other tools often end the number with one line break.
  std::string_view digits = content;
  if (digits.ends_with("\r\n")) {
    digits.remove_suffix(2);
  } else if (digits.ends_with('\n')) {
    digits.remove_suffix(1);
  }
  if (digits.empty() || digits.size() > 10) return false;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // kill() treats 0 and negative numbers as process groups; no pid is larger than INT_MAX.
  if (value == 0 || value > static_cast<uint64_t>(INT_MAX)) return false;
  pid = static_cast<uint32_t>(value);
  return true;
}

SentryInstanceManagerBase::~SentryInstanceManagerBase() {
  releaseLock("Failed to check if lock file exists in destructor: ", "Failed to remove lock file in destructor: ");
}

void SentryInstanceManagerBase::setFilesPath(const std::wstring& filesPath) {
  basePath_ = pathFromUtf8(wstringToString(filesPath)) / kBaseFolderName;
}

void SentryInstanceManagerBase::acquireInstance(const std::wstring& filesPath) {
  setFilesPath(filesPath);
  if (baseFolderIsLink()) return;  // no instance: the reporter stays off
  fs::create_directories(basePath_);
  if (!tryReuseExistingInstance()) createNewInstance();
}

bool SentryInstanceManagerBase::baseFolderIsLink() const {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(basePath_, ec))) return false;
  LOG(WARNING) << "Error-report folder is a symbolic link: " << quoted(basePath_) << ". It is not used.";
  return true;
}

int SentryInstanceManagerBase::lockExclusively(const fs::path& lock) {
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | kLockOpenFlags, 0644);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool SentryInstanceManagerBase::writeOwnPid(int fd) const {
  const std::string pid = std::to_string(getCurrentPid());
  if (::ftruncate(fd, 0) != 0) return false;
  return ::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
}

bool SentryInstanceManagerBase::tryReuseExistingInstance() {
  for (const fs::directory_entry& entry : fs::directory_iterator(basePath_)) {
    if (skipLinkedInstance(entry) || !entry.is_directory()) continue;
    const fs::path lock = entry.path() / kLockFileName;

    bool exists = false;
    if (!lockStatusKnown(lock, exists)) continue;
    if (exists) {
      std::error_code ec;
      const auto size = fs::file_size(lock, ec);
      if (!ec && size != 0) {
        bool readable = false;
        const std::string content = readSmallFile(lock, readable);
        uint32_t owner = 0;
        if (readable && parseLockOwner(content, owner) && isProcessRunning(owner)) continue;
      }
    }

    const int fd = lockExclusively(lock);
    if (fd < 0) {
      if (errno == EWOULDBLOCK) continue;  // claimed by a live process a moment ago
      LOG(ERROR) << "Failed to write lock file: " << quoted(lock);
      continue;
    }
    if (!writeOwnPid(fd)) {
      ::close(fd);
      LOG(ERROR) << "Failed to write lock file: " << quoted(lock);
      continue;
    }
    releaseLock("Failed to check if lock file exists: ", "Failed to remove lock file: ");
    lockFd_ = fd;
    activeInstancePath_ = entry.path();
    lockFilePath_ = lock;
    return true;
  }
  return false;
}

void SentryInstanceManagerBase::createNewInstance() {
  fs::path folder;
  do {
    folder = basePath_ / pathFromUtf8(wstringToString(generateUuid()));
  } while (fs::exists(folder));
  fs::create_directory(folder);

  const fs::path lock = folder / kLockFileName;
  releaseLock("Failed to check if lock file exists: ", "Failed to remove lock file: ");
  lockFilePath_ = lock;
  activeInstancePath_ = folder;
  const int fd = lockExclusively(lock);
  if (fd < 0 || !writeOwnPid(fd)) {
    if (fd >= 0) ::close(fd);
    LOG(ERROR) << "Failed to write lock file: " << quoted(lock);
    return;
  }
  lockFd_ = fd;
}

fs::path SentryInstanceManagerBase::getActiveInstancePath() const { return activeInstancePath_; }

void SentryInstanceManagerBase::cleanup(const std::function<void(const fs::path&)>& onStale) {
  if (baseFolderIsLink()) return;
  for (const fs::directory_entry& entry : fs::directory_iterator(basePath_)) {
    if (skipLinkedInstance(entry)) continue;
    const fs::path lock = entry.path() / kLockFileName;
    bool exists = false;
    if (!lockStatusKnown(lock, exists) || !exists) continue;
    bool readable = false;
    const std::string content = readSmallFile(lock, readable);
    uint32_t owner = 0;
    if (!readable || !parseLockOwner(content, owner) || isProcessRunning(owner)) continue;
    // A process may have just claimed the folder and not yet written its pid: its flock says so.
    const int fd = lockExclusively(lock);
    if (fd < 0) continue;
    std::error_code ignored;
    fs::remove(lock, ignored);
    ::close(fd);
    if (onStale) onStale(entry.path());
  }
}

void SentryInstanceManagerBase::removeLock() {
  releaseLock("Failed to check if lock file exists: ", "Failed to remove lock file: ");
}

void SentryInstanceManagerBase::releaseLock(const char* checkFailedText, const char* removeFailedText) {
  if (!lockFilePath_.empty()) {
    std::error_code ec;
    const bool exists = fs::exists(lockFilePath_, ec);
    if (ec) {
      LOG(ERROR) << checkFailedText << quoted(lockFilePath_) << " - " << ec.message();
    } else if (exists && !fs::remove(lockFilePath_, ec) && ec) {
      LOG(ERROR) << removeFailedText << quoted(lockFilePath_) << " - " << ec.message();
    }
  }
  // Unlocked only after the file is gone, so nobody can take it over in between.
  if (lockFd_ >= 0) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
}

}  // namespace norva_meetings
