// An output file written under a temporary name in its own folder and moved to its final name only
// when the job that writes it has succeeded: a reader never sees a partial file, and a failed job
// neither leaves one behind nor replaces an earlier file of that name.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace norva_meetings {

class StagedFile {
 public:
  // finalPath: a byte-widened path. Creates the temporary file (empty, with the permissions a new
  // file gets), named ".<name>.XXXXXX.tmp" with <name> shortened as far as the folder's name
  // limit needs. Throws FileWriteDiskFullError when the disk is full, std::runtime_error for a final
  // path that names a folder and for other failures.
  explicit StagedFile(const std::wstring& finalPath);
  // Removes the temporary file unless it was committed.
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Where the job writes, byte-widened like the final path.
  const std::wstring& temporaryPath() const { return temporaryWide; }
  const std::filesystem::path& finalPath() const { return finalFile; }
  // Moves the file to its final name (replacing a file there). Throws FileWriteIOError.
  void commit();

 private:
  std::filesystem::path finalFile;
  std::filesystem::path temporaryFile;
  std::wstring temporaryWide;
  bool committed = false;
};

// Throws std::runtime_error when `output` names the same file as one of `inputs` (however either is
// spelled: links, "." and ".." included): writing it would destroy that input.
void refuseOutputOverInput(const std::wstring& output, const std::vector<std::wstring>& inputs);

}  // namespace norva_meetings
