// File URLs as the stand-ins take them: a local path and nothing else (no other schemes, no
// percent-encoding, no resolving of links or "..").
#pragma once

#include <string>
#include <utility>

class NSURL {
 public:
  static NSURL fileURLWithPath(std::string path) { return NSURL(std::move(path)); }

  const std::string& path() const { return path_; }

 private:
  explicit NSURL(std::string path) : path_(std::move(path)) {}
  std::string path_;
};
