// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef OTHERUSER_H
#define OTHERUSER_H

#include <QStringList>

/*
 * The command to put in front of a program and its arguments to run it as
 * user nobody (the test must run as root).
 *
 * The build tree may lie under a folder that nobody may not enter, such as
 * a 0700 home. So the programs and libraries that nobody runs are copied,
 * once per test process, into a fresh folder under /tmp that keeps the
 * tree's layout and goes away when the test process ends; the command runs
 * the copy. Every path into the build tree, in the arguments and in the
 * environment, is turned into the same path in the copy. The programs find
 * their libraries relative to themselves, and the camera plug-in its guard.
 * Like a user logged in, nobody has a runtime folder of its own there
 * ($XDG_RUNTIME_DIR).
 */
QStringList nobodyCommand();

#endif // OTHERUSER_H
