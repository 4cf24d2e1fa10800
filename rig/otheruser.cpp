// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "otheruser.h"

#include <QDir>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr QFile::Permissions Open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
        | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

// The files of the build tree that another user runs or loads, at their
// places in a folder that everyone may enter and read.
class BuildTreeCopy
{
public:
    BuildTreeCopy()
        : m_dir(QStringLiteral("/tmp/other-user-XXXXXX"))
    {
        if (!m_dir.isValid() || !QFile::setPermissions(m_dir.path(), Open)) {
            qWarning("cannot make a folder for another user: %s", qPrintable(m_dir.errorString()));
            return;
        }
        const QDir tree(QStringLiteral(BUILD_TREE));
        const QStringList needed = QStringLiteral(OTHER_USER_NEEDS).split(QLatin1Char(':'), Qt::SkipEmptyParts);
        for (const QString &file : needed) {
            const QString relative = tree.relativeFilePath(file);
            const QString copy = m_dir.filePath(relative);
            // Each folder on the way open too; a library's link is copied as the file it names.
            if (!QDir(m_dir.path()).mkpath(QFileInfo(relative).path()) || !QFile::copy(file, copy)
                || !QFile::setPermissions(copy, Open)) {
                qWarning("cannot copy %s for another user", qPrintable(file));
                return;
            }
            for (QString folder = QFileInfo(copy).path(); folder != m_dir.path(); folder = QFileInfo(folder).path())
                QFile::setPermissions(folder, Open);
        }
        // Nobody's runtime folder, as logind makes one for a session.
        const QByteArray runtime = QFile::encodeName(m_dir.filePath(QStringLiteral("runtime")));
        if (mkdir(runtime.constData(), 0700) != 0 || chown(runtime.constData(), 65534, 65534) != 0) {
            qWarning("cannot make a runtime folder for another user");
            return;
        }
        m_ready = true;
    }

    // Empty if the copy failed.
    QString path() const { return m_ready ? m_dir.path() : QString(); }

private:
    QTemporaryDir m_dir;
    bool m_ready = false;
};

} // namespace

QStringList nobodyCommand()
{
    static const BuildTreeCopy copy;
    // The paths are turned by bash's own substitution, so that no character
    // in them means anything; the program starts in the copy's root.
    const QString script =
            QStringLiteral("from=$1/ to=$2/; shift 2; [ \"$to\" != / ] && cd \"$to\" || exit 127;"
                           " export XDG_RUNTIME_DIR=$(mktemp -d \"${to}runtime/session-XXXXXX\") || exit 127;"
                           " while IFS= read -r -d '' entry; do"
                           "  name=${entry%%=*}; value=${entry#*=};"
                           "  [[ $value == *\"$from\"* ]] && export \"$name=${value//\"$from\"/$to}\";"
                           " done < <(env -0);"
                           " command=(); for argument; do command+=(\"${argument//\"$from\"/$to}\"); done;"
                           " exec \"${command[@]}\"");
    return { QStringLiteral("setpriv"),
             QStringLiteral("--reuid=65534"),
             QStringLiteral("--regid=65534"),
             QStringLiteral("--clear-groups"),
             QStringLiteral("bash"),
             QStringLiteral("-c"),
             script,
             QStringLiteral("other-user"),
             QStringLiteral(BUILD_TREE),
             copy.path() };
}
