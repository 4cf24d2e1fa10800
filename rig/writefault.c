/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Preloaded by tests: makes write() fail with a chosen errno on chosen
 * files, as a kernel does (EBUSY while a camera holds a flash LED, ENOSPC...),
 * which no plain file can do, and thread creation fail as it does at
 * RLIMIT_NPROC. The file named by WRITE_FAULT lists the faults, one a line:
 * "ERRNO PATH" for writes to PATH, "stop PATH" to stop the process
 * (SIGSTOP) right after each write to PATH, for a test to kill it there,
 * "threads" for every new thread. Without that file everything goes
 * through.
 */
#define _GNU_SOURCE

#include <dlfcn.h>
#include <pthread.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef ssize_t (*WriteFunc) (int, const void *, size_t);
typedef int (*CreateFunc) (pthread_t *, const pthread_attr_t *,
    void *(*) (void *), void *);

#define STOP -1

/* The errno or STOP listed for @what (a path or "threads"), or 0. */
static int
fault_for (const char *what)
{
  const char *control = getenv ("WRITE_FAULT");
  char list[8192];
  ssize_t n;
  char *line, *rest = NULL;
  int cfd;

  if (!control)
    return 0;
  cfd = open (control, O_RDONLY | O_CLOEXEC);
  if (cfd < 0)
    return 0;
  n = read (cfd, list, sizeof list - 1);
  close (cfd);
  if (n <= 0)
    return 0;
  list[n] = '\0';
  for (line = strtok_r (list, "\n", &rest); line;
      line = strtok_r (NULL, "\n", &rest)) {
    char *space = strchr (line, ' ');

    if (strcmp (line, what) == 0)
      return EAGAIN;
    if (space && strcmp (space + 1, what) == 0)
      return strncmp (line, "stop ", 5) == 0 ? STOP : atoi (line);
  }
  return 0;
}

ssize_t
write (int fd, const void *buf, size_t count)
{
  static WriteFunc next;
  char link[64], path[4096];
  ssize_t len, written;
  int err = 0;

  snprintf (link, sizeof link, "/proc/self/fd/%d", fd);
  len = readlink (link, path, sizeof path - 1);
  if (len > 0) {
    path[len] = '\0';
    err = fault_for (path);
  }
  if (err > 0) {
    errno = err;
    return -1;
  }
  if (!next)
    next = (WriteFunc) dlsym (RTLD_NEXT, "write");
  written = next (fd, buf, count);
  if (err == STOP && written >= 0)
    raise (SIGSTOP);
  return written;
}

int
pthread_create (pthread_t * thread, const pthread_attr_t * attr,
    void *(*start) (void *), void *arg)
{
  static CreateFunc next;

  if (fault_for ("threads"))
    return EAGAIN;
  if (!next)
    next = (CreateFunc) dlsym (RTLD_NEXT, "pthread_create");
  return next (thread, attr, start, arg);
}
