// A file that callers read appears only when complete: it is written under a hidden name in its
// folder and then moved to its own name, which must still be free (a file there is never
// replaced).
#pragma once

#include <Foundation/NSError.h>

#include <string>

namespace avfoundation_detail {

class TemporaryOutput {
 public:
  // Creates the hidden file beside `path`; false with the error when `path` is taken or its
  // folder cannot take a file.
  bool reserve(const std::string& path, NSErrorPtr* error);
  // Removes the hidden file unless it was published.
  ~TemporaryOutput();

  const std::string& temporaryPath() const { return temporary_; }
  // Moves the hidden file to its own name; false (and the hidden file gone) when that name was
  // taken in the meantime or the move fails.
  bool publish(NSErrorPtr* error);
  void discard();

 private:
  std::string path_;
  std::string temporary_;
};

// The error of a path that is taken.
NSErrorPtr fileExistsError(const std::string& path);

}  // namespace avfoundation_detail
