// The first stage of a program that must answer SIGINT, SIGTERM and SIGHUP by its own rule from the
// moment it is started. A program linked against many shared libraries spends its first tens of
// milliseconds in the dynamic loader, where no code of its own can run yet and a signal ends it by
// the default action. This stage is linked statically, so its first act comes at once: it blocks
// the signals, then replaces itself with the program (same process, arguments and environment).
// Blocked signals stay blocked across the exec and any that came meanwhile stay pending, so the
// program takes them once it is ready to.
//
// NORVA_LAUNCHED_PROGRAM is the program's path relative to the folder of this stage's file.
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// This stage's own path: the file the process runs (links resolved), else the name it was started by.
static int ownPath(char* path, size_t size, const char* argv0) {
  const ssize_t length = readlink("/proc/self/exe", path, size - 1);
  if (length > 0) {
    path[length] = '\0';
    return 1;
  }
  if (!argv0 || !strchr(argv0, '/') || strlen(argv0) >= size) return 0;
  strcpy(path, argv0);
  return 1;
}

int main(int argc, char** argv) {
  (void)argc;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigprocmask(SIG_BLOCK, &signals, NULL);

  char path[PATH_MAX];
  const char* launched = NORVA_LAUNCHED_PROGRAM;
  if (!ownPath(path, sizeof path, argv[0])) {
    fprintf(stderr, "Cannot find %s: this program's own path is unknown\n", launched);
    return 127;
  }
  const char* slash = strrchr(path, '/');
  const size_t folder = (size_t)(slash - path) + 1;
  if (folder + strlen(launched) >= sizeof path) {
    fprintf(stderr, "Cannot find %s: its path is too long\n", launched);
    return 127;
  }
  strcpy(path + folder, launched);
  execv(path, argv);
  fprintf(stderr, "Cannot start %s: %s\n", path, strerror(errno));
  return 127;
}
