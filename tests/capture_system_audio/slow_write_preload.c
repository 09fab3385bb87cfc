// Test-only LD_PRELOAD library: a slow disk for one folder. Every write to a regular file under
// NORVA_SLOW_WRITE_FOLDER first waits NORVA_SLOW_WRITE_US microseconds, so that background writes
// are still under way when a program is told to stop.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef ssize_t (*write_fn)(int, const void*, size_t);

static char slow_folder[PATH_MAX];
static useconds_t slow_us;

__attribute__((constructor)) static void slow_write_from_environment(void) {
  const char* folder = getenv("NORVA_SLOW_WRITE_FOLDER");
  const char* us = getenv("NORVA_SLOW_WRITE_US");
  if (!folder || !us) return;
  snprintf(slow_folder, sizeof slow_folder, "%s/", folder);
  slow_us = (useconds_t)atol(us);
}

static int in_slow_folder(int fd) {
  char link[64];
  char target[PATH_MAX];
  struct stat st;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  target[n] = '\0';
  return strncmp(target, slow_folder, strlen(slow_folder)) == 0;
}

ssize_t write(int fd, const void* data, size_t count) {
  static write_fn real_write;
  if (!real_write) real_write = (write_fn)dlsym(RTLD_NEXT, "write");
  if (slow_us > 0 && in_slow_folder(fd)) usleep(slow_us);
  return real_write(fd, data, count);
}
