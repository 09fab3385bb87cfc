/*
 * Checks how SentryInstanceManagerBase picks, locks, releases and cleans up per-process report
 * folders under sentry_native_audio in a data folder. Each test builds instance folders whose
 * .norva_lock holds a chosen pid, text or link, using real child processes as live and dead
 * owners. It then calls acquireInstance, cleanup, removeLock or destruction and inspects which
 * folder became active, what each lock now holds and what was logged. Cases needing root or
 * dropped capabilities run in forked children that report back through exit codes.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>

#include "../support/files.h"
#include "../support/log_capture.h"
#include "SentryInstanceManagerMac.h"
#include "easylogging++.h"
#include "string_utils.h"

INITIALIZE_EASYLOGGINGPP

namespace fs = std::filesystem;
using namespace norva_meetings;

namespace {

std::wstring wide(const fs::path& p) { return stringToWstring(p.native()); }

// The pid of a child that has exited and been reaped: nothing runs under it any more.
pid_t deadPid() {
  // The child exits at once and is reaped, so its pid no longer names a live process, though the
  // kernel may later reuse it.
  const pid_t child = fork();
  if (child == 0) std::_Exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

struct LiveChild {
  // Forks a child that blocks in pause() until the destructor kills and reaps it, giving a pid
  // that stays alive for the object's scope.
  LiveChild() {
    pid = fork();
    if (pid == 0) {
      pause();
      std::_Exit(0);
    }
  }
  ~LiveChild() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid_t pid;
};

fs::path base(const TempDir& dir) { return dir.path() / "sentry_native_audio"; }

// Creates an instance folder and, when lock is set, a lock file with exactly that content,
// including empty or malformed text.
fs::path makeInstance(const TempDir& dir, const std::string& name, const std::optional<std::string>& lock) {
  const fs::path folder = base(dir) / name;
  fs::create_directories(folder);
  if (lock) writeFile(folder / ".norva_lock", *lock);
  return folder;
}

std::string ownPid() { return std::to_string(getpid()); }

// Makes the permission bits hold for this process even when it runs as root: drops the capabilities
// that let root past them. For a forked child only; false when the kernel refuses.
bool honourPermissionBits() {
  // Capability sets come as two 32-bit words; capability number n sits in word n/32 at bit n%32.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    const uint32_t bit = 1u << (cap % 32);
    data[cap / 32].effective &= ~bit;
    data[cap / 32].permitted &= ~bit;  // access() checks root with its permitted set
    data[cap / 32].inheritable &= ~bit;
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// Every file under `root` (links not followed) with its content, or "->target" for a link.
std::map<fs::path, std::string> snapshot(const fs::path& root) {
  std::map<fs::path, std::string> files;
  // recursive_directory_iterator does not follow directory links by default, so a linked folder is
  // recorded as a link and not walked.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_symlink()) {
      files[e.path()] = "->" + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      files[e.path()] = readFile(e.path());
    } else {
      // Directories and anything else map to "/", so their presence is compared without content.
      files[e.path()] = "/";
    }
  }
  return files;
}

}  // namespace

TEST(InstanceFolders, FirstRunCreatesAHexNamedFolderLockedWithOurPid) {
  TempDir dir("Jos\xC3\xA9");  // non-ASCII data folders must work
  auto manager = SentryInstanceManagerBase::create();
  manager->acquireInstance(wide(dir.path()));

  const fs::path active = manager->getActiveInstancePath();
  EXPECT_EQ(active.parent_path(), base(dir));
  EXPECT_TRUE(std::regex_match(active.filename().string(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(readFile(active / ".norva_lock"), ownPid());

  manager->removeLock();
  EXPECT_FALSE(fs::exists(active / ".norva_lock"));
  EXPECT_TRUE(fs::is_directory(active));  // folders stay for the SDK's pending reports
}

TEST(InstanceFolders, ReusesOnlyFoldersWithoutALiveOwner) {
  LiveChild live;
  // A lock that names neither a live other process nor us is taken over and rewritten with our
  // pid. A pid followed by one LF or CRLF still counts as live, but two line breaks make it
  // unreadable. Zero, negative and out-of-range values count as no owner.
  const struct {
    const char* name;
    std::optional<std::string> lock;
    bool reused;
  } cases[] = {
      {"dead owner", std::to_string(deadPid()), true},
      {"empty lock", std::string(""), true},
      {"text lock", std::string("not a pid"), true},
      {"no lock", std::nullopt, true},
      {"zero", std::string("0"), true},  // kill(0) would hit our own process group
      {"negative", std::string("-1"), true},
      {"out of range", std::string("4294967297"), true},
      {"live owner", std::to_string(live.pid), false},
      {"live owner, line break", std::to_string(live.pid) + "\n", false},
      {"live owner, CR LF", std::to_string(live.pid) + "\r\n", false},
      {"live owner, two line breaks", std::to_string(live.pid) + "\n\n", true},
      {"line break alone", std::string("\n"), true},
      {"our own pid", ownPid(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = makeInstance(dir, "existing", c.lock);
    auto manager = SentryInstanceManagerBase::create();
    manager->acquireInstance(wide(dir.path()));
    // Only one candidate exists, so reuse means the active path equals it. Otherwise a new folder
    // was made, and the foreign lock must be untouched.
    EXPECT_EQ(manager->getActiveInstancePath() == folder, c.reused);
    if (c.reused) {
      EXPECT_EQ(readFile(folder / ".norva_lock"), ownPid());
    } else {
      EXPECT_EQ(readFile(folder / ".norva_lock"), *c.lock);
    }
  }
}

TEST(InstanceFolders, SkipsPlainFilesAndLocksThatCannotBeWritten) {
  test_support::LogCapture capture;
  TempDir dir;
  fs::create_directories(base(dir));
  // A plain file beside the instance folders must not be picked as an instance.
  writeFile(base(dir) / "stray-file", "x");
  const fs::path odd = makeInstance(dir, "lock-is-a-folder", std::nullopt);
  // A directory where the lock file belongs makes writing it fail. The manager logs one error and
  // takes another folder.
  fs::create_directories(odd / ".norva_lock" / "inside");

  auto manager = SentryInstanceManagerBase::create();
  manager->acquireInstance(wide(dir.path()));

  const fs::path active = manager->getActiveInstancePath();
  EXPECT_NE(active, odd);
  EXPECT_NE(active, base(dir) / "stray-file");
  EXPECT_EQ(readFile(active / ".norva_lock"), ownPid());
  EXPECT_EQ(
      capture.find(el::Level::Error, "Failed to write lock file: \"" + (odd / ".norva_lock").string() + "\"").size(),
      1u);
}

TEST(InstanceFolders, TwoManagersNeverShareAFolder) {
  TempDir dir;
  auto first = SentryInstanceManagerBase::create();
  first->acquireInstance(wide(dir.path()));
  // Even if the pid in the lock no longer names a live process, the holder's flock keeps the folder.
  writeFile(first->getActiveInstancePath() / ".norva_lock", std::to_string(deadPid()));

  auto second = SentryInstanceManagerBase::create();
  second->acquireInstance(wide(dir.path()));
  EXPECT_NE(second->getActiveInstancePath(), first->getActiveInstancePath());

  // Destroying the first manager drops its lock, leaving its folder free for reuse.
  first.reset();  // releases its folder
  auto third = SentryInstanceManagerBase::create();
  third->acquireInstance(wide(dir.path()));
  EXPECT_NE(third->getActiveInstancePath(), second->getActiveInstancePath());
  int folders = 0;
  for (const auto& e : fs::directory_iterator(base(dir))) folders += e.is_directory();
  // Two folders in total: the second's, and the first's now held by the third. A fresh folder
  // would make it three.
  EXPECT_EQ(folders, 2);  // the third reused the first's folder
}

TEST(InstanceFolders, CleanupReleasesDeadOwnersOnly) {
  LiveChild live;
  TempDir dir;
  const fs::path dead = makeInstance(dir, "dead", std::to_string(deadPid()));
  const fs::path deadWithLineBreak = makeInstance(dir, "dead-line-break", std::to_string(deadPid()) + "\n");
  const fs::path alive = makeInstance(dir, "alive", std::to_string(live.pid) + "\n");
  const fs::path unlocked = makeInstance(dir, "unlocked", std::nullopt);
  const fs::path garbage = makeInstance(dir, "garbage", std::string("zzz"));

  auto manager = SentryInstanceManagerBase::create();
  manager->setFilesPath(wide(dir.path()));
  std::vector<fs::path> stale;
  // cleanup calls back once for each folder whose lock names a dead pid and removes that lock.
  // Live, unlocked and unreadable locks get no call and keep their files.
  manager->cleanup([&](const fs::path& p) { stale.push_back(p); });

  std::sort(stale.begin(), stale.end());
  EXPECT_EQ(stale, (std::vector<fs::path>{dead, deadWithLineBreak}));
  EXPECT_FALSE(fs::exists(dead / ".norva_lock"));
  EXPECT_TRUE(fs::exists(alive / ".norva_lock"));
  EXPECT_TRUE(fs::exists(garbage / ".norva_lock"));

  // An empty callback is allowed.
  writeFile(dead / ".norva_lock", std::to_string(deadPid()));
  // The lock is removed even without a callback to notify.
  manager->cleanup({});
  EXPECT_FALSE(fs::exists(dead / ".norva_lock"));
}

TEST(InstanceFolders, CleanupLeavesAFolderThatIsStillLocked) {
  TempDir dir;
  auto holder = SentryInstanceManagerBase::create();
  holder->acquireInstance(wide(dir.path()));
  const fs::path held = holder->getActiveInstancePath();
  writeFile(held / ".norva_lock", std::to_string(deadPid()));  // as if caught before writing its pid

  auto cleaner = SentryInstanceManagerBase::create();
  cleaner->setFilesPath(wide(dir.path()));
  int calls = 0;
  // The holder's flock outranks the dead pid written into its lock, so cleanup neither reports nor
  // removes it.
  cleaner->cleanup([&](const fs::path&) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(fs::exists(held / ".norva_lock"));
}

// A symbolic link standing as a lock file is never followed: neither taking a folder nor the
// clean-up writes, creates or empties what it points to, and such a folder is neither taken nor
// handed over as stale.
TEST(InstanceFolders, ALinkInPlaceOfALockIsNeverFollowed) {
  const struct {
    const char* name;
    std::optional<std::string> target;  // the content of the file linked to; nullopt: a dangling link
  } cases[] = {
      {"link to a dead owner's lock", std::to_string(deadPid())},
      {"link to an empty file", std::string("")},
      {"dangling link", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path outside = dir.path() / "precious";
    if (c.target) writeFile(outside, *c.target);
    const fs::path folder = makeInstance(dir, "linked", std::nullopt);
    // The lock is a symlink to a file outside the instance tree, or to nothing in the dangling
    // case.
    fs::create_symlink(outside, folder / ".norva_lock");

    auto manager = SentryInstanceManagerBase::create();
    manager->acquireInstance(wide(dir.path()));
    // acquireInstance must choose or create another folder rather than write through the link.
    EXPECT_NE(manager->getActiveInstancePath(), folder);
    std::vector<fs::path> stale;
    manager->cleanup([&](const fs::path& p) { stale.push_back(p); });
    EXPECT_TRUE(stale.empty());
    // Resetting releases the manager's own folder before the outside file and the link are
    // inspected, so anything written on destruction is caught too.
    manager.reset();

    EXPECT_TRUE(fs::is_symlink(folder / ".norva_lock"));
    if (c.target) {
      EXPECT_EQ(readFile(outside), *c.target);
    } else {
      // symlink_status reports whether anything at all, even a link, was created at the target
      // path.
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    }
  }
}

// A folder that may not be entered (an ordinary user's view of a folder of mode 000) is skipped with
// the start-up path's warning; the stale folders after it are still released.
TEST(InstanceFolders, CleanupSkipsAFolderItCannotEnterAndHandlesTheRest) {
  TempDir dir;
  const fs::path blocked = makeInstance(dir, "blocked", std::to_string(deadPid()));
  const std::vector<fs::path> dead = {makeInstance(dir, "dead-a", std::to_string(deadPid())),
                                      makeInstance(dir, "dead-b", std::to_string(deadPid())),
                                      makeInstance(dir, "dead-c", std::to_string(deadPid()))};
  // Mode none removes search permission, which root normally bypasses; the child below drops that
  // override.
  fs::permissions(blocked, fs::perms::none);

  // Exit-code scheme: 77 means the arrangement failed, 100 that cleanup threw, 101 that the
  // warning was missing, and any other value is the count of callbacks.
  constexpr int kCannotArrange = 77;
  const pid_t child = fork();
  if (child == 0) {
    // Capabilities are dropped only in the child, and it proceeds only if access() now really
    // denies entry to blocked.
    if (!honourPermissionBits() || ::access(blocked.c_str(), X_OK) == 0) std::_Exit(kCannotArrange);
    test_support::LogCapture capture;
    auto manager = SentryInstanceManagerBase::create();
    manager->setFilesPath(wide(dir.path()));
    int stale = 0;
    try {
      manager->cleanup([&](const fs::path&) { ++stale; });
    } catch (...) {
      std::_Exit(100);
    }
    const std::string warning = "Could not check existence of lock file: \"" + (blocked / ".norva_lock").string() +
                                "\" - Permission denied. Skipping this instance.";
    if (capture.find(el::Level::Warning, warning).size() != 1) std::_Exit(101);
    std::_Exit(stale);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Permissions are restored before any assertion, so TempDir can remove the folder even when the
  // test fails or skips.
  fs::permissions(blocked, fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannotArrange) GTEST_SKIP() << "the folder's permission bits cannot be made to hold";
  // There are three dead-* folders, so three callbacks; the blocked folder's lock survives because
  // it was never reached.
  EXPECT_EQ(WEXITSTATUS(status), 3);
  for (const fs::path& folder : dead) EXPECT_FALSE(fs::exists(folder / ".norva_lock")) << folder;
  EXPECT_TRUE(fs::exists(blocked / ".norva_lock"));
}

// A report folder that is a symbolic link (an instance folder, or the folder of all instances) is
// never taken, written through or handed to the clean-up, and what it points to stays as it was.
TEST(InstanceFolders, ALinkedReportFolderIsNeverUsed) {
  const struct {
    const char* name;
    const char* linked;               // relative to the data folder
    std::optional<std::string> lock;  // in the folder linked to
  } cases[] = {
      {"instance linked to a folder with a dead owner's lock", "sentry_native_audio/reports",
       std::to_string(deadPid())},
      {"instance linked to a folder without a lock", "sentry_native_audio/reports", std::nullopt},
      {"all instances linked to a folder holding a dead owner's one", "sentry_native_audio", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path outside = dir.path() / "elsewhere";
    fs::create_directories(outside / "old");
    writeFile(outside / "old" / ".norva_lock", std::to_string(deadPid()));
    if (c.lock) writeFile(outside / ".norva_lock", *c.lock);
    // The link sits at an instance path or replaces the whole sentry_native_audio folder. Its
    // target holds an old dead-owner lock that must stay untouched.
    const fs::path link = data / c.linked;
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(outside, link);
    // Comparing this snapshot after both cleanup and acquisition proves nothing under the target
    // was written, created or removed.
    const auto before = snapshot(outside);

    test_support::LogCapture capture;
    auto manager = SentryInstanceManagerBase::create();
    manager->setFilesPath(wide(data));
    std::vector<fs::path> stale;
    manager->cleanup([&](const fs::path& p) { stale.push_back(p); });
    manager->acquireInstance(wide(data));
    const fs::path active = manager->getActiveInstancePath();
    manager.reset();

    // A linked base leaves no active instance at all, while a linked instance folder makes
    // acquisition use a sibling. In both cases the matching warning is expected exactly twice.
    if (std::string(c.linked) == "sentry_native_audio") {
      EXPECT_TRUE(active.empty());
      EXPECT_EQ(capture.count(el::Level::Warning, "Error-report folder is a symbolic link: \"" + link.string()), 2u);
    } else {
      EXPECT_EQ(active.parent_path(), data / "sentry_native_audio");
      EXPECT_NE(active, link);
      EXPECT_EQ(capture.count(el::Level::Warning, "Instance folder is a symbolic link: \"" + link.string()), 2u);
    }
    EXPECT_TRUE(stale.empty());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(snapshot(outside), before);
  }
}

// Cleanup of a data folder with no sentry_native_audio beneath it lets filesystem_error escape
// instead of treating the folder as empty.
TEST(InstanceFolders, CleanupOfAMissingBaseFolderThrows) {
  TempDir dir;
  auto manager = SentryInstanceManagerBase::create();
  manager->setFilesPath(wide(dir.path() / "nothing-here"));
  EXPECT_THROW(manager->cleanup({}), fs::filesystem_error);
}

TEST(InstanceFolders, RemovingTheLockTwiceIsQuiet) {
  test_support::LogCapture capture;
  TempDir dir;
  auto manager = SentryInstanceManagerBase::create();
  manager->acquireInstance(wide(dir.path()));
  manager->removeLock();
  manager->removeLock();
  manager.reset();
  // An empty prefix matches every error, so no error of any kind may come from the second removal
  // or the destructor.
  EXPECT_TRUE(capture.find(el::Level::Error, "").empty());
}

TEST(InstanceFolders, ProcessLiveness) {
  SentryInstanceManagerMac manager;
  // isProcessRunning takes an unsigned pid. 0 and 0xFFFFFFFF must both count as not running,
  // though kill() would read 0 as the caller's group and -1 as every process.
  EXPECT_TRUE(manager.isProcessRunning(static_cast<uint32_t>(getpid())));
  EXPECT_FALSE(manager.isProcessRunning(static_cast<uint32_t>(deadPid())));
  EXPECT_FALSE(manager.isProcessRunning(0));
  EXPECT_FALSE(manager.isProcessRunning(0xFFFFFFFFu));
  EXPECT_EQ(manager.generateUuid().size(), 32u);
}

TEST(InstanceFolders, AnotherUsersProcessCountsAsRunning) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // Runs in a child that drops to an unprivileged id, so signalling root's pid 1 is refused; a
  // refusal must still count as alive.
  EXPECT_EXIT(
      {
        if (setuid(65534) != 0) std::_Exit(2);
        SentryInstanceManagerMac manager;
        std::_Exit(manager.isProcessRunning(1) ? 0 : 1);  // pid 1 belongs to root: kill() gives EPERM
      },
      testing::ExitedWithCode(0), "");
}
