// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include <resourcepolicy/resourceset.h>

#include <QCoreApplication>
#include <QTextStream>

// Built against an installed libresourceqt: prints the Qt it runs on and the
// resource set's class, so that a mix of two Qt versions shows.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream(stdout) << qVersion() << ' ' << ResourcePolicy::ResourceSet::staticMetaObject.className() << '\n';
    return 0;
}
