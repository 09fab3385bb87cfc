#include "engine/staged_file.h"

#include <easylogging++.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <system_error>

#include "media_pipeline/file_write_errors.h"
#include "string_utils.h"

namespace fs = std::filesystem;

namespace norva_meetings {

namespace {

std::string errnoText(int errorNumber) { return std::error_code(errorNumber, std::generic_category()).message(); }

// mkstemp makes the file readable by its owner only; the output should get what any new file gets.
void giveDefaultPermissions(int fd) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
}

// The longest file name the folder takes (NAME_MAX where it cannot tell).
size_t nameLimit(const fs::path& folder) {
  const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
}

// At most `bytes` bytes of `name`, not cutting a UTF-8 character in two.
std::string cutTo(const std::string& name, size_t bytes) {
  if (name.size() <= bytes) return name;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

}  // namespace

StagedFile::StagedFile(const std::wstring& finalPathWide) : finalFile(pathFromUtf8(wstringToString(finalPathWide))) {
  std::error_code ec;
  if (!finalFile.has_filename() || fs::is_directory(finalFile, ec)) {
    throw std::runtime_error("Output path names a folder: " + stringFromPath(finalFile));
  }
  const fs::path folder = finalFile.parent_path();
  // ".<name>.XXXXXX.tmp", next to the final file; <name> is shortened where the whole would be
  // longer than the folder takes (the final name itself may be as long as it allows).
  const std::string suffix = ".tmp";
  const std::string random = ".XXXXXX";
  const size_t room = nameLimit(folder);
  const size_t fixed = 1 + random.size() + suffix.size();
  std::string name(1, '.');
  name.append(cutTo(stringFromPath(finalFile.filename()), room > fixed ? room - fixed : 0))
      .append(random)
      .append(suffix);
  std::string pattern = stringFromPath(folder / name);
  const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) {
    const int error = errno;
    const std::string context = "Failed to create a temporary file for " + stringFromPath(finalFile);
    if (error == ENOSPC) throw FileWriteDiskFullError(stringFromPath(finalFile), context);
    throw std::runtime_error(context + ": " + errnoText(error));
  }
  giveDefaultPermissions(fd);
  ::close(fd);
  temporaryFile = pattern;
  temporaryWide = stringToWstring(pattern);
}

StagedFile::~StagedFile() {
  if (committed) return;
  std::error_code ignored;
  fs::remove(temporaryFile, ignored);
}

void StagedFile::commit() {
  if (committed) return;
  if (::rename(temporaryFile.c_str(), finalFile.c_str()) != 0) {
    const int error = errno;
    throw FileWriteIOError(stringFromPath(finalFile), error, errnoText(error),
                           "Failed to move the output file in place");
  }
  committed = true;
  LOG(INFO) << "Output file written: " << stringFromPath(finalFile);
}

void refuseOutputOverInput(const std::wstring& output, const std::vector<std::wstring>& inputs) {
  const fs::path outputFile = pathFromUtf8(wstringToString(output));
  for (const std::wstring& input : inputs) {
    std::error_code ec;  // a file that does not exist is no other file
    if (fs::equivalent(outputFile, pathFromUtf8(wstringToString(input)), ec)) {
      throw std::runtime_error("Output file is one of the input files: " + stringFromPath(outputFile));
    }
  }
}

}  // namespace norva_meetings
