// SPDX-License-Identifier: LGPL-2.1-or-later
#include "otheruser.h"

#include <QDir>

#include <sys/stat.h>

namespace {

// The outermost folder on the way to path that others may not enter; empty
// when there is none.
QString closedFolderAbove(const QString &path)
{
    QString folder;
    const QStringList names = QDir::cleanPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &name : names) {
        folder += QLatin1Char('/') + name;
        struct stat info;
        if (::stat(QFile::encodeName(folder).constData(), &info) != 0 || !(info.st_mode & S_IXOTH))
            return folder;
    }
    return {};
}

} // namespace

QStringList nobodyCommand()
{
    const QStringList setpriv = { QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"),
                                  QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups") };
    const QString tree = QStringLiteral(BUILD_TREE);
    const QString closed = closedFolderAbove(tree);
    if (closed.isEmpty())
        return setpriv;
    // The bind mount's source is the tree as the shell entered it before the
    // tmpfs hid it: "." must not be turned into a path, hence -c.
    const QString script =
            QStringLiteral("set -e; umask 022; cd \"$1\"; mount -t tmpfs -o mode=0755 other-user \"$2\";"
                           " mkdir -p \"$1\"; mount -c --bind . \"$1\"; cd \"$1\"; shift 2; exec \"$@\"");
    const QStringList inNamespace = { QStringLiteral("unshare"),
                                      QStringLiteral("--mount"),
                                      QStringLiteral("--propagation=private"),
                                      QStringLiteral("sh"),
                                      QStringLiteral("-c"),
                                      script,
                                      QStringLiteral("other-user"),
                                      tree,
                                      closed };
    return inNamespace + setpriv;
}
