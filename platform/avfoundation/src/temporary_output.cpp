#include "temporary_output.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <random>

#include "track_content.h"

namespace avfoundation_detail {

namespace {

constexpr size_t kSuffixLength = 10;

std::string randomSuffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix(kSuffixLength, '0');
  for (char& c : suffix) c = kDigits[generator() % (sizeof kDigits - 1)];
  return suffix;
}

// Moves `from` to `to` unless `to` exists, atomically where the file system can.
int moveWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the flag: a hard link fails on an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// The longest file name the folder takes (NAME_MAX where it cannot tell), and no longer than what
// is left of the longest path (its terminating NUL counted) once the folder and a separator are in it.
size_t nameLimit(const std::filesystem::path& folder) {
  const char* where = folder.empty() ? "." : folder.c_str();
  const long nameMax = ::pathconf(where, _PC_NAME_MAX);
  size_t room = nameMax > 0 ? static_cast<size_t>(nameMax) : NAME_MAX;
  if (!folder.empty()) {
    const long pathMax = ::pathconf(where, _PC_PATH_MAX);
    const size_t pathRoom = (pathMax > 0 ? static_cast<size_t>(pathMax) : PATH_MAX) - 1;
    const size_t used = folder.native().size() + 1;
    room = std::min(room, pathRoom > used ? pathRoom - used : 0);
  }
  return room;
}

// At most `bytes` bytes of `text`, not cutting a UTF-8 character in two.
std::string cutTo(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

NSErrorPtr fileExistsError(const std::string& path) {
  return avError(AVErrorFileAlreadyExists, "A file already exists at " + path);
}

bool TemporaryOutput::reserve(const std::string& path, NSErrorPtr* error) {
  path_ = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    *error = fileExistsError(path);
    return false;
  }
  const std::filesystem::path target(path);
  // ".<stem>-<pid>-<random><extension>": the extension stays last (muxers look at it), and the
  // stem gives way where the whole would be longer than the folder takes.
  const std::string tag = '-' + std::to_string(::getpid()) + '-';
  const size_t room = nameLimit(target.parent_path());
  const size_t fixed = 1 + tag.size() + kSuffixLength;
  const std::string extension = cutTo(target.extension().string(), room > fixed ? room - fixed : 0);
  const size_t stemRoom = room > fixed + extension.size() ? room - fixed - extension.size() : 0;
  const std::string name = '.' + cutTo(target.stem().string(), stemRoom) + tag;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = (target.parent_path() / (name + randomSuffix() + extension)).string();
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      temporary_ = candidate;
      return true;
    }
    if (errno != EEXIST) break;
  }
  *error = avError(AVErrorUnknown, "The file cannot be written at " + path + ": " + std::strerror(errno));
  return false;
}

TemporaryOutput::~TemporaryOutput() { discard(); }

bool TemporaryOutput::publish(NSErrorPtr* error) {
  const int rc = moveWithoutReplacing(temporary_, path_);
  if (rc == 0) {
    temporary_.clear();
    return true;
  }
  discard();
  *error = rc == EEXIST ? fileExistsError(path_)
                        : avError(AVErrorUnknown, "The file could not be saved at " + path_ + ": " + std::strerror(rc));
  return false;
}

void TemporaryOutput::discard() {
  if (temporary_.empty()) return;
  ::unlink(temporary_.c_str());
  temporary_.clear();
}

}  // namespace avfoundation_detail
