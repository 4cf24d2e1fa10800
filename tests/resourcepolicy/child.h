#ifndef RESOURCEPOLICY_TEST_CHILD_H
#define RESOURCEPOLICY_TEST_CHILD_H

#include <QProcess>
#include <QStringList>
#include <QTest>

/*
 * One of the project's programs run by a test, with the lines it has printed
 * so far. Its standard error goes to the test's, to explain failures.
 */
struct Child
{
    Child(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
    {
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            while (process.canReadLine())
                lines.append(QString::fromUtf8(process.readLine()).trimmed());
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
};

#endif // RESOURCEPOLICY_TEST_CHILD_H
