// Test-only LD_PRELOAD library: a disk with little free space for one folder, for machines where
// the disk-full tests cannot mount a small tmpfs. Writes that would grow files in that folder past
// the budget are cut short and then fail with ENOSPC, as on a full disk; rewriting bytes a file
// already has costs nothing. The tests set it with norva_write_budget_set(folder, bytes), or a
// program under test takes it from NORVA_WRITE_BUDGET_FOLDER and NORVA_WRITE_BUDGET_BYTES at load;
// a negative budget means no limit (the default). NORVA_WRITE_BUDGET_ERRNO makes the failing writes
// report another error number (EIO, say) than ENOSPC.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*writev_fn)(int, const struct iovec*, int);

static pthread_mutex_t budget_mutex = PTHREAD_MUTEX_INITIALIZER;
static char budget_folder[PATH_MAX];
static long long budget_bytes = -1;
static int budget_errno = ENOSPC;

void norva_write_budget_set(const char* folder, long long bytes) {
  pthread_mutex_lock(&budget_mutex);
  snprintf(budget_folder, sizeof budget_folder, "%s/", folder ? folder : "");
  budget_bytes = bytes;
  pthread_mutex_unlock(&budget_mutex);
}

__attribute__((constructor)) static void norva_write_budget_from_environment(void) {
  const char* folder = getenv("NORVA_WRITE_BUDGET_FOLDER");
  const char* bytes = getenv("NORVA_WRITE_BUDGET_BYTES");
  const char* error = getenv("NORVA_WRITE_BUDGET_ERRNO");
  if (folder && bytes) norva_write_budget_set(folder, atoll(bytes));
  if (error && atoi(error) > 0) budget_errno = atoi(error);
}

// How many of `count` bytes written at fd's position may go to the file; takes them from the budget.
static size_t take_budget(int fd, size_t count) {
  size_t allowed = count;
  pthread_mutex_lock(&budget_mutex);
  if (budget_bytes >= 0 && count > 0) {
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    struct stat st;
    const off_t position = lseek(fd, 0, SEEK_CUR);
    if (n > 0 && (target[n] = '\0', strncmp(target, budget_folder, strlen(budget_folder)) == 0) &&
        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && position >= 0) {
      long long growth = (long long)position + (long long)count - (long long)st.st_size;
      if (growth < 0) growth = 0;
      if (growth > budget_bytes) {
        allowed = count - (size_t)(growth - budget_bytes);
        growth = budget_bytes;
      }
      budget_bytes -= growth;
    }
  }
  pthread_mutex_unlock(&budget_mutex);
  return allowed;
}

ssize_t write(int fd, const void* data, size_t count) {
  static write_fn real_write;
  if (!real_write) real_write = (write_fn)dlsym(RTLD_NEXT, "write");
  const size_t allowed = take_budget(fd, count);
  if (allowed == 0 && count > 0) {
    errno = budget_errno;
    return -1;
  }
  return real_write(fd, data, allowed);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  static writev_fn real_writev;
  if (!real_writev) real_writev = (writev_fn)dlsym(RTLD_NEXT, "writev");
  if (count <= 0 || count > IOV_MAX) return real_writev(fd, iov, count);
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  size_t allowed = take_budget(fd, total);
  if (allowed == 0 && total > 0) {
    errno = budget_errno;
    return -1;
  }
  struct iovec cut[IOV_MAX];
  int used = 0;
  for (int i = 0; i < count && allowed > 0; ++i, ++used) {
    cut[i] = iov[i];
    if (cut[i].iov_len > allowed) cut[i].iov_len = allowed;
    allowed -= cut[i].iov_len;
  }
  return real_writev(fd, cut, used);
}
