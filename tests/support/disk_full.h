// A folder with little room, for disk-full tests: a tmpfs of the given size mounted on it, or,
// where mounting is refused or NORVA_TEST_DISK=budget asks for it, the write budget of the test
// preload library (write_budget_preload.c) on the folder. Without either the test is skipped.
//
//   test_support::SmallDisk disk(64 * 1024);
//   if (disk.skipped()) return;
//   ... write into disk.path() ...
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace test_support {

class SmallDisk {
 public:
  explicit SmallDisk(uint64_t bytes) {
    const char* wanted = std::getenv("NORVA_TEST_DISK");
    std::string why;
    if (wanted == nullptr || std::string(wanted) != "budget") {
      const std::string size = "size=" + std::to_string(bytes);
      if (::mount("norva-test", folder_.path().c_str(), "tmpfs", 0, size.c_str()) == 0) {
        mounted_ = true;
        return;
      }
      why = std::string("cannot mount a small tmpfs here (") + std::strerror(errno) + ")";
    }
    setBudget_ = reinterpret_cast<SetBudget>(dlsym(RTLD_DEFAULT, "norva_write_budget_set"));
    if (setBudget_ != nullptr) {
      setBudget_(folder_.path().c_str(), static_cast<long long>(bytes));
      return;
    }
    skipped_ = true;
    skip(why + "; the write budget preload is not loaded");
  }
  ~SmallDisk() {
    if (mounted_) ::umount(folder_.path().c_str());
    if (setBudget_ != nullptr) setBudget_("", -1);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& path() const { return folder_.path(); }
  bool skipped() const { return skipped_; }

 private:
  using SetBudget = void (*)(const char*, long long);
  static void skip(const std::string& why) { GTEST_SKIP() << why; }

  TempDir folder_;
  bool mounted_ = false;
  bool skipped_ = false;
  SetBudget setBudget_ = nullptr;
};

}  // namespace test_support
