// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef RESOURCEPOLICY_TEST_CHILD_H
#define RESOURCEPOLICY_TEST_CHILD_H

#include <QProcess>
#include <QStringList>
#include <QTest>

#include <cstdio>

/*
 * One of the project's programs run by a test, with the lines it has printed
 * so far. Its standard error goes to the test's, to explain failures; or,
 * with keepErrors, it is kept in `errors` too (read only while the test's
 * event loop runs: a child that logs much would then stall in between).
 */
struct Child
{
    Child(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
          bool keepErrors = false)
    {
        process.setProcessEnvironment(environment);
        if (!keepErrors)
            process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            process.setReadChannel(QProcess::StandardOutput);
            while (process.canReadLine())
                lines.append(QString::fromUtf8(process.readLine()).trimmed());
        });
        QObject::connect(&process, &QProcess::readyReadStandardError, [this] {
            const QByteArray text = process.readAllStandardError();
            std::fputs(text.constData(), stderr);
            errors += QString::fromUtf8(text);
        });
        process.start(program, arguments);
    }

    ~Child()
    {
        process.kill();
        process.waitForFinished();
    }

    bool waitForLine(const QString &line)
    {
        return QTest::qWaitFor([&] { return lines.contains(line); }, 10000);
    }

    QProcess process;
    QStringList lines;
    QString errors;
};

#endif // RESOURCEPOLICY_TEST_CHILD_H
