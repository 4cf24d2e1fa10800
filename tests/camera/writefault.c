/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Preloaded by tests: makes write() fail with a chosen errno on chosen
 * files, as a kernel does (EBUSY while a camera holds a flash LED, ENOSPC...),
 * which no plain file can do. The file named by WRITE_FAULT lists them, one
 * "ERRNO PATH" a line; writes to other files, or while that file is
 * missing, go through.
 */
#define _GNU_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef ssize_t (*WriteFunc) (int, const void *, size_t);

static int
fault_for (int fd)
{
  const char *control = getenv ("WRITE_FAULT");
  char link[64], path[4096], list[8192];
  ssize_t len, n;
  char *line, *rest = NULL;
  int cfd;

  if (!control)
    return 0;
  snprintf (link, sizeof link, "/proc/self/fd/%d", fd);
  len = readlink (link, path, sizeof path - 1);
  if (len <= 0)
    return 0;
  path[len] = '\0';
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

    if (space && strcmp (space + 1, path) == 0)
      return atoi (line);
  }
  return 0;
}

ssize_t
write (int fd, const void *buf, size_t count)
{
  static WriteFunc next;
  int err = fault_for (fd);

  if (err) {
    errno = err;
    return -1;
  }
  if (!next)
    next = (WriteFunc) dlsym (RTLD_NEXT, "write");
  return next (fd, buf, count);
}
