/*
 * Writes output through a hidden temporary file so the final path only ever receives a finished
 * file. The constructor makes a uniquely named file beside the final path, gives it the usual
 * permissions and keeps its path in narrow and wide form. commit renames it onto the final path.
 * The destructor deletes it if commit never succeeded. refuseOutputOverInput rejects an output
 * path that is the same file as one of the inputs.
 */
#include "engine/staged_file.h"

#include <easylogging++.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "hidden_name.h"
#include "media_pipeline/file_write_errors.h"
#include "string_utils.h"

namespace fs = std::filesystem;

namespace norva_meetings {

namespace {

std::string errnoText(int errorNumber) { return std::error_code(errorNumber, std::generic_category()).message(); }

// mkstemp makes the file readable by its owner only; the output should get what any new file gets.
void giveDefaultPermissions(int fd) {
  // umask can only be read by setting it, so it is set to 0 and restored at once. With a mask of
  // 022 the file gets 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
}

}  // namespace

StagedFile::StagedFile(const std::wstring& finalPathWide) : finalFile(pathFromUtf8(wstringToString(finalPathWide))) {
  std::error_code ec;
  // Errors from the directory check are ignored, so a path that cannot be inspected is not treated
  // as a folder.
  if (!finalFile.has_filename() || fs::is_directory(finalFile, ec)) {
    throw std::runtime_error("Output path names a folder: " + stringFromPath(finalFile));
  }
  const fs::path folder = finalFile.parent_path();
  // ".<name>.XXXXXX.tmp", next to the final file.
  const std::string suffix = ".tmp";
  std::string pattern =
      stringFromPath(folder / hiddenNameBeside(folder, stringFromPath(finalFile.filename()), ".XXXXXX" + suffix));
  // mkstemps fills in the six X's in place, leaving the last four characters ".tmp", which is why
  // the pattern string is passed as writable data.
  const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) {
    // errno is saved before building the message strings, which may change it.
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
  // Removal reports into an error code, so the destructor never throws.
  fs::remove(temporaryFile, ignored);
}

void StagedFile::commit() {
  if (committed) return;
  // The temporary file sits in the same folder, so rename replaces any existing final file in one
  // step.
  if (::rename(temporaryFile.c_str(), finalFile.c_str()) != 0) {
    const int error = errno;
    throw FileWriteIOError(stringFromPath(finalFile), error, errnoText(error),
                           "Failed to move the output file in place");
  }
  // Set only after a successful rename, so a failed commit can be retried and the destructor still
  // deletes the temporary file.
  committed = true;
  LOG(INFO) << "Output file written: " << stringFromPath(finalFile);
}

void refuseOutputOverInput(const std::wstring& output, const std::vector<std::wstring>& inputs) {
  const fs::path outputFile = pathFromUtf8(wstringToString(output));
  for (const std::wstring& input : inputs) {
    std::error_code ec;  // a file that does not exist is no other file
    // A path that does not exist sets the error code and compares as not equivalent, so a new
    // output passes.
    if (fs::equivalent(outputFile, pathFromUtf8(wstringToString(input)), ec)) {
      throw std::runtime_error("Output file is one of the input files: " + stringFromPath(outputFile));
    }
  }
}

}  // namespace norva_meetings
