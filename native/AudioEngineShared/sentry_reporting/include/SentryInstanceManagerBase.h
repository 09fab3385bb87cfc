// Hands each process its own error-report database folder under <data path>/sentry_native_audio.
//
// A folder is taken while its ".norva_lock" names a running process. On top of the pid, the owner
// holds an exclusive flock on the lock file for as long as it keeps the folder, so two processes
// starting at the same moment can never claim the same folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace norva_meetings {

class SentryInstanceManagerBase {
 public:
  static std::unique_ptr<SentryInstanceManagerBase> create();

  virtual ~SentryInstanceManagerBase();
  SentryInstanceManagerBase(const SentryInstanceManagerBase&) = delete;
  SentryInstanceManagerBase& operator=(const SentryInstanceManagerBase&) = delete;

  virtual uint32_t getCurrentPid() const = 0;
  virtual bool isProcessRunning(uint32_t pid) const = 0;
  virtual std::wstring generateUuid() const = 0;

  // filesPath is a byte-widened path; nothing is created here.
  void setFilesPath(const std::wstring& filesPath);
  // setFilesPath, create the base folder, then reuse a free folder or make a new one. A base folder
  // that is a symbolic link is not used: no instance is held (getActiveInstancePath stays empty).
  void acquireInstance(const std::wstring& filesPath);
  bool tryReuseExistingInstance();
  void createNewInstance();
  std::filesystem::path getActiveInstancePath() const;
  // Releases the locks of dead owners and hands each such folder to onStale (which may be empty).
  // Folders that are symbolic links, or whose lock cannot be looked at, are skipped with a warning.
  void cleanup(const std::function<void(const std::filesystem::path&)>& onStale);
  void removeLock();

  static constexpr const char* kBaseFolderName = "sentry_native_audio";
  static constexpr const char* kLockFileName = ".norva_lock";

 protected:
  SentryInstanceManagerBase() = default;

 private:
  // Opens `lock` and takes its flock without waiting; -1 when the file cannot be opened or another
  // owner holds it.
  static int lockExclusively(const std::filesystem::path& lock);
  // Writes our pid into the locked file, replacing what was there.
  bool writeOwnPid(int fd) const;
  void releaseLock(const char* checkFailedText, const char* removeFailedText);
  // True, with a warning, when the base folder is a symbolic link.
  bool baseFolderIsLink() const;

  std::filesystem::path basePath_;
  std::filesystem::path activeInstancePath_;
  std::filesystem::path lockFilePath_;
  int lockFd_ = -1;
};

// Reads the owner pid of a lock file's content: digits, optionally ended by one line break, 1 to the
// largest pid. Anything else (empty, text, 0, negative, out of range) names no process.
bool parseLockOwner(const std::string& content, uint32_t& pid);

}  // namespace norva_meetings
