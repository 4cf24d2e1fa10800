// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The library the programs share: stop signals on the event loop, and the
// guards of a bus connection on a private bus.

#include "testbus.h"

#include <velto/busguard.h>
#include <velto/stopsignalnotifier.h>

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <dbus/dbus.h>

#include <algorithm>
#include <cstring>
#include <csignal>
#include <memory>
#include <fcntl.h>
#include <link.h>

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

// A message's one argument, an array of bytes, made as long as makes the
// message `size` bytes on the wire once the bus has named its sender.
bool makeWireSize(QDBusMessage &message, const QDBusConnection &sender, qint64 size)
{
    const QByteArray path = message.path().toUtf8(), interface = message.interface().toUtf8(),
                     member = message.member().toUtf8(), destination = message.service().toUtf8();
    DBusMessage *raw = message.type() == QDBusMessage::MethodCallMessage
            ? dbus_message_new_method_call(destination.constData(), path.constData(), interface.constData(),
                                           member.constData())
            : dbus_message_new_signal(path.constData(), interface.constData(), member.constData());
    const char *noBytes = "";
    char *marshalled = nullptr;
    int length = 0;
    const bool made = raw && dbus_message_set_sender(raw, sender.baseService().toUtf8().constData())
            && (destination.isEmpty() || dbus_message_set_destination(raw, destination.constData()))
            && dbus_message_append_args(raw, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &noBytes, 0, DBUS_TYPE_INVALID)
            && dbus_message_marshal(raw, &marshalled, &length);
    dbus_free(marshalled);
    if (raw)
        dbus_message_unref(raw);
    if (!made || size < length)
        return false;
    message.setArguments({ QByteArray(int(size - length), 'x') });
    return true;
}

// Whether the ELF file's dynamic symbol table has a definition of `symbol`
// that the dynamic linker lets others bind to.
bool exportsDefinition(const QString &fileName, const char *symbol)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const uchar *data = file.map(0, file.size());
    if (!data || size_t(file.size()) < sizeof(ElfW(Ehdr)) || std::memcmp(data, ELFMAG, SELFMAG) != 0)
        return false;
    const auto *elf = reinterpret_cast<const ElfW(Ehdr) *>(data);
    const auto *sections = reinterpret_cast<const ElfW(Shdr) *>(data + elf->e_shoff);
    for (int i = 0; i < elf->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM)
            continue;
        const auto *symbols = reinterpret_cast<const ElfW(Sym) *>(data + sections[i].sh_offset);
        const char *names = reinterpret_cast<const char *>(data + sections[sections[i].sh_link].sh_offset);
        for (size_t j = 0; j < sections[i].sh_size / sizeof(ElfW(Sym)); ++j) {
            const ElfW(Sym) &entry = symbols[j];
            const int binding = ELF64_ST_BIND(entry.st_info);
            if (std::strcmp(names + entry.st_name, symbol) == 0 && entry.st_shndx != SHN_UNDEF
                && (binding == STB_GLOBAL || binding == STB_WEAK) && ELF64_ST_VISIBILITY(entry.st_other) == STV_DEFAULT)
                return true;
        }
    }
    return false;
}

// An element of a(y): one byte, padded to eight on the wire.
struct PaddedByte
{
    uchar value = 0;
};

QDBusArgument &operator<<(QDBusArgument &argument, const PaddedByte &byte)
{
    argument.beginStructure();
    argument << byte.value;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, PaddedByte &byte)
{
    argument.beginStructure();
    argument >> byte.value;
    argument.endStructure();
    return argument;
}

} // namespace

