// Test-only LD_PRELOAD library: while the file named by NORVA_NO_THREAD_FLAG exists, every new
// thread fails to start with EAGAIN, as when a process has run out of threads.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static create_fn real = NULL;
  if (real == NULL) real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
  const char* flag = getenv("NORVA_NO_THREAD_FLAG");
  if (flag != NULL && access(flag, F_OK) == 0) return EAGAIN;
  return real(thread, attr, start, arg);
}
