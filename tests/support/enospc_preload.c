/* Test-only preload library: a full disk where mounting a small file system is refused. Files under
 * $NORVA_ENOSPC_DIR share $NORVA_ENOSPC_BYTES bytes of room, taken by writes that make a file
 * longer (overwriting what a file already holds takes none, as on a real disk). A write that does
 * not fit writes what still fits, and a write that fits nothing fails with ENOSPC. Other files are
 * left alone. */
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

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static unsigned long long g_used;

static int underFullDir(int fd) {
  const char* dir = getenv("NORVA_ENOSPC_DIR");
  if (dir == NULL || *dir == '\0') return 0;
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  return strncmp(path, dir, strlen(dir)) == 0;
}

/* How many of `count` bytes written at `position` still fit; 0 (and errno ENOSPC) when none do. */
static size_t room(int fd, size_t count, off_t position) {
  if (count == 0 || !underFullDir(fd)) return count;
  struct stat st;
  if (fstat(fd, &st) != 0) return count;
  const char* limitText = getenv("NORVA_ENOSPC_BYTES");
  const unsigned long long limit = limitText ? strtoull(limitText, NULL, 10) : 0;
  const unsigned long long size = (unsigned long long)st.st_size;
  const unsigned long long start = position < 0 ? size : (unsigned long long)position;
  pthread_mutex_lock(&g_lock);
  const unsigned long long left = g_used < limit ? limit - g_used : 0;
  /* The file may grow to size + left; bytes below its current end cost nothing. */
  const unsigned long long reach = size + left;
  size_t allowed = start >= reach ? 0 : (reach - start < count ? (size_t)(reach - start) : count);
  const unsigned long long end = start + allowed;
  if (end > size) g_used += end - (start > size ? start : size);
  pthread_mutex_unlock(&g_lock);
  if (allowed == 0) errno = ENOSPC;
  return allowed;
}

ssize_t write(int fd, const void* buf, size_t count) {
  static ssize_t (*real)(int, const void*, size_t);
  if (real == NULL) real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  const size_t allowed = room(fd, count, lseek(fd, 0, SEEK_CUR));
  if (allowed == 0 && count != 0) return -1;
  return real(fd, buf, allowed);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  static ssize_t (*real)(int, const void*, size_t, off_t);
  if (real == NULL) real = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
  const size_t allowed = room(fd, count, offset);
  if (allowed == 0 && count != 0) return -1;
  return real(fd, buf, allowed, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) { return pwrite(fd, buf, count, offset); }

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
  static ssize_t (*real)(int, const struct iovec*, int);
  if (real == NULL) real = (ssize_t(*)(int, const struct iovec*, int))dlsym(RTLD_NEXT, "writev");
  if (!underFullDir(fd)) return real(fd, iov, iovcnt);
  /* One buffer at a time, so a partial write stops where the room ends. */
  ssize_t total = 0;
  for (int i = 0; i < iovcnt; ++i) {
    const ssize_t n = write(fd, iov[i].iov_base, iov[i].iov_len);
    if (n < 0) return total > 0 ? total : -1;
    total += n;
    if ((size_t)n < iov[i].iov_len) break;
  }
  return total;
}
