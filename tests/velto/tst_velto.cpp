// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The library the programs share: stop signals on the event loop, and the
// guards of a bus connection on a private bus.

#include "testbus.h"

#include <velto/busguard.h>
#include <velto/stopsignalnotifier.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDir>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <dbus/dbus.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <fcntl.h>

namespace {

const QString ChunkPath = QStringLiteral("/chunks");
const QString ChunkInterface = QStringLiteral("com.velto.Test");

void sentinel(int) { }

// Without the one that listing them used.
QStringList openDescriptors()
{
    QStringList open = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    open.erase(std::remove_if(open.begin(), open.end(),
                              [](const QString &fd) { return ::fcntl(fd.toInt(), F_GETFD) < 0; }),
               open.end());
    return open;
}

} // namespace

class Chunks : public QObject
{
    Q_OBJECT
public:
    int count = 0;
    int lastSize = 0;
    bool closed = false;

public Q_SLOTS:
    void take(const QByteArray &chunk)
    {
        ++count;
        lastSize = chunk.size();
    }
    void close() { closed = true; }
};

// Takes every call made to it, after Qt has unpacked it.
class Taker : public QDBusVirtualObject
{
public:
    int calls = 0;
    QString introspect(const QString &) const override { return QString(); }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        ++calls;
        return connection.send(message.createReply(message.arguments().size()));
    }
};

class Signals : public QObject
{
    Q_OBJECT
public:
    QStringList seen;

public Q_SLOTS:
    void take(const QDBusMessage &message) { seen.append(message.path()); }
};

class TestVelto : public QObject
{
    Q_OBJECT

    // A connection of its own that records the chunks it receives.
    QDBusConnection receiver(TestBus &bus, const QString &name, Chunks *chunks)
    {
        QDBusConnection connection = bus.connect(name);
        connection.connect(QString(), ChunkPath, ChunkInterface, QStringLiteral("Chunk"), chunks,
                           SLOT(take(QByteArray)));
        Velto::connectClosed(connection, chunks, SLOT(close()));
        return connection;
    }

