// Test-only: a parent that signals a program at the very moment it starts, as a careful caller
// does, with SIGINT, SIGTERM and SIGHUP blocked around the start so that the signal waits for the
// program instead of ending it before its first instruction.
//   signal_at_start <signal number> <program> [arguments...]
// The program inherits this process's standard streams; this process then ends as the program did
// (its status, or by its signal). A program still running after a minute is killed.
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static pid_t child = 0;

// A program that never ends would outlive a test that gave up on this process: it ends with it.
static void giveUp(int signal) {
  (void)signal;
  kill(child, SIGKILL);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: signal_at_start <signal number> <program> [arguments...]\n");
    return 2;
  }
  const int signal = atoi(argv[1]);
  sigset_t stops, before;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  sigprocmask(SIG_BLOCK, &stops, &before);
  // The child starts with the signals blocked, as this process has them now.
  const int rc = posix_spawn(&child, argv[2], NULL, NULL, argv + 2, environ);
  if (rc != 0) {
    fprintf(stderr, "signal_at_start: cannot start %s: %s\n", argv[2], strerror(rc));
    return 2;
  }
  kill(child, signal);
  sigprocmask(SIG_SETMASK, &before, NULL);
  struct sigaction timeUp;
  memset(&timeUp, 0, sizeof timeUp);
  timeUp.sa_handler = giveUp;
  sigaction(SIGALRM, &timeUp, NULL);
  alarm(60);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 2;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  const int ended = WTERMSIG(status);
  struct sigaction byDefault;
  memset(&byDefault, 0, sizeof byDefault);
  byDefault.sa_handler = SIG_DFL;
  sigaction(ended, &byDefault, NULL);
  sigemptyset(&stops);
  sigaddset(&stops, ended);
  sigprocmask(SIG_UNBLOCK, &stops, NULL);
  raise(ended);
  return 128 + ended;
}
