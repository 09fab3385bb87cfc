// A file URL made from a path's bytes, released when it goes out of scope.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>

namespace norva_meetings {

class FileUrl {
 public:
  explicit FileUrl(const std::string& path)
      : url(CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path.data()),
                                                    static_cast<CFIndex>(path.size()), false)) {}
  ~FileUrl() {
    if (url != nullptr) CFRelease(url);
  }
  FileUrl(const FileUrl&) = delete;
  FileUrl& operator=(const FileUrl&) = delete;

  // Null for a path that names no file (empty, or holding a NUL byte).
  CFURLRef get() const { return url; }

 private:
  CFURLRef url;
};

}  // namespace norva_meetings
