/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* SO_PEERCRED */
#define _GNU_SOURCE

#include "torchled.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* The path must be shorter than sun_path so its terminating NUL fits; otherwise TOO_LONG is set. */
static gboolean
fill_address (struct sockaddr_un *address, const gchar * path,
    GError ** error)
{
  memset (address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (strlen (path) < sizeof address->sun_path) {
    strcpy (address->sun_path, path);
    return TRUE;
  }
  g_set_error (error, TORCH_LED_ERROR, TORCH_LED_ERROR_TOO_LONG, "%s is too "
      "long a path for a socket: the torch LED guard cannot listen there",
      path);
  return FALSE;
}

gchar *
torch_led_guard_socket_path (GError ** error)
{
  /* The socket sits in the folder from torch_led_private_dir(); fill_address() runs only to refuse
     a path too long to bind or connect to. */
  gchar *dir = torch_led_private_dir (error);
  gchar *path = dir ? g_build_filename (dir, TORCH_LED_GUARD_SOCKET, NULL) :
      NULL;
  struct sockaddr_un address;

  g_free (dir);
  if (path && !fill_address (&address, path, error))
    g_clear_pointer (&path, g_free);
  return path;
}

/* SO_PEERCRED gives the peer process's credentials; the peer counts only if its user ID equals
   this process's effective one, and pid is optional. */
gboolean
torch_led_guard_peer_is_user (gint fd, pid_t * pid)
{
  struct ucred peer;
  socklen_t size = sizeof peer;

  if (getsockopt (fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) < 0
      || peer.uid != geteuid ())
    return FALSE;
  if (pid)
    *pid = peer.pid;
  return TRUE;
}

gint
torch_led_guard_connect (const gchar * path, GError ** error)
{
  struct sockaddr_un address;
  gint fd, connected, err;

  if (!fill_address (&address, path, error))
    return -1;
  /* SOCK_SEQPACKET keeps each message's boundaries; with SOCK_NONBLOCK a full backlog fails at
     once with EAGAIN, which maps to WOULD_BLOCK. */
  fd = socket (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    err = errno;
    g_set_error (error, TORCH_LED_ERROR, torch_led_error_from_errno (err),
        "cannot make a socket: %s", g_strerror (err));
    return -1;
  }
  do
    connected = connect (fd, (struct sockaddr *) &address, sizeof address);
  while (connected < 0 && errno == EINTR);
  err = errno;
  if (connected < 0) {
    /* Nobody listens: no file, or one left by a guard that ended. */
    g_set_error (error, TORCH_LED_ERROR, err == ENOENT || err == ECONNREFUSED ?
        TORCH_LED_ERROR_NOT_FOUND : torch_led_error_from_errno (err), "cannot "
        "connect to %s: %s", path, g_strerror (err));
  } else if (!torch_led_guard_peer_is_user (fd, NULL)) {
    g_set_error (error, TORCH_LED_ERROR, TORCH_LED_ERROR_PERMISSION_DENIED,
        "%s is not this user's torch LED guard", path);
  } else {
    return fd;
  }
  close (fd);
  return -1;
}

gint
torch_led_guard_listen (const gchar * path, GError ** error)
{
  struct sockaddr_un address;
  /* Binding goes first to "PATH.1234" for process 1234. */
  gchar *fresh = g_strdup_printf ("%s.%d", path, (gint) getpid ());
  gint fd = -1, err = 0;

  if (fill_address (&address, fresh, error))
    fd = socket (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  /* A fill_address() failure has already set error, so errno is taken only when socket() failed. */
  if (fd < 0 && !(error && *error))
    err = errno;
  /* Bound under a name of this process's, then put in place at once: a
   * client never finds a socket that nobody listens on yet. */
  if (fd >= 0) {
    /* Clears a leftover from an earlier process with the same PID, since bind() fails on an
       existing file. */
    unlink (fresh);
    /* rename() replaces any socket file already at path in one step. */
    if (bind (fd, (struct sockaddr *) &address, sizeof address) < 0
        || listen (fd, SOMAXCONN) < 0 || rename (fresh, path) < 0)
      err = errno;
  }
  if (err) {
    g_set_error (error, TORCH_LED_ERROR, torch_led_error_from_errno (err),
        "cannot listen at %s: %s", path, g_strerror (err));
    if (fd >= 0) {
      /* The temporary name may still exist after a failed step, so it is removed before closing. */
      unlink (fresh);
      close (fd);
    }
    fd = -1;
  }
  g_free (fresh);
  return fd;
}
