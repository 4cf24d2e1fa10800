// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef OTHERUSER_H
#define OTHERUSER_H

#include <QStringList>

/*
 * The command to put in front of a program and its arguments to run it as
 * user nobody (the test must run as root). The program, and whatever it
 * loads or starts from the build tree, keeps its path there, so the paths
 * built into the programs (the plug-ins' guard, RUNPATH) hold for nobody as
 * well. Where the build tree lies under a folder that nobody may not enter,
 * such as a 0700 home, the program runs in a mount namespace of its own in
 * which that folder is replaced by an open one that holds only the build
 * tree.
 */
QStringList nobodyCommand();

#endif // OTHERUSER_H
