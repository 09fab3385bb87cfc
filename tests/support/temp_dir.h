// A fresh folder under the system's temporary folder, removed with everything in it at the end.
// Shared by the C++ suites.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace test_support {

class TempDir {
 public:
  // suffix: a subfolder (for example a non-ASCII name) that path() points into.
  explicit TempDir(const std::string& suffix = "") {
    std::string pattern = (std::filesystem::temp_directory_path() / "norva-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    path_ = suffix.empty() ? root_ : root_ / suffix;
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path path_;
};

}  // namespace test_support
