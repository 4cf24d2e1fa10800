/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Not a plug-in: a library that leaves a mark when a process loads it, a
 * line in the file that FLASHLIGHT_TEST_MARK names, so that a test sees
 * that a program loaded what it must not.
 */

#include <stdio.h>
#include <stdlib.h>

__attribute__ ((constructor))
static void
leave_mark (void)
{
  const char *mark = getenv ("FLASHLIGHT_TEST_MARK");
  FILE *file;

  if (!mark)
    return;
  file = fopen (mark, "a");
  if (!file)
    return;
  fputs ("loaded\n", file);
  fclose (file);
}