    static bool send(QDBusConnection &sender, int size)
    {
        QDBusMessage chunk = QDBusMessage::createSignal(ChunkPath, ChunkInterface, QStringLiteral("Chunk"));
        chunk << QByteArray(size, 'x');
        return sender.send(chunk);
    }

private Q_SLOTS:
    void stopSignalsComeOnceOnTheEventLoop_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
    }

    void stopSignalsComeOnceOnTheEventLoop()
    {
        QFETCH(int, signal);
        struct sigaction before = {};
        before.sa_handler = sentinel;
        QCOMPARE(::sigaction(signal, &before, nullptr), 0);
        const QStringList descriptors = openDescriptors();

        auto notifier = std::make_unique<Velto::StopSignalNotifier>();
        QVERIFY2(notifier->isActive(), qPrintable(notifier->errorString()));
        QSignalSpy activated(notifier.get(), &Velto::StopSignalNotifier::activated);
        // Nothing of it leaks into the programs a stopped process starts.
        int added = 0;
        for (const QString &fd : openDescriptors()) {
            if (!descriptors.contains(fd)) {
                QVERIFY2(::fcntl(fd.toInt(), F_GETFD) & FD_CLOEXEC, qPrintable(fd));
                ++added;
            }
        }
        QCOMPARE(added, 2);
        // Signals are process-wide: a second notifier would steal them.
        Velto::StopSignalNotifier second;
        QVERIFY(!second.isActive());
        QVERIFY(!second.errorString().isEmpty());

        for (int i = 0; i < 3; ++i)
            QCOMPARE(::raise(signal), 0);
        QCOMPARE(activated.count(), 0);
        QTRY_COMPARE(activated.count(), 1);
        QCOMPARE(::raise(SIGINT + SIGTERM - signal), 0);
        QTest::qWait(50);
        QCOMPARE(activated.count(), 1);

        notifier.reset();
        struct sigaction after = {};
        QCOMPARE(::sigaction(signal, nullptr, &after), 0);
        QCOMPARE(reinterpret_cast<void *>(after.sa_handler), reinterpret_cast<void *>(sentinel));
        QCOMPARE(openDescriptors(), descriptors);
        ::signal(signal, SIG_DFL);
    }

    // Messages over the limit never reach Qt: calls get an error, signals
    // are dropped. Under it, and on connections not asked to, everything
    // arrives.
    void largeMessagesAreRefusedUnread_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QVariantList>("arguments");
        QTest::addColumn<bool>("refused");
        const QString path = QStringLiteral("/taker");
        const QString longPath = path + QStringLiteral("/x").repeated(33 * 1024);
        QVariantMap map;
        for (int i = 0; i < 10000; ++i)
            map.insert(QString::number(i), QVariant::fromValue(QDBusVariant(i)));
        QTest::newRow("nothing") << path << QVariantList() << false;
        QTest::newRow("a few values") << path << QVariantList{ 1, QStringLiteral("on"), true } << false;
        QTest::newRow("60 KiB of bytes") << path << QVariantList{ QByteArray(60 * 1024, 'x') } << false;
        QTest::newRow("60 KiB of text") << path << QVariantList{ QString(60 * 1024, QLatin1Char('x')) } << false;
        QTest::newRow("65 KiB of bytes") << path << QVariantList{ QByteArray(65 * 1024, 'x') } << true;
        QTest::newRow("two texts of 40 KiB")
                << path << QVariantList{ QString(40 * 1024, QLatin1Char('x')), QString(40 * 1024, QLatin1Char('y')) }
                << true;
        QTest::newRow("10 MB of text") << path << QVariantList{ QString(10000000, QLatin1Char('x')) } << true;
        QTest::newRow("20,000 short texts")
                << path << QVariantList{ QStringList(QVector<QString>(20000, QStringLiteral("abc")).toList()) } << true;
        QTest::newRow("a map of 10,000 variants") << path << QVariantList{ map } << true;
        QTest::newRow("an object path of 66 KiB") << longPath << QVariantList() << true;
    }

    void largeMessagesAreRefusedUnread()
    {
        QFETCH(QString, path);
        QFETCH(QVariantList, arguments);
        QFETCH(bool, refused);
        TestBus bus;
        QVERIFY(bus.start());
        QDBusConnection sender = bus.connect(QStringLiteral("sender"));
        QDBusConnection guarded = bus.connect(QStringLiteral("guarded"));
        QDBusConnection open = bus.connect(QStringLiteral("open"));
        QVERIFY(Velto::acceptEveryMessage(guarded));
        QVERIFY(Velto::refuseLargeMessages(guarded));
        QVERIFY(!Velto::refuseLargeMessages(QDBusConnection(QStringLiteral("none"))));
        Taker guardedTaker;
        Taker openTaker;
        QVERIFY(guarded.registerVirtualObject(path, &guardedTaker));
        QVERIFY(open.registerVirtualObject(path, &openTaker));
        Signals guardedSignals;
        QVERIFY(guarded.connect(QString(), QString(), ChunkInterface, QStringLiteral("Chunk"), &guardedSignals,
                                SLOT(take(QDBusMessage))));

        for (const QDBusConnection &to : { guarded, open }) {
            QDBusMessage call =
                    QDBusMessage::createMethodCall(to.baseService(), path, ChunkInterface, QStringLiteral("Take"));
            call.setArguments(arguments);
            // The takers answer on this thread.
            const QDBusMessage reply = sender.call(call, QDBus::BlockWithGui);
            if (refused && to.name() == guarded.name()) {
                QCOMPARE(reply.errorName(), QStringLiteral(DBUS_ERROR_LIMITS_EXCEEDED));
                QVERIFY2(reply.errorMessage().contains(QLatin1String("65536 bytes")), qPrintable(reply.errorMessage()));
            } else {
                QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
                QCOMPARE(reply.arguments(), QVariantList{ arguments.size() });
            }
        }
        QCOMPARE(guardedTaker.calls, refused ? 0 : 1);
        QCOMPARE(openTaker.calls, 1);

        QDBusMessage chunk = QDBusMessage::createSignal(path, ChunkInterface, QStringLiteral("Chunk"));
        chunk.setArguments(arguments);
        QVERIFY(sender.send(chunk));
        QVERIFY(sender.send(QDBusMessage::createSignal(ChunkPath, ChunkInterface, QStringLiteral("Chunk"))));
        QTRY_VERIFY(guardedSignals.seen.contains(ChunkPath));
        const QStringList expected = refused ? QStringList{ ChunkPath } : QStringList{ path, ChunkPath };
        QCOMPARE(guardedSignals.seen, expected);
    }

    // However far the reader falls behind, and however big a message is,
    // everything arrives, in order; the owner hears when the connection
    // closes.
    void busGuard()
    {
        TestBus bus;
        QVERIFY(bus.start());
        QDBusConnection sender = bus.connect(QStringLiteral("sender"));
        Chunks behind;
        QDBusConnection slow = receiver(bus, QStringLiteral("slow"), &behind);
        // libdbus would stop reading once 256 KiB wait unread, and drop the
        // connection for a message over 64 KiB.
        auto *raw = static_cast<DBusConnection *>(slow.internalPointer());
        dbus_connection_set_max_received_size(raw, 256 * 1024);
        dbus_connection_set_max_message_size(raw, 64 * 1024);
        QVERIFY(Velto::acceptEveryMessage(slow));
        QVERIFY(!Velto::acceptEveryMessage(QDBusConnection(QStringLiteral("none"))));

        constexpr int Count = 64;
        for (int i = 0; i < Count; ++i)
            QVERIFY(send(sender, 32 * 1024));
        // The event loop busy while the bus reader thread takes them in.
        QThread::msleep(500);
        QTRY_COMPARE(behind.count, Count);

        // The biggest array a message may carry (64 MiB), over what libdbus
        // holds unread by default (63 MiB), and one chunk after it.
        QVERIFY(send(sender, DBUS_MAXIMUM_ARRAY_LENGTH));
        QVERIFY(send(sender, 1));
        QTRY_COMPARE_WITH_TIMEOUT(behind.count, Count + 2, 30000);
        QCOMPARE(behind.lastSize, 1);
        QVERIFY(!behind.closed);

        const QDBusReply<uint> daemon = sender.interface()->servicePid(QStringLiteral("org.freedesktop.DBus"));
        QVERIFY(daemon.isValid());
        QCOMPARE(::kill(pid_t(daemon.value()), SIGKILL), 0);
        QTRY_VERIFY(behind.closed);
        QVERIFY(!slow.isConnected());
    }
};

QTEST_GUILESS_MAIN(TestVelto)
#include "tst_velto.moc"
