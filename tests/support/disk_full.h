// A folder on a small disk, for disk-full tests: a tmpfs of the given size, or, where mounting is
// refused (or NORVA_TEST_NO_MOUNT is set), the same test run again in a child process under the
// test-only preload library that fails writes into the folder with ENOSPC once the size is used.
//
//   test_support::SmallDisk disk(64 * 1024);
//   if (disk.done()) return;  // the child ran the test (its result is checked), or it was skipped
//   ... write into disk.path() ...
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "temp_dir.h"

extern char** environ;

namespace test_support {

class SmallDisk {
 public:
  explicit SmallDisk(uint64_t bytes) {
    if (const char* dir = std::getenv("NORVA_ENOSPC_DIR")) {
      path_ = dir;  // this is the child: the preload library is in place
      return;
    }
    folder_ = std::make_unique<TempDir>();
    path_ = folder_->path();
    const std::string size = "size=" + std::to_string(bytes);
    if (std::getenv("NORVA_TEST_NO_MOUNT") == nullptr &&
        ::mount("norva-test", path_.c_str(), "tmpfs", 0, size.c_str()) == 0) {
      mounted_ = true;
      return;
    }
    runChild(bytes);
  }
  ~SmallDisk() {
    if (mounted_) ::umount(path_.c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool done() const { return done_; }

 private:
  void runChild(uint64_t bytes) {
#ifdef NORVA_ENOSPC_PRELOAD
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string("LD_PRELOAD=") + NORVA_ENOSPC_PRELOAD);
    env.push_back("NORVA_ENOSPC_DIR=" + path_.string());
    env.push_back("NORVA_ENOSPC_BYTES=" + std::to_string(bytes));
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");  // the preload comes before the sanitizer
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::vector<char*> argv = {self.data(), const_cast<char*>(filter.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test failed under the ENOSPC preload";
    done_ = true;
#else
    done_ = true;
    GTEST_SKIP() << "no small disk: mounting is refused and the test has no preload library";
#endif
  }

  std::unique_ptr<TempDir> folder_;
  std::filesystem::path path_;
  bool mounted_ = false;
  bool done_ = false;
};

}  // namespace test_support