Q_DECLARE_METATYPE(PaddedByte)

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
        qDBusRegisterMetaType<PaddedByte>();
        qDBusRegisterMetaType<QList<PaddedByte>>();
        QTest::addColumn<QString>("path");
        QTest::addColumn<QVariantList>("arguments");
        QTest::addColumn<bool>("refused");
        // What the message takes on the wire, header and padding included:
        // its one array of bytes made as long as it takes. 0: as it comes.
        QTest::addColumn<qint64>("wireSize");
        const QString path = QStringLiteral("/taker");
        const QString longPath = path + QStringLiteral("/x").repeated(33 * 1024);
        QVariantMap map;
        for (int i = 0; i < 10000; ++i)
            map.insert(QString::number(i), QVariant::fromValue(QDBusVariant(i)));
        QTest::newRow("nothing") << path << QVariantList() << false << qint64(0);
        QTest::newRow("a few values") << path << QVariantList{ 1, QStringLiteral("on"), true } << false << qint64(0);
        QTest::newRow("60 KiB of bytes") << path << QVariantList{ QByteArray(60 * 1024, 'x') } << false << qint64(0);
        QTest::newRow("60 KiB of text") << path << QVariantList{ QString(60 * 1024, QLatin1Char('x')) } << false
                                        << qint64(0);
        QTest::newRow("65 KiB of bytes") << path << QVariantList{ QByteArray(65 * 1024, 'x') } << true << qint64(0);
        QTest::newRow("two texts of 40 KiB")
                << path << QVariantList{ QString(40 * 1024, QLatin1Char('x')), QString(40 * 1024, QLatin1Char('y')) }
                << true << qint64(0);
        QTest::newRow("10 MB of text") << path << QVariantList{ QString(10000000, QLatin1Char('x')) } << true
                                       << qint64(0);
        QTest::newRow("20,000 short texts")
                << path << QVariantList{ QStringList(QVector<QString>(20000, QStringLiteral("abc")).toList()) } << true
                << qint64(0);
        QTest::newRow("a map of 10,000 variants") << path << QVariantList{ map } << true << qint64(0);
        QTest::newRow("an object path of 66 KiB") << longPath << QVariantList() << true << qint64(0);
        // The limit itself passes; the padding counts.
        QTest::newRow("65,536 bytes on the wire") << path << QVariantList{ QByteArray() } << false << qint64(65536);
        QTest::newRow("65,537 bytes on the wire") << path << QVariantList{ QByteArray() } << true << qint64(65537);
        QTest::newRow("a(y) of 32,700 elements, 261,809 bytes on the wire")
                << path << QVariantList{ QVariant::fromValue(QVector<PaddedByte>(32700).toList()) } << true
                << qint64(0);
    }

    void largeMessagesAreRefusedUnread()
    {
        QFETCH(QString, path);
        QFETCH(QVariantList, arguments);
        QFETCH(bool, refused);
        QFETCH(qint64, wireSize);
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
            if (wireSize > 0)
                QVERIFY(makeWireSize(call, sender, wireSize));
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
        if (wireSize > 0)
            QVERIFY(makeWireSize(chunk, sender, wireSize));
        QVERIFY(sender.send(chunk));
        QVERIFY(sender.send(QDBusMessage::createSignal(ChunkPath, ChunkInterface, QStringLiteral("Chunk"))));
        QTRY_VERIFY(guardedSignals.seen.contains(ChunkPath));
        const QStringList expected = refused ? QStringList{ ChunkPath } : QStringList{ path, ChunkPath };
        QCOMPARE(guardedSignals.seen, expected);
    }

    // A program's size check is its own dbus_connection_add_filter(),
    // which libdbus's callers reach only while the program's dynamic symbol
    // table offers it. Hidden by visibility, left out by --exclude-libs or
    // linked into a library instead, it would silently check nothing.
    void programsRefuseLargeMessagesUnread_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("name");
        QTest::newRow("service") << QStringLiteral(SERVICE_BINARY)
                                 << QStringLiteral("com.velto.settings.system.flashlight");
#ifdef MANAGER_BINARY
        QTest::newRow("manager") << QStringLiteral(MANAGER_BINARY) << QStringLiteral("com.velto.ResourcePolicy1");
#endif
    }

    void programsRefuseLargeMessagesUnread()
    {
        QFETCH(QString, program);
        QFETCH(QString, name);
        QVERIFY(exportsDefinition(program, "dbus_connection_add_filter"));

        TestBus bus;
        QVERIFY(bus.start());
        QProcess process;
        process.setProcessEnvironment(bus.environment());
        process.start(program, QStringList());
        QVERIFY(process.waitForStarted());
        QVERIFY(bus.waitForOwner(name, true, 30000));
        QDBusMessage call =
                QDBusMessage::createMethodCall(name, QStringLiteral("/"), ChunkInterface, QStringLiteral("Take"));
        call << QByteArray(70 * 1024, 'x');
        const QDBusMessage reply = bus.connect(QStringLiteral("caller")).call(call);
        QCOMPARE(reply.errorName(), QStringLiteral(DBUS_ERROR_LIMITS_EXCEEDED));
        process.terminate();
        QVERIFY(process.waitForFinished());
        const QByteArray errors = process.readAllStandardError();
        QVERIFY2(!errors.contains("cannot refuse large messages"), errors.constData());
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
